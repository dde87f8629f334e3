// Reading raw-body commands' input: header text with form-style decoding, body bytes, framed
// bodies; percent encoding for building addresses; trimming by Unicode's White_Space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>
#include <tesk/json.hpp>

#include "platform/webapp/model.hpp"

namespace tesk::app {

inline constexpr std::string_view kExpectedFileBytes = "Expected file bytes.";
inline constexpr std::string_view kInvalidShareRequest = "Invalid share request.";

// Bytes as UTF-8 text; every invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The length of the one White_Space character at the front of UTF-8 text, 0 when there is none.
size_t white_space_prefix(std::string_view s);
std::string_view trim_white_space(std::string_view s);
// The first n characters (code points) of UTF-8 text.
std::string_view first_chars(std::string_view s, size_t n);

std::optional<std::string> request_header_text(const webapp::HeaderMap& headers, std::string_view name);
std::string percent_decode(std::string_view text);
std::string percent_encode(std::span<const uint8_t> bytes);
std::string percent_encode(std::string_view text);

// A raw body is shared as it is; a JSON array of integers 0..255 becomes bytes (a packed
// array shares its buffer).
tl::expected<json::SharedBytes, std::string> request_body_bytes(const webapp::Payload& body);
tl::expected<json::SharedBytes, std::string> json_file_bytes(const json::Value& value);

struct FramedRequest {
  json::Value header;
  json::SharedBytes body;  // the whole body; the payload starts at payload_offset
  size_t payload_offset = 0;
  std::span<const uint8_t> payload() const {
    return std::span<const uint8_t>(*body).subspan(payload_offset);
  }
};
tl::expected<FramedRequest, std::string> split_framed_request(json::SharedBytes body);

}  // namespace tesk::app
