// Saving and opening cloud copies. Every file is written through a temporary file and a
// rename, so a failed save never leaves a half-written copy or sidecar; opening reads only
// files whose final paths lie inside the cloud root, and never more than the size limit.
#include "cloud/cloud_save_open.hpp"

#include "cloud/cloud_connections.hpp"
#include "cloud/cloud_copies.hpp"
#include "files/file_handles.hpp"
#include "files/open_tokens.hpp"
#include "files/safe_save.hpp"
#include "shell/app_data.hpp"
#include "shell/opened_files.hpp"
#include "shell/request_helpers.hpp"
#include "shell/subsystem_commands.hpp"

namespace tesk::cloud {

namespace {

// Compared with the lower-cased name in cloud_save, so "Plan.PDF" counts as ending in it and does
// not become "Plan.PDF.pdf".
constexpr std::string_view kPdfEnding = ".pdf";

bool ends_with(std::string_view s, std::string_view e) { return s.size() >= e.size() && s.substr(s.size() - e.size()) == e; }

// The span points into the string's own storage, so the string must stay alive and unchanged until
// the write that uses it has returned.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// An absent key and a value that is not a string both give none, so the value_or defaults in
// cloud_save cover both: a numeric "name" is treated like a missing one.
std::optional<std::string> header_text(const json::Value& header, std::string_view key) {
  const json::Value* v = header.get(key);
  return v && v->is_string() ? std::optional<std::string>(v->as_string()) : std::nullopt;
}

// Used when the page's metadata text does not parse on save, and when a sidecar has no "metadata"
// entry on open.
json::Value default_metadata() { return json::Object{{"version", 1}}; }

std::string text_of_bytes(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// What both ways of opening hand back to cloud_open, which moves the bytes under a token and puts
// the other three members into the reply.
struct Opened {
  std::string name;
  std::vector<uint8_t> bytes;
  json::Value metadata;
  json::Value document;
};

// Opens a PDF by its path in the cloud folder. The id must start with kPdfIdPrefix, which
// cloud_open has tested before the call; the rest of it is the path.
tl::expected<Opened, std::string> open_listed_pdf(std::string_view provider, const std::string& id) {
  auto account = resolve_cloud_connection(provider);
  if (!account) return tl::unexpected(std::string(kDriveNotConnected));
  // The links in the root are followed first, because find_inside_root compares final paths on
  // both sides.
  auto root = final_folder(account->root_folder);
  if (!root) return tl::unexpected(std::string(kFolderUnavailable));
  const std::string rest = id.substr(kPdfIdPrefix.size());
  // The system would read the path only up to a NUL and open another file than the one named.
  if (rest.find('\0') != std::string::npos) return tl::unexpected(std::string(kInvalidCloudPath));
  // A path starting with "/" is taken as it stands, any other is joined to the connected folder.
  // Both then go through find_inside_root, so an absolute path or one with ".." still has to end
  // inside the root.
  const std::string target = !rest.empty() && rest[0] == '/' ? rest : join_path(account->root_folder, rest);
  auto found = find_inside_root(target, *root);
  if (!found) {
    return tl::unexpected(std::string(found.error() == RootedFailure::Unresolved ? kCouldNotReadPdf : kInvalidCloudPath));
  }
  // The ending is tested on the final path, not on the requested one: a link named "a.pdf" that
  // leads to "notes.txt" is refused here.
  if (!app::has_pdf_extension(found->path)) return tl::unexpected(std::string(kInvalidCloudPath));
  auto bytes = read_rooted(*found, files::kMaxFileSize);
  if (!bytes) {
    return tl::unexpected(
        std::string(bytes.error() == RootedReadFailure::TooLarge ? files::kFileTooLarge : kCouldNotReadPdf));
  }
  // The name comes from the final path, so a link shows the name of its target. A name that
  // utf8_lossy would change is not valid UTF-8 and cannot go into the JSON reply as it is, so the
  // default name replaces it.
  std::string name(platform::last_component(found->path));
  if (name.empty() || app::utf8_lossy(name) != name) name = std::string(files::kDefaultDocumentName);
  // The time comes from the stat taken when the path was resolved, while the size counts the bytes
  // really read.
  const uint64_t modified = unix_ms_of(found->stat);
  const uint64_t size = bytes->size();
  // A listed PDF has no sidecar, so its own id serves as metadataId and its modification time as
  // versionId. For "pdf:Work/a.pdf", id and metadataId are that whole text, fileId is "Work/a.pdf"
  // and name is "a.pdf".
  json::Value document = json::Object{{"provider", json::Value(provider)}, {"id", json::Value(id)},
                                      {"versionId", json::Value(decimal(modified))}, {"metadataId", json::Value(id)},
                                      {"fileId", json::Value(rest)},             {"name", json::Value(name)},
                                      {"size", size},                            {"modifiedAt", modified},
                                      {"conflict", false}};
  json::Value metadata = json::Object{{"version", 1}, {"name", json::Value(name)}};
  return Opened{std::move(name), std::move(*bytes), std::move(metadata), std::move(document)};
}

// Opens a version written by cloud_save: the id names the sidecar, the sidecar's document names
// the snapshot, and the snapshot holds the PDF bytes. Each of the two lookups is held inside the
// cloud root.
tl::expected<Opened, std::string> open_saved_version(std::string_view provider, const std::string& id) {
  auto not_found = [] { return tl::unexpected(std::string(kSavedCopyNotFound)); };
  // Tested before a path is built from the id, so the id can name just one entry directly in a
  // folder, and one with a sidecar ending.
  if (!is_plain_file_name(id) || !is_sidecar_name(id)) return not_found();
  auto tesk = cloud_tesk_folder(provider);
  if (!tesk) return tl::unexpected(std::move(tesk.error()));
  const std::string root = platform::parent_folder(*tesk);
  if (root.empty()) return not_found();
  auto root_final = final_folder(root);
  if (!root_final) return not_found();
  std::string folder;
  std::optional<RootedFile> sidecar;
  // The current folder is tried before the old one beside it, and the first hit wins. The folder
  // is remembered because the snapshot is looked for beside its sidecar and nowhere else.
  for (const std::string& f : {*tesk, join_path(root, kOldTeskFolderName)}) {
    if (auto found = find_inside_root(join_path(f, id), *root_final)) {
      folder = f;
      sidecar = std::move(*found);
      break;
    }
  }
  if (!sidecar) return not_found();
  auto text = read_rooted(*sidecar, kMaxSidecarBytes);
  if (!text) return not_found();
  // Text that does not parse, or is nested deeper than the limit, ends as an invalid snapshot. The
  // sidecar lies in a shared folder, so its contents are checked step by step from here on.
  auto parsed = json::parse(text_of_bytes(*text), json::kCommandMaxDepth);
  if (!parsed) return tl::unexpected(std::string(kInvalidSnapshot));
  const json::Value* document = parsed->get("document");
  if (!document) return tl::unexpected(std::string(kMissingDocumentEntry));
  const json::Value* metadata = parsed->get("metadata");
  const json::Value* file_id = document->get("fileId");
  if (!file_id || !file_id->is_string()) return tl::unexpected(std::string(kMissingFileReference));
  auto missing = [] { return tl::unexpected(std::string(kSavedPdfMissing)); };
  // The file name was read from the sidecar, so it gets the same test as an id from the page
  // before it is joined to the folder.
  if (!is_plain_file_name(file_id->as_string())) return missing();
  const json::Value* name = document->get("name");
  auto snapshot = find_inside_root(join_path(folder, file_id->as_string()), *root_final);
  if (!snapshot) return missing();
  auto bytes = read_rooted(*snapshot, files::kMaxFileSize);
  if (!bytes) {
    if (bytes.error() == RootedReadFailure::TooLarge) return tl::unexpected(std::string(files::kFileTooLarge));
    return missing();
  }
  // A missing or non-text name falls back to the default. The document entry goes back as the
  // sidecar holds it, including keys this code does not know.
  return Opened{name && name->is_string() ? name->as_string() : std::string(files::kDefaultDocumentName),
                std::move(*bytes), metadata ? *metadata : default_metadata(), *document};
}

}  // namespace

// The explicit length of 4 keeps the NUL in the set of refused characters; a view built from the
// bare literal would end before it.
bool is_plain_file_name(std::string_view name) {
  // Without separators the name is one component: only ".." itself would climb ("Q3..final.pdf"
  // is an ordinary name).
  return !name.empty() && name.size() <= kMaxPlainNameBytes && name.find_first_of(std::string_view("/\\:\0", 4)) ==
                                                                     std::string_view::npos &&
         name != "..";
}

// Writes the plain copy, then the snapshot, then the sidecar that refers to the snapshot. The
// sidecar comes last so that a version can be found by its id only once its PDF is in place.
// Snapshot and sidecar names start with a new version id, so earlier versions stay untouched,
// while the plain copy is replaced on each save under the same name.
tl::expected<std::string, std::string> cloud_save(json::SharedBytes body) {
  auto framed = app::split_framed_request(std::move(body));
  if (!framed) return tl::unexpected(std::move(framed.error()));
  const json::Value& header = framed->header;
  const std::string provider = header_text(header, "provider").value_or(std::string(kDefaultProvider));
  const std::string name = header_text(header, "name").value_or(std::string(files::kDefaultDocumentName));
  const std::string metadata_text = header_text(header, "metadataJson").value_or(std::string(kDefaultMetadataText));
  auto document_id = header_text(header, "documentId");
  const auto base_version = header_text(header, "baseVersionId");
  if (auto ok = check_cloud_provider(provider); !ok) return tl::unexpected(std::move(ok.error()));
  // Both ids are optional, and an absent one passes.
  for (const auto& id : {document_id, base_version}) {
    if (id && id->find('\0') != std::string::npos) return tl::unexpected(std::string(kIdWithNul));
  }

  const std::span<const uint8_t> payload = framed->payload();
  // A version that could not be opened again is refused before anything is written.
  if (payload.size() > files::kMaxFileSize) return tl::unexpected(std::string(files::kFileTooLarge));

  auto tesk = cloud_tesk_folder(provider);
  if (!tesk) return tl::unexpected(std::move(tesk.error()));
  app::ensure_dir(*tesk);
  // A missing, empty or overlong id is not an error: the save starts a new document. Otherwise the
  // id is kept, so that later versions of one document share it.
  if (!document_id || document_id->empty() || document_id->size() > kMaxDocumentIdBytes) {
    document_id = app::new_uuid_v4();
  }
  const std::string version_id = app::new_uuid_v4();
  // The ending is tested on the name as given, then the whole is made safe: "Report" becomes
  // "Report.pdf", and "Q1/Plan.PDF" becomes "Q1_Plan.PDF".
  const std::string file_name = safe_file_name(ends_with(ascii_lower(name), kPdfEnding) ? name : name + std::string(kPdfEnding));

  // The plain copy is a convenience beside the versions: its failure does not fail the save.
  (void)files::write_replacing(join_path(*tesk, file_name), payload);
  const std::string snapshot_name = version_id + "__" + file_name;
  if (auto w = files::write_replacing(join_path(*tesk, snapshot_name), payload); !w) {
    return tl::unexpected(w.error().description());
  }
  const std::string sidecar_name = version_id + std::string(kSidecarSuffix);
  // The same object goes into the sidecar and back to the page. Its metadataId is the sidecar's
  // file name, which is the id cloud_open takes for this version.
  json::Value document = json::Object{{"provider", json::Value(provider)},
                                      {"id", json::Value(*document_id)},
                                      {"versionId", json::Value(version_id)},
                                      {"metadataId", json::Value(sidecar_name)},
                                      {"fileId", json::Value(snapshot_name)},
                                      {"name", json::Value(file_name)},
                                      {"folder", json::Value(kTeskFolderName)},
                                      {"sourceKind", json::Value(kSourceTesk)},
                                      {"size", static_cast<uint64_t>(payload.size())},
                                      {"modifiedAt", app::now_unix_ms()},
                                      {"baseVersionId", base_version ? json::Value(*base_version) : json::Value()},
                                      {"conflict", false}};
  // Metadata that does not parse is replaced by the default further down, so it does not cost the
  // user the saved PDF.
  auto metadata = json::parse(metadata_text, json::kCommandMaxDepth);
  std::string sidecar = json::write_compact(
      json::Value(json::Object{{"document", document}, {"metadata", metadata ? *metadata : default_metadata()}}));
  // Open and the list read no larger sidecar: better no version than one that never opens.
  if (sidecar.size() > kMaxSidecarBytes) return tl::unexpected(std::string(kDetailsTooLarge));
  if (auto w = files::write_replacing(join_path(*tesk, sidecar_name), bytes_of(sidecar)); !w) {
    return tl::unexpected(w.error().description());
  }
  return json::write_compact(document);
}

// The prefix alone decides the way of opening: "pdf:" means a path in the cloud folder, anything
// else a sidecar name.
tl::expected<json::Value, std::string> cloud_open(std::string_view provider, const std::string& metadata_id) {
  const bool listed_pdf = metadata_id.starts_with(kPdfIdPrefix);
  auto opened = listed_pdf ? open_listed_pdf(provider, metadata_id) : open_saved_version(provider, metadata_id);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  // The bytes are moved, not copied, into the token store, and the reply carries just the token,
  // so a large PDF is not put into JSON.
  std::string token =
      files::register_open_token(std::make_shared<const std::vector<uint8_t>>(std::move(opened->bytes)));
  return json::Value(json::Object{{"provider", json::Value(provider)},
                                  {"name", json::Value(std::move(opened->name))},
                                  {"token", json::Value(std::move(token))},
                                  {"metadata", std::move(opened->metadata)},
                                  {"document", std::move(opened->document)}});
}

void cmd_cloud_save(webapp::CommandRequest& req) {
  app::spawn_command(req, [](const webapp::CommandRequest& r) -> tl::expected<app::BlockingBody, std::string> {
    auto bytes = app::request_body_bytes(r.payload);
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    // The lambda is mutable because it moves the request bytes into cloud_save; it can therefore
    // run once only.
    return app::BlockingBody([bytes = std::move(*bytes)]() mutable {
      auto saved = cloud_save(std::move(bytes));
      return saved ? text_result(std::move(*saved)) : app::CommandResult::error(std::move(saved.error()));
    });
  });
}

// The argument is read before a body is made, so a missing metadataId is rejected without touching
// the cloud folder. The body holds its own copies of the provider and the id, because it runs
// after the maker has returned.
void cmd_cloud_open(webapp::CommandRequest& req) {
  provider_command(req, [](const app::Args& args) -> ProviderBodyMaker {
    auto id = args.text("metadataId");
    if (!id) return tl::unexpected(std::move(id.error()));
    return [id = std::move(*id)](std::string p) {
      return app::BlockingBody([p, id] {
        auto r = cloud_open(p, id);
        return r ? app::CommandResult::json(std::move(*r)) : app::CommandResult::error(std::move(r.error()));
      });
    };
  });
}

// Goes through provider_command like the open command, then answers with an empty JSON value
// whatever the provider.
void cmd_cloud_pick_pdf(webapp::CommandRequest& req) {
  provider_command(req, [](const app::Args&) -> ProviderBodyMaker {
    return [](std::string) { return app::BlockingBody([] { return app::CommandResult::json(json::Value()); }); };
  });
}

}  // namespace tesk::cloud
