// Tagged documents for page organisation tests, built as object texts that a test may edit
// before writing: Document → one Sect per page (a P with MCID 0 and a Link with an OBJR),
// ParentTree, IDTree, and optionally a paragraph split across pages 1 and 2.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tesk::testing {

struct TaggedFixture {
  size_t pages = 3;
  bool split_paragraph = false;  // a P between the first two Sects, one Span on each page
  bool parent_tree = true;
  bool id_tree = true;
  std::optional<size_t> sd_target;  // page 1's link gets a GoTo with SD at that page's Sect
};

struct TaggedPdf {
  std::map<uint32_t, std::string> objects;
  uint32_t catalog = 1, pages_node = 2, root = 3, document = 4, parent_tree = 5, id_tree = 6;
  std::vector<uint32_t> page, content, sect, para, link, annot;
  uint32_t split = 0, span_a = 0, span_b = 0;
  std::vector<uint8_t> bytes() const;
};

TaggedPdf tagged_pdf(const TaggedFixture& f);
// Classic cross-reference table over numbered object bodies; object 1 is the catalog.
std::vector<uint8_t> objects_pdf(const std::map<uint32_t, std::string>& objects);

}  // namespace tesk::testing
