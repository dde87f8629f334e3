// Standard base64 (RFC 4648 section 4, padded) for the headless driver's byte fields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::webapp {

std::string base64_encode(std::span<const uint8_t> bytes);
// None for text that is not padded base64 (white space is not allowed either).
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);
// The same into `out`, whose room is reused when it is large enough; false (and `out` of no
// particular content) for text that is not padded base64.
bool base64_decode_into(std::string_view text, std::vector<uint8_t>& out);

}  // namespace tesk::webapp
