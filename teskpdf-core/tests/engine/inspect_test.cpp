// The inspect report: its gates, page sizes in both number forms, the catalog flags,
// signatures, bookmark counts, document information and every capability's verdict.
#include <gtest/gtest.h>

#include <functional>

#include "core/writer.hpp"
#include "engine/run_job.hpp"
#include "text_pdf.hpp"

namespace tesk::pdf {
namespace {

using testing::TextPage;

// Shows one short string, enough for text editing to count the page as having text. Tests that
// leave the content alone expect replaceText to be supported unless another property of the file
// stops it.
constexpr const char* kText = "BT /F1 12 Tf 72 720 Td (Hello) Tj ET";

// Copies the bytes into shared ownership, the form in which run_pdf_job takes its input, so a
// caller can pass a temporary.
SharedBytes bytes_of(const Bytes& b) { return std::make_shared<const Bytes>(b); }

Bytes write(const Document& doc) { return write_document_bytes(doc, std::nullopt); }

// The document is rewritten with a given user password, while the owner password is fixed to
// "owner". Tests open the result with the user password.
Bytes encrypted(const Document& doc, const std::string& user) {
  return write_document(doc, WriteOptions{false, true, false, std::nullopt},
                        WriteAes256{build_r6_key_material(user, "owner", -4)});
}

// Goes through the same entry point as the other jobs, so a refusal comes back as a reply with
// "ok" false and a code, which the tests read like a report. The options are raw JSON text.
json::Value inspect(const Bytes& pdf, std::string_view options = "{}") {
  return run_pdf_job("inspect", bytes_of(pdf), options);
}

// Walks the keys from the top and returns the value found as compact JSON text. Strings therefore
// keep their quotes: a title T comes back as "T" with the quotes, a boolean as bare true. Expected
// values must be written the same way, and object keys in the order the report writes them.
std::string at(const json::Value& reply, const std::vector<std::string_view>& path) {
  const json::Value* v = &reply;
  for (std::string_view key : path) {
    // A step into something that is not an object, such as an array, ends as absent just like a
    // missing key, so a path cannot go inside "pages". The marker is not valid JSON and so cannot
    // be confused with a real value.
    const json::Object* o = v->object_if();
    v = o ? o->find(key) : nullptr;
    if (v == nullptr) return "<absent>";
  }
  return json::write_compact(*v);
}

// Reads the object number out of the trailer, which works as long as Root is an indirect
// reference. The number is what set_object_entry and doc.objects are addressed by.
uint32_t catalog_number(const Document& doc) { return doc.trailer.find("Root")->as_reference().number; }
uint32_t tree_number(const Document& doc) { return catalog_dict(doc)->find("Pages")->as_reference().number; }
// Takes the first kid of the root node to be a page, which holds for the flat tree these tests
// start from. Kids must not be empty, so call it before a change that empties or replaces the
// tree.
uint32_t first_page(const Document& doc) {
  return resolve_reference(doc, *catalog_dict(doc)->find("Pages")).as_dict().find("Kids")->as_array()[0].as_reference().number;
}

Document one_page(std::string content = kText) { return testing::text_document({TextPage(std::move(content))}); }

// A signature widget on the first page, its field named when `name` is given.
void add_signature(Document& doc, std::optional<std::string> name) {
  // The signature value is a bare dictionary with just a Type, with no signed data in it. That is
  // enough for the report to count the field as signed.
  Reference sig = add_object(doc, PdfObject::dict(Dictionary{{"Type", name_object("Sig")}}));
  Dictionary widget{{"Type", name_object("Annot")},
                    {"Subtype", name_object("Widget")},
                    {"FT", name_object("Sig")},
                    {"Rect", PdfObject::array({PdfObject::integer(0), PdfObject::integer(0), PdfObject::integer(10),
                                               PdfObject::integer(10)})},
                    {"V", PdfObject::reference(sig.number)}};
  // Without a T entry the field has no name of its own, and the report has to make one up.
  if (name) widget.set("T", PdfObject::string(*name));
  Reference w = add_object(doc, PdfObject::dict(std::move(widget)));
  // The reference into doc.objects is taken after both new objects are added, so it cannot be left
  // dangling by the table growing.
  Dictionary& page = doc.objects[first_page(doc)].object.as_dict_mut();
  PdfObject* annots = page.find_mut("Annots");
  // A page may have no annotations yet. The pointer is looked up again after the array is created,
  // because the first lookup gave null. The array is edited in place, so it must sit directly in
  // the page and not behind a reference.
  if (annots == nullptr) {
    page.set("Annots", PdfObject::array({}));
    annots = page.find_mut("Annots");
  }
  annots->as_array_mut().push_back(PdfObject::reference(w.number));
  Dictionary& catalog = doc.objects[catalog_number(doc)].object.as_dict_mut();
  // The form is created on the first call and reused on later ones, so calling this twice gives a
  // document with two signature fields instead of replacing the first.
  if (catalog.find("AcroForm") == nullptr) catalog.set("AcroForm", PdfObject::dict(Dictionary{{"Fields", PdfObject::array({})}}));
  // One object serves as both widget and field: the same number goes into the page's Annots and
  // the form's Fields.
  catalog.find_mut("AcroForm")->as_dict_mut().find_mut("Fields")->as_array_mut().push_back(PdfObject::reference(w.number));
}

// The baseline for the other tests: an unencrypted, unsigned page without a form. Reading a form
// is supported even when there is none, while filling one is refused for lack of fields.
TEST(Inspect, PlainLetterPage) {
  const json::Value r = inspect(write(one_page()));
  EXPECT_EQ(at(r, {"pages"}), R"([{"pageNumber":1,"width":612,"height":792,"rotation":0}])");
  EXPECT_EQ(at(r, {"capabilities", "organisePages"}),
            R"({"supported":true,"rotationOnly":false,"limitedChanges":false,"subsetSupported":true})");
  EXPECT_EQ(at(r, {"capabilities", "unprotect"}), R"({"supported":false,"reason":"This PDF is not password-protected."})");
  EXPECT_EQ(at(r, {"capabilities", "readForm"}), R"({"supported":true})");
  EXPECT_EQ(at(r, {"capabilities", "fillForm"}),
            R"({"supported":false,"reason":"This PDF has no editable AcroForm fields."})");
  EXPECT_EQ(at(r, {"capabilities", "replaceText"}), R"({"supported":true})");
  EXPECT_EQ(at(r, {"encryption"}), R"({"encrypted":false,"needsPassword":false,"authenticated":true,"cipher":"None"})");
  // Keys are collected in the order the report holds them and compared as a list, so a key added,
  // dropped or moved fails the test.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "job", "byteLength", "pageCount", "pages", "encryption", "forms", "tags",
                                            "signatures", "bookmarks", "metadata", "capabilities", "contentTrust"}));
  std::vector<std::string> tools;
  for (const auto& [k, v] : r.as_object().find("capabilities")->as_object()) tools.push_back(k);
  EXPECT_EQ(tools, (std::vector<std::string>{"inspect", "extractText", "search", "renderPage", "replaceText", "redact",
                                             "protect", "unprotect", "compress", "organisePages", "readForm", "fillForm",
                                             "searchablePdf"}));
}

TEST(Inspect, RotationAndSizes) {
  struct Case {
    const char* name;
    std::function<void(Document&)> change;
    std::string page;
    std::string text_edit;
  };
  // Expected sizes are those of the page as turned: 612 by 792 under a quarter turn becomes 792 by
  // 612, and -90 is reported as 270. A Rotate of 45 is no quarter turn, so the report gives 0 and
  // leaves the size alone, yet text editing still refuses the page. The first case sets the entry
  // on the tree node to check that the page inherits it.
  const Case cases[] = {
      {"Rotate 90 from the tree",
       [](Document& d) { set_object_entry(d, tree_number(d), "Rotate", PdfObject::integer(90)); },
       R"({"pageNumber":1,"width":792,"height":612,"rotation":90})", R"({"supported":true})"},
      {"Rotate -90", [](Document& d) { set_object_entry(d, first_page(d), "Rotate", PdfObject::integer(-90)); },
       R"({"pageNumber":1,"width":792,"height":612,"rotation":270})", R"({"supported":true})"},
      {"Rotate 45", [](Document& d) { set_object_entry(d, first_page(d), "Rotate", PdfObject::integer(45)); },
       R"({"pageNumber":1,"width":612,"height":792,"rotation":0})",
       R"({"supported":false,"reason":"Text editing currently supports unrotated PDF pages."})"},
      {"A4 in points",
       [](Document& d) {
         // Fractional points must come through unrounded here, in contrast to the encrypted
         // document below.
         set_object_entry(d, first_page(d), "MediaBox",
                          PdfObject::array({PdfObject::integer(0), PdfObject::integer(0), PdfObject::real(595.28),
                                            PdfObject::real(841.89)}));
       },
       R"({"pageNumber":1,"width":595.28,"height":841.89,"rotation":0})", R"({"supported":true})"},
  };
  for (const Case& c : cases) {
    Document doc = one_page();
    c.change(doc);
    const json::Value r = inspect(write(doc));
    EXPECT_EQ(at(r, {"pages"}), "[" + c.page + "]") << c.name;
    EXPECT_EQ(at(r, {"capabilities", "replaceText"}), c.text_edit) << c.name;
  }
}

TEST(Inspect, EncryptedDocuments) {
  Document doc = one_page();
  // The box is chosen to show both rounding rules: 595.28 becomes 595, and 0.4 would round to 0
  // but is raised to 1.
  set_object_entry(doc, first_page(doc), "MediaBox",
                   PdfObject::array({PdfObject::integer(0), PdfObject::integer(0), PdfObject::real(595.28),
                                     PdfObject::real(0.4)}));
  const Bytes locked = encrypted(doc, "user");
  const json::Value r = inspect(locked, R"({"password":"user"})");
  // Stops the test when the password is not accepted, since the later lookups would then all read
  // a refusal and fail without saying why.
  ASSERT_EQ(at(r, {"ok"}), "true") << json::write_compact(r);
  // Without the probe the sizes are rounded, and at least 1.
  EXPECT_EQ(at(r, {"pages"}), R"([{"pageNumber":1,"width":595,"height":1,"rotation":0}])");
  EXPECT_EQ(at(r, {"encryption", "encrypted"}), "true");
  EXPECT_EQ(at(r, {"capabilities", "unprotect"}), R"({"supported":true})");
  EXPECT_EQ(at(r, {"capabilities", "organisePages"}),
            R"({"supported":false,"reason":"Password-protected PDFs are not supported in Organise PDF."})");
  EXPECT_EQ(at(r, {"capabilities", "replaceText"}),
            R"({"supported":false,"reason":"Encrypted PDFs are not supported in text edit."})");
  // The form tools refuse encrypted input themselves, so the report says so.
  const std::string smart_forms = R"({"supported":false,"reason":"Password-protected PDFs are not supported in Smart Forms yet."})";
  EXPECT_EQ(at(r, {"capabilities", "readForm"}), smart_forms);
  EXPECT_EQ(at(r, {"capabilities", "fillForm"}), smart_forms);
  EXPECT_EQ(at(r, {"forms", "fields"}), "[]");

  EXPECT_EQ(at(inspect(locked), {"code"}), R"("PASSWORD_REQUIRED")");
  // A password that is not a string is not tried, but counts as given.
  EXPECT_EQ(at(inspect(locked, R"({"password":5})"), {"code"}), R"("PASSWORD_REQUIRED")");
  // A lone percent sign is no readable PDF, so the job refuses it with details. Those details are
  // where the given but unusable password shows up.
  EXPECT_EQ(at(inspect(Bytes{'%'}, R"({"password":5})"), {"details", "passwordProvided"}), "true")
      << json::write_compact(inspect(Bytes{'%'}, R"({"password":5})"));
}

TEST(Inspect, SignaturesAndUsageRights) {
  Document named = one_page();
  add_signature(named, "Approval");
  const json::Value r = inspect(write(named));
  EXPECT_EQ(at(r, {"signatures"}), R"({"signed":true,"signatureCount":1,"fieldNames":["Approval"]})");
  EXPECT_EQ(at(r, {"capabilities", "organisePages", "supported"}), "false");
  // Checks that some reason is given without fixing its wording.
  EXPECT_NE(at(r, {"capabilities", "organisePages", "reason"}), "<absent>");
  EXPECT_EQ(at(r, {"capabilities", "replaceText"}),
            R"({"supported":false,"reason":"Digitally signed PDFs are not supported for text editing."})");
  EXPECT_EQ(at(r, {"capabilities", "fillForm"}),
            R"({"supported":false,"reason":"Changing this signed PDF would invalidate its signature."})");

  // Two unnamed fields show that the made-up names are numbered from 1, in order, and do not
  // collide.
  Document unnamed = one_page();
  add_signature(unnamed, std::nullopt);
  add_signature(unnamed, std::nullopt);
  EXPECT_EQ(at(inspect(write(unnamed)), {"signatures", "fieldNames"}), R"(["Signature_1","Signature_2"])");

  // Usage rights sit in the catalog's Perms and add no signature field. The document is therefore
  // not reported as signed, yet the tools that change it still refuse, and fillForm gives a
  // different reason from the one for a signed field.
  Document rights = one_page();
  set_object_entry(rights, catalog_number(rights), "Perms",
                   PdfObject::dict(Dictionary{{"UR3", PdfObject::dict(Dictionary{})}}));
  const json::Value p = inspect(write(rights));
  EXPECT_EQ(at(p, {"signatures", "signed"}), "false");
  EXPECT_EQ(at(p, {"capabilities", "organisePages", "supported"}), "false");
  EXPECT_EQ(at(p, {"capabilities", "replaceText"}),
            R"({"supported":false,"reason":"Digitally signed PDFs are not supported for text editing."})");
  EXPECT_EQ(at(p, {"capabilities", "fillForm"}),
            R"({"supported":false,"reason":"Changing this signed or certified PDF would invalidate its signature."})");
}

TEST(Inspect, CatalogFeatures) {
  // A harmless follow-up action, used to check that a chain of opening actions is followed past
  // its first link.
  auto uri = [] {
    return PdfObject::dict(Dictionary{{"S", name_object("URI")}, {"URI", PdfObject::string("https://x.invalid")}});
  };
  // Each case changes a fresh one-page document and lists just the report paths it cares about,
  // with the JSON text expected at each.
  struct Case {
    const char* name;
    std::function<void(Document&)> change;
    // Vectors, not initializer_lists: a list's array dies with the full expression that made it.
    std::vector<std::pair<std::vector<std::string_view>, std::string>> expect;
  };
  const Case cases[] = {
      {"bookmark chain looping back",
       [](Document& d) {
         // The object is added empty first so that its number is known, then replaced by an entry
         // whose Next points to itself. Counting must stop at the repeat: one entry is reported,
         // not an endless walk.
         Reference a = add_object(d, PdfObject::dict());
         set_object(d, a.number, PdfObject::dict(Dictionary{{"Title", PdfObject::string("a")}, {"Next", PdfObject::reference(a.number)}}));
         Reference o = add_object(d, PdfObject::dict(Dictionary{{"First", PdfObject::reference(a.number)}}));
         set_object_entry(d, catalog_number(d), "Outlines", PdfObject::reference(o.number));
       },
       {{{"bookmarks"}, R"({"hasBookmarks":true,"topLevelCount":1})"},
        // organisePages would fail on it while carrying the bookmarks over.
        {{"capabilities", "organisePages", "reason"}, R"("This PDF has an unsupported bookmark structure.")"}}},
      {"Outlines without First",
       [](Document& d) { set_object_entry(d, catalog_number(d), "Outlines", PdfObject::dict()); },
       {{{"bookmarks"}, R"({"hasBookmarks":true,"topLevelCount":0})"}}},
      {"JavaScript opening action then a URI",
       [&](Document& d) {
         // JavaScript followed by a URI leaves organisePages supported; the Launch action in the
         // next case does not.
         set_object_entry(d, catalog_number(d), "OpenAction",
                          PdfObject::dict(Dictionary{{"S", name_object("JavaScript")}, {"JS", PdfObject::string("1")},
                                                     {"Next", uri()}}));
       },
       {{{"capabilities", "organisePages", "supported"}, "true"}}},
      {"Launch opening action",
       [](Document& d) {
         set_object_entry(d, catalog_number(d), "OpenAction",
                          PdfObject::dict(Dictionary{{"S", name_object("Launch")}, {"F", PdfObject::string("x")}}));
       },
       {{{"capabilities", "organisePages", "supported"}, "false"}}},
      {"Names with JavaScript and EmbeddedFiles",
       [](Document& d) {
         set_object_entry(d, catalog_number(d), "Names",
                          PdfObject::dict(Dictionary{{"JavaScript", PdfObject::dict()}, {"EmbeddedFiles", PdfObject::dict()}}));
       },
       {{{"capabilities", "organisePages", "supported"}, "true"}}},
      {"Names with Templates too",
       [](Document& d) {
         // Differs from the case before by Templates in place of EmbeddedFiles, and that one name
         // tree is enough to turn organisePages down.
         set_object_entry(d, catalog_number(d), "Names",
                          PdfObject::dict(Dictionary{{"JavaScript", PdfObject::dict()}, {"Templates", PdfObject::dict()}}));
       },
       {{{"capabilities", "organisePages", "supported"}, "false"}}},
      {"tagged with content",
       [](Document& d) {
         // The K entry is what matters, even as an empty array: with it text editing is refused,
         // while the structure root without it two lines of cases below leaves text editing
         // supported.
         set_object_entry(d, catalog_number(d), "StructTreeRoot",
                          PdfObject::dict(Dictionary{{"Type", name_object("StructTreeRoot")}, {"K", PdfObject::array({})}}));
         set_object_entry(d, catalog_number(d), "MarkInfo", PdfObject::dict(Dictionary{{"Marked", PdfObject::boolean(true)}}));
       },
       {{{"tags"}, R"({"tagged":true,"marked":true})"},
        {{"capabilities", "replaceText"},
         R"({"supported":false,"reason":"Editing text in tagged PDFs is unavailable to protect reading order and accessibility."})"}}},
      {"empty structure root",
       [](Document& d) { set_object_entry(d, catalog_number(d), "StructTreeRoot", PdfObject::dict()); },
       {{{"capabilities", "replaceText"}, R"({"supported":true})"}}},
      {"XFA form",
       [](Document& d) {
         // The field list is empty as well, so this also fixes which reason wins: XFA is reported
         // ahead of the missing editable fields.
         set_object_entry(d, catalog_number(d), "AcroForm",
                          PdfObject::dict(Dictionary{{"Fields", PdfObject::array({})}, {"XFA", PdfObject::string("<xdp/>")}}));
       },
       {{{"forms", "hasXfa"}, "true"},
        {{"capabilities", "fillForm"}, R"({"supported":false,"reason":"XFA forms are not supported."})"}}},
      {"document information",
       [](Document& d) {
         // The author is UTF-16 with a byte order mark: FE FF, then 00 E9 for é. The length 4 is
         // passed explicitly because the text holds a zero byte, at which a plain C string would
         // end after two bytes. The absent Producer is expected as an empty string, not as a
         // missing key.
         Reference info = add_object(d, PdfObject::dict(Dictionary{{"Title", PdfObject::string("T")},
                                                                     {"Author", PdfObject::string(std::string("\xfe\xff\x00\xe9", 4))}}));
         d.trailer.set("Info", PdfObject::reference(info.number));
       },
       {{{"metadata", "title"}, R"("T")"}, {{"metadata", "author"}, R"("é")"}, {{"metadata", "producer"}, R"("")"}}},
  };
  for (const Case& c : cases) {
    Document doc = one_page();
    c.change(doc);
    const json::Value r = inspect(write(doc));
    for (const auto& [path, value] : c.expect) EXPECT_EQ(at(r, path), value) << c.name;
  }
}

TEST(Inspect, PageContentDecidesTextEditAndForms) {
  // The content draws an XObject and shows no text, as a scanned page would.
  const json::Value scanned = inspect(write(one_page("q 100 0 0 100 0 0 cm /Im1 Do Q")));
  EXPECT_EQ(at(scanned, {"capabilities", "replaceText"}),
            R"({"supported":false,"reason":"This page has no editable text. Scanned pages require OCR."})");
  // A page showing more text than a form read may take: readForm and fillForm say why.
  std::string huge = "BT /F1 1 Tf (";
  // Over two million letters in a single string, so the amount of text is what trips the limit,
  // not the number of operators or pages.
  huge.append(2'000'100, 'x');
  huge += ") Tj ET";
  const json::Value full = inspect(write(one_page(huge)));
  const std::string too_much = R"({"supported":false,"reason":"This page has too much text to process safely."})";
  EXPECT_EQ(at(full, {"capabilities", "readForm"}), too_much);
  // This page has no form either, so the text limit must be reported ahead of the missing fields
  // that fillForm names for a plain page.
  EXPECT_EQ(at(full, {"capabilities", "fillForm"}), too_much);
  EXPECT_EQ(at(full, {"capabilities", "replaceText"}), too_much);
}

TEST(Inspect, ManyPagesFailTheProbe) {
  // Each page is ordinary by itself; the count of 5,001 is what makes the difference.
  // organisePages is then refused without a reason key, while subsetSupported stays true and the
  // page count is still reported in full.
  std::vector<TextPage> pages(5'001, TextPage(kText));
  const json::Value r = inspect(write(testing::text_document(pages)));
  EXPECT_EQ(at(r, {"capabilities", "organisePages"}),
            R"({"supported":false,"rotationOnly":false,"limitedChanges":false,"subsetSupported":true})");
  EXPECT_EQ(at(r, {"pageCount"}), "5001");
}

TEST(Inspect, PagesThatOnlyTheOrganiseWalkFindsKeepItsTool) {
  // The page count finds none; the walk of organisePages finds the page, so inspect reports
  // what that walk reads instead of refusing the document.
  struct Case {
    const char* name;
    std::function<void(Document&)> change;
    std::string count;
  };
  const Case cases[] = {
      {"Pages names the page", [](Document& doc) {
         // The page number is worked out while the call's arguments are evaluated, before Pages is
         // overwritten. Afterwards first_page would look for Kids in the page itself.
         set_object_entry(doc, catalog_number(doc), "Pages", PdfObject::reference(first_page(doc)));
       }, "1"},
      {"Count 0 above a kid", [](Document& doc) { set_object_entry(doc, tree_number(doc), "Count", PdfObject::integer(0)); },
       "1"},
      {"no kid at all", [](Document& doc) {
         // With Kids emptied there is no page for either walk to find, so inspect refuses the
         // whole document and its reply has no pageCount.
         set_object_entry(doc, tree_number(doc), "Kids", PdfObject::array());
         set_object_entry(doc, tree_number(doc), "Count", PdfObject::integer(0));
       }, "<absent>"},
  };
  for (const Case& c : cases) {
    Document doc = one_page();
    c.change(doc);
    const Bytes pdf = write(doc);
    const json::Value r = inspect(pdf);
    EXPECT_EQ(at(r, {"pageCount"}), c.count) << c.name;
    // Runs the real job on the same bytes, so the verdict in the report is checked against what
    // organisePages does: it succeeds in the first two cases and fails in the last.
    const json::Value organised = run_pdf_job("organisePages", bytes_of(pdf), R"({"action":"rotate"})");
    if (c.count == "1") {
      EXPECT_EQ(at(r, {"pages"}), R"([{"pageNumber":1,"width":612,"height":792,"rotation":0}])") << c.name;
      EXPECT_EQ(at(r, {"capabilities", "organisePages"}),
                R"({"supported":true,"rotationOnly":false,"limitedChanges":false,"subsetSupported":true})")
          << c.name;
      EXPECT_EQ(at(organised, {"ok"}), "true") << c.name;
      // Kinds that read the page count refuse, and the report says so.
      EXPECT_EQ(at(r, {"capabilities", "readForm", "reason"}), R"("This PDF has no readable pages.")") << c.name;
    } else {
      EXPECT_EQ(at(r, {"message"}), R"("This PDF has no readable pages.")") << c.name;
      EXPECT_EQ(at(organised, {"ok"}), "false") << c.name;
    }
  }
}

TEST(Inspect, Gates) {
  // The whole reply is compared, which fixes the shape of a refusal: its key order, the retryable
  // flag and the details holding the job name and byte length.
  EXPECT_EQ(json::write_compact(inspect(Bytes{})),
            R"({"ok":false,"code":"DAMAGED","message":"The PDF file is empty (0 bytes).","retryable":false,"details":{"job":"inspect","byteLength":0}})");
  EXPECT_EQ(at(inspect(Bytes{'%'}), {"ok"}), "false");
  const Bytes pdf = write(one_page());
  // The file is well over 10 bytes, so a limit passed in the options is enough to refuse a
  // document that is otherwise readable.
  EXPECT_EQ(at(inspect(pdf, R"({"limits":{"maxInputBytes":10}})"), {"code"}), R"("LIMIT_EXCEEDED")");
}

}  // namespace
}  // namespace tesk::pdf
