// Small documents for text tests, built in memory: pages with given content streams, the
// standard font Helvetica as /F1 (no Widths, so standard metrics) and optional extras.
#pragma once

#include <string>
#include <vector>

#include "core/model.hpp"
#include "core/pages.hpp"

namespace tesk::testing {

struct TextPage {
  explicit TextPage(std::string content_stream = {}, pdf::Dictionary resources = {})
      : content(std::move(content_stream)), extra_resources(std::move(resources)) {}
  std::string content;  // empty: the page has no Contents
  pdf::Dictionary extra_resources;  // categories added to the page's Resources
  pdf::Rect media{0, 0, 612, 792};
  int64_t rotate = 0;
};

// A catalog, a page tree and the pages; `catalog_extra` entries go into the catalog.
pdf::Document text_document(const std::vector<TextPage>& pages, pdf::Dictionary catalog_extra = {});
// The same document written as a file.
std::vector<uint8_t> text_pdf(const std::vector<TextPage>& pages, pdf::Dictionary catalog_extra = {});
// Two pages for the font window of long jobs: page 1 shows `named` in the /F1 font object;
// page 2 shows `direct` in a font given as a direct dictionary, so it names no font object.
std::vector<uint8_t> font_window_pdf(const std::string& named, const std::string& direct);
// A "pages" list that reads page 1, then page 2 `gap` times, then page 1 again.
std::string font_window_pages(size_t gap);
// The page dictionaries of a text_document, in order.
std::vector<const pdf::Dictionary*> text_pages(const pdf::Document& doc);

}  // namespace tesk::testing
