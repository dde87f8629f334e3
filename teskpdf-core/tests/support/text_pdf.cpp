// Builds the small text documents of text_pdf.hpp.
#include "text_pdf.hpp"

#include "core/writer.hpp"

namespace tesk::testing {

using namespace tesk::pdf;

// Builds PDF documents of text pages through the object model and reads their page dictionaries
// back. text_document links font, pages, page tree and catalog by object number, and text_pdf
// serialises the result. font_window_pdf and font_window_pages work as a pair: the first writes
// two pages that use the name F1 for different fonts, the second lists page 1, a run of page 2,
// and page 1 again.
Document text_document(const std::vector<TextPage>& pages, Dictionary catalog_extra) {
  Document doc = new_document();
  Reference font = add_object(doc, PdfObject::dict(Dictionary{{"Type", name_object("Font")},
                                                               {"Subtype", name_object("Type1")},
                                                               {"BaseFont", name_object("Helvetica")}}));
  // Pages need the tree's number for Parent before Kids is known, so a null object holds the
  // number until the real node replaces it below.
  Reference tree = add_object(doc, PdfObject::null());
  Array kids;
  for (const TextPage& p : pages) {
    Dictionary resources{{"Font", PdfObject::dict(Dictionary{{"F1", PdfObject::reference(font.number)}})}};
    // The extras come after the shared Font entry; font_window_pdf passes a Font of its own this
    // way.
    for (const auto& [key, value] : p.extra_resources) resources.set(key, clone_object(value));
    Dictionary page{{"Type", name_object("Page")},
                    {"Parent", PdfObject::reference(tree.number)},
                    {"MediaBox", PdfObject::array({PdfObject::real(p.media.llx), PdfObject::real(p.media.lly),
                                                   PdfObject::real(p.media.urx), PdfObject::real(p.media.ury)})},
                    {"Resources", PdfObject::dict(std::move(resources))}};
    if (p.rotate) page.set("Rotate", PdfObject::integer(p.rotate));
    // A page with empty content gets no Contents entry at all.
    if (!p.content.empty()) {
      Reference content = add_object(
          doc, PdfObject::stream(Dictionary{}, StreamData::owned(Bytes(p.content.begin(), p.content.end()))));
      page.set("Contents", PdfObject::reference(content.number));
    }
    kids.push_back(PdfObject::reference(add_object(doc, PdfObject::dict(std::move(page))).number));
  }
  // The count is taken first because `kids` is moved from in the next statement.
  const int64_t count = static_cast<int64_t>(kids.size());
  doc.objects[tree.number].object = PdfObject::dict(Dictionary{
      {"Type", name_object("Pages")}, {"Kids", PdfObject::array(std::move(kids))}, {"Count", PdfObject::integer(count)}});
  Dictionary catalog{{"Type", name_object("Catalog")}, {"Pages", PdfObject::reference(tree.number)}};
  for (const auto& [key, value] : catalog_extra) catalog.set(key, clone_object(value));
  doc.trailer.set("Root", PdfObject::reference(add_object(doc, PdfObject::dict(std::move(catalog))).number));
  return doc;
}

std::vector<uint8_t> text_pdf(const std::vector<TextPage>& pages, Dictionary catalog_extra) {
  return write_document_bytes(text_document(pages, std::move(catalog_extra)), std::nullopt);
}

std::vector<uint8_t> font_window_pdf(const std::string& named, const std::string& direct) {
  Dictionary resources{{"Font", PdfObject::dict(Dictionary{{"F1", PdfObject::dict(Dictionary{
                                                                      {"Type", name_object("Font")},
                                                                      {"Subtype", name_object("Type1")},
                                                                      {"BaseFont", name_object("Courier")}})}})}};
  // The text goes into the string literal as it stands, so the caller must escape backslashes and
  // parentheses that do not pair.
  auto show = [](const std::string& text) { return "BT /F1 10 Tf 72 700 Td (" + text + ") Tj ET"; };
  return text_pdf({TextPage{show(named)}, TextPage{show(direct), std::move(resources)}});
}

std::string font_window_pages(size_t gap) {
  std::string pages = "[1";
  // A gap of 2 gives "[1,2,2,1]" and a gap of 0 gives "[1,1]".
  for (size_t i = 0; i < gap; ++i) pages += ",2";
  return pages + ",1]";
}

std::vector<const Dictionary*> text_pages(const Document& doc) {
  std::vector<const Dictionary*> out;
  const Dictionary* catalog = catalog_dict(doc);
  const PdfObject& tree = resolve_reference(doc, *catalog->find("Pages"));
  // Kids is read one level deep, as text_document writes it, and the returned pointers must not
  // outlive `doc`.
  const Array* kids = tree.dict_or_stream_dict()->find("Kids")->array_if();
  for (const PdfObject& kid : *kids) out.push_back(resolve_reference(doc, kid).dict_if());
  return out;
}

}  // namespace tesk::testing
