// Builds the bookmark fixtures of outline_pdf.hpp.
#include "outline_pdf.hpp"

#include "core/model_text.hpp"
#include "core/parser_load.hpp"
#include "core/pages.hpp"
#include "core/writer.hpp"
#include "text_pdf.hpp"

namespace tesk::testing {

using namespace tesk::pdf;

namespace {

// Stores the siblings under `parent`, pre-order numbers into `items`; gives first, last and
// the visible count.
struct Linked {
  // Both stay 0 for an empty list; 0 is never the number of an object in use.
  uint32_t first = 0;
  uint32_t last = 0;
  // How many items show at this level and below while the parent is open: every sibling, plus what
  // shows under the open ones.
  int64_t visible = 0;
};

// Works depth first. Take A with children B and C, then a sibling D. With A open, A has Count 2
// and the level shows 1 + 2 + 1 = 4; with A closed, its Count is -2 and the level shows 2.
Linked add_items(OutlineFixture& f, const std::vector<OutlineSpec>& specs, uint32_t parent) {
  std::vector<uint32_t> numbers;
  Linked linked;
  for (const OutlineSpec& spec : specs) {
    // The number is taken before the children are added, because their Parent names it. This also
    // puts each item ahead of its descendants in f.items.
    const uint32_t n = add_object(f.doc, PdfObject::null()).number;
    f.items.push_back(n);
    numbers.push_back(n);
    Dictionary item;
    if (spec.title) item.push_back("Title", text_string_object(*spec.title));
    item.push_back("Parent", PdfObject::reference(parent));
    // A dest callback wins over a page index, and with neither the item has no Dest. The action is
    // separate, so an item can carry both Dest and A.
    if (spec.dest) {
      item.push_back("Dest", spec.dest(f.pages));
    } else if (spec.page) {
      item.push_back("Dest", PdfObject::array({PdfObject::reference(f.pages.at(*spec.page)), name_object("Fit")}));
    }
    if (spec.action) item.push_back("A", spec.action(f.pages));
    const Linked below = add_items(f, spec.children, n);
    if (!spec.children.empty()) {
      item.push_back("First", PdfObject::reference(below.first));
      item.push_back("Last", PdfObject::reference(below.last));
      // The sign tells a reader whether the item starts open or closed; the size is the same
      // either way.
      item.push_back("Count", PdfObject::integer(spec.closed ? -below.visible : below.visible));
    }
    linked.visible += 1 + (spec.closed ? 0 : below.visible);
    // Stored only after the recursion and through a new lookup, so no reference into the table is
    // held while the children are added.
    f.doc.objects[n].object = PdfObject::dict(std::move(item));
  }
  // Sibling links need a second pass: the next sibling gets its number only after all descendants
  // of this one have theirs.
  for (size_t i = 0; i < numbers.size(); ++i) {
    Dictionary& d = f.doc.objects[numbers[i]].object.as_dict_mut();
    if (i > 0) d.push_back("Prev", PdfObject::reference(numbers[i - 1]));
    if (i + 1 < numbers.size()) d.push_back("Next", PdfObject::reference(numbers[i + 1]));
  }
  if (!numbers.empty()) {
    linked.first = numbers.front();
    linked.last = numbers.back();
  }
  return linked;
}

uint32_t catalog_number(const Document& doc) { return doc.trailer.find("Root")->as_reference().number; }

}  // namespace

// With no items the document gets no Outlines entry, and f.outlines stays 0.
OutlineFixture outline_fixture(size_t pages, const std::vector<OutlineSpec>& items, Dictionary catalog_extra) {
  std::vector<TextPage> text;
  for (size_t i = 0; i < pages; ++i) text.emplace_back("BT /F1 12 Tf 72 720 Td (Page " + std::to_string(i + 1) + ") Tj ET");
  OutlineFixture f{text_document(text, std::move(catalog_extra)), {}, {}, 0};
  // The page numbers must be known before add_items runs, since destinations and actions are built
  // from them.
  f.pages = *collect_pages_strict(f.doc);
  if (items.empty()) return f;
  f.outlines = add_object(f.doc, PdfObject::null()).number;
  const Linked top = add_items(f, items, f.outlines);
  // Replaces the placeholder now that the first, last and visible count are known. The root is
  // never closed, so its Count is positive.
  f.doc.objects[f.outlines].object = PdfObject::dict(Dictionary{{"Type", name_object("Outlines")},
                                                                {"First", PdfObject::reference(top.first)},
                                                                {"Last", PdfObject::reference(top.last)},
                                                                {"Count", PdfObject::integer(top.visible)}});
  set_object_entry(f.doc, catalog_number(f.doc), "Outlines", PdfObject::reference(f.outlines));
  return f;
}

// Makes a chain with one child per level. A depth of 3 adds two children below the root item; 0
// and 1 both give a single item.
OutlineFixture nested_outline_fixture(size_t depth) {
  OutlineSpec root;
  OutlineSpec* at = &root;
  for (size_t level = 1; level < depth; ++level) {
    at->children.emplace_back();
    at = &at->children.back();
  }
  return outline_fixture(1, {root});
}

OutlineFixture flat_outline_fixture(size_t count) {
  std::vector<OutlineSpec> items(count);
  return outline_fixture(1, items);
}

namespace {

// Every Parent/Prev/Next/First/Last link and signed Count of the written outline agrees with
// the tree the First/Next walk gives.
int64_t check_outline_links(const Document& doc, const PdfObject& parent_ref, const Dictionary& parent, std::string& fault,
                    bool top) {
  int64_t visible = 0;
  const PdfObject* link = parent.find("First");
  // 0 means no sibling has been seen yet, which marks the first item of the level.
  uint32_t previous = 0;
  uint32_t last = 0;
  while (link != nullptr && link->is_reference()) {
    const uint32_t n = link->as_reference().number;
    const Dictionary* item = resolve_reference(doc, *link).dict_or_stream_dict();
    if (item == nullptr) {
      fault += "missing item " + std::to_string(n) + "; ";
      // Without the item there is no Next to follow, so the level ends here with the count so far.
      // Counts checked further up may then be reported as well.
      return visible;
    }
    const PdfObject* p = item->find("Parent");
    if (p == nullptr || !p->is_reference() || p->as_reference().number != parent_ref.as_reference().number) {
      fault += "Parent of " + std::to_string(n) + "; ";
    }
    const PdfObject* prev = item->find("Prev");
    // The first item must have no Prev, and each later one must have a Prev that names the item
    // just visited.
    if ((previous == 0) != (prev == nullptr) || (prev && prev->as_reference().number != previous)) {
      fault += "Prev of " + std::to_string(n) + "; ";
    }
    int64_t below = 0;
    if (item->find("First") != nullptr) {
      below = check_outline_links(doc, *link, *item, fault, false);
      const PdfObject* count = item->find("Count");
      // Either sign is accepted, since open and closed items are both valid. With 2 visible below,
      // Count may be 2 or -2.
      if (count == nullptr || !count->is_integer() || (count->as_integer() != below && count->as_integer() != -below)) {
        fault += "Count of " + std::to_string(n) + "; ";
      } else if (count->as_integer() < 0) {
        // A closed item hides what is below it, so it adds only itself to its parent's count.
        below = 0;
      }
    } else if (item->find("Last") != nullptr || item->find("Count") != nullptr) {
      fault += "childless " + std::to_string(n) + " keeps First/Last/Count; ";
    }
    visible += 1 + below;
    previous = last = n;
    link = item->find("Next");
  }
  const PdfObject* l = parent.find("Last");
  // If the walk met no items, there is nothing to compare Last with.
  if (last != 0 && (l == nullptr || l->as_reference().number != last)) fault += "Last; ";
  // Only the outline root is checked here, and its Count must match with its sign. An item's Count
  // is checked by the call that walks its siblings.
  if (top) {
    const PdfObject* count = parent.find("Count");
    if (count == nullptr || count->as_integer() != visible) fault += "Outlines Count; ";
  }
  return visible;
}

}  // namespace

// Gives "" when every link agrees or there is no outline; otherwise the faults found, each ending
// in "; ".
std::string outline_link_faults(const std::vector<uint8_t>& pdf) {
  auto doc = load_document(std::span<const uint8_t>(pdf));
  if (!doc) return "does not load";
  const PdfObject* outlines = catalog_dict(*doc)->find("Outlines");
  if (outlines == nullptr) return "";
  std::string fault;
  check_outline_links(*doc, *outlines, *resolve_reference(*doc, *outlines).dict_or_stream_dict(), fault, true);
  return fault;
}

std::vector<uint8_t> write_fixture(const Document& doc) { return write_document_bytes(doc, std::nullopt); }

}  // namespace tesk::testing
