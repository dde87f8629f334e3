// Sharing the document or a snapshot: the bytes stored in the private share folder (files
// older than an hour cleared first), then the chosen destination opened with the page's text.
#include "shell/sharing.hpp"

#include <sys/stat.h>

#include "platform/open_external.hpp"
#include "shell/app_data.hpp"
#include "shell/command_wrappers.hpp"
#include "shell/request_helpers.hpp"

namespace tesk::app {

namespace fs = std::filesystem;

namespace {

// Folds ASCII capitals in the name only, so ext must be given in lower case.
bool ends_with_lower(std::string_view name, std::string_view ext) {
  if (name.size() < ext.size()) return false;
  std::string_view tail = name.substr(name.size() - ext.size());
  for (size_t i = 0; i < ext.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ext[i]) return false;
  }
  return true;
}

// A header that is not an object, a missing key and a value that is not a string all come back as
// null. The pointer refers to text inside the header, which must outlive it.
const std::string* header_text(const json::Value& header, std::string_view key) {
  const json::Value* v = header.is_object() ? header.get(key) : nullptr;
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// A name with a separator in it, such as "a/b.pdf", would make parent_path differ from the folder
// and is refused before anything is written.
tl::expected<void, std::string> store(const fs::path& folder, std::string_view name, std::span<const uint8_t> bytes) {
  fs::path path = folder / std::string(name);
  // Cleaning leaves no separator, so the name is one entry of the folder; "." and ".." never
  // end in an extension. Checked all the same, since the file holds the user's document.
  if (path.parent_path() != folder || name == "." || name == "..") {
    return tl::unexpected(std::string(kInvalidShareRequest));
  }
  return write_private_file(path, bytes);
}

}  // namespace

fs::path share_folder() {
  fs::path folder = app_temp_path("share");
  const uint64_t now = now_unix_ms();
  const uint64_t lifetime_ms = static_cast<uint64_t>(kShareFileLifetime.count()) * 1000;
  std::error_code ec;
  // The error_code forms keep a failed sweep from throwing: a folder that cannot be read just ends
  // the loop, and the path is returned all the same.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    // lstat looks at a link itself, so a link is aged by its own time and removing it leaves its
    // target alone. Directories are left in place.
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    uint64_t written = timespec_to_unix_ms(st.st_mtim);
    // The first test protects the unsigned subtraction: a file dated in the future would otherwise
    // wrap to a huge age and be removed. A file exactly 3,600,000 ms old is still kept.
    if (written <= now && now - written > lifetime_ms) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
  return folder;
}

// Every kind other than "png" is treated as a PDF, for the default name as well as for the
// extension.
std::string share_file_name(const std::string* name, std::string_view kind) {
  std::string out = name ? *name : std::string(kind == "png" ? kSnapshotName : kDocumentName);
  for (char& c : out) {
    // The cast matters where char is signed: the bytes of a non-ASCII letter would be negative,
    // count as below 0x20 and be replaced.
    if (c == '/' || c == '\\' || c == '"' || c == ':' || static_cast<unsigned char>(c) < 0x20) c = '-';
  }
  std::string ext = kind == "png" ? ".png" : ".pdf";
  // "Plan.PDF" stays as it is, "plan" becomes "plan.pdf", and "a.png" shared as a PDF becomes
  // "a.png.pdf".
  if (!ends_with_lower(out, ext)) out += ext;
  return out;
}

// The first two destinations are answered before the test for text because they open without one;
// "messages" and "mail" give no address when the text is absent or empty.
std::optional<std::string> share_address(std::string_view destination, const std::string* text) {
  if (destination == "whatsapp") return std::string(kWhatsappShareAddress) + percent_encode(text ? *text : "");
  if (destination == "linkedin") return std::string(kLinkedinShareAddress);
  if (!text || text->empty()) return std::nullopt;
  if (destination == "messages") return "sms:&body=" + percent_encode(*text);
  if (destination == "mail") return "mailto:?body=" + percent_encode(*text);
  return std::nullopt;
}

// The payload is stored before the destination opens, and a failed store returns at once, so
// nothing is opened for a file that was not written. The result tells whether there was an address
// to open, not how opening it went.
tl::expected<bool, std::string> share_to(json::SharedBytes body) {
  auto framed = split_framed_request(std::move(body));
  if (!framed) return tl::unexpected(std::move(framed.error()));
  const json::Value& h = framed->header;
  const std::string* destination = header_text(h, "destination");
  const std::string* name = header_text(h, "name");
  const std::string* kind = header_text(h, "kind");
  const std::string* text = header_text(h, "text");
  // Called even when there is nothing to store, so every well-formed request also clears old
  // files. The four pointers above refer into framed, which therefore has to stay in place until
  // the end.
  fs::path folder = share_folder();
  auto payload = framed->payload();
  // Another kind or an empty payload stores nothing but may still open an address, as when only
  // text is shared.
  if (kind && (*kind == "pdf" || *kind == "png") && !payload.empty()) {
    auto stored = store(folder, share_file_name(name, *kind), payload);
    if (!stored) return tl::unexpected(std::move(stored.error()));
  }
  auto address = share_address(destination ? *destination : std::string_view(), text);
  if (!address) return false;
  (void)platform::open_external(*address);
  return true;
}

// The name is fixed, so every snapshot is written to the same path in the folder.
tl::expected<void, std::string> store_snapshot(std::span<const uint8_t> png) {
  return store(share_folder(), kSnapshotName, png);
}

void cmd_share_to(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest& r) -> tl::expected<BlockingBody, std::string> {
    auto bytes = request_body_bytes(r.payload);
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    // The closure holds its own share of the bytes, so the blocking work does not depend on the
    // request staying alive.
    return BlockingBody([bytes = std::move(*bytes)] {
      auto shared = share_to(bytes);
      if (!shared) return CommandResult::error(std::move(shared.error()));
      return CommandResult::json(json::Value(*shared));
    });
  });
}

// A stored snapshot is answered with false; a body that cannot be read or a failed write gives an
// error instead.
void cmd_copy_png(webapp::CommandRequest& req) {
  spawn_command(req, [](const webapp::CommandRequest& r) -> tl::expected<BlockingBody, std::string> {
    auto bytes = request_body_bytes(r.payload);
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    return BlockingBody([bytes = std::move(*bytes)] {
      auto stored = store_snapshot(*bytes);
      if (!stored) return CommandResult::error(std::move(stored.error()));
      return CommandResult::json(json::Value(false));
    });
  });
}

}  // namespace tesk::app
