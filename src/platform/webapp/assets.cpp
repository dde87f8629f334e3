// Asset lookup and inflation. Each entry is one zlib stream; the recorded size caps the output
// so a damaged table cannot make us allocate without bound.
#include "platform/webapp/assets.hpp"

#include <zlib.h>

#include <array>
#include <climits>
#include <utility>

namespace tesk::webapp {

// Finds an embedded file by exact path, inflates it in one pass and picks a MIME type from its
// extension. The lookup is a linear scan where the first match wins, and it returns null when
// nothing matches. The pointer refers into the caller's table, so that vector must outlive it and
// stay unmodified.
const AssetEntry* find_asset(const std::vector<AssetEntry>& table, std::string_view path) {
  for (const auto& e : table) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

tl::expected<std::string, std::string> inflate_asset(const AssetEntry& entry) {
  // zlib counts its input and output in uInt, so a larger size would be cut by the casts below.
  if (entry.compressed_size > UINT_MAX || entry.size > UINT_MAX) {
    return tl::unexpected(std::string("asset too large: ") + std::string(entry.path));
  }
  std::string out(entry.size, '\0');
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return tl::unexpected(std::string("inflate init failed"));
  zs.next_in = const_cast<Bytef*>(entry.data);
  zs.avail_in = static_cast<uInt>(entry.compressed_size);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  size_t produced = zs.total_out;
  inflateEnd(&zs);
  // Both checks are needed. With a recorded size of 100, a stream that expands to 150 fills the
  // buffer and never reaches Z_STREAM_END, while one that expands to 80 ends normally but falls
  // short.
  if (rc != Z_STREAM_END || produced != entry.size) {
    return tl::unexpected(std::string("damaged asset: ") + std::string(entry.path));
  }
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".html", "text/html"},          {".htm", "text/html"},
      {".js", "text/javascript"},      {".mjs", "text/javascript"},
      {".css", "text/css"},            {".json", "application/json"},
      {".wasm", "application/wasm"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},           {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},         {".gif", "image/gif"},
      {".ico", "image/x-icon"},        {".webp", "image/webp"},
      {".woff", "font/woff"},          {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},            {".otf", "font/otf"},
      {".txt", "text/plain"},          {".pdf", "application/pdf"},
      {".bcmap", "application/octet-stream"}, {".map", "application/json"},
  }};
  // Only the last path segment is searched, so a dot in a folder name isn't taken for an
  // extension: "v1.2/readme" gets the default type.
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    // The extension runs from the last dot and is compared whole: "app.min.js" gives ".js", which
    // doesn't match ".json".
    std::string_view ext = name.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (ascii_iequals(e, ext)) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace tesk::webapp
