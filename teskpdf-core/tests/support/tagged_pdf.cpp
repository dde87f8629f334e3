// Tagged documents for page organisation tests, as editable object texts.
#include "tagged_pdf.hpp"

#include "test_support.hpp"

namespace tesk::testing {

namespace {

// Writes a tagged PDF whose structure tree, marked content and parent tree refer to one another by
// object number. tagged_pdf hands out the numbers first and then composes each object as text, so
// a body can name objects written later. The texts stay in a map that a test may change before
// bytes() passes it to objects_pdf, which lays out the file and its cross-reference table. Stream
// lengths are fixed when the text is composed, so an edit to a content stream must update its
// Length too.
std::string r(uint32_t n) { return std::to_string(n) + " 0 R"; }

}  // namespace

std::vector<uint8_t> objects_pdf(const std::map<uint32_t, std::string>& objects) {
  // Size is the highest number plus one, read from the last map key, so the map must not be empty.
  const std::string size = std::to_string(objects.rbegin()->first + 1);
  const std::string out = classic_table_pdf(objects, "<< /Size " + size + " /Root 1 0 R >>");
  return std::vector<uint8_t>(out.begin(), out.end());
}

std::vector<uint8_t> TaggedPdf::bytes() const { return objects_pdf(objects); }

TaggedPdf tagged_pdf(const TaggedFixture& f) {
  TaggedPdf t;
  // Numbers 1 to 6 are taken by the fixed fields of TaggedPdf. Each page then takes six in a row:
  // page 0 has 7 to 12 and page 1 has 13 to 18.
  uint32_t next = 7;
  const size_t n = f.pages;
  for (size_t i = 0; i < n; ++i) {
    t.page.push_back(next++);
    t.content.push_back(next++);
    t.sect.push_back(next++);
    t.para.push_back(next++);
    t.link.push_back(next++);
    t.annot.push_back(next++);
  }
  // A split needs two pages; otherwise t.split stays 0, which the code below reads as no split.
  if (f.split_paragraph && n >= 2) {
    t.split = next++;
    t.span_a = next++;
    t.span_b = next++;
  }
  // Annotation keys follow the page keys: with three pages, pages use 0 to 2 and links 3 to 5, and
  // the next free key is 6.
  const int64_t annot_key_base = static_cast<int64_t>(n);
  std::string kids;
  for (size_t i = 0; i < n; ++i) kids += r(t.page[i]) + " ";
  t.objects[t.catalog] = "<< /Type /Catalog /Pages " + r(t.pages_node) + " /StructTreeRoot " + r(t.root) +
                         " /MarkInfo << /Marked true >> >>";
  t.objects[t.pages_node] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>";
  std::string root = "<< /Type /StructTreeRoot /K [" + r(t.document) + "]";
  if (f.parent_tree) {
    root += " /ParentTree " + r(t.parent_tree) + " /ParentTreeNextKey " + std::to_string(2 * n);
  }
  if (f.id_tree) root += " /IDTree " + r(t.id_tree);
  t.objects[t.root] = root + " >>";
  std::string top;
  for (size_t i = 0; i < n; ++i) {
    top += r(t.sect[i]) + " ";
    if (i == 0 && t.split) top += r(t.split) + " ";
  }
  t.objects[t.document] = "<< /Type /StructElem /S /Document /P " + r(t.root) + " /K [" + top + "] >>";
  std::string nums;
  for (size_t i = 0; i < n; ++i) {
    std::string arr = r(t.para[i]);
    // The array is indexed by MCID: the page's own paragraph is entry 0 and its half of the split
    // paragraph is entry 1.
    if (t.split && i < 2) arr += " " + r(i == 0 ? t.span_a : t.span_b);
    nums += std::to_string(i) + " [" + arr + "] ";
  }
  for (size_t i = 0; i < n; ++i) nums += std::to_string(annot_key_base + static_cast<int64_t>(i)) + " " + r(t.link[i]) + " ";
  t.objects[t.parent_tree] = "<< /Nums [" + nums + "] >>";
  std::string ids;
  // Names must be sorted: "sect10" sorts before "sect2", so the tree is a plain sorted list.
  std::map<std::string, uint32_t> sorted;
  for (size_t i = 0; i < n; ++i) sorted["sect" + std::to_string(i)] = t.sect[i];
  ids.clear();
  for (const auto& [name, number] : sorted) ids += "(" + name + ") " + r(number) + " ";
  t.objects[t.id_tree] = "<< /Names [" + ids + "] >>";
  for (size_t i = 0; i < n; ++i) {
    const std::string pg = r(t.page[i]);
    std::string content = "/P <</MCID 0>> BDC BT /F1 12 Tf 72 700 Td (Page " + std::to_string(i + 1) + ") Tj ET EMC";
    if (t.split && i < 2) content += " /Span <</MCID 1>> BDC BT /F1 12 Tf 72 600 Td (Split) Tj ET EMC";
    t.objects[t.content[i]] = "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                              "\nendstream";
    std::string page = "<< /Type /Page /Parent " + r(t.pages_node) + " /MediaBox [0 0 612 792] /Contents " +
                       r(t.content[i]) + " /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont "
                       "/Helvetica >> >> >> /Annots [" + r(t.annot[i]) + "]";
    if (f.parent_tree) page += " /StructParents " + std::to_string(i);
    t.objects[t.page[i]] = page + " >>";
    std::string sect_kids = r(t.para[i]) + " " + r(t.link[i]);
    t.objects[t.sect[i]] = "<< /Type /StructElem /S /Sect /P " + r(t.document) + " /Pg " + pg + " /ID (sect" +
                           std::to_string(i) + ") /K [" + sect_kids + "] >>";
    t.objects[t.para[i]] = "<< /Type /StructElem /S /P /P " + r(t.sect[i]) + " /Pg " + pg + " /K [0] >>";
    t.objects[t.link[i]] = "<< /Type /StructElem /S /Link /P " + r(t.sect[i]) + " /Pg " + pg +
                           " /K [<< /Type /OBJR /Obj " + r(t.annot[i]) + " /Pg " + pg + " >>] >>";
    // Each link goes to the next page and the last one wraps to the first; a single page links to
    // itself.
    const size_t to = (i + 1) % n;
    std::string action = "/A << /Type /Action /S /GoTo /D [" + r(t.page[to]) + " /Fit]";
    // The value must be below f.pages, since it indexes t.sect directly.
    if (i == 0 && f.sd_target) action += " /SD [" + r(t.sect[*f.sd_target]) + " /Fit]";
    action += " >>";
    std::string annot = "<< /Type /Annot /Subtype /Link /Rect [72 72 144 96] /P " + pg + " " + action;
    if (f.parent_tree) annot += " /StructParent " + std::to_string(annot_key_base + static_cast<int64_t>(i));
    t.objects[t.annot[i]] = annot + " >>";
  }
  if (t.split) {
    t.objects[t.split] = "<< /Type /StructElem /S /P /P " + r(t.document) + " /K [" + r(t.span_a) + " " +
                         r(t.span_b) + "] >>";
    t.objects[t.span_a] = "<< /Type /StructElem /S /Span /P " + r(t.split) + " /Pg " + r(t.page[0]) + " /K 1 >>";
    t.objects[t.span_b] = "<< /Type /StructElem /S /Span /P " + r(t.split) + " /Pg " + r(t.page[1]) + " /K 1 >>";
  }
  return t;
}

}  // namespace tesk::testing
