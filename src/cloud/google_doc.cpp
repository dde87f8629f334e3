// The Google Doc export. The Word file is written through a temporary file and a rename, so a
// second export under the same name replaces the first whole or not at all.
#include "cloud/google_doc.hpp"

#include "cloud/cloud_connections.hpp"
#include "cloud/cloud_copies.hpp"
#include "files/safe_save.hpp"
#include "shell/app_data.hpp"
#include "shell/request_helpers.hpp"
#include "shell/subsystem_commands.hpp"

namespace tesk::cloud {

namespace {

constexpr std::string_view kGoogleProvider = "google";
// Only these two spellings of the PDF ending are dropped from the name.
constexpr std::string_view kPdfEndings[] = {".pdf", ".PDF"};

}  // namespace

std::string google_doc_base_name(std::string_view name) {
  for (std::string_view e : kPdfEndings) {
    if (name.ends_with(e)) {
      name.remove_suffix(e.size());
      break;
    }
  }
  return safe_file_name(name);
}

tl::expected<std::string, std::string> create_google_doc(json::SharedBytes body) {
  auto framed = app::split_framed_request(std::move(body));
  if (!framed) return tl::unexpected(std::move(framed.error()));
  const json::Value* n = framed->header.get("name");
  std::string name = n && n->is_string() ? n->as_string() : std::string(kDefaultDocName);
  auto tesk = cloud_tesk_folder(kGoogleProvider);
  if (!tesk) return tl::unexpected(std::move(tesk.error()));
  std::string base = google_doc_base_name(name);
  if (auto w = files::write_replacing(join_path(*tesk, base + std::string(kDocxEnding)), framed->payload()); !w) {
    return tl::unexpected(w.error().description());
  }
  return json::write_compact(json::Value(json::Object{{"id", json::Value(app::new_uuid_v4())},
                                                      {"name", json::Value(std::move(base))},
                                                      {"url", json::Value(kGoogleDocsAddress)}}));
}

void cmd_cloud_create_google_doc(webapp::CommandRequest& req) {
  app::spawn_command(req, [](const webapp::CommandRequest& r) -> tl::expected<app::BlockingBody, std::string> {
    auto bytes = app::request_body_bytes(r.payload);
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    return app::BlockingBody([bytes = std::move(*bytes)]() mutable {
      auto made = create_google_doc(std::move(bytes));
      return made ? text_result(std::move(*made)) : app::CommandResult::error(std::move(made.error()));
    });
  });
}

}  // namespace tesk::cloud
