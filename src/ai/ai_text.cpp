// Text helpers of the AI back ends.
#include "ai/ai_text.hpp"

#include "shell/request_helpers.hpp"

namespace tesk::ai {

size_t white_space_prefix(std::string_view s) { return app::white_space_prefix(s); }

std::string_view trim(std::string_view s) { return app::trim_white_space(s); }

// Changes only the bytes 'A' to 'Z', whatever the locale. Bytes of multi-byte UTF-8 characters lie
// outside that range, so such text keeps its length and its encoding.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// An empty needle is found in every text, even an empty one.
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Stops at the first match; an empty list gives false.
bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (contains(hay, n)) return true;
  }
  return false;
}

std::string lossy_text(std::span<const uint8_t> bytes) {
  return app::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Copies byte for byte, zero bytes included, and adds no terminator.
std::vector<uint8_t> to_bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace tesk::ai
