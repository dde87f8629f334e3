// The repair safety check: every refusal in its order, the limits at their edges, the page
// snapshots and the inventory, and the text estimate; pages read through a stub reader.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <optional>

#include "core/zlib_deflate.hpp"
#include "jobs/repair_check.hpp"
#include "repair_reader.hpp"
#include "text_pdf.hpp"

namespace tesk::pdf {
namespace {

using testing::TextPage;

PdfObject N(std::string_view n) { return name_object(n); }
// The dictionary comes in by value and is moved on, so a braced call such as D({}) works and
// yields an empty dictionary, which many cases use where the mere presence of a key must count.
PdfObject D(Dictionary d) { return PdfObject::dict(std::move(d)); }
PdfObject I(int64_t v) { return PdfObject::integer(v); }

// The leading space, the line breaks and the double space are deliberate: page 0 gives " page\n
// 0\n", which a snapshot must turn into "page 0". Tidying this string would take away what
// SnapshotsAndInventory checks.
std::string stub_text(const Document&, uint64_t i) { return " page\n  " + std::to_string(i) + "\n"; }

// Built on first use and kept for the whole run, so the returned reference stays valid. The first
// callback supplies the content bytes from which the amount of text is estimated, empty here so
// that no test trips that limit by accident; the second supplies the page text itself.
const RepairPageReader& stub_reader() {
  static const RepairPageReader reader =
      testing::function_page_reader([](const Document&, uint32_t) { return Bytes{}; }, stub_text);
  return reader;
}

// Passes false for the flag that, when true, refuses a document as ENCRYPTED_PDF by itself. Tests
// that need the flag set or another reader call check_repair_safety directly.
tl::expected<RepairCheck, EngineError> check(const Document& doc) { return check_repair_safety(doc, false, stub_reader()); }

// Gives "ok" for an accepted document and "?" when the details hold no reason or one that is not a
// string. A malformed error therefore shows up as a failed comparison instead of a null
// dereference.
std::string reason(const tl::expected<RepairCheck, EngineError>& r) {
  if (r) return "ok";
  const json::Value* v = r.error().details.find("reason");
  return v && v->string_if() ? *v->string_if() : "?";
}

// The extra entries go into the catalog, and one default page is added unless the caller gives
// others, so the refusal of documents without pages does not get in the way of catalog cases.
Document with_catalog(Dictionary extra, std::vector<TextPage> pages = {TextPage{}}) {
  return testing::text_document(pages, std::move(extra));
}

TEST(RepairCheck, Refusals) {
  // A reason of "ok" means the document must be accepted; its message is then left empty and is
  // not compared.
  struct Case {
    const char* name;
    Dictionary catalog;
    const char* reason;
    const char* message;
  };
  // Kept in a named string because the cases store its c_str(), which must stay valid until the
  // loop ends. The signatures found by the graph walk expect a different sentence, without "or
  // certified", so the message also tells which of the two checks refused.
  const std::string signed_msg =
      "Digitally signed or certified PDFs cannot be rewritten by repair because rewriting invalidates signatures.";
  // The first case carries both DocMDP and XFA and expects SIGNED_PDF, which fixes the order of
  // those two checks. The SigFlags cases test the two low bits: 3 has both set, -1 has every bit
  // set, and 4 has neither, so 4 is accepted. JS under an arbitrary key is refused when its
  // dictionary is typed as an action and accepted when it is not.
  const Case cases[] = {
      {"docmdp before xfa",
       Dictionary{{"Perms", D(Dictionary{{"DocMDP", D({})}})}, {"AcroForm", D(Dictionary{{"XFA", I(1)}})}},
       "SIGNED_PDF", signed_msg.c_str()},
      {"ur3", Dictionary{{"Perms", D(Dictionary{{"UR3", D({})}})}}, "SIGNED_PDF", signed_msg.c_str()},
      {"xfa", Dictionary{{"AcroForm", D(Dictionary{{"XFA", I(1)}})}}, "XFA_PDF",
       "XFA form PDFs are not supported by verified PDF repair."},
      {"sigflags 3", Dictionary{{"AcroForm", D(Dictionary{{"SigFlags", I(3)}})}}, "SIGNED_PDF", signed_msg.c_str()},
      {"sigflags -1", Dictionary{{"AcroForm", D(Dictionary{{"SigFlags", I(-1)}})}}, "SIGNED_PDF", signed_msg.c_str()},
      {"sigflags 4", Dictionary{{"AcroForm", D(Dictionary{{"SigFlags", I(4)}})}}, "ok", ""},
      {"names javascript", Dictionary{{"Names", D(Dictionary{{"JavaScript", D({})}})}}, "ACTIVE_PDF",
       "PDFs with embedded scripts or automatic actions are refused by safe repair."},
      {"open action js", Dictionary{{"OpenAction", D(Dictionary{{"JS", PdfObject::string("x")}})}}, "ACTIVE_PDF",
       "PDFs with embedded scripts or automatic actions are refused by safe repair."},
      {"catalog aa", Dictionary{{"AA", D({})}}, "ACTIVE_PDF",
       "PDFs with embedded scripts or automatic actions are refused by safe repair."},
      // Found by the object-graph walk.
      {"javascript action", Dictionary{{"X", D(Dictionary{{"S", N("JavaScript")}})}}, "ACTIVE_PDF",
       "PDFs with JavaScript actions are refused by safe repair."},
      {"launch action", Dictionary{{"X", D(Dictionary{{"S", N("Launch")}})}}, "ACTIVE_PDF",
       "PDFs with Launch actions are refused by safe repair."},
      {"js in an action without S", Dictionary{{"X", D(Dictionary{{"Type", N("Action")}, {"JS", I(1)}})}},
       "ACTIVE_PDF", "PDFs with JavaScript actions are refused by safe repair."},
      {"js outside an action", Dictionary{{"X", D(Dictionary{{"JS", I(1)}})}}, "ok", ""},
      {"additional actions", Dictionary{{"X", D(Dictionary{{"AA", D({})}})}}, "ACTIVE_PDF",
       "PDFs with additional-actions dictionaries are refused by safe repair."},
      {"signature dictionary", Dictionary{{"X", D(Dictionary{{"Type", N("Sig")}})}}, "SIGNED_PDF",
       "Digitally signed PDFs cannot be rewritten by repair because rewriting invalidates signatures."},
      {"byte range and contents",
       Dictionary{{"X", D(Dictionary{{"ByteRange", I(1)}, {"Contents", PdfObject::string("x")}})}}, "SIGNED_PDF",
       "Digitally signed PDFs cannot be rewritten by repair because rewriting invalidates signatures."},
  };
  for (const Case& c : cases) {
    // A fresh document for each case that differs from the others in its catalog entries alone, so
    // a refusal can be traced to them.
    Document doc = with_catalog(c.catalog);
    auto r = check(doc);
    EXPECT_EQ(reason(r), c.reason) << c.name;
    // An accepted case has no error to look at, and reading one from a result that holds a value
    // is not allowed.
    if (!r) {
      EXPECT_EQ(r.error().message, c.message) << c.name;
      EXPECT_FALSE(r.error().retryable);
      // Compares the details as a whole, so a missing, changed or additional entry fails too. The
      // false matches the flag that check() passes.
      EXPECT_EQ(json::Value(r.error().details),
                json::Value(json::Object{{"job", "repairDocument"}, {"reason", c.reason}, {"passwordProvided", false}}))
          << c.name;
    }
  }
}

TEST(RepairCheck, EncryptedAndEmptyDocuments) {
  Document doc = with_catalog({});
  // The flag is enough by itself: this document has no Encrypt entry yet.
  EXPECT_EQ(reason(check_repair_safety(doc, true, stub_reader())), "ENCRYPTED_PDF");
  // Now the other way round: check() passes false, so the refusal has to come from the trailer
  // entry.
  doc.trailer.set("Encrypt", D({}));
  EXPECT_EQ(reason(check(doc)), "ENCRYPTED_PDF");
  Document no_pages = testing::text_document({});
  auto r = check(no_pages);
  EXPECT_EQ(reason(r), "CORRUPT_PDF");
  EXPECT_EQ(r.error().message, "This PDF has no readable pages.");
  // This document still has its page, but a null Root leaves no catalog to start from, and the
  // message must name the catalog rather than the pages.
  Document no_catalog = with_catalog({});
  no_catalog.trailer.set("Root", PdfObject::null());
  EXPECT_EQ(check(no_catalog).error().message, "This PDF has no readable document catalog.");
}

TEST(RepairCheck, PageLimits) {
  // The limit is inclusive: 500 pages pass and 501 are refused. The message quotes the actual
  // count, so it changes with the number built below.
  Document five_hundred = testing::text_document(std::vector<TextPage>(500, TextPage{}));
  EXPECT_TRUE(check(five_hundred).has_value());
  Document too_many = testing::text_document(std::vector<TextPage>(501, TextPage{}));
  auto r = check(too_many);
  EXPECT_EQ(reason(r), "REPAIR_LIMIT");
  EXPECT_EQ(r.error().message, "This PDF has 501 pages; safe repair is limited to 500 pages.");
  EXPECT_EQ(r.error().code, ErrorCode::LIMIT_EXCEEDED);

  TextPage big;
  // The size limit lies between the two boxes tried here: 20000 by 20000 is 400 million square
  // units and is refused, while 16000 by 16000 is 256 million and passes.
  big.media = {0, 0, 20000, 20000};
  EXPECT_EQ(check(testing::text_document({big})).error().message, "A page of this PDF is too large to verify in memory.");
  big.media = {0, 0, 16000, 16000};
  EXPECT_TRUE(check(testing::text_document({big})).has_value());
}

TEST(RepairCheck, TooMuchTextOnOnePage) {
  // Puts 2,000,001 characters into one string of the content while the text callback still returns
  // a few characters. A refusal can therefore come from the estimate over the content bytes alone,
  // not from the length of the text read.
  const RepairPageReader heavy = testing::function_page_reader(
      [](const Document&, uint32_t) {
        std::string s = "(" + std::string(2'000'001, 'a') + ") Tj";
        return Bytes(s.begin(), s.end());
      },
      stub_text);
  auto r = check_repair_safety(with_catalog({}), false, heavy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::LIMIT_EXCEEDED);
  EXPECT_EQ(r.error().message, "This page has too much text to process safely.");
  // Here the reason is the sentence itself, not a short code such as REPAIR_LIMIT, so code that
  // switches on the reason has to expect both forms.
  EXPECT_EQ(*r.error().details.find("reason"), json::Value("This page has too much text to process safely."));
}

TEST(RepairCheck, SnapshotsAndInventory) {
  TextPage rotated;
  rotated.rotate = 90;
  // The extra 0.00049 must vanish from the snapshot, which rounds coarsely enough to give 612. The
  // quarter turn then swaps the sides, so 612 by 792 is expected as 792 by 612.
  rotated.media = {0, 0, 612.00049, 792};
  // Chosen so that presence and count differ. An empty structure root makes the file tagged with 0
  // structure elements, and two empty field dictionaries count as 0 form fields. The name array
  // holds three pairs under two distinct names, a, a and b, and 2 embedded files are expected.
  Dictionary catalog{{"StructTreeRoot", D({})},
                     {"AcroForm", D(Dictionary{{"Fields", PdfObject::array({D({}), D({})})}})},
                     {"Names", D(Dictionary{{"EmbeddedFiles",
                                             D(Dictionary{{"Names", PdfObject::array({PdfObject::string("a"), I(1),
                                                                                      PdfObject::string("a"), I(2),
                                                                                      PdfObject::string("b"), I(3)})}})}})}};
  Document doc = with_catalog(catalog, {rotated, TextPage{}});
  auto r = check(doc);
  // The assertions below index into the pages, so the test has to stop here if the check refused
  // the document.
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->pages.size(), 2u);
  EXPECT_EQ(r->pages[0].box, (std::array<double, 4>{0, 0, 792, 612}));
  EXPECT_EQ(r->pages[0].text, "page 0");  // split at white space, joined by single spaces
  // "page 0" and "page 1" have 6 units each, counted after the white space is normalised.
  EXPECT_EQ(r->text_units, 12u);
  EXPECT_EQ(json::Value(inventory_json(r->inventory)),
            json::Value(json::Object{{"pages", 2u},
                                     {"annotations", 0u},
                                     {"widgets", 0u},
                                     {"formFields", 0u},
                                     {"structureElements", 0u},
                                     {"embeddedFiles", 2u},
                                     {"tagged", true},
                                     {"metadata", false}}));
}

TEST(RepairCheck, TextEstimate) {
  // The span views the characters of the literal without copying them, and they outlive the call.
  auto est = [](std::string_view s) {
    return estimate_text_chars(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  // Five literal characters, plus ten hex digits at two to a byte, make 5 + 5 = 10.
  EXPECT_EQ(est("BT (abcde) Tj <0123456789> Tj ET"), 10u);
  // A double angle bracket opens a dictionary, so it must not be taken for the start of a hex
  // string.
  EXPECT_EQ(est("<< /A 1 >>"), 0u);
  // The C++ escape leaves (a\(b) in the content: the escaped parenthesis counts as one character
  // and opens no nested level, giving a, ( and b.
  EXPECT_EQ(est("(a\\(b)"), 3u);
  // Balanced inner parentheses belong to the string, so a, (, b, ) and c make 5. The string inside
  // the comment adds nothing.
  EXPECT_EQ(est("(a(b)c) % (comment)\n"), 5u);
  // An unterminated hex string ends with the input, and its odd digit is dropped: 3 / 2 = 1.
  EXPECT_EQ(est("<abc"), 1u);
}

// A catalog, a one-page tree, the page and its content, under the numbers given (catalog,
// pages, page, content); `edit` changes the objects before they are stored.
Document small_document(std::array<uint32_t, 4> n, const std::function<void(std::map<uint32_t, PdfObject>&)>& edit) {
  auto R = [](uint32_t v) { return PdfObject::reference(v); };
  const std::string text = "BT /F1 12 Tf 72 700 Td (Hello there, a page of text) Tj ET";
  std::map<uint32_t, PdfObject> objects;
  objects[n[0]] = D(Dictionary{{"Type", N("Catalog")}, {"Pages", R(n[1])}});
  objects[n[1]] = D(Dictionary{{"Type", N("Pages")}, {"Kids", PdfObject::array({R(n[2])})}, {"Count", I(1)}});
  // The width of 612.5 is a real with a fraction on purpose: cases replace it by the integer 612
  // and by 612.5000001 to show that numbers are compared without rounding.
  objects[n[2]] = D(Dictionary{{"Type", N("Page")},
                               {"Parent", R(n[1])},
                               {"MediaBox", PdfObject::array({I(0), I(0), PdfObject::real(612.5), I(792)})},
                               {"Contents", R(n[3])}});
  objects[n[3]] = PdfObject::stream(Dictionary{{"Length", I(static_cast<int64_t>(text.size()))}},
                                    StreamData::owned(Bytes(text.begin(), text.end())));
  // The edit has to run before the objects are moved into the document. An empty function means no
  // edit and must be skipped, since calling it would throw.
  if (edit) edit(objects);
  Document doc;
  for (auto& [number, object] : objects) doc.objects[number].object = std::move(object);
  doc.trailer.set("Root", R(n[0]));
  return doc;
}

TEST(RepairCheck, GraphMatchPairsOnlyWhatIsTheSame) {
  using Objects = std::map<uint32_t, PdfObject>;
  // This helper and the next use the numbers of the second document. Edits to the first have to
  // address objects 3 and 4 directly; at() throws if the number does not exist.
  auto page = [](Objects& o) -> Dictionary& { return o.at(30).as_dict_mut(); };
  auto content = [](Objects& o) -> Stream& { return o.at(40).as_stream_mut(); };
  // The old bytes are compressed before the assignment replaces them. Length keeps its
  // uncompressed value, which does no harm because the "another length" case shows that a
  // differing Length does not prevent a match.
  auto deflated = [](Stream& s) {
    s.data = StreamData::owned(zlib_compress(s.data.bytes()));
    s.dict.set("Filter", N("FlateDecode"));
  };
  auto box = [](PdfObject width) { return PdfObject::array({I(0), I(0), std::move(width), I(792)}); };
  // Each case describes edits to two otherwise equal documents, and `same` is the expected verdict
  // on the whole graphs.
  struct Case {
    const char* name;
    std::function<void(Objects&)> first;   // edits the first document (numbers 1 to 4)
    std::function<void(Objects&)> second;  // edits the second (numbers 10 to 40)
    bool same;
    // Whether the page still pairs on its own (what page text reads of it is the same).
    std::optional<bool> page = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"renumbered", {}, {}, true},
      {"another length", {}, [&](Objects& o) { content(o).dict.set("Length", I(5)); }, true},
      {"compressed as the writer does", {}, [&](Objects& o) { deflated(content(o)); }, true},
      {"compressed other bytes", {},
       [&](Objects& o) {
         content(o).data = StreamData::owned(Bytes{'B', 'T', ' ', 'E', 'T'});
         deflated(content(o));
       },
       false},
      {"one byte of content changed", {}, [&](Objects& o) { content(o).data.owned_bytes_mut()->back() = 'X'; }, false},
      {"a real written as an integer", {}, [&](Objects& o) { page(o).set("MediaBox", box(I(612))); }, false},
      {"a real rounded", {}, [&](Objects& o) { page(o).set("MediaBox", box(PdfObject::real(612.5000001))); }, false},
      {"entries in another order", {},
       [&](Objects& o) {
         // A copy, because find() returns a pointer into the dictionary and the entry it points to
         // is removed on the next line.
         const PdfObject parent = *page(o).find("Parent");
         page(o).remove("Parent");
         page(o).push_back("Parent", parent);
       },
       false, true},
      {"an entry more", {}, [&](Objects& o) { page(o).set("Rotate", I(0)); }, false},
      {"a string spelt in hex", {}, [&](Objects& o) { page(o).set("PieceInfo", PdfObject::string("x", StringFormat::Hex)); },
       true},
      // The first document uses one object twice where the second has two equal ones.
      {"two objects for one",
       [](Objects& o) {
         o.at(3).as_dict_mut().set("Contents", PdfObject::array({PdfObject::reference(4), PdfObject::reference(4)}));
       },
       [&](Objects& o) {
         // Object 41 equals 40 entry by entry, so comparing values would accept it. The match must
         // be one to one: once 4 is paired with 40, it cannot be paired with 41 as well.
         o[41] = o.at(40);
         page(o).set("Contents", PdfObject::array({PdfObject::reference(40), PdfObject::reference(41)}));
       },
       false},
  };
  for (const Case& c : cases) {
    const Document first = small_document({1, 2, 3, 4}, [&](Objects& o) {
      // Both pages get the same string before the case's own edit runs, so the hex case can
      // overwrite it on one side and differ in nothing but the spelling.
      o.at(3).as_dict_mut().set("PieceInfo", PdfObject::string("x"));
      if (c.first) c.first(o);
    });
    const Document second = small_document({10, 20, 30, 40}, [&](Objects& o) {
      page(o).set("PieceInfo", PdfObject::string("x"));
      if (c.second) c.second(o);
    });
    const GraphMatch match(first, second);
    EXPECT_EQ(match.matched(), c.same) << c.name;
    EXPECT_EQ(match.same(3, 30), c.page.value_or(c.same)) << c.name;
    // A page must not pair with a tree node, whatever the case changed.
    EXPECT_FALSE(match.same(3, 20)) << c.name;
  }
}

// Takes the map by value so that its objects can be moved out. The root must be the number of the
// catalog in that map, as nothing here looks for it.
Document document_of(std::map<uint32_t, PdfObject> objects, uint32_t root) {
  Document doc;
  for (auto& [number, object] : objects) doc.objects[number].object = std::move(object);
  doc.trailer.set("Root", PdfObject::reference(root));
  return doc;
}

TEST(RepairCheck, GraphMatchThroughAFlattenedPageTree) {
  using Objects = std::map<uint32_t, PdfObject>;
  auto R = [](uint32_t v) { return PdfObject::reference(v); };
  auto box = [] { return PdfObject::array({I(0), I(0), I(612), I(792)}); };
  auto font = [] { return D(Dictionary{{"Font", D(Dictionary{{"F1", D(Dictionary{{"Type", N("Font")}})}})}}); };
  auto content = [] { return PdfObject::stream(Dictionary{}, StreamData::owned(Bytes{'B', 'T', ' ', 'E', 'T'})); };
  // The input: root 2 with the resources and the box, a node 3 between it and the page 4.
  auto input = [&](const std::function<void(Objects&)>& edit) {
    Objects o;
    o[1] = D(Dictionary{{"Type", N("Catalog")}, {"Pages", R(2)}});
    o[2] = D(Dictionary{{"Type", N("Pages")}, {"Kids", PdfObject::array({R(3)})}, {"Count", I(1)},
                        {"Resources", R(9)}, {"MediaBox", box()}});
    o[3] = D(Dictionary{{"Type", N("Pages")}, {"Parent", R(2)}, {"Kids", PdfObject::array({R(4)})}, {"Count", I(1)}});
    o[4] = D(Dictionary{{"Type", N("Page")}, {"Parent", R(3)}, {"Contents", R(5)}});
    o[5] = content();
    // Nothing refers to object 8 until a case points a Resources entry at it, so it plays no part
    // in the other cases.
    o[8] = D(Dictionary{{"Font", D({})}});
    o[9] = font();
    if (edit) edit(o);
    return document_of(std::move(o), 1);
  };
  // Its rebuilding: the page hangs from the root and holds copies of what it inherited.
  auto rebuilt = [&](const std::function<void(Objects&)>& edit) {
    Objects o;
    o[10] = D(Dictionary{{"Type", N("Catalog")}, {"Pages", R(20)}});
    o[20] = D(Dictionary{{"Type", N("Pages")}, {"Kids", PdfObject::array({R(40)})}, {"Count", I(1)},
                         {"Resources", R(90)}, {"MediaBox", box()}});
    o[40] = D(Dictionary{{"Type", N("Page")}, {"Parent", R(20)}, {"Contents", R(50)}, {"Resources", R(90)},
                         {"MediaBox", box()}});
    o[50] = content();
    o[90] = font();
    if (edit) edit(o);
    return document_of(std::move(o), 10);
  };
  // `same` is about the page pair alone, 40 in the rebuilt document and 4 in the input; the whole
  // match is not checked in the loop.
  struct Case {
    const char* name;
    std::function<void(Objects&)> input_edit;
    std::function<void(Objects&)> rebuilt_edit;
    bool same;
  };
  // The lost rotation sits on node 3, which the rebuilt tree no longer has, so it is noticed only
  // if inherited values are looked up through the parents.
  const std::vector<Case> cases = {
      {"flattened with copies", {}, {}, true},
      {"the page's own resources kept", [](Objects& o) { o.at(4).as_dict_mut().set("Resources", PdfObject::reference(9)); },
       {}, true},
      {"an inherited rotation lost", [](Objects& o) { o.at(3).as_dict_mut().set("Rotate", I(90)); }, {}, false},
      // The page took the node's resources alone; the rebuilt one merges the root's as well.
      {"resources of the node between", [](Objects& o) { o.at(3).as_dict_mut().set("Resources", PdfObject::reference(8)); },
       [](Objects& o) {
         // Object 80 holds the same empty Font as object 8, so comparing just these two
         // dictionaries would call the pages equal. The case expects them to differ.
         o[80] = D(Dictionary{{"Font", D({})}});
         o.at(40).as_dict_mut().set("Resources", PdfObject::reference(80));
       },
       false},
      {"other content", {}, [](Objects& o) { o.at(50).as_stream_mut().data = StreamData::owned(Bytes{'X'}); }, false},
      {"a page more", {},
       [](Objects& o) {
         // Page 41 has no partner in the input, and the root's Count stays at 1. Page 40 must pair
         // all the same, so its result does not hang on the number of pages.
         o[41] = o.at(40);
         o.at(20).as_dict_mut().set("Kids", PdfObject::array({PdfObject::reference(40), PdfObject::reference(41)}));
       },
       true},
  };
  for (const Case& c : cases) {
    // The rebuilt document goes first, and same() takes its numbers in that order too: 40 belongs
    // to the rebuilt document and 4 to the input.
    const Document first = rebuilt(c.rebuilt_edit);
    const Document second = input(c.input_edit);
    const GraphMatch match(first, second, true);
    EXPECT_EQ(match.same(40, 4), c.same) << c.name;
  }
  // Compared as they stand, the two trees differ, but the page reads the same.
  EXPECT_FALSE(GraphMatch(rebuilt({}), input({})).matched());
  EXPECT_TRUE(GraphMatch(rebuilt({}), input({})).same(40, 4));
}

TEST(RepairCheck, PagesThatMatchKeepTheEarlierReading) {
  // The counter goes into the returned text, so a snapshot shows which call produced it and a
  // reused reading can be told from a new one with the same content.
  int reads = 0;
  const RepairPageReader counting = testing::function_page_reader(
      [](const Document&, uint32_t) { return Bytes{}; },
      [&reads](const Document&, uint64_t i) {
        ++reads;
        return "read " + std::to_string(reads) + " of page " + std::to_string(i);
      });
  const Document first = testing::text_document({TextPage("BT ET"), TextPage("BT ET")});
  auto earlier = check_repair_safety(first, false, counting);
  ASSERT_TRUE(earlier) << earlier.error().message;
  // The counts further down build on these two reads, so the test cannot usefully go on with
  // another number.
  ASSERT_EQ(reads, 2);
  EXPECT_EQ(earlier->pages[1].text, "read 2 of page 1");

  // The same objects: nothing is read again, and the snapshots are the earlier ones.
  const Document same = testing::text_document({TextPage("BT ET"), TextPage("BT ET")});
  // The document that was read earlier comes first and the one about to be checked second, in step
  // with the reading passed along below.
  const GraphMatch match(first, same);
  ASSERT_TRUE(match.matched());
  const EarlierReading reading{*earlier, match};
  auto again = check_repair_safety(same, false, counting, nullptr, &reading);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(reads, 2);
  // Had the pages been read again, this text would say "read 4 of page 1".
  EXPECT_EQ(again->pages[1].text, earlier->pages[1].text);
  EXPECT_EQ(again->text_units, earlier->text_units);
  EXPECT_TRUE(earlier->pages[0].own_page && again->pages[1].own_page);

  // A page whose earlier text came from another object than the one it names is read again.
  RepairCheck elsewhere = *earlier;
  elsewhere.pages[1].own_page = false;
  const EarlierReading from_elsewhere{elsewhere, match};
  auto reread = check_repair_safety(same, false, counting, nullptr, &from_elsewhere);
  ASSERT_TRUE(reread) << reread.error().message;
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(reread->pages[0].text, earlier->pages[0].text);
  EXPECT_EQ(reread->pages[1].text, "read 3 of page 1");
  // Sets the counter back so that the next single read is number 3 again and the expected text
  // below holds.
  reads = 2;

  // Other content on the second page: the first keeps its reading, the second is read.
  const Document other = testing::text_document({TextPage("BT ET"), TextPage("BT (x) Tj ET")});
  // The whole match fails, but the first page still pairs on its own. Reuse is thus decided page
  // by page, and this part would fail if it depended on matched().
  const GraphMatch no_match(first, other);
  EXPECT_FALSE(no_match.matched());
  const EarlierReading unmatched{*earlier, no_match};
  auto read = check_repair_safety(other, false, counting, nullptr, &unmatched);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(read->pages[0].text, earlier->pages[0].text);
  EXPECT_EQ(read->pages[1].text, "read 3 of page 1");
}

// Two pages sharing a font (catalog 1, tree 2, pages 3 and 5 with contents 4 and 6, font
// resources 7), renumbered by ten in the second document.
TEST(RepairCheck, GraphMatchPairsPageByPage) {
  using Objects = std::map<uint32_t, PdfObject>;
  // Every number and reference is multiplied by k, so k = 1 gives objects 1 to 7 and k = 10 gives
  // 10 to 70. The catalog is object 1 * k, which is why k itself serves as the root number.
  auto build = [](uint32_t k, const std::function<void(Objects&)>& edit) {
    auto R = [k](uint32_t v) { return PdfObject::reference(v * k); };
    auto content = [](std::string_view text) {
      return PdfObject::stream(Dictionary{}, StreamData::owned(Bytes(text.begin(), text.end())));
    };
    Objects o;
    o[1 * k] = D(Dictionary{{"Type", N("Catalog")}, {"Pages", R(2)}});
    // The box stands on the tree and not on the pages, so both inherit it until a case gives one
    // of them its own.
    o[2 * k] = D(Dictionary{{"Type", N("Pages")}, {"Kids", PdfObject::array({R(3), R(5)})}, {"Count", I(2)},
                            {"MediaBox", PdfObject::array({I(0), I(0), I(612), I(792)})}});
    o[3 * k] = D(Dictionary{{"Type", N("Page")}, {"Parent", R(2)}, {"Contents", R(4)}, {"Resources", R(7)}});
    o[4 * k] = content("BT /F1 9 Tf (one) Tj ET");
    o[5 * k] = D(Dictionary{{"Type", N("Page")}, {"Parent", R(2)}, {"Contents", R(6)}, {"Resources", R(7)}});
    o[6 * k] = content("BT /F1 9 Tf (two) Tj ET");
    o[7 * k] = D(Dictionary{{"Font", D(Dictionary{{"F1", D(Dictionary{{"BaseFont", N("Serif")}})}})}});
    if (edit) edit(o);
    return document_of(std::move(o), k);
  };
  // The returned function holds copies of the number, key and value, so it can run long after this
  // call. The number must be the one used in the document it edits: 70 for the font resources in
  // the second, 7 in the first.
  auto set = [](uint32_t number, std::string key, PdfObject value) {
    return [=](Objects& o) { o.at(number).as_dict_mut().set(key, value); };
  };
  // `second` edits the document numbered in tens and `first` the one numbered in units. The flags
  // are the expected results for the whole graph and the pairs 3 and 30, 5 and 50, and 7 and 70.
  struct Case {
    const char* name;
    std::function<void(Objects&)> second;
    bool matched, first_page, second_page, font;
    std::function<void(Objects&)> first = {};
  };
  // The font flag shows how far a failure reaches: a fault in one page leaves the font paired
  // through the other, while a changed font fails both pages that use it. Among catalog entries,
  // Lang spoils just the whole match, but OCProperties takes every page and the font with it.
  const std::vector<Case> cases = {
      {"the same", {}, true, true, true, true},
      // The first page's pairs (its font among them) are undone; the second page pairs them again.
      {"the first page's content differs",
       [](Objects& o) { o.at(40).as_stream_mut().data = StreamData::owned(Bytes{'B', 'T', ' ', 'E', 'T'}); }, false,
       false, true, true},
      {"the shared font differs", set(70, "Font", D({})), false, false, false, false},
      {"a catalog entry page text does not read", set(10, "Lang", PdfObject::string("de")), false, true, true, true},
      {"other optional content", set(10, "OCProperties", D(Dictionary{{"D", D({})}})), false, false, false, false},
      // One to one across pages: the second page's content is the object the first one paired.
      {"the second page shows the first one's content", set(50, "Contents", PdfObject::reference(40)), false, true,
       false, true},
      {"the second page inherits another box", set(50, "MediaBox", PdfObject::array({I(0), I(0), I(1), I(1)})), false,
       true, false, true},
      // Only the trees' roots go uncompared; a node-typed dictionary a page reaches is compared.
      {"a node-typed dictionary the first page reaches differs",
       set(30, "PieceInfo", D(Dictionary{{"Type", N("Pages")}, {"N", I(2)}})), false, false, true, true,
       set(3, "PieceInfo", D(Dictionary{{"Type", N("Pages")}, {"N", I(1)}}))},
  };
  for (const Case& c : cases) {
    // Both trees have the same shape here, so the results must not depend on the mode for rebuilt
    // trees.
    for (const bool rebuilt_tree : {false, true}) {
      const GraphMatch match(build(1, c.first), build(10, c.second), rebuilt_tree);
      EXPECT_EQ(match.matched(), c.matched) << c.name;
      EXPECT_EQ(match.same(3, 30), c.first_page) << c.name;
      EXPECT_EQ(match.same(5, 50), c.second_page) << c.name;
      EXPECT_EQ(match.same(7, 70), c.font) << c.name;
      // The two pages show different text, "one" and "two", and must not be paired across
      // positions.
      EXPECT_FALSE(match.same(3, 50)) << c.name;
    }
  }
}

}  // namespace
}  // namespace tesk::pdf
