// The search job: every non-overlapping occurrence of the lower-cased query in the page text
// of the selected pages, with rectangles and snippets, sliced by a cursor.
#pragma once

#include <string>
#include <string_view>

#include <tesk/json.hpp>
#include <tl/expected.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "jobs/jobopen.hpp"

namespace tesk::pdf {

// Characters of snippet context on each side of a match, in UTF-16 units.
inline constexpr size_t kSnippetContext = 40;
// How far the top edge of an item's quad is raised for search rectangles.
inline constexpr double kQuadRaise = 0.22;
inline constexpr std::string_view kBlankQueryError = "Search requires a non-empty query string.";

tl::expected<json::Object, EngineError> search_document(const SharedBytes& input, const json::Value& options,
                                                       const JobLimits& limits);

// Unicode full lower-case mapping of the whole text (final sigma included), as UTF-16.
std::u16string lower_case_utf16(std::u16string_view text);
// The same, one code point at a time (no context), as page items are lower-cased.
std::u16string lower_case_each_utf16(std::u16string_view text);

}  // namespace tesk::pdf
