// Structural checks: files written here with or without usable cross-reference data (so the
// loader reads them cleanly or recovers them), each with one fault that must be caught.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include "core/filters.hpp"
#include "core/model.hpp"
#include "core/pages.hpp"
#include "core/parser.hpp"
#include "core/parser_load.hpp"
#include "core/parser_checks.hpp"
#include "test_support.hpp"
#include "core/writer.hpp"

namespace tesk::pdf {
namespace {

// The body is the text between "N 0 obj" and "endobj"; build writes generation 0 throughout. The
// objects sit in a vector, not a map, so that a number can be defined twice and the file order
// follows the vector.
struct Obj {
  uint32_t number;
  std::string body;
};

// Length counts the data alone; the newline put before endstream lies outside it. extra goes into
// the dictionary as it stands, for instance "/Filter /FlateDecode".
std::string stream_body(std::string_view extra, std::string_view data) {
  return "<< /Length " + std::to_string(data.size()) + " " + std::string(extra) + " >>\nstream\n" +
         std::string(data) + "\nendstream";
}

// Page 3 has no MediaBox and takes the one on node 2, so a replacement for object 2 that still
// leads to page 3 has to keep the box or it adds a second fault. The order counts too:
// FreeObjectReferenced takes object 4 as element [3].
std::vector<Obj> sound_objects() {
  return {
      {1, "<< /Type /Catalog /Pages 2 0 R >>"},
      {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>"},
      {3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << >> >>"},
      {4, stream_body("", "0 0 1 rg 0 0 10 10 re f")},
  };
}

// Hands back the first object with that number, or appends an empty one, which is how a test adds
// object 5 or 9. The reference points into the vector, so a later push_back can invalidate it.
Obj& find(std::vector<Obj>& objs, uint32_t n) {
  for (auto& o : objs) {
    if (o.number == n) return o;
  }
  objs.push_back({n, ""});
  return objs.back();
}

// With a usable table the document loads cleanly; `ending` replaces the table otherwise.
std::string build(const std::vector<Obj>& objs, bool with_table, std::string_view ending = "") {
  // This line is 9 bytes long, so the first object starts at offset 9. The tests that write 9 or
  // 10 after startxref depend on it.
  std::string out = "%PDF-1.7\n";
  std::vector<std::pair<uint32_t, size_t>> offsets;
  uint32_t top = 0;
  for (const Obj& o : objs) {
    // Taken before the object is appended, so the offset is that of the first digit of its header,
    // which is what a table row must hold.
    offsets.emplace_back(o.number, out.size());
    top = std::max(top, o.number);
    out += std::to_string(o.number) + " 0 obj\n" + o.body + "\nendobj\n";
  }
  const std::string trailer = "trailer\n<< /Size " + std::to_string(top + 1) + " /Root 1 0 R >>\n";
  if (!with_table) {
    out += trailer;
    // Offset 999999 lies past the end of these small files, so no table is found there and the
    // loader scans instead. The %%EOF stays in place and adds no fault of its own.
    out += ending.empty() ? std::string("startxref\n999999\n%%EOF\n") : std::string(ending);
    return out;
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(top + 1) + "\n0000000000 65535 f \n";
  // The section needs one row per number from 0 up to top, so gaps are written as free rows. With
  // objects 1 to 4 and 9, rows 5 to 8 are free with offset 0. For a number defined twice the later
  // offset wins, as the inner loop does not stop at a match.
  for (uint32_t n = 1; n <= top; ++n) {
    size_t off = 0;
    bool used = false;
    for (auto& [num, at] : offsets) {
      if (num == n) {
        off = at;
        used = true;
      }
    }
    std::string digits = std::to_string(off);
    // Pads the offset to ten digits, 9 becoming 0000000009, which keeps a row at 20 bytes. An
    // offset of more than ten digits would make the subtraction wrap.
    out += std::string(10 - digits.size(), '0') + digits + (used ? " 00000 n \n" : " 00000 f \n");
  }
  out += trailer + "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

Document load(const std::string& text) {
  auto doc = load_document(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // A failed load is recorded without ending the test, and an empty Document goes back so that the
  // caller can carry on.
  EXPECT_TRUE(doc.has_value());
  return doc ? std::move(*doc) : Document{};
}

// Writes no table and insists on recovery, because check_structure passes a cleanly loaded file
// whatever it holds. Without that expectation a case that wants true could succeed with nothing
// checked.
bool check(const std::vector<Obj>& objs, std::string_view ending = "") {
  Document doc = load(build(objs, false, ending));
  EXPECT_TRUE(doc.recovered);
  return check_structure(doc);
}

TEST(CheckStructure, CleanLoadPassesWhateverItHolds) {
  auto objs = sound_objects();
  // A Count of 7 over no Kids, and a reference to the missing object 55 in object 9, would both
  // fail a recovered file. With a sound table neither does.
  find(objs, 2).body = "<< /Type /Pages /Kids [] /Count 7 >>";
  find(objs, 9).body = "<< /Annots [55 0 R] >>";
  Document doc = load(build(objs, true));
  ASSERT_FALSE(doc.recovered);
  EXPECT_TRUE(check_structure(doc));
}

TEST(CheckStructure, SoundRecoveredFilePasses) {
  EXPECT_TRUE(check(sound_objects()));
  // 0123 reads as 123, so the leading zero must not make it the faulty "startxref 0" of the next
  // test.
  EXPECT_TRUE(check(sound_objects(), "startxref\n0123\n%%EOF\n"));
  EXPECT_TRUE(check(sound_objects(), "startxref\n999999\n%%EOF\n \r\n\n"));
}

TEST(CheckStructure, EachFaultFails) {
  // A case changes one object or the ending of a sound file; those that want true are near misses
  // that mark where a rule stops. In the Length pair the data is "q" and 97 spaces, 98 bytes: 98
  // fits, while 100 skips the newline and ends one byte inside the endstream keyword.
  struct Case {
    const char* what;
    uint32_t number;  // object to replace (0: none)
    std::string body;
    // Empty leaves build to write its default ending, which has an unusable offset but is
    // otherwise accepted.
    std::string ending;
    bool want;
  } cases[] = {
      {"startxref 0", 0, "", "startxref\n0\n%%EOF\n", false},
      {"no %%EOF", 0, "", "startxref\n999999\n", false},
      {"no startxref", 0, "", "%%EOF\n", false},
      {"stream Length exact", 4, "<< /Length 98 >>\nstream\nq" + std::string(97, ' ') + "\nendstream", "", true},
      {"stream Length 100 over 98 bytes", 4, "<< /Length 100 >>\nstream\nq" + std::string(97, ' ') + "\nendstream", "",
       false},
      {"dangling under Annots", 3, "<< /Type /Page /Parent 2 0 R /Annots [44 0 R] >>", "", false},
      {"dangling under Parent is ignored", 3, "<< /Type /Page /Parent 2 0 R /Foo << /Parent 44 0 R /Prev 45 0 R >> >>",
       "", true},
      {"Count one off", 2, "<< /Type /Pages /Kids [3 0 R] /Count 2 /MediaBox [0 0 612 792] >>", "", false},
      {"Count missing", 2, "<< /Type /Pages /Kids [3 0 R] /MediaBox [0 0 612 792] >>", "", false},
      {"empty Kids", 2, "<< /Type /Pages /Kids [] /Count 0 >>", "", false},
      {"a node visited twice", 2, "<< /Type /Pages /Kids [3 0 R 3 0 R] /Count 2 /MediaBox [0 0 612 792] >>", "",
       false},
      {"a Kids element that is not a reference", 2,
       "<< /Type /Pages /Kids [<< /Type /Page >>] /Count 1 /MediaBox [0 0 612 792] >>", "", false},
      {"MediaBox with zero width", 3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 0 792] >>", "", false},
      {"MediaBox of three numbers", 3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612] >>", "", false},
      {"own MediaBox wins", 3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 20] >>", "", true},
      {"page outside the tree", 5, "<< /Type /Page /Parent 2 0 R >>", "", false},
      {"only a Tc operation", 4, stream_body("", "1 Tc 2 Tw"), "", false},
      {"only numbers", 4, stream_body("", "1 2 3"), "", false},
      {"empty content", 4, stream_body("", ""), "", true},
      {"content not decodable", 4, stream_body("/Filter /FlateDecode", "not deflate"), "", false},
      {"no Contents", 3, "<< /Type /Page /Parent 2 0 R >>", "", true},
      {"Contents of another kind", 3, "<< /Type /Page /Parent 2 0 R /Contents 5 >>", "", false},
      {"Contents array of streams", 3, "<< /Type /Page /Parent 2 0 R /Contents [4 0 R 4 0 R] >>", "", true},
      {"Contents array with a non-stream", 3, "<< /Type /Page /Parent 2 0 R /Contents [4 0 R 1 0 R] >>", "", false},
      {"Catalog not typed", 1, "<< /Pages 2 0 R >>", "", false},
  };
  for (const auto& c : cases) {
    auto objs = sound_objects();
    // With number 0 the objects stay sound and the ending alone differs. Object 5 is not in the
    // sound set, so find appends it, and as no Kids array names it, it is a page outside the tree.
    if (c.number) find(objs, c.number).body = c.body;
    EXPECT_EQ(check(objs, c.ending), c.want) << c.what;
  }
}

TEST(CheckStructure, ObjectDefinedTwiceFails) {
  auto objs = sound_objects();
  // push_back instead of find, which would return the first 7 and overwrite it. Nothing refers to
  // 7, so the double definition is the one fault.
  objs.push_back({7, "<< /A 1 >>"});
  objs.push_back({7, "<< /A 2 >>"});
  EXPECT_FALSE(check(objs));
}

TEST(CheckStructure, MissingHeaderFails) {
  std::string text = build(sound_objects(), false);
  // Five bytes replace five, so the objects keep their offsets. The loader still accepts the file,
  // since an object header follows close by, and it is left to the structure check to refuse it.
  text.replace(0, 5, "%PDX-");
  Document doc = load(text);
  EXPECT_FALSE(check_structure(doc));
}

TEST(CheckStructure, SharedContentIsDecodedOnce) {
  // 80 pages over one stream that inflates to 80 MB: decoding it per page would take minutes.
  std::string content;
  // 20,000,000 times 4 bytes gives the 80 MB. "q" counts as a known operator, so the content
  // itself passes.
  for (int i = 0; i < 20'000'000; ++i) content += "q Q\n";
  uLongf n = compressBound(static_cast<uLong>(content.size()));
  std::string z(n, '\0');
  // n goes in as the capacity from compressBound and comes back as the compressed size. Without
  // the resize that follows, the unused tail of z would be written into the stream and counted in
  // its Length.
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(content.data()),
                      static_cast<uLong>(content.size()), 1),
            Z_OK);
  z.resize(n);
  content = std::string();
  std::vector<Obj> objs{{1, "<< /Type /Catalog /Pages 2 0 R >>"}};
  std::string kids;
  // Numbers 10 to 89 make 80 pages, matching the Count below. Each names stream 4 twice, so the
  // check meets the same stream 160 times.
  for (uint32_t p = 10; p < 90; ++p) {
    kids += std::to_string(p) + " 0 R ";
    objs.push_back({p, "<< /Type /Page /Parent 2 0 R /Contents [4 0 R 4 0 R] >>"});
  }
  objs.push_back({2, "<< /Type /Pages /Kids [" + kids + "] /Count 80 /MediaBox [0 0 612 792] >>"});
  objs.push_back({4, stream_body("/Filter /FlateDecode", z)});
  EXPECT_TRUE(check(objs));
}

// One page whose content is object 4, and an object 5 nothing refers to.
std::string two_revision_base() {
  std::map<uint32_t, std::string> objects;
  for (const Obj& o : sound_objects()) objects[o.number] = o.body;
  objects[5] = "<< /Unused true >>";
  return testing::classic_table_pdf(objects, "<< /Size 6 /Root 1 0 R >>");
}

// A cross-reference stream update (W [1 4 1], ASCIIHex rows) for the numbers given as free.
std::string freeing_stream_update(const std::string& base, uint32_t number) {
  // The last startxref belongs to the newest section. Adding 9 skips the keyword itself, and
  // stoull passes over the newline and stops after the digits, which gives the offset for /Prev.
  const size_t keyword = base.rfind("startxref");
  const std::string prev = std::to_string(std::stoull(base.substr(keyword + 9)));
  // The new stream object begins where base ends, so this one value serves both its own row and
  // the final startxref.
  const size_t at = base.size();
  char rows[64];
  // Two rows of six bytes: type 0, next free 0, generation 1 for the freed number, then type 1,
  // offset at, generation 0 for object 6 itself. That is 24 hex digits and the closing ">", 25
  // characters, well within the array.
  std::snprintf(rows, sizeof rows, "%02X%08X%02X%02X%08zX%02X>", 0, 0u, 1, 1, at, 0);
  const std::string data = rows;
  // /Index pairs the rows with their numbers: one row for the freed number, one for 6. The base
  // must therefore not define an object 6, and /Size is 7.
  return base + "6 0 obj\n<< /Type /XRef /Size 7 /Root 1 0 R /Prev " + prev + " /W [1 4 1] /Index [" +
         std::to_string(number) + " 1 6 1] /Filter /ASCIIHexDecode /Length " + std::to_string(data.size()) +
         " >>\nstream\n" + data + "\nendstream\nendobj\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
}

TEST(FreeObjectReferenced, OnlyAReachableObjectTheTablesFree) {
  const std::string base = two_revision_base();
  const std::string content = sound_objects()[3].body;
  // Object 4 is freed here exactly as in "page content freed". The broken startxref alone turns
  // the answer to false, because objects found by a scan are not freed by a table.
  std::string unusable = testing::append_update(base, {}, {4}, "/Size 6 /Root 1 0 R");
  // startxref names the first object: no table there, so the loader scans the file.
  unusable.replace(unusable.rfind("startxref"), std::string::npos, "startxref\n9\n%%EOF\n");
  struct Case {
    const char* what;
    std::string file;
    bool expected;
  };
  const Case cases[] = {
      {"nothing freed", base, false},
      {"page content freed", testing::append_update(base, {}, {4}, "/Size 6 /Root 1 0 R"), true},
      {"unreferenced object freed", testing::append_update(base, {}, {5}, "/Size 6 /Root 1 0 R"), false},
      {"freed object the trailer names as Info",
       testing::append_update(base, {}, {5}, "/Size 6 /Root 1 0 R /Info 5 0 R"), true},
      {"freed, then defined again",
       testing::append_update(testing::append_update(base, {}, {4}, "/Size 6 /Root 1 0 R"), {{4, content}}, {},
                              "/Size 6 /Root 1 0 R"),
       false},
      {"freed by a cross-reference stream row", freeing_stream_update(base, 4), true},
      {"table unusable, objects found by the scan", unusable, false},
  };
  for (const Case& c : cases) {
    Document doc = load(c.file);
    EXPECT_EQ(free_object_referenced(doc), c.expected) << c.what;
  }
}

TEST(CheckPageSubtree, DeepChainNeedsNoNativeStack) {
  Document doc;
  const uint32_t depth = 200000;
  // Node n has the single kid n + 1, so the chain runs from 1 to 200,000 and ends in page 200,001.
  // A walk that recursed per level could exhaust the native stack.
  for (uint32_t n = 1; n <= depth; ++n) {
    set_object(doc, n, PdfObject::dict(Dictionary{{"Type", name_object("Pages")},
                                                  {"Kids", PdfObject::array({PdfObject::reference(n + 1)})},
                                                  {"Count", PdfObject::integer(1)}}));
  }
  set_object(doc, depth + 1, PdfObject::dict(Dictionary{{"Type", name_object("Page")}}));
  std::unordered_set<uint32_t> visited;
  std::vector<uint32_t> pages;
  // The leaf has no MediaBox and neither has a node above it, so the box passed in by the caller
  // is what makes the first call succeed.
  Array box{PdfObject::integer(0), PdfObject::integer(0), PdfObject::integer(5), PdfObject::integer(5)};
  PdfObject media = PdfObject::array(box);
  EXPECT_TRUE(check_page_subtree(doc, 1, visited, pages, &media));
  EXPECT_EQ(pages, std::vector<uint32_t>{depth + 1});
  // Without an inherited MediaBox the leaf fails, and so does the whole chain.
  visited.clear();
  // Both collections must be empty again. A node visited before is a fault in itself, so stale
  // entries in visited would make the second call fail for the wrong reason.
  pages.clear();
  EXPECT_FALSE(check_page_subtree(doc, 1, visited, pages, nullptr));
}

TEST(DanglingReferences, Rules) {
  Document doc;
  set_object(doc, 1, PdfObject::integer(1));
  // Stored, but holding Null: a reference to 2 counts as dangling just as one to the absent 3 or 9
  // does.
  set_object(doc, 2, PdfObject());
  auto R = [](uint32_t n) { return PdfObject::reference(n); };
  EXPECT_FALSE(has_dangling_reference(doc, PdfObject::array({R(1), PdfObject::dict(Dictionary{{"A", R(1)}})})));
  EXPECT_TRUE(has_dangling_reference(doc, PdfObject::array({PdfObject::array({R(3)})})));
  EXPECT_TRUE(has_dangling_reference(doc, PdfObject::dict(Dictionary{{"A", R(2)}})));  // holds Null
  EXPECT_TRUE(has_dangling_reference(doc, R(3)));
  // Object 9 does not exist, yet Parent and Prev are passed over, even in a nested dictionary. The
  // stream below shows that other keys of a stream's dictionary are followed.
  EXPECT_FALSE(has_dangling_reference(
      doc, PdfObject::dict(Dictionary{{"K", PdfObject::dict(Dictionary{{"Parent", R(9)}, {"Prev", R(9)}})}})));
  EXPECT_TRUE(has_dangling_reference(
      doc, PdfObject::stream(Dictionary{{"DecodeParms", R(9)}}, StreamData::owned({}))));
  Document empty;
  EXPECT_TRUE(has_dangling_reference(empty, R(1)));
  EXPECT_FALSE(has_dangling_reference(empty, PdfObject::integer(1)));
}

// One counted operator is enough, and it must match a whole token: "qq BTx" has none. Text state
// settings, the quote operators, d0, BX and EX do not count, so content made of these alone gives
// false.
TEST(ContentOperators, KnownAndUnknown) {
  struct Case {
    const char* content;
    bool want;
  } cases[] = {
      {"1 0 0 rg", true},     {"0 Tc 1 Tw 100 Tz 12 TL 0 Tr 0 Ts", false},
      {"1 2 3", false},       {"/P <</MCID 0>> BDC", true},
      {"0 0 d0 BX EX", false}, {"(a) ' (b) \" ", false},
      {"q", true},            {"/Im1 Do", true},
      {"", false},            {"qq BTx", false},
      {"1 0 0 1 0 0 cm", true}, {"/CS0 scn", true},
  };
  for (const auto& c : cases) {
    std::string_view s = c.content;
    EXPECT_EQ(contains_known_operator(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())),
              c.want)
        << c.content;
  }
}

TEST(XrefReachable, WrittenFiles) {
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  const std::string table = build(sound_objects(), true);
  EXPECT_TRUE(check_xref_reachable(bytes(table)));
  // startxref at an object header, as for a cross-reference stream.
  std::string at_object = build(sound_objects(), false, "startxref\n9\n%%EOF\n");
  EXPECT_TRUE(check_xref_reachable(bytes(at_object)));
  EXPECT_FALSE(check_xref_reachable(bytes(build(sound_objects(), false, "startxref\n999999\n%%EOF\n"))));
  // Offset 10 is one byte into "1 0 obj" and meets a space instead of the object number. The next
  // line has the right offset, 9, but no %%EOF.
  EXPECT_FALSE(check_xref_reachable(bytes(build(sound_objects(), false, "startxref\n10\n%%EOF\n"))));
  EXPECT_FALSE(check_xref_reachable(bytes(build(sound_objects(), false, "startxref\n9\n"))));
  std::string no_header = table;
  no_header[1] = 'X';
  EXPECT_FALSE(check_xref_reachable(bytes(no_header)));
  // Four bytes, shorter than the "%PDF-" that is looked for.
  EXPECT_FALSE(check_xref_reachable(bytes("%PDF")));
}

TEST(XrefReachable, OurOwnWriterOutput) {
  Document fresh = new_document();
  // Built without a table, so this document comes from the scan, while fresh was not loaded from a
  // file at all.
  Document loaded = load(build(sound_objects(), false));
  for (const Document* doc : {&fresh, &loaded}) {
    for (bool all : {false, true}) {
      Bytes out = write_document(*doc, WriteOptions{.all_objects = all, .compress_streams = true, .reuse_source_bytes = false, .compress_image_streams = std::nullopt}, WriteNone{});
      EXPECT_TRUE(check_xref_reachable(out));
      out.push_back('\n');
      EXPECT_TRUE(check_xref_reachable(out));
      // A written file reloads cleanly, so it passes the structure check at once.
      auto again = load_document(std::span<const uint8_t>(out));
      ASSERT_TRUE(again.has_value());
      EXPECT_FALSE(again->recovered);
    }
  }
  // The recovered input, written, is sound page by page when read back through a scan.
  Bytes out = write_document(loaded, WriteOptions{}, WriteNone{});
  std::string text(out.begin(), out.end());
  // A clean load would pass check_structure whatever the writer produced. Breaking the startxref
  // forces the scan, so that the written objects are really checked.
  text.replace(text.rfind("startxref"), std::string::npos, "startxref\n999999\n%%EOF\n");
  Document rescanned = load(text);
  ASSERT_TRUE(rescanned.recovered);
  EXPECT_TRUE(check_structure(rescanned));
}

TEST(RootObjectNumber, OnlyAStoredReference) {
  // The generation, 3 here, plays no part in the result; a plain integer 12 names no object.
  EXPECT_EQ(root_object_number(Dictionary{{"Root", PdfObject::reference(12, 3)}}), 12u);
  EXPECT_EQ(root_object_number(Dictionary{{"Root", PdfObject::integer(12)}}), std::nullopt);
  EXPECT_EQ(root_object_number(Dictionary{}), std::nullopt);
}

}  // namespace
}  // namespace tesk::pdf

namespace tesk::pdf {
namespace {

// Every corpus file, damaged and fuzzed ones included: loading, all page walks, page boxes,
// every stream decoded and the structural check finish without a crash and within the caps.
TEST(CorpusSweep, NeverCrashes) {
  std::optional<std::string> corpus = tesk::testing::corpus_dir();
  // The environment variable takes precedence over the default directory. If the result is no
  // directory, the test is skipped and not failed.
  if (const char* env = std::getenv("TESK_CORPUS_DIR")) corpus = env;
  if (!corpus || !std::filesystem::is_directory(*corpus)) GTEST_SKIP() << "shared corpus absent";
  size_t files = 0;
  for (const char* sub : {"/qpdf", "/qpdf-fuzz"}) {
    if (!std::filesystem::is_directory(*corpus + sub)) continue;
    for (const auto& e : std::filesystem::directory_iterator(*corpus + sub)) {
      if (!e.is_regular_file()) continue;
      auto doc = load_document(tesk::testing::read_file(e.path().string()));
      ++files;
      // Refusing a damaged file is a valid outcome. It has been counted already, so the total at
      // the end covers refused files too.
      if (!doc) continue;
      collect_pages(*doc);
      (void)collect_pages_counted(*doc);
      (void)page_count(*doc);
      // The strict walk may give no page list for a damaged tree. When it does, at(n) relies on
      // each listed page being a stored object.
      if (auto pages = collect_pages_strict(*doc)) {
        for (uint32_t n : *pages) {
          PageBox b = read_page_box(*doc, n).box;
          EXPECT_TRUE(b.rotation >= 0 && b.rotation < 360) << e.path();
          if (const Dictionary* d = doc->objects.at(n).object.dict_or_stream_dict()) visible_page_box(*doc, *d);
        }
      }
      for (const auto& [number, entry] : doc->objects) {
        if (const Stream* s = entry.object.stream_if()) {
          auto r = decode_stream_object(*doc, *s);
          if (r) {
            EXPECT_LE(r->size(), kMaxDecodedStreamBytes) << e.path();
          }
        }
      }
      check_structure(*doc);
    }
  }
  // Guards against a sweep that passes because the directories were nearly empty.
  EXPECT_GT(files, 100u);
}

}  // namespace
}  // namespace tesk::pdf
