// Save as and save in place. The dialog runs without the file-handle lock; the writing steps
// hold it, and the new handle is registered after it is released (registration takes it).
#include "files/save_commands.hpp"

#include <algorithm>

#include "files/file_handles.hpp"
#include "files/safe_save.hpp"
#include "platform/dialogs.hpp"
#include "platform/webapp/runtime.hpp"
#include "shell/command_wrappers.hpp"
#include "shell/request_helpers.hpp"
#include "shell/subsystem_commands.hpp"

namespace tesk::files {

namespace {

// Takes bytes to be saved from a command request or a download, puts them on disk and reports the
// outcome as JSON. One path asks the user for a destination; the other rewrites the file behind a
// handle. Both lead to safe_write, with a file version as the token that shows whether the content
// is still what the caller last saw. A cancelled dialog, a protected existing PDF and a version
// mismatch are ordinary results with "saved" false, while errors are kept for work that could not
// be done.
json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// A cancelled dialog gives false and three nulls. A protected PDF also gives false, but with a
// handle and version, which the caller can pass on to save_in_place.
json::Value save_result(bool saved, const std::optional<std::string>& name, const std::optional<std::string>& handle,
                        const std::optional<std::string>& version) {
  return json::Object{{"saved", saved},
                      {"name", text_or_null(name)},
                      {"handle", text_or_null(handle)},
                      {"version", text_or_null(version)}};
}

json::Value in_place_result(bool saved, bool conflict, std::string version) {
  return json::Object{{"saved", saved}, {"conflict", conflict}, {"version", json::Value(std::move(version))}};
}

// The lossy conversion changes a name only when it isn't valid UTF-8. Such a name can't be put in
// the JSON faithfully, so it is reported as null although the file itself was saved.
std::optional<std::string> file_name_of(const std::string& path) {
  std::string name(platform::last_component(path));
  if (name.empty() || app::utf8_lossy(name) != name) return std::nullopt;
  return name;
}

// When saved is false, version belongs to the existing file, which was left untouched. Data that
// isn't a PDF gets no version.
struct Written {
  bool saved = false;
  std::optional<std::string> version;
};

// Steps that write, under the file-handle lock.
tl::expected<Written, std::string> write_chosen(const std::string& path, bool pdf, bool protect,
                                                std::span<const uint8_t> bytes) {
  std::lock_guard lock(file_handle_lock());
  if (pdf) {
    // A PDF path that resolves is replaced with a check: the version read here becomes the
    // expected one, so a change made by another program before the swap is noticed instead of
    // lost. The resolved path is passed on because safe_write requires it with an expected
    // version.
    if (auto fin = final_path(path)) {
      auto current = file_version(*fin);
      if (!current) return tl::unexpected(std::move(current.error()));
      if (protect) return Written{false, std::move(*current)};
      auto v = safe_write(*fin, bytes, *current);
      if (!v) return tl::unexpected(std::move(v.error()));
      return Written{true, std::move(*v)};
    }
  }
  // Reached by data that isn't a PDF and by a PDF whose path didn't resolve, usually because the
  // name is new. A failure is sorted out below by whether something exists at the path.
  auto v = safe_write(path, bytes, std::nullopt);
  if (v) return Written{true, pdf ? std::optional<std::string>(std::move(*v)) : std::nullopt};
  bool exists = static_cast<bool>(platform::file_system().stat_path(path, true));
  // The PDF's path didn't resolve earlier but exists now, for instance because another program has
  // just created it. Protection still holds, so the answer is the same as for a file found at the
  // start.
  if (exists && protect && pdf) {
    auto fin = final_path(path);
    if (!fin) return tl::unexpected(file_error_message(fin.error()));
    auto current = file_version(*fin);
    if (!current) return tl::unexpected(std::move(current.error()));
    return Written{false, std::move(*current)};
  }
  if (exists && !pdf) {
    if (auto o = overwrite_file(path, bytes); !o) return tl::unexpected(std::move(o.error()));
    return Written{true, std::nullopt};
  }
  return tl::unexpected(std::move(v.error()));
}

std::string header_or_empty(const webapp::HeaderMap& headers, std::string_view name) {
  return app::request_header_text(headers, name).value_or(std::string());
}

}  // namespace

// Looks at the path only after a write has failed. The first stat describes the name itself and
// the second what it leads to; a link that exists while its target is not found is therefore a
// dangling one.
std::optional<std::string_view> chosen_path_problem(const std::string& path, std::string_view failure) {
  auto& fs = platform::file_system();
  if (auto own = fs.stat_path(path, false)) {
    auto target = fs.stat_path(path, true);
    if (!target && own->is_link() && target.error().not_found()) return kLinkDangles;
    if (target && target->is_dir()) return kNameIsFolder;
    return std::nullopt;
  } else if (!own.error().not_found()) {
    // A stat that fails for another reason, such as denied access, doesn't prove the name is free,
    // so the checks on the folder below would mislead.
    return std::nullopt;
  }
  const std::string parent = platform::parent_folder(path);
  if (parent.empty()) return std::nullopt;
  auto folder = fs.stat_path(parent, true);
  if (!folder || !folder->is_dir()) return kFolderMissing;
  // No file of that name: a refusal to write can only be the folder's.
  if (failure == kReadOnly) return kFolderReadOnly;
  return std::nullopt;
}

bool is_pdf_data(std::span<const uint8_t> bytes) {
  if (bytes.size() < kPdfSignature.size()) return false;
  // The minimum keeps first() within the span, since asking for more bytes than it holds is
  // undefined. In a file of 2000 bytes the window is 1024, so the five-byte signature may start at
  // offset 1019 but not at 1020.
  auto window = bytes.first(std::min(bytes.size(), kPdfSignatureWindow));
  return std::search(window.begin(), window.end(), kPdfSignature.begin(), kPdfSignature.end()) != window.end();
}

tl::expected<json::Value, std::string> save_file(webapp::AppHandle& app, const std::string& suggested_name,
                                                 bool protect_existing, std::span<const uint8_t> bytes) {
  auto chosen = platform::show_save_dialog(app, suggested_name);
  if (!chosen) return tl::unexpected(std::move(chosen.error()));
  if (chosen->empty()) return save_result(false, std::nullopt, std::nullopt, std::nullopt);
  const std::string& path = *chosen;
  bool pdf = is_pdf_data(bytes);
  auto written = write_chosen(path, pdf, protect_existing, bytes);
  if (!written) {
    // A cause found in the path itself is preferred to the writer's own text, because it tells the
    // user what to choose differently.
    if (auto problem = chosen_path_problem(path, written.error())) return tl::unexpected(std::string(*problem));
    return tl::unexpected(std::move(written.error()));
  }
  std::optional<std::string> handle;
  if (pdf) {
    // Resolved after the write, when a new file exists. Failing to get a handle doesn't undo a
    // finished save; the result then carries a null handle.
    if (auto fin = final_path(path)) {
      if (auto id = register_file_handle(*fin)) handle = std::move(*id);
    }
  }
  // Nothing was written and there is no handle to continue with, so the caller could do nothing
  // with an ordinary result.
  if (!written->saved && !handle) return tl::unexpected(std::string(kNoSafeDestination));
  return save_result(written->saved, file_name_of(path), handle, written->version);
}

tl::expected<json::Value, std::string> save_in_place(const std::string& handle, const std::string& expected_version,
                                                     std::span<const uint8_t> bytes) {
  if (bytes.size() < kPdfSignature.size() || bytes.size() > kMaxFileSize || !is_pdf_data(bytes)) {
    return tl::unexpected(std::string(kNotAPdf));
  }
  // Held from resolving the handle until the result is built, so the version check and the write
  // form one step for other holders of this lock.
  std::lock_guard lock(file_handle_lock());
  auto path = resolve_file_handle(handle);
  if (!path) return tl::unexpected(std::move(path.error()));
  auto current = file_version(*path);
  if (!current) return tl::unexpected(std::move(current.error()));
  // The caller's copy is out of date. The current version goes back with the conflict, and nothing
  // is written.
  if (*current != expected_version) return in_place_result(false, true, std::move(*current));
  auto v = safe_write(*path, bytes, expected_version);
  if (v) return in_place_result(true, false, std::move(*v));
  // This one error text acts as a signal: it means the file changed after the check above, which
  // is a conflict too. The version is then read again, as the earlier one no longer describes the
  // file.
  if (v.error() != kChangedWhileSaving) return tl::unexpected(std::move(v.error()));
  auto now = file_version(*path);
  if (!now) return tl::unexpected(std::move(now.error()));
  return in_place_result(false, true, std::move(*now));
}

void save_download(webapp::AppHandle& app, webapp::Download download, webapp::DownloadDone done) {
  using Outcome = webapp::DownloadOutcome;
  // The dialog and the disk work block, so they run on the blocking pool. The app is captured by
  // reference and must outlive the task.
  webapp::runtime().spawn_blocking<Outcome>(
      [&app, download = std::move(download)]() {
        const std::string name = download.suggested_name.empty() ? std::string(kDefaultSaveName) : download.suggested_name;
        auto r = save_file(app, name, false, *download.bytes);
        if (!r) return Outcome{Outcome::State::Failed, std::move(r.error())};
        // Protection is off here, so an unsaved result can only come from a cancelled dialog.
        if (!r->get("saved")->as_bool()) return Outcome{Outcome::State::Cancelled, {}};
        const json::Value* written = r->get("name");
        return Outcome{Outcome::State::Saved, written && written->is_string() ? written->as_string() : std::string()};
      },
      [done = std::move(done)](tl::expected<Outcome, webapp::TaskFailure> r) mutable {
        done(r ? std::move(*r) : Outcome{Outcome::State::Failed, std::move(r.error().message)});
      });
}

void cmd_save_file(webapp::CommandRequest& req) {
  app::spawn_command(req, [](const webapp::CommandRequest& r) -> tl::expected<app::BlockingBody, std::string> {
    std::string name = header_or_empty(r.headers, kNameHeader);
    if (name.empty()) name = std::string(kDefaultSaveName);
    // Only the exact value "1" turns protection on; a missing header leaves it off.
    bool protect = header_or_empty(r.headers, kProtectHeader) == "1";
    auto bytes = app::request_body_bytes(r.payload);
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    webapp::AppHandle* handle = r.app;
    // The body runs later, so it owns its name and bytes and keeps no reference to the request.
    return app::BlockingBody([handle, name = std::move(name), protect, bytes = std::move(*bytes)]() {
      if (!handle) return app::CommandResult::error(std::string(webapp::kNoFileDialogText));
      auto r = save_file(*handle, name, protect, *bytes);
      return r ? app::CommandResult::json(std::move(*r)) : app::CommandResult::error(std::move(r.error()));
    });
  });
}

void cmd_save_in_place(webapp::CommandRequest& req) {
  app::spawn_command(req, [](const webapp::CommandRequest& r) -> tl::expected<app::BlockingBody, std::string> {
    auto handle = app::request_header_text(r.headers, kHandleHeader);
    // Unlike the file name in the other command, the handle and version have no default: without
    // them there is no telling which file or content is meant.
    if (!handle) return tl::unexpected(std::string(kMissingHandle));
    auto version = app::request_header_text(r.headers, kExpectedVersionHeader);
    if (!version) return tl::unexpected(std::string(kMissingVersion));
    auto bytes = app::request_body_bytes(r.payload);
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    return app::BlockingBody(
        [handle = std::move(*handle), version = std::move(*version), bytes = std::move(*bytes)]() {
          auto r = save_in_place(handle, version, *bytes);
          return r ? app::CommandResult::json(std::move(*r)) : app::CommandResult::error(std::move(r.error()));
        });
  });
}

}  // namespace tesk::files
