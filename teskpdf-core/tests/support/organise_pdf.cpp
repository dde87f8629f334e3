// Builds the organise test documents of organise_pdf.hpp.
#include "organise_pdf.hpp"

#include <algorithm>

#include "core/crypto_write.hpp"
#include "core/filters.hpp"
#include "core/model_text.hpp"
#include "core/pages.hpp"
#include "core/parser_load.hpp"
#include "core/writer.hpp"
#include "engine/run_job.hpp"

namespace tesk::testing {

using namespace tesk::pdf;

namespace {

PdfObject numbers(std::initializer_list<double> values) {
  Array a;
  for (double v : values) a.push_back(number_object(v));
  return PdfObject::array(std::move(a));
}

// An explicit destination names the page by object number, not by index, so callers first look the
// index up in the list of page numbers.
PdfObject fit_destination(uint32_t page) { return PdfObject::array({PdfObject::reference(page), name_object("Fit")}); }

}  // namespace

// Builds from the inside out, because references need object numbers: the shared font and
// resources, then the pages, then the links that point at pages, the page tree, and last the
// catalog entries. Page indexes in the fixture are 0-based and are looked up with at(), so one
// past the last page throws.
Document organise_document(const OrganiseFixture& f) {
  Document doc = new_document();  // 1 Pages, 2 Catalog
  const uint32_t root = 1;
  Reference font = add_object(doc, PdfObject::dict(Dictionary{{"Type", name_object("Font")},
                                                               {"Subtype", name_object("Type1")},
                                                               {"BaseFont", name_object("Helvetica")}}));
  Reference resources =
      add_object(doc, PdfObject::dict(Dictionary{
                          {"Font", PdfObject::dict(Dictionary{{"F1", PdfObject::reference(font.number)}})}}));
  uint32_t parent = root;
  if (f.inherited_boxes) {
    // Reserves the middle node's number now, since each page's Parent must name it. Its dictionary
    // is stored once the Kids are known.
    parent = add_object(doc, PdfObject::null()).number;
  }
  std::vector<uint32_t> pages;
  for (size_t i = 0; i < f.pages; ++i) {
    // The text goes into a PDF string without escaping, so it should hold no parentheses or
    // backslashes; page_texts also stops at the first closing parenthesis.
    const std::string text = "BT /F1 24 Tf 72 700 Td (" + f.text + " " + std::to_string(i + 1) + ") Tj ET";
    Reference content =
        add_object(doc, PdfObject::stream(Dictionary{}, StreamData::owned(Bytes(text.begin(), text.end()))));
    Dictionary page{{"Type", name_object("Page")}, {"Parent", PdfObject::reference(parent)}};
    // With inherited_boxes the page leaves these out and takes them from the middle node through
    // Parent.
    if (!f.inherited_boxes) {
      page.set("MediaBox", numbers({0, 0, 612, 792}));
      page.set("Resources", PdfObject::reference(resources.number));
    }
    // The list may be shorter than the page count; later pages then get no Rotate of their own.
    // One given here overrides the inherited 90.
    if (i < f.rotations.size()) page.set("Rotate", PdfObject::integer(f.rotations[i]));
    page.set("Contents", PdfObject::reference(content.number));
    pages.push_back(add_object(doc, PdfObject::dict(std::move(page))).number);
  }
  // One array per page, filled before any is stored, so several links on the same page end up in a
  // single Annots.
  std::vector<PdfObject> annots(f.pages, PdfObject::array());
  for (const OrganiseLink& l : f.links) {
    Dictionary link{{"Type", name_object("Annot")},
                    {"Subtype", name_object("Link")},
                    {"Rect", numbers({72, 72, 144, 96})}};
    switch (l.kind) {
      case OrganiseLink::Kind::Dest: link.set("Dest", fit_destination(pages.at(l.to_page))); break;
      // Written as a string, which a reader looks up in the Names/Dests tree built further down.
      // Here to_page is not used.
      case OrganiseLink::Kind::NamedDest: link.set("Dest", PdfObject::string(l.name)); break;
      case OrganiseLink::Kind::GoTo:
        link.set("A", PdfObject::dict(Dictionary{{"S", name_object("GoTo")}, {"D", fit_destination(pages.at(l.to_page))}}));
        break;
      case OrganiseLink::Kind::Uri:
        link.set("A", PdfObject::dict(Dictionary{{"S", name_object("URI")}, {"URI", PdfObject::string("https://example.invalid/")}}));
        break;
    }
    annots.at(l.from_page).as_array_mut().push_back(PdfObject(add_object(doc, PdfObject::dict(std::move(link)))));
  }
  for (size_t i = 0; i < f.pages; ++i) {
    // Pages without links get no Annots entry at all, rather than an empty array.
    if (!annots[i].as_array().empty()) set_object_entry(doc, pages[i], "Annots", std::move(annots[i]));
  }
  Array kids;
  for (uint32_t p : pages) kids.push_back(PdfObject::reference(p));
  // Taken before kids may shrink to the middle node. Count is the number of leaf pages, so with
  // three pages and inherited_boxes the root has one kid and still a Count of 3.
  const int64_t count = static_cast<int64_t>(pages.size());
  if (f.inherited_boxes) {
    set_object(doc, parent,
               PdfObject::dict(Dictionary{{"Type", name_object("Pages")},
                                          {"Parent", PdfObject::reference(root)},
                                          {"Kids", PdfObject::array(std::move(kids))},
                                          {"Count", PdfObject::integer(count)},
                                          {"MediaBox", numbers({0, 0, 400, 500})},
                                          {"Rotate", PdfObject::integer(90)},
                                          {"Resources", PdfObject::reference(resources.number)}}));
    // The page list was moved into the middle node, so kids gets a new value before the root uses
    // it.
    kids = Array{PdfObject::reference(parent)};
  }
  set_object(doc, root, PdfObject::dict(Dictionary{{"Type", name_object("Pages")},
                                                   {"Kids", PdfObject::array(std::move(kids))},
                                                   {"Count", PdfObject::integer(count)}}));
  // This reference is used after the add_object calls below, so it depends on entries of the
  // object table staying in place while others are added.
  Dictionary& catalog = doc.objects.at(2).object.as_dict_mut();
  if (!f.named_destinations.empty()) {
    // Name trees list their names sorted.
    auto sorted = f.named_destinations;
    // Sorts a copy by name, then by page index; the fixture keeps its own order.
    std::sort(sorted.begin(), sorted.end());
    Array names;
    for (const auto& [name, page] : sorted) {
      // Names is a flat array that alternates between a name and its destination.
      names.push_back(PdfObject::string(name));
      names.push_back(fit_destination(pages.at(page)));
    }
    Reference tree = add_object(doc, PdfObject::dict(Dictionary{{"Names", PdfObject::array(std::move(names))}}));
    catalog.set("Names", PdfObject::dict(Dictionary{{"Dests", PdfObject::reference(tree.number)}}));
  }
  if (!f.labels.empty()) {
    Array nums;
    // Nums alternates between a 0-based start page and its label dictionary. The labels are
    // written in the order given and not sorted, so the fixture should list them by ascending
    // start.
    for (const OrganiseLabel& l : f.labels) {
      Dictionary d;
      if (l.style) d.set("S", name_object(*l.style));
      if (l.prefix) d.set("P", PdfObject::string(*l.prefix));
      if (l.first) d.set("St", PdfObject::integer(*l.first));
      nums.push_back(PdfObject::integer(static_cast<int64_t>(l.start)));
      nums.push_back(PdfObject::dict(std::move(d)));
    }
    catalog.set("PageLabels", PdfObject::dict(Dictionary{{"Nums", PdfObject::array(std::move(nums))}}));
  }
  if (!f.outline.empty()) {
    Reference outlines = add_object(doc, PdfObject::null());
    std::vector<uint32_t> items;
    // Every item gets its number before any is filled in, because Next points forward to an item
    // not yet written.
    for (size_t i = 0; i < f.outline.size(); ++i) items.push_back(add_object(doc, PdfObject::null()).number);
    for (size_t i = 0; i < items.size(); ++i) {
      Dictionary item{{"Title", PdfObject::string("Bookmark " + std::to_string(i + 1))},
                      {"Parent", PdfObject::reference(outlines.number)},
                      {"Dest", fit_destination(pages.at(f.outline[i]))}};
      // The ends of the chain leave out the missing link: of three items, the first has only Next,
      // the second both and the third only Prev.
      if (i > 0) item.set("Prev", PdfObject::reference(items[i - 1]));
      if (i + 1 < items.size()) item.set("Next", PdfObject::reference(items[i + 1]));
      set_object(doc, items[i], PdfObject::dict(std::move(item)));
    }
    set_object(doc, outlines.number,
               PdfObject::dict(Dictionary{{"Type", name_object("Outlines")},
                                          {"First", PdfObject::reference(items.front())},
                                          {"Last", PdfObject::reference(items.back())},
                                          {"Count", PdfObject::integer(static_cast<int64_t>(items.size()))}}));
    catalog.set("Outlines", PdfObject::reference(outlines.number));
  }
  // Added after the entries built above. The values are cloned because the fixture is const and
  // can be used for more than one document.
  for (const auto& e : f.catalog_extra) catalog.set(e.key, clone_object(e.value));
  if (f.title) {
    Reference info = add_object(doc, PdfObject::dict(Dictionary{{"Title", text_string_object(*f.title)}}));
    doc.trailer.set("Info", PdfObject::reference(info.number));
  }
  return doc;
}

std::vector<uint8_t> organise_pdf(const OrganiseFixture& f) {
  return write_document_bytes(organise_document(f), std::nullopt);
}

// Builds the same document as organise_pdf and differs only in how it is written.
std::vector<uint8_t> encrypted_organise_pdf(const OrganiseFixture& f, const std::string& user,
                                           const std::string& owner) {
  return write_document(organise_document(f), WriteOptions{false, true, false, std::nullopt},
                        WriteAes256{build_r6_key_material(user, owner, -4)});
}

// A document that loads gives one entry per page, even for a page with nothing to decode, so entry
// k stays matched to page k + 1.
std::vector<std::string> page_contents(std::span<const uint8_t> pdf) {
  auto doc = load_document(pdf);
  if (!doc) return {};
  std::vector<std::string> out;
  for (uint32_t n : collect_pages(*doc)) {
    std::string text;
    const Dictionary* page = resolve_reference(*doc, PdfObject::reference(n)).dict_or_stream_dict();
    const PdfObject& contents = page ? dict_get(*doc, *page, "Contents") : shared_null();
    std::vector<const PdfObject*> streams;
    if (contents.is_array()) {
      // Contents may be an array of streams. Their decoded data is joined in array order with
      // nothing put between the parts.
      for (const PdfObject& c : contents.as_array()) streams.push_back(&resolve_reference(*doc, c));
    } else {
      streams.push_back(&contents);
    }
    for (const PdfObject* s : streams) {
      // Anything that is not a stream, or does not decode, adds nothing and raises no error; the
      // page may end up with "".
      if (!s->is_stream()) continue;
      auto decoded = decode_stream_object(*doc, s->as_stream());
      if (decoded) text.append(decoded->begin(), decoded->end());
    }
    out.push_back(std::move(text));
  }
  return out;
}

// Reads only the first string of each page and knows nothing of escapes or nesting, which is
// enough for the content organise_document writes.
std::vector<std::string> page_texts(std::span<const uint8_t> pdf) {
  std::vector<std::string> out;
  for (const std::string& c : page_contents(pdf)) {
    const size_t open = c.find('(');
    // Searching from the opening parenthesis keeps an earlier closing one from matching.
    const size_t close = c.find(')', open == std::string::npos ? 0 : open);
    // In "BT /F1 24 Tf 72 700 Td (Page 2) Tj ET" the parentheses are at 23 and 30, so six
    // characters from 24 give "Page 2".
    out.push_back(open == std::string::npos || close == std::string::npos ? "" : c.substr(open + 1, close - open - 1));
  }
  return out;
}

// A missing "ok", or one that is not a boolean, counts as failure.
bool OrganiseReply::ok() const {
  const json::Value* v = value.get("ok");
  return v && v->is_bool() && v->as_bool();
}
std::string OrganiseReply::code() const {
  const json::Value* v = value.get("code");
  return v && v->is_string() ? v->as_string() : "";
}
std::string OrganiseReply::message() const {
  const json::Value* v = value.get("message");
  return v && v->is_string() ? v->as_string() : "";
}
// Takes a value of any JSON type, unlike code and message, and gives "" only when there is no
// entry.
std::string OrganiseReply::details() const {
  const json::Value* v = value.get("details");
  return v ? json::write_compact(*v) : "";
}

OrganiseReply run_organise(const std::vector<uint8_t>& pdf, const std::string& options,
                           std::vector<JobSource> sources) {
  json::Value r = run_pdf_job("organisePages", std::make_shared<const Bytes>(pdf), options, std::move(sources));
  OrganiseReply reply;
  if (json::Object* o = r.object_if_mut()) {
    if (const json::Value* b = o->find("bytes")) {
      auto bytes = b->as_array().as_bytes();
      // The bytes are copied out before remove, after which b must not be used.
      if (bytes) reply.out = **bytes;
      o->remove("bytes");
    }
  }
  reply.value = std::move(r);
  return reply;
}

// Copies the PDF into a shared buffer, so the source does not depend on the caller's vector.
JobSource organise_source(std::string key, const std::vector<uint8_t>& pdf) {
  return JobSource{std::move(key), std::make_shared<const Bytes>(pdf)};
}

}  // namespace tesk::testing
