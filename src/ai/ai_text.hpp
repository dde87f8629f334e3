// Text helpers the AI back ends share: white-space trimming by Unicode's White_Space,
// ASCII case mapping, substring tests and child output as text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::ai {

std::string_view trim(std::string_view s);
// The length of the one white-space character at the front, 0 when there is none.
size_t white_space_prefix(std::string_view s);
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool contains(std::string_view hay, std::string_view needle);
bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles);
// Bytes as UTF-8 text, invalid sequences replaced.
std::string lossy_text(std::span<const uint8_t> bytes);
std::vector<uint8_t> to_bytes(std::string_view s);

}  // namespace tesk::ai
