// One-use tokens for files handed to the page without their paths: the token table (paths on
// disk or documents held in memory), the OpenedFile record, and the drain, pick and take
// commands' bodies.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <tl/expected.hpp>
#include <tesk/json.hpp>

#include "platform/webapp/model.hpp"

namespace tesk::files {

inline constexpr size_t kMaxTokensBeforeEviction = 64;  // a registration finding more evicts
inline constexpr uint64_t kMaxTokenBytes = uint64_t{1} << 30;  // documents held for the page
inline constexpr std::string_view kDefaultDocumentName = "Document.pdf";
inline constexpr std::string_view kTokenGone = "This file is no longer available. Open it again.";
inline constexpr std::string_view kPathTokenForBytes = "Collect an opened PDF with its disk version.";
inline constexpr std::string_view kBytesTokenForPath = "This token does not refer to an opened file.";

struct OpenTokenPath {
  std::string path;
};
using OpenTokenEntry = std::variant<OpenTokenPath, json::SharedBytes>;

// Each entry is taken once. Over the entry limit or the byte cap, the oldest entries go first,
// so the newest files of a large drop all stay collectable.
class OpenTokenTable {
 public:
  explicit OpenTokenTable(uint64_t max_bytes = kMaxTokenBytes) : max_bytes_(max_bytes) {}
  std::string register_token(OpenTokenEntry entry);
  tl::expected<OpenTokenEntry, std::string> take(const std::string& token);
  size_t size() const;
  uint64_t held_bytes() const;

 private:
  struct Held {
    OpenTokenEntry entry;
    std::list<std::string>::iterator age;
  };
  void remove(std::unordered_map<std::string, Held>::iterator it);
  mutable std::mutex lock_;
  std::unordered_map<std::string, Held> entries_;
  std::list<std::string> order_;  // oldest first
  uint64_t bytes_ = 0;
  uint64_t max_bytes_;
};

OpenTokenTable& open_tokens();
std::string register_open_token(OpenTokenEntry entry);
tl::expected<OpenTokenEntry, std::string> take_open_token(const std::string& token);

struct OpenedFile {
  std::string name;
  std::string token;
  uint64_t size = 0;
};
std::optional<OpenedFile> opened_file_record(const std::string& path);
json::Value write_opened_file_json(const OpenedFile& file);

// Bodies of tesk_drain_open_files, tesk_pick_pdf_file and tesk_take_bytes.
json::Value drain_open_files();
json::Value pick_pdf_file(webapp::AppHandle& app);
tl::expected<json::SharedBytes, std::string> take_bytes(const std::string& token);

}  // namespace tesk::files
