// A page's inputs to a content run: its resources merged with what it inherits from the page
// tree, and its decoded content bytes within the page limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "core/model.hpp"

namespace tesk::pdf {

inline constexpr size_t kMaxContentsElements = 1'024;
// Uses of one stream within one Contents array.
inline constexpr uint32_t kMaxContentsStreamUses = 8;
inline constexpr uint64_t kMaxPageContentBytes = 314'572'800;

// The page's Resources with each ancestor's categories and names added where the nearer node
// has none; none when the page has no usable resources.
std::optional<Dictionary> merged_page_resources(const Document& doc, const Dictionary& page);

// The decoded Contents: one piece as it is, two or more each followed by "\n".
tl::expected<Bytes, std::string> page_content_bytes(const Document& doc, const Dictionary& page);
// The same for the (unresolved) object stored under the number; empty on any failure.
Bytes page_content_bytes_by_number(const Document& doc, uint32_t number);

// One Contents value: a stream adds its decoded bytes (an empty piece when it fails to
// decode), anything else nothing. Fails when the total would pass kMaxPageContentBytes.
tl::expected<void, std::string> push_content_piece(const Document& doc, uint64_t& total, std::vector<Bytes>& pieces,
                                                   const PdfObject& value);

}  // namespace tesk::pdf
