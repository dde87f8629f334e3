// The extractText job: the page text of the selected pages with lines and words and their
// rectangles, in chunks fetched with a cursor, marked as untrusted document data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <tesk/json.hpp>
#include <tl/expected.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "jobs/jobopen.hpp"

namespace tesk::pdf {

tl::expected<json::Object, EngineError> extract_text(const SharedBytes& input, const json::Value& options,
                                                    const JobLimits& limits);

// A font a page names stays loaded for a later page that names it again within this many
// pages of the selection; past that it is freed and loaded again when named again (loads are
// pure, so the text is the same), so a long job holds the fonts of a window of pages only.
inline constexpr size_t kFontKeepAheadPages = 256;

// For each position of a selection, given the font objects the page at each position names:
// the fonts to free once that page is read. A font goes after a page that names it when no
// page within `window` positions after it names it again, and always after the last one.
std::vector<std::vector<uint32_t>> fonts_released_after(const std::vector<std::vector<uint32_t>>& named,
                                                        size_t window);
// The same for the pages of a selection from `start` on, from the font objects each names (in
// its resources or those of the forms it draws, to the form nesting limit), with the window
// kFontKeepAheadPages. A font reached only otherwise (a pattern, a soft mask, a Type 3 glyph)
// is never listed and stays loaded for the whole job; one freed too early is loaded again.
std::vector<std::vector<uint32_t>> fonts_done_after(const Document& doc, const std::vector<JobPage>& pages,
                                                    const std::vector<uint64_t>& selection, size_t start);

}  // namespace tesk::pdf
