// Reading files for the page: by handle, by open token (registering a handle on the way), and
// whether two handles name the same file. Both reads answer one frame: a little-endian 32-bit
// header length, the JSON header {"handle","version"}, then the file's bytes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>
#include <tesk/json.hpp>

namespace tesk::files {

inline constexpr size_t kFrameLengthBytes = 4;

// Moves the bytes up behind the header inside the same buffer (no second copy when the buffer
// has room for the header).
json::SharedBytes framed_file_reply(const std::optional<std::string>& handle, const std::string& version,
                                    std::vector<uint8_t> bytes);

tl::expected<json::SharedBytes, std::string> read_file_handle(const std::string& handle);
tl::expected<bool, std::string> same_file(const std::string& first, const std::string& second);

}  // namespace tesk::files
