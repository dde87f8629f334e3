// duplicatePages: the order and numbering of copies, the page and maxPages checks, pinning of
// widget appearances, fresh annotation ids, widgets flattened after the wrapped page content,
// the one-level page tree, the edit guard and encrypted round trips; and the widget appearance
// reader and regeneration on their own.
#include <gtest/gtest.h>

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "core/filters.hpp"
#include "core/model.hpp"
#include "core/model_text.hpp"
#include "core/pages.hpp"
#include "core/parser_load.hpp"
#include "forms/appearance_fonts.hpp"
#include "form_pdf.hpp"
#include "jobs/planned.hpp"
#include "organise/duplicate.hpp"
#include "organise_pdf.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

using testing::form_pdf;
using testing::reply_bytes;
using testing::run_job;
using testing::run_job_with_fonts;
using testing::stream_object;

// Several tests compare this text with a full literal, so they also fix the order of keys within a
// reply. Moving a key in an entry breaks them even when its value is unchanged.
std::string compact(const json::Value& v) { return json::write_compact(v); }

// Runs the job through run_job, which supplies no fonts. The ASSET_MISSING check in the pinning
// test depends on that; cases that need a generated text appearance call run_job_with_fonts
// instead.
json::Value duplicate(const std::vector<uint8_t>& pdf, const std::string& options) {
  return run_job("duplicatePages", pdf, options);
}

// A reply without a message reads as "ok", so one expected-string column in a case table can cover
// both successes and refusals.
std::string message_of(const json::Value& reply) {
  const json::Value* m = reply.get("message");
  return m ? m->as_string() : "ok";
}

// A failed load is recorded as a test failure and an empty Document is returned, because ASSERT
// macros cannot be used in a function that returns a value. Later checks then fail on missing
// objects. It takes no password, so the encryption test opens its output another way.
Document load(const std::vector<uint8_t>& pdf) {
  auto doc = load_document(pdf);
  EXPECT_TRUE(doc.has_value());
  return doc ? std::move(*doc) : Document{};
}

// Works for plain dictionaries and for the dictionary of a stream. Any other object yields a
// shared empty dictionary, so a lookup on it simply finds no key. The result is a reference,
// normally into doc, so doc has to outlive every use of it.
const Dictionary& object_dict(const Document& doc, uint32_t n) {
  static const Dictionary empty;
  const Dictionary* d = resolve_reference(doc, PdfObject::reference(n)).dict_or_stream_dict();
  return d ? *d : empty;
}

// Accepts either a reference or the stream itself and returns the decoded bytes. The two bracketed
// placeholders match no expected content, so a failed comparison shows whether the stream was
// absent or could not be decoded.
std::string stream_text(const Document& doc, const PdfObject& value) {
  const PdfObject& s = resolve_reference(doc, value);
  if (!s.is_stream()) return "<no stream>";
  auto bytes = decode_stream_object(doc, s.as_stream());
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<undecodable>";
}

// The numbers are source page numbers, since a copy shows the text of the page it came from. For
// example {1, 2, 2, 2, 3} describes a five-page output in which page 2 was copied twice.
std::vector<std::string> texts(std::initializer_list<int> pages) {
  std::vector<std::string> out;
  for (int p : pages) out.push_back("Page " + std::to_string(p));
  return out;
}

// Requested numbers act as a count per page, not as an order. With three pages, [1,3,1,2,3] asks
// for two copies of page 1, one of page 2 and two of page 3. Page 1 is followed by copies at 2 and
// 3, page 2 moves to 4 with its copy at 5, and page 3 moves to 6 with copies at 7 and 8.
TEST(DuplicatePages, CopiesFollowTheirPageInPageOrder) {
  const std::vector<uint8_t> pdf = testing::organise_pdf(testing::OrganiseFixture{});
  struct Case {
    const char* pages;
    std::vector<std::string> texts;
    std::vector<std::pair<uint64_t, uint64_t>> copies;  // sourcePageNumber, pageNumber
  };
  // The copies column lists entries in output order, which is also the order of the reply's
  // "changed" array. In the [3,1] case the entry for page 1 therefore comes first although page 3
  // was requested first.
  const Case cases[] = {
      {"[2,2]", texts({1, 2, 2, 2, 3}), {{2, 3}, {2, 4}}},
      {"[3,1]", texts({1, 1, 2, 3, 3}), {{1, 2}, {3, 5}}},
      {"[3]", texts({1, 2, 3, 3}), {{3, 4}}},
      {"[1,3,1,2,3]", texts({1, 1, 1, 2, 2, 3, 3, 3}), {{1, 2}, {1, 3}, {2, 5}, {3, 7}, {3, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pages);
    const json::Value reply = duplicate(pdf, std::string(R"({"pageNumbers":)") + c.pages + "}");
    ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
    const std::vector<uint8_t> out = reply_bytes(reply);
    EXPECT_EQ(testing::page_texts(out), c.texts);
    EXPECT_EQ(reply.get("pageCount")->as_uint(), c.texts.size());
    const Document doc = load(out);
    const PageList pages = collect_pages(doc);
    const auto& changed = reply.get("changed")->as_array().items();
    // The sizes must match before the loop, because it indexes c.copies with positions taken from
    // changed.
    ASSERT_EQ(changed.size(), c.copies.size());
    for (size_t i = 0; i < changed.size(); ++i) {
      EXPECT_EQ(changed[i].get("action")->as_string(), "duplicated");
      EXPECT_EQ(changed[i].get("sourcePageNumber")->as_uint(), c.copies[i].first);
      EXPECT_EQ(changed[i].get("pageNumber")->as_uint(), c.copies[i].second);
      // Reply page numbers count from 1 and the page list from 0, hence the subtraction. This ties
      // the reported object number to the page really found at that place in the written file.
      EXPECT_EQ(changed[i].get("object")->as_uint(), pages.at(c.copies[i].second - 1));
      EXPECT_EQ(changed[i].get("annotationsCopied")->as_uint(), 0u);
    }
    EXPECT_TRUE(reply.get("dropped")->as_array().empty());
  }
}

// The input has three pages. With maxPages 4 one copy gives 3 + 1 = 4 and passes, while two copies
// give 5 and are refused.
TEST(DuplicatePages, PageNumbersAndTheLimitAreCheckedFirst) {
  const std::vector<uint8_t> pdf = testing::organise_pdf(testing::OrganiseFixture{});
  struct Case {
    const char* options;
    const char* code;
    const char* message;
  };
  // A null message means only the code is checked, as for the malformed option objects at the end.
  // In [1,9,4] both 9 and 4 are out of range, and the message names 9: the first bad number in
  // request order, not the smallest.
  const Case cases[] = {
      {R"({"pageNumbers":[3]})", "ok", "ok"},
      {R"({"pageNumbers":[4]})", "UNSUPPORTED", "Page 4 is out of range."},
      {R"({"pageNumbers":[1,9,4]})", "UNSUPPORTED", "Page 9 is out of range."},
      // maxPages - 1 pages take one copy; maxPages pages take none.
      {R"({"pageNumbers":[1],"limits":{"maxPages":4}})", "ok", "ok"},
      {R"({"pageNumbers":[1,1],"limits":{"maxPages":4}})", "LIMIT_EXCEEDED", "Duplicated PDF exceeds maxPages."},
      {R"({"pageNumbers":[2],"limits":{"maxPages":3}})", "LIMIT_EXCEEDED", "Duplicated PDF exceeds maxPages."},
      // The range check comes before the limit.
      {R"({"pageNumbers":[4,1,1],"limits":{"maxPages":4}})", "UNSUPPORTED", "Page 4 is out of range."},
      {R"({"pageNumbers":[]})", "UNSUPPORTED", nullptr},
      {R"({"pageNumbers":[0]})", "UNSUPPORTED", nullptr},
      {R"({"pages":[1]})", "UNSUPPORTED", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const json::Value reply = duplicate(pdf, c.options);
    const json::Value* code = reply.get("code");
    EXPECT_EQ(code ? code->as_string() : "ok", c.code) << compact(reply);
    if (c.message) {
      EXPECT_EQ(message_of(reply), c.message);
    }
    // Each refusal here must come without any output bytes and be marked as not retryable, since
    // repeating the same request would give the same answer.
    if (code) {
      EXPECT_TRUE(reply_bytes(reply).empty());
      EXPECT_FALSE(reply.get("retryable")->as_bool());
    }
  }
  const json::Value out_of_range = duplicate(pdf, R"({"pageNumbers":[4]})");
  // The details repeat the message as "reason". passwordProvided is false because these options
  // carry no password.
  EXPECT_EQ(compact(*out_of_range.get("details")),
            R"({"job":"duplicatePages","reason":"Page 4 is out of range.","passwordProvided":false})");
}

// A text field with an appearance on page 1, nothing on page 2.
struct FormCase {
  // By default the form asks viewers to rebuild appearances, which is the condition that makes
  // pinning run. Cases replace the whole value to vary the flag, to add XFA or to make the form an
  // indirect object.
  std::string acroform = "<< /Fields [5 0 R] /NeedAppearances true >>";
  // Added after the default objects and keyed by object number, so an entry for 5 or 6 would
  // replace the default widget or its appearance.
  std::map<uint32_t, std::string> extra;
  std::string page2 = "";
};

// Page 1 always carries widget 5 and page 2 holds whatever f.page2 says. Two-page fixtures number
// their own objects from 5 and one-page fixtures from 4, which leaves the lower numbers to
// form_pdf.
std::vector<uint8_t> form_case(const FormCase& f) {
  std::map<uint32_t, std::string> objects{
      {5, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (a) /V (x) /Rect [10 10 110 30] /AP << /N 6 0 R >> >>"},
      {6, stream_object("0 0 1 rg 0 0 100 20 re f", "/Type /XObject /Subtype /Form /BBox [0 0 100 20]")}};
  for (const auto& [n, body] : f.extra) objects[n] = body;
  return form_pdf({"/Annots [5 0 R]", f.page2}, objects, " /AcroForm " + f.acroform);
}

// Three answers are possible: true, false, or nothing. Nothing stands for a missing form, a
// missing entry and an entry that is not a boolean, so those cases cannot be told apart here. An
// indirect value is followed, which the case with "8 0 R" relies on.
std::optional<bool> need_appearances(const std::vector<uint8_t>& pdf) {
  const Document doc = load(pdf);
  const Dictionary* catalog = catalog_dict(doc);
  const Dictionary* form = catalog ? dict_get(doc, *catalog, "AcroForm").dict_or_stream_dict() : nullptr;
  if (!form) return std::nullopt;
  return dict_get(doc, *form, "NeedAppearances").bool_if();
}

// Two conditions have to hold together: a chosen page has a widget, and NeedAppearances is exactly
// true. If either fails, the flag is left as it was, so copying only page 2 keeps it true, and the
// number 1 in its place does not count as true.
TEST(DuplicatePages, PinsWidgetAppearancesOnlyWhenAChosenPageHasWidgetsAndTheFormAsks) {
  struct Case {
    const char* name;
    FormCase form;
    const char* pages;
    std::optional<std::string> pinned;  // the "changed" entry, when pinning runs
    std::optional<bool> need_after;
  };
  FormCase plain;
  FormCase not_asked;
  not_asked.acroform = "<< /Fields [5 0 R] /NeedAppearances false >>";
  FormCase absent;
  absent.acroform = "<< /Fields [5 0 R] >>";
  FormCase not_boolean;
  not_boolean.acroform = "<< /Fields [5 0 R] /NeedAppearances 1 >>";
  FormCase indirect;
  indirect.acroform = "7 0 R";
  indirect.extra = {{7, "<< /Fields [5 0 R] /NeedAppearances 8 0 R >>"}, {8, "true"}};
  FormCase xfa_without_widget_pages = plain;
  xfa_without_widget_pages.acroform = "<< /Fields [5 0 R] /NeedAppearances true /XFA 7 0 R >>";
  xfa_without_widget_pages.extra = {{7, stream_object("<xdp/>")}};
  // "generated" is empty because widget 5 already has an appearance. Pinning then only has to turn
  // the flag off, so that viewers keep the drawing the widget already has.
  const std::string none_generated =
      R"({"action":"pinned_widget_appearances","generated":[],"needAppearancesBefore":true,"needAppearancesAfter":false})";
  // The last case carries XFA and still succeeds: XFA is refused as part of pinning, and pinning
  // does not run when the chosen page has no widget.
  const Case cases[] = {
      {"widget on the chosen page", plain, "[1]", none_generated, false},
      {"no widget on the chosen page", plain, "[2]", std::nullopt, true},
      {"NeedAppearances false", not_asked, "[1]", std::nullopt, false},
      {"NeedAppearances absent", absent, "[1]", std::nullopt, std::nullopt},
      {"NeedAppearances not a boolean", not_boolean, "[1]", std::nullopt, std::nullopt},
      {"the form as its own object", indirect, "[2,1]", none_generated, false},
      {"XFA but no widget on the chosen page", xfa_without_widget_pages, "[2]", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value reply = duplicate(form_case(c.form), std::string(R"({"pageNumbers":)") + c.pages + "}");
    ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
    // The pinning entry comes ahead of the copies in "changed". Looking at the first entry is
    // therefore enough to tell whether pinning ran.
    const json::Value& first = reply.get("changed")->as_array().items().at(0);
    if (c.pinned) {
      EXPECT_EQ(compact(first), *c.pinned);
    } else {
      EXPECT_EQ(first.get("action")->as_string(), "duplicated");
    }
    EXPECT_EQ(need_appearances(reply_bytes(reply)), c.need_after);
  }
}

// Pinning deals with the whole form rather than with the chosen pages, because clearing
// NeedAppearances affects every widget. That is why a widget on page 2 can decide the outcome
// although only page 1 is copied.
TEST(DuplicatePages, PinningRefusesXfaAndWidgetsWithoutAnAppearance) {
  FormCase xfa;
  // XFA is given as an array of packets here, while the earlier test uses a single stream. Either
  // form has to be recognised as XFA; this one meets pinning and is refused.
  xfa.acroform = "<< /Fields [5 0 R] /NeedAppearances true /XFA [(x) 7 0 R] >>";
  xfa.extra = {{7, stream_object("<xdp/>")}};
  json::Value reply = duplicate(form_case(xfa), R"({"pageNumbers":[1]})");
  EXPECT_EQ(reply.get("code")->as_string(), "UNSUPPORTED");
  EXPECT_EQ(message_of(reply), "Dynamic XFA widget appearances cannot be flattened safely.");

  // A radio button without an appearance on a page that was not chosen still stops pinning.
  FormCase radio;
  radio.acroform = "<< /Fields [5 0 R 7 0 R] /NeedAppearances true >>";
  radio.page2 = "/Annots [7 0 R]";
  radio.extra = {{7, "<< /Type /Annot /Subtype /Widget /FT /Btn /Ff 32768 /T (r) /Rect [0 0 10 10] >>"}};
  reply = duplicate(form_case(radio), R"({"pageNumbers":[1]})");
  EXPECT_EQ(reply.get("code")->as_string(), "UNSUPPORTED");
  EXPECT_EQ(message_of(reply), "A form widget has no appearance that can be retained safely.");
  EXPECT_TRUE(reply_bytes(reply).empty());
  // Copying the page without the radio button is fine once the form no longer asks.
  radio.acroform = "<< /Fields [5 0 R 7 0 R] >>";
  EXPECT_TRUE(duplicate(form_case(radio), R"({"pageNumbers":[1]})").get("ok")->as_bool());

  // A text field without an appearance is drawn by the generator, which needs the fonts.
  FormCase text;
  text.acroform = "<< /Fields [5 0 R 7 0 R] /NeedAppearances true /DA (/Helv 0 Tf 0 g) >>";
  text.page2 = "/Annots [7 0 R]";
  text.extra = {{7, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (t) /V (Hello) /Rect [0 0 100 20] >>"}};
  reply = duplicate(form_case(text), R"({"pageNumbers":[1]})");
  // Missing fonts have their own code, so a caller can tell an incomplete setup from a document
  // whose widget cannot be drawn.
  EXPECT_EQ(reply.get("code")->as_string(), "ASSET_MISSING") << compact(reply);
  if (!testing::liberation_fonts_available()) GTEST_SKIP() << "fonts-liberation2 is missing";
  reply = run_job_with_fonts("duplicatePages", form_case(text), R"({"pageNumbers":[1]})");
  ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
  EXPECT_EQ(compact(reply.get("changed")->as_array().items().at(0)),
            R"({"action":"pinned_widget_appearances","generated":[7],"needAppearancesBefore":true,)"
            R"("needAppearancesAfter":false})");
  const Document doc = load(reply_bytes(reply));
  // The new appearance is stored on widget 7 itself, which sits on page 2. The output must contain
  // it there even though that page was not copied.
  EXPECT_FALSE(dict_get(doc, object_dict(doc, 7), "AP").is_null());
  // A CJK value has no glyph in the faces: the generator gives up and pinning fails.
  text.extra[7] = "<< /Type /Annot /Subtype /Widget /FT /Tx /T (t) /V <FEFF6F225B57> /Rect [0 0 100 20] >>";
  // Fonts are supplied this time, so the failure comes from the value and not from a missing
  // asset. The message is the same one the radio button gets.
  reply = run_job_with_fonts("duplicatePages", form_case(text), R"({"pageNumbers":[1]})");
  EXPECT_EQ(message_of(reply), "A form widget has no appearance that can be retained safely.");
}

// Page 1 draws with a y-flip left in force; its widgets sit at indices 0, 2 (hidden) and 3,
// a text note at index 1.
std::vector<uint8_t> widget_page(const std::string& resources = "<< >>") {
  // Widgets 4 and 7 have /F 4 (Print), while 6 has /F 2 (Hidden). Widget 4 has equal BBox and Rect
  // sizes, giving scale 1; widget 7 puts a 10-unit BBox on a 20-unit Rect, giving scale 2. Its /AS
  // picks object 9 over object 10. The resources are written inside the page, so the job must
  // first make them an object that two pages can share.
  return form_pdf(
      {"/Contents 11 0 R /Resources " + resources + " /Annots [4 0 R 8 0 R 6 0 R 7 0 R]"},
      {{4, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (a) /F 4 /Rect [10 10 110 30] /AP << /N 5 0 R >> >>"},
       {5, stream_object("0 0 1 rg 0 0 100 20 re f", "/Type /XObject /Subtype /Form /BBox [0 0 100 20]")},
       {6, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (h) /F 2 /Rect [0 0 5 5] /AP << /N 5 0 R >> >>"},
       {7, "<< /Type /Annot /Subtype /Widget /FT /Btn /T (c) /F 4 /AS /Yes /Rect [200 200 220 220] "
            "/AP << /N << /Yes 9 0 R /Off 10 0 R >> >> >>"},
       {8, "<< /Type /Annot /Subtype /Text /Rect [300 300 320 320] /Contents (note) >>"},
       {9, stream_object("0 g 0 0 10 10 re f", "/BBox [0 0 10 10]")},
       {10, stream_object("", "/BBox [0 0 10 10]")},
       {11, stream_object("1 0 0 -1 0 792 cm 0 0 1 RG 5 5 m 50 50 l S")}},
      " /AcroForm << /Fields [4 0 R 6 0 R 7 0 R] >>");
}

TEST(DuplicatePages, WidgetsAreDrawnAfterTheWrappedContentOfTheCopy) {
  const json::Value reply = duplicate(widget_page(), R"({"pageNumbers":[1]})");
  ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
  const json::Value& entry = reply.get("changed")->as_array().items().at(0);
  const uint32_t m = static_cast<uint32_t>(entry.get("object")->as_uint());
  // Four annotations are on the source page, but only the text note is copied as an annotation.
  // The three widgets are turned into page content or left undrawn.
  EXPECT_EQ(entry.get("annotationsCopied")->as_uint(), 1u);
  // The hidden widget 6 is listed too: "dropped" reports the loss of the form field, not whether
  // something was drawn. Object numbers are those of the source widgets, and pageNumber is the
  // page of the copy.
  EXPECT_EQ(compact(*reply.get("dropped")),
            R"([{"feature":"form_widget","object":4,"reason":"appearance_flattened","pageNumber":2},)"
            R"({"feature":"form_widget","object":6,"reason":"appearance_flattened","pageNumber":2},)"
            R"({"feature":"form_widget","object":7,"reason":"appearance_flattened","pageNumber":2}])");

  const Document doc = load(reply_bytes(reply));
  const PageList pages = collect_pages(doc);
  ASSERT_EQ(pages.size(), 2u);
  ASSERT_EQ(pages[1], m);
  const Dictionary& source = object_dict(doc, pages[0]);
  const Dictionary& copy = object_dict(doc, m);
  const Array* contents = dict_get(doc, copy, "Contents").array_if();
  ASSERT_NE(contents, nullptr);
  // The source content stays untouched in the middle, and the two new streams around it save and
  // restore the graphics state. Without that pair the y-flip left in force by object 11 would also
  // flip the widgets drawn after it.
  ASSERT_EQ(contents->size(), 3u);
  // The newline here and the one that starts the last stream keep the operators apart from the
  // tokens of the source content, as the streams of a content array are read as one text.
  EXPECT_EQ(stream_text(doc, (*contents)[0]), "q\n");
  EXPECT_EQ((*contents)[1], PdfObject::reference(11));
  // Names combine the copy's object number with the widget's index in the source Annots array. The
  // drawn widgets sit at 0 and 3, so the suffixes are _0 and _3, and the note and the hidden
  // widget leave a gap.
  const std::string name = "BrimelWidget" + std::to_string(m);
  EXPECT_EQ(stream_text(doc, (*contents)[2]), "\nQ\nq 1 0 0 1 10 10 cm /" + name + "_0 Do Q\nq 2 0 0 2 200 200 cm /" +
                                                  name + "_3 Do Q");
  // The source page keeps its content; the two pages share their resources, which now hold
  // copies of the two drawn appearances.
  EXPECT_EQ(*source.find("Contents"), PdfObject::reference(11));
  // The resources were written directly in the page and must now be a reference, equal on both
  // pages.
  ASSERT_TRUE(source.find("Resources")->is_reference());
  EXPECT_EQ(*source.find("Resources"), *copy.find("Resources"));
  const Dictionary* xobjects = dict_get(doc, object_dict(doc, source.find("Resources")->as_reference().number),
                                        "XObject")
                                   .dict_if();
  ASSERT_NE(xobjects, nullptr);
  ASSERT_EQ(xobjects->size(), 2u);
  const PdfObject& drawn = *xobjects->find(name + "_0");
  ASSERT_TRUE(drawn.is_reference());
  // The drawn form must be a new object, not appearance 5 itself, which still belongs to the
  // source widget.
  EXPECT_NE(drawn.as_reference().number, 5u);
  EXPECT_EQ(stream_text(doc, drawn), "0 0 1 rg 0 0 100 20 re f");
  EXPECT_EQ(stream_text(doc, *xobjects->find(name + "_3")), "0 g 0 0 10 10 re f");
  // Only the note is on the copy.
  const Array* annots = dict_get(doc, copy, "Annots").array_if();
  ASSERT_NE(annots, nullptr);
  ASSERT_EQ(annots->size(), 1u);
  EXPECT_EQ(dict_get_name(doc, object_dict(doc, (*annots)[0].as_reference().number), "Subtype"), "Text");
}

// Flag values are sums of bits: 1 Invisible, 2 Hidden, 4 Print, 16 NoRotate, 32 NoView. Drawing
// needs Print and none of Invisible, Hidden or NoView. So 20 (16 + 4) is drawn, while 5 (4 + 1), 6
// (4 + 2) and 36 (32 + 4) are not.
TEST(DuplicatePages, OnlyWidgetsThatPrintAreDrawnOnTheCopy) {
  struct Case {
    const char* f;  // the widget's /F entry, none when empty
    bool drawn;
  };
  // The value's type matters as well. A real with a whole value, 4.0, counts as 4, but a real far
  // beyond integer range and a string both count as no Print flag.
  const Case cases[] = {
      {"", false},    {"/F 0", false},  {"/F 4", true},   {"/F 4.0", true},  {"/F 20", true},
      {"/F 5", false}, {"/F 6", false}, {"/F 36", false}, {"/F 100000000000000000000.0", false}, {"/F (4)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.f);
    const std::vector<uint8_t> pdf = form_pdf(
        {"/Annots [4 0 R]"},
        {{4, std::string("<< /Type /Annot /Subtype /Widget /FT /Tx /T (t) ") + c.f +
                 " /Rect [100 200 140 220] /AP << /N 5 0 R >> >>"},
         {5, stream_object("0 g 0 0 40 20 re f", "/BBox [0 0 40 20]")}});
    const json::Value reply = duplicate(pdf, R"({"pageNumbers":[1]})");
    ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
    // Drawn or not, the widget does not come along as a field.
    EXPECT_EQ(compact(*reply.get("dropped")),
              R"([{"feature":"form_widget","object":4,"reason":"appearance_flattened","pageNumber":2}])");
    const Document doc = load(reply_bytes(reply));
    const PdfObject& contents = dict_get(doc, object_dict(doc, collect_pages(doc).at(1)), "Contents");
    // Contents becomes an array only when something has to be drawn after the page. With nothing
    // to draw the copy's content is not wrapped.
    EXPECT_EQ(contents.is_array(), c.drawn);
    if (c.drawn) {
      EXPECT_NE(stream_text(doc, contents.as_array().back()).find(" cm /BrimelWidget"), std::string::npos);
    }
  }
}

TEST(DuplicatePages, FlattenedWidgetNamesAvoidTakenNames) {
  // The resources written inside the page become object 12, the copy object 13.
  const json::Value reply =
      duplicate(widget_page("<< /XObject << /BrimelWidget13_0 10 0 R /BrimelWidget13_0_ 10 0 R >> >>"),
                R"({"pageNumbers":[1]})");
  ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
  // The names taken in the fixture contain 13, so they only collide if the copy really gets that
  // number. If the numbering changes, this stops the test before it could pass without a
  // collision.
  ASSERT_EQ(reply.get("changed")->as_array().items().at(0).get("object")->as_uint(), 13u);
  const Document doc = load(reply_bytes(reply));
  const Array& contents = dict_get(doc, object_dict(doc, 13), "Contents").as_array();
  // Widget 0 wants the name ending in 13_0, which is taken. One underscore is added, that name is
  // taken too, and the second underscore gives a free one.
  EXPECT_NE(stream_text(doc, contents.back()).find("/BrimelWidget13_0__ Do"), std::string::npos);
  const Dictionary& resources = dict_get(doc, object_dict(doc, 13), "Resources").as_dict();
  // Two names were there before and two drawn widgets were added. A count of 4 shows that no
  // existing entry was overwritten.
  EXPECT_EQ(dict_get(doc, resources, "XObject").as_dict().size(), 4u);
}

// /F 20 is NoRotate (16) plus Print (4). Such a widget is turned against the page rotation about
// the upper-left corner of its Rect, here (100, 220). For a rotation of 90 the matrix 0 1 -1 0 120
// 220 takes the BBox corner (0, 20) to x = -20 + 120 = 100 and y = 220, so that corner stays put.
TEST(DuplicatePages, NoRotateWidgetsStayUprightOnTurnedPages) {
  struct Case {
    int rotation;
    int flags;
    const char* matrix;
  };
  // Without NoRotate, as in the 90 and 4 case, the widget turns with its page and its matrix is
  // the plain offset. A rotation of -90 has to give the same matrix as 270.
  const Case cases[] = {
      {0, 20, "1 0 0 1 100 200"},     {90, 4, "1 0 0 1 100 200"},    {90, 20, "0 1 -1 0 120 220"},
      {180, 20, "-1 0 0 -1 100 240"}, {270, 20, "0 -1 1 0 80 220"}, {-90, 20, "0 -1 1 0 80 220"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation);
    const std::vector<uint8_t> pdf = form_pdf(
        {"/Rotate " + std::to_string(c.rotation) + " /Annots [4 0 R]"},
        {{4, "<< /Type /Annot /Subtype /Widget /FT /Tx /F " + std::to_string(c.flags) +
                 " /Rect [100 200 140 220] /AP << /N 5 0 R >> >>"},
         {5, stream_object("0 g 0 0 40 20 re f", "/BBox [0 0 40 20]")}});
    const json::Value reply = duplicate(pdf, R"({"pageNumbers":[1]})");
    ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
    const Document doc = load(reply_bytes(reply));
    const Array& contents = dict_get(doc, object_dict(doc, collect_pages(doc).at(1)), "Contents").as_array();
    const std::string tail = stream_text(doc, contents.back());
    EXPECT_NE(tail.find(std::string("q ") + c.matrix + " cm /BrimelWidget"), std::string::npos) << tail;
  }
}

// Every number token of a content text, read back as a double; none may use an exponent.
std::vector<double> content_numbers(const std::string& content) {
  // Splits on spaces and newlines only, which suits the generated content it is given. Operators
  // and names are skipped, so the result holds just the numbers in the order they were written.
  std::vector<double> out;
  size_t i = 0;
  while (i < content.size()) {
    const size_t end = std::min(content.find_first_of(" \n", i), content.size());
    const std::string token = content.substr(i, end - i);
    i = end + 1;
    // The accepted characters include e, E and + on purpose. A token such as 1e-7 must get through
    // this filter so that the next check can report it, instead of being skipped as if it were an
    // operator.
    if (token.empty() || token.find_first_not_of("0123456789.-+eE") != std::string::npos) continue;
    EXPECT_EQ(token.find_first_of("eE+"), std::string::npos) << token;
    double v = 0;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
    // The whole token has to be consumed, as from_chars would otherwise accept a valid start
    // followed by stray characters.
    EXPECT_TRUE(r.ec == std::errc() && r.ptr == token.data() + token.size()) << token;
    out.push_back(v);
  }
  return out;
}

// PDF numbers have no exponent form, so every digit must be written out even for huge or tiny
// scales.
TEST(DuplicatePages, ExtremeWidgetScalesAreWrittenWithoutExponents) {
  struct Case {
    const char* name;
    std::string bbox_side;  // the appearance's BBox is [0 0 side side] on a 10-unit Rect
    double scale;
  };
  // The scale is the Rect side divided by the BBox side. A side of 100000000 gives 10 / 1e8 =
  // 1e-7, and 19 zeros after the point followed by a 1 make 1e-20, which gives 10 / 1e-20 = 1e21.
  const Case cases[] = {
      {"small", "100000000", 1e-7},
      {"smallest", "1" + std::string(300, '0') + ".0", 1e-299},
      {"large", "0." + std::string(19, '0') + "1", 1e21},
      {"largest", "0." + std::string(299, '0') + "1", 1e301},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> pdf = form_pdf(
        {"/Annots [4 0 R]"},
        {{4, "<< /Type /Annot /Subtype /Widget /FT /Tx /F 4 /Rect [100 100 110 110] /AP << /N 5 0 R >> >>"},
         {5, stream_object("0 g 0 0 1 1 re f", "/BBox [0 0 " + c.bbox_side + " " + c.bbox_side + "]")}});
    const json::Value reply = duplicate(pdf, R"({"pageNumbers":[1]})");
    ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
    const Document doc = load(reply_bytes(reply));
    const Array& contents = dict_get(doc, object_dict(doc, collect_pages(doc).at(1)), "Contents").as_array();
    const std::vector<double> numbers = content_numbers(stream_text(doc, contents.back()));
    // The page has no content of its own and one widget, so the six operands of cm are the only
    // numbers in the last stream.
    ASSERT_EQ(numbers.size(), 6u);
    // The comparison uses the ratio to the expected scale. A fixed absolute tolerance would accept
    // almost anything at 1e-299 and reject ordinary rounding at 1e301.
    EXPECT_NEAR(numbers[0] / c.scale, 1, 1e-9);
    EXPECT_EQ(numbers[3], numbers[0]);
    EXPECT_EQ(numbers[4], 100);
  }
}

// This form does not ask for appearances, so the refusal comes from copying and not from pinning,
// and its message says "flattened" where pinning says "retained". The radio button has no Print
// flag and would not be drawn, yet a missing appearance still stops the job.
TEST(DuplicatePages, WidgetsWithoutAnyAppearanceStopTheCopy) {
  const std::vector<uint8_t> radio =
      form_pdf({"/Annots [4 0 R]"}, {{4, "<< /Type /Annot /Subtype /Widget /FT /Btn /Ff 32768 /Rect [0 0 9 9] >>"}});
  const json::Value reply = duplicate(radio, R"({"pageNumbers":[1]})");
  EXPECT_EQ(reply.get("code")->as_string(), "UNSUPPORTED");
  EXPECT_EQ(message_of(reply), "A form widget has no appearance that can be flattened safely.");
  // A check box gets its generated pair, and the copy draws the "Yes" state.
  const std::vector<uint8_t> check =
      form_pdf({"/Annots [4 0 R]"}, {{4, "<< /Type /Annot /Subtype /Widget /FT /Btn /V /Yes /Rect [0 0 10 10] >>"}});
  const json::Value drawn = duplicate(check, R"({"pageNumbers":[1]})");
  ASSERT_TRUE(drawn.get("ok")->as_bool()) << compact(drawn);
  const Document doc = load(reply_bytes(drawn));
  // The input widget had no /AS. Finding it on object 4 shows that the generated pair and its
  // state are stored on the source widget itself.
  EXPECT_EQ(dict_get_name(doc, object_dict(doc, 4), "AS"), "Yes");
}

// An absent drawing is accepted only for the Off state, and only if a state dictionary exists. A
// button without /AS counts as Off, and a null /Off counts as absent. A missing state with another
// name, an /Off that is not a stream, or no state dictionary at all is refused.
TEST(DuplicatePages, OffButtonsWithoutAnOffDrawingAreCopiedDrawingNothing) {
  struct Case {
    const char* name;
    std::string widget;  // entries after /Subtype /Widget /F 4 /Rect
    bool copied;
  };
  const Case cases[] = {
      {"AS Off, only Yes", "/FT /Btn /AS /Off /AP << /N << /Yes 5 0 R >> >>", true},
      {"no AS, only Yes", "/FT /Btn /AP << /N << /Yes 5 0 R >> >>", true},
      {"Off is null", "/FT /Btn /AS /Off /AP << /N << /Yes 5 0 R /Off null >> >>", true},
      {"radio, AS Off", "/FT /Btn /Ff 32768 /AS /Off /AP << /N 6 0 R >>", true},
      {"AS names a missing state", "/FT /Btn /AS /On /AP << /N << /Yes 5 0 R >> >>", false},
      {"Off is no stream", "/FT /Btn /AS /Off /AP << /N << /Yes 5 0 R /Off 7 >> >>", false},
      {"no state dictionary", "/FT /Btn /Ff 32768 /AS /Off", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All the widgets have /F 4, so when a copy draws nothing the reason is the Off state and not
    // the flags.
    const std::vector<uint8_t> pdf =
        form_pdf({"/Annots [4 0 R]"},
                 {{4, "<< /Type /Annot /Subtype /Widget /F 4 /Rect [0 0 10 10] " + c.widget + " >>"},
                  {5, stream_object("0 g 0 0 10 10 re f", "/BBox [0 0 10 10]")},
                  {6, "<< /1 5 0 R >>"}});
    const json::Value reply = duplicate(pdf, R"({"pageNumbers":[1]})");
    if (!c.copied) {
      EXPECT_EQ(message_of(reply), "A form widget has no appearance that can be flattened safely.");
      continue;
    }
    ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
    EXPECT_EQ(compact(*reply.get("dropped")),
              R"([{"feature":"form_widget","object":4,"reason":"appearance_flattened","pageNumber":2}])");
    const Document doc = load(reply_bytes(reply));
    // With no source content and nothing drawn, the copy has no Contents at all, not even an empty
    // wrapper.
    EXPECT_TRUE(dict_get(doc, object_dict(doc, collect_pages(doc).at(1)), "Contents").is_null());
  }
}

// A copy's id is the source id plus ".copy-" and the new object number, or the new number plus "R"
// when the source has none. If the result is already in use anywhere in the document, ".1" is
// added. Object 5 would become a.copy-11, but object 7 on page 2 already has that id, so it
// becomes a.copy-11.1.
TEST(DuplicatePages, CopiedAnnotationsGetFreshIds) {
  // Objects up to 9: the first copy of page 1 is 10, its annotations 11 and 12; the second
  // copy is 13 with 14 and 15; the copy of page 2 is 16 with 17, 18 and 19.
  std::string long_id = "<FEFF";
  // Together with the last pair this makes 899 + 2 = 901 UTF-16 units, one more than is kept of a
  // source id before the suffix is added.
  for (int i = 0; i < 899; ++i) long_id += "0061";
  long_id += "D83DDE00>";  // the 900th and 901st units: one character cut in half
  const std::vector<uint8_t> pdf = form_pdf(
      {"/Annots [5 0 R 6 0 R]", "/Annots [7 0 R 8 0 R 9 0 R]"},
      {{5, "<< /Type /Annot /Subtype /Text /Rect [1 1 2 2] /NM (a) >>"},
       {6, "<< /Type /Annot /Subtype /Text /Rect [1 1 2 2] >>"},
       {7, "<< /Type /Annot /Subtype /Text /Rect [1 1 2 2] /NM (a.copy-11) >>"},
       {8, "<< /Type /Annot /Subtype /Text /Rect [1 1 2 2] /NM (12R) >>"},
       {9, "<< /Type /Annot /Subtype /Text /Rect [1 1 2 2] /NM " + long_id + " >>"}});
  const json::Value reply = duplicate(pdf, R"({"pageNumbers":[1,1,2]})");
  ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
  const Document doc = load(reply_bytes(reply));
  const PageList pages = collect_pages(doc);
  ASSERT_EQ(pages.size(), 5u);
  // Reads the /NM of every annotation on a page, given by its index in the output, in Annots
  // order.
  const auto ids = [&](size_t page) {
    std::vector<std::string> out;
    for (const PdfObject& a : dict_get(doc, object_dict(doc, pages[page]), "Annots").as_array()) {
      out.push_back(decode_text_string(dict_get(doc, object_dict(doc, a.as_reference().number), "NM")));
    }
    return out;
  };
  // All the expected ids below contain object numbers, and those follow from the first copy being
  // object 10.
  EXPECT_EQ(pages[1], 10u);
  // The second id shows the other collision: object 6 has no id and its copy would be 12R, which
  // object 8 already uses.
  EXPECT_EQ(ids(1), (std::vector<std::string>{"a.copy-11.1", "12R.1"}));
  EXPECT_EQ(ids(2), (std::vector<std::string>{"a.copy-14", "15R"}));
  const std::vector<std::string> third = ids(4);
  ASSERT_EQ(third.size(), 3u);
  EXPECT_EQ(third[0], "a.copy-11.copy-17");
  EXPECT_EQ(third[1], "12R.copy-18");
  // Cutting after 900 units keeps the first half of a surrogate pair. On its own it decodes to
  // U+FFFD, the three bytes EF BF BD, after the 899 letters.
  EXPECT_EQ(third[2], std::string(899, 'a') + "\xEF\xBF\xBD" + ".copy-19");
  // Every copy points at its own page.
  for (size_t page : {1u, 2u, 4u}) {
    // Indexes 1, 2 and 4 are the copies in the output order 1, 1, 1, 2, 2. None of the source
    // annotations has a /P entry, so it is added here and not merely updated.
    for (const PdfObject& a : dict_get(doc, object_dict(doc, pages[page]), "Annots").as_array()) {
      EXPECT_EQ(*object_dict(doc, a.as_reference().number).find("P"), PdfObject::reference(pages[page]));
    }
  }
}

// Annotations 4, 5 and 6 refer to each other through Popup, Parent and IRT. Each of these links
// must be redirected to the matching copy, whatever order the annotations are copied in: note 4
// points forward to popup 5, and popup 5 points back to note 4.
TEST(DuplicatePages, PopupsAndRepliesLeadToTheCopiesAndSharedObjectsStayShared) {
  const std::vector<uint8_t> pdf = form_pdf(
      {"/StructParents 4 /B [11 0 R] /Contents [9 0 R 10 0 R] /Annots [4 0 R 5 0 R 6 0 R]"},
      {{4, "<< /Type /Annot /Subtype /Text /Rect [1 1 2 2] /Popup 5 0 R /StructParent 7 /AP << /N 7 0 R >> >>"},
       {5, "<< /Type /Annot /Subtype /Popup /Rect [1 1 50 50] /Parent 4 0 R >>"},
       {6, "<< /Type /Annot /Subtype /Text /Rect [1 1 2 2] /IRT 4 0 R /P 3 0 R >>"},
       {7, stream_object("BT /F1 9 Tf (x) Tj ET", "/BBox [0 0 1 1] /StructParents 9 /Resources << /Font << /F1 8 0 R >> >>")},
       {8, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
       {9, stream_object("0 0 m")},
       {10, stream_object("1 1 l S")},
       {11, "<< /T 12 0 R >>"},
       {12, "<< /F 11 0 R >>"}});
  const json::Value reply = duplicate(pdf, R"({"pageNumbers":[1]})");
  ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
  const json::Value& entry = reply.get("changed")->as_array().items().at(0);
  EXPECT_EQ(entry.get("annotationsCopied")->as_uint(), 3u);
  const uint32_t m = static_cast<uint32_t>(entry.get("object")->as_uint());
  const Document doc = load(reply_bytes(reply));
  const Dictionary& copy = object_dict(doc, m);
  const Array& annots = dict_get(doc, copy, "Annots").as_array();
  ASSERT_EQ(annots.size(), 3u);
  const uint32_t note = annots[0].as_reference().number, popup = annots[1].as_reference().number,
                 reply_note = annots[2].as_reference().number;
  EXPECT_EQ(*object_dict(doc, note).find("Popup"), PdfObject::reference(popup));
  EXPECT_EQ(*object_dict(doc, popup).find("Parent"), PdfObject::reference(note));
  EXPECT_EQ(*object_dict(doc, reply_note).find("IRT"), PdfObject::reference(note));
  // The source reply names page 3 in /P, and its copy has to name the new page instead.
  EXPECT_EQ(*object_dict(doc, reply_note).find("P"), PdfObject::reference(m));
  EXPECT_EQ(object_dict(doc, note).find("StructParent"), nullptr);
  // The appearance is copied without its structure key; its font is shared.
  const PdfObject& ap = *dict_get(doc, object_dict(doc, note), "AP").as_dict().find("N");
  ASSERT_TRUE(ap.is_reference());
  EXPECT_NE(ap.as_reference().number, 7u);
  // A structure key ties an object to the source page's entry in the structure tree. The copy is
  // not in that tree, so the key is removed from the copied appearance as well as from the
  // annotation and the page.
  const Dictionary& ap_dict = resolve_reference(doc, ap).as_stream().dict;
  EXPECT_EQ(ap_dict.find("StructParents"), nullptr);
  EXPECT_EQ(*dict_get(doc, dict_get(doc, ap_dict, "Resources").as_dict(), "Font").as_dict().find("F1"),
            PdfObject::reference(8));
  EXPECT_EQ(stream_text(doc, ap), "BT /F1 9 Tf (x) Tj ET");
  // The content array written inside the page became one object the two pages share.
  const PdfObject* contents = object_dict(doc, 3).find("Contents");
  // Sharing works by object number, so the array first has to become an object of its own. Both
  // pages then hold the same reference and the two content streams are not duplicated.
  ASSERT_TRUE(contents && contents->is_reference());
  EXPECT_EQ(*copy.find("Contents"), *contents);
  EXPECT_EQ(resolve_reference(doc, *contents).as_array().size(), 2u);
  EXPECT_EQ(copy.find("B"), nullptr);
  EXPECT_EQ(copy.find("StructParents"), nullptr);
  // Each removed kind of entry is reported. The numbers 4 and 7 are source objects. The
  // annotation's own entry comes without a "key", while the one found deeper, in the appearance,
  // names it.
  EXPECT_EQ(compact(*reply.get("dropped")),
            R"([{"feature":"annotation_structure_entry","object":4,"reason":"copy_is_untagged","pageNumber":2},)"
            R"({"feature":"annotation_structure_entry","object":7,"key":"StructParents","reason":"copy_is_untagged","pageNumber":2},)"
            R"({"feature":"structure_tree_entries","reason":"copy_is_untagged","pageNumber":2},)"
            R"({"feature":"article_thread_beads","reason":"copy_has_no_article_membership","pageNumber":2}])");
}

TEST(DuplicatePages, DeepAnnotationValuesHitTheNestingLimit) {
  // A chain of array objects, each holding a reference to the next, the last holding 1.
  const auto chained = [](uint32_t levels) {
    // Levels count the array objects behind /Deep, numbered from 5. With 64 levels the last one is
    // object 68, which holds the plain number 1 and ends the chain.
    std::map<uint32_t, std::string> objects{{4, "<< /Type /Annot /Subtype /Text /Rect [1 1 2 2] /Deep 5 0 R >>"}};
    for (uint32_t i = 0; i < levels; ++i) {
      objects[5 + i] = i + 1 < levels ? "[" + std::to_string(6 + i) + " 0 R]" : "[1]";
    }
    return form_pdf({"/Annots [4 0 R]"}, objects);
  };
  // The pair marks the exact edge: 64 chained levels are copied and 65 are refused. Both sides
  // have to move if the limit changes.
  const json::Value fits = duplicate(chained(64), R"({"pageNumbers":[1]})");
  EXPECT_TRUE(fits.get("ok")->as_bool()) << compact(fits);
  const json::Value reply = duplicate(chained(65), R"({"pageNumbers":[1]})");
  EXPECT_EQ(compact(reply),
            R"({"ok":false,"code":"LIMIT_EXCEEDED","message":"Annotation nesting limit exceeded.","retryable":false,)"
            R"("details":{"job":"duplicatePages","reason":"Annotation nesting limit exceeded.","passwordProvided":false}})");
}

// Two copies of four pages make a Count of 6, and every page must hang directly under the root.
TEST(DuplicatePages, ThePageTreeBecomesOneLevel) {
  testing::OrganiseFixture f;
  f.pages = 4;
  f.inherited_boxes = true;
  const json::Value reply = duplicate(testing::organise_pdf(f), R"({"pageNumbers":[4,2]})");
  ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
  const std::vector<uint8_t> out = reply_bytes(reply);
  EXPECT_EQ(testing::page_texts(out), texts({1, 2, 2, 3, 4, 4}));
  const Document doc = load(out);
  const Dictionary* catalog = catalog_dict(doc);
  ASSERT_NE(catalog, nullptr);
  const PdfObject root = *catalog->find("Pages");
  const Dictionary& node = resolve_reference(doc, root).as_dict();
  EXPECT_EQ(dict_get_integer(doc, node, "Count"), 6);
  const Array& kids = dict_get(doc, node, "Kids").as_array();
  ASSERT_EQ(kids.size(), 6u);
  for (const PdfObject& kid : kids) {
    const Dictionary& page = object_dict(doc, kid.as_reference().number);
    EXPECT_EQ(*page.find("Parent"), root);
    // These entries are looked up on the page dictionary itself, without going up to the parent.
    // Values a page used to inherit must be written into it, since flattening the tree removes the
    // nodes in between.
    EXPECT_EQ(dict_get_integer(doc, page, "Rotate"), 90);
    EXPECT_TRUE(page.contains("MediaBox"));
    EXPECT_TRUE(page.contains("Resources"));
  }
}

// A cross-reference stream whose row for object 7 names page 5 as its object stream: the page
// stays a page of the written tree (no null among the Kids).
std::vector<uint8_t> page_named_as_object_stream_pdf() {
  // Objects 1 to 5 are ordinary ones, written with their offsets, and 6 is the cross-reference
  // stream. Object 7 exists only as a row that claims to be stored in object 5, which is really
  // the third page.
  const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>";
  const std::vector<std::string> bodies = {"<< /Type /Catalog /Pages 2 0 R >>",
                                           "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>", page, page, page};
  std::string s = "%PDF-1.7\n";
  // The first row describes object 0: type 0, a free entry, with its last byte set to 255.
  std::string rows(4, '\0');
  rows[3] = '\xff';
  // Each row has four bytes, matching /W [1 2 1]: the kind, a two-byte field with the high byte
  // first, and a last byte. Offsets must therefore stay below 65536, which this small file does.
  auto row = [&](int kind, size_t field, int last) {
    rows += static_cast<char>(kind);
    rows += static_cast<char>((field >> 8) & 0xFF);
    rows += static_cast<char>(field & 0xFF);
    rows += static_cast<char>(last);
  };
  for (size_t i = 0; i < bodies.size(); ++i) {
    // The row has to be added before the object's text, because s.size() is the offset of the
    // object only at that moment.
    row(1, s.size(), 0);
    s += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
  }
  const size_t xref = s.size();
  // Rows follow object order, so the stream's own row (6) comes before the made-up one (7). Both
  // must be in place before /Length is taken from rows.size(), which is 8 rows of 4 bytes, or 32.
  row(1, xref, 0);
  row(2, 5, 0);
  s += "6 0 obj\n<< /Type /XRef /Size 8 /W [1 2 1] /Root 1 0 R /Length " + std::to_string(rows.size()) +
       " >>\nstream\n" + rows + "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(DuplicatePages, APageNamedAsAnObjectStreamStaysInTheTree) {
  const json::Value reply = duplicate(page_named_as_object_stream_pdf(), R"({"pageNumbers":[1]})");
  ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
  EXPECT_EQ(reply.get("pageCount")->as_uint(), 4u);
  const Document doc = load(reply_bytes(reply));
  // The counted reader reports an error instead of returning a partial list, so a broken tree
  // fails here with its reason.
  auto pages = collect_pages_counted(doc);
  ASSERT_TRUE(pages) << pages.error();
  EXPECT_EQ(pages->size(), 4u);
  const Dictionary& node = resolve_reference(doc, *catalog_dict(doc)->find("Pages")).as_dict();
  // Object 5 could be left out as a mere container of other objects, which would leave a null in
  // its place. Each kid must still be a reference.
  for (const PdfObject& kid : dict_get(doc, node, "Kids").as_array()) EXPECT_TRUE(kid.is_reference());
}

// The signed case is recognised by a signature field that has a value, and the certified case by
// /Perms with /DocMDP. Object 20 is not defined in the certified fixture, so the entry alone is
// enough to refuse the edit.
TEST(DuplicatePages, SignedAndCertifiedInputIsRefused) {
  const std::vector<uint8_t> signed_doc =
      form_pdf({"/Annots [20 0 R]"},
               {{20, "<< /Type /Annot /Subtype /Widget /FT /Sig /T (s) /Rect [0 0 10 10] /V 21 0 R >>"},
                {21, "<< /Type /Sig /Contents <00> >>"}},
               " /AcroForm << /Fields [20 0 R] >>");
  EXPECT_EQ(message_of(duplicate(signed_doc, R"({"pageNumbers":[1]})")), "Editing a signed PDF is not supported.");
  const std::vector<uint8_t> certified = form_pdf({""}, {}, " /Perms << /DocMDP 20 0 R >>");
  const json::Value reply = duplicate(certified, R"({"pageNumbers":[1]})");
  EXPECT_EQ(reply.get("code")->as_string(), "UNSUPPORTED");
  EXPECT_EQ(message_of(reply), "Editing a certified PDF is not supported.");
}

// The word "secret" is placed in a page stream, an annotation string and an appearance stream. One
// search of the raw output then covers all three kinds of data, on the source page and on the
// copy.
TEST(DuplicatePages, EncryptedInputIsWrittenEncrypted) {
  const std::vector<uint8_t> plain = form_pdf(
      {"/Contents 30 0 R /Annots [20 0 R]"},
      {{20, "<< /Type /Annot /Subtype /Text /Rect [1 1 20 20] /Contents (secret note) /AP << /N 21 0 R >> >>"},
       {21, stream_object("0 0 1 rg 0 0 19 19 re f % secret drawing", "/BBox [0 0 19 19]")},
       {30, stream_object("BT /F1 12 Tf 72 700 Td (secret page) Tj ET")}});
  const json::Value locked = run_job("protect", plain, R"({"openPassword":"pw"})");
  ASSERT_TRUE(locked.get("ok")->as_bool()) << compact(locked);
  const std::vector<uint8_t> input = reply_bytes(locked);
  EXPECT_EQ(duplicate(input, R"({"pageNumbers":[1]})").get("code")->as_string(), "PASSWORD_REQUIRED");
  const json::Value reply = duplicate(input, R"({"password":"pw","pageNumbers":[1]})");
  ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
  const std::vector<uint8_t> out = reply_bytes(reply);
  EXPECT_EQ(std::string(out.begin(), out.end()).find("secret"), std::string::npos);
  EXPECT_EQ(duplicate(out, R"({"pageNumbers":[1]})").get("code")->as_string(), "PASSWORD_REQUIRED");

  // Opened with the password through the jobs' own entry point, because the load helper has no way
  // to pass one.
  auto opened = open_input_document(std::make_shared<const Bytes>(out), std::string("pw"), kDuplicatePagesJob, 10'000,
                                    true);
  ASSERT_TRUE(opened.has_value());
  const Document& doc = opened->document;
  const PageList pages = collect_pages(doc);
  ASSERT_EQ(pages.size(), 2u);
  // Both pages are read, as the copy has a new note with a new appearance. Getting the plain text
  // back shows that these new objects were encrypted in a way the same password opens.
  for (uint32_t page : pages) {
    const Dictionary& dict = object_dict(doc, page);
    EXPECT_EQ(stream_text(doc, *dict.find("Contents")), "BT /F1 12 Tf 72 700 Td (secret page) Tj ET");
    const Dictionary& note = object_dict(doc, dict_get(doc, dict, "Annots").as_array()[0].as_reference().number);
    EXPECT_EQ(decode_text_string(dict_get(doc, note, "Contents")), "secret note");
    EXPECT_EQ(stream_text(doc, *dict_get(doc, note, "AP").as_dict().find("N")),
              "0 0 1 rg 0 0 19 19 re f % secret drawing");
  }
}

// ---- widget appearances on their own ----

std::optional<std::array<double, 6>> placement(const std::string& widget, const std::string& stream_extra) {
  // Object 21 takes its dictionary entries from the case, while 22 has a fixed 5 by 5 BBox. The
  // state cases leave 21 without a BBox, so choosing the wrong stream gives no result instead of a
  // similar matrix.
  const Document doc = load(form_pdf({"/Annots [20 0 R]"},
                                     {{20, "<< /Type /Annot /Subtype /Widget " + widget + " >>"},
                                      {21, stream_object("", stream_extra)},
                                      {22, stream_object("", "/BBox [0 0 5 5]")}}));
  auto found = read_widget_appearance(doc, PdfObject::reference(20));
  if (!found) return std::nullopt;
  return found->matrix;
}

TEST(WidgetAppearance, PlacementMatrixAndStates) {
  using M = std::array<double, 6>;
  struct Case {
    const char* name;
    std::string widget;
    std::string stream;
    std::optional<M> matrix;
  };
  // In "scaled and offset" a 100 by 20 BBox goes onto a 50 by 40 Rect: scales 0.5 and 2, offsets 0
  // - 10 * 0.5 = -5 and 0 - 10 * 2 = -20. In "turned" the Matrix first takes the BBox to x from
  // -20 to 0 and y from 0 to 100. That already has the size of the Rect, so only the offsets 10 +
  // 20 = 30 and 10 - 0 = 10 remain.
  const Case cases[] = {
      {"plain", "/Rect [10 20 110 40] /AP << /N 21 0 R >>", "/BBox [0 0 100 20]", M{1, 0, 0, 1, 10, 20}},
      {"scaled and offset", "/Rect [0 0 50 40] /AP << /N 21 0 R >>", "/BBox [10 10 110 30]", M{0.5, 0, 0, 2, -5, -20}},
      {"turned", "/Rect [10 10 30 110] /AP << /N 21 0 R >>", "/BBox [0 0 100 20] /Matrix [0 1 -1 0 0 0]",
       M{1, 0, 0, 1, 30, 10}},
      {"five matrix numbers count as none", "/Rect [10 20 110 40] /AP << /N 21 0 R >>",
       "/BBox [0 0 100 20] /Matrix [0 1 -1 0 0]", M{1, 0, 0, 1, 10, 20}},
      {"zero width", "/Rect [10 10 30 110] /AP << /N 21 0 R >>", "/BBox [0 0 0 10]", std::nullopt},
      {"no BBox", "/Rect [10 10 30 110] /AP << /N 21 0 R >>", "", std::nullopt},
      {"no Rect", "/AP << /N 21 0 R >>", "/BBox [0 0 1 1]", std::nullopt},
      {"state from AS", "/Rect [0 0 5 5] /AS /On /AP << /N << /On 22 0 R /Off 21 0 R >> >>", "", M{1, 0, 0, 1, 0, 0}},
      {"Off without AS", "/Rect [0 0 5 5] /AP << /N << /On 21 0 R /Off 22 0 R >> >>", "", M{1, 0, 0, 1, 0, 0}},
      {"no entry for the state", "/Rect [0 0 5 5] /AS /Yes /AP << /N << /On 22 0 R >> >>", "", std::nullopt},
      {"no Off entry", "/Rect [0 0 5 5] /AP << /N << /On 22 0 R >> >>", "", std::nullopt},
      {"N not a stream", "/Rect [0 0 5 5] /AP << /N 5 >>", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(placement(c.widget, c.stream), c.matrix);
  }
}

struct Rebuilt {
  std::optional<std::string> on;  // the "Yes" stream's content
  std::optional<std::string> state;
  std::string ap;                  // the AP entry, compact
};

// Puts the widget in as object 20, replacing any such entry in extra, rebuilds it within the
// loaded document and reads the result from there. Nothing is written out and loaded again.
Rebuilt rebuild(const std::string& widget, std::map<uint32_t, std::string> extra = {}) {
  extra[20] = "<< /Type /Annot /Subtype /Widget " + widget + " >>";
  Document doc = load(form_pdf({"/Annots [20 0 R]"}, extra));
  AppearanceContext context;
  // Success is expected in every case, including widgets that are left alone: having nothing to
  // rebuild is not an error.
  EXPECT_TRUE(rebuild_widget_appearance(doc, PdfObject::reference(20), context).has_value());
  Rebuilt r;
  const Dictionary& w = object_dict(doc, 20);
  if (auto as = dict_get_name(doc, w, "AS")) r.state = std::string(*as);
  const PdfObject& ap = dict_get(doc, w, "AP");
  if (const Dictionary* d = ap.dict_if()) {
    if (const Dictionary* n = dict_get(doc, *d, "N").dict_if()) {
      // Only a state called "Yes" is looked for, the name the generated pair uses. A widget that
      // keeps its own /On state therefore leaves r.on empty.
      if (const PdfObject* yes = n->find("Yes")) {
        r.on = stream_text(doc, *yes);
        const Dictionary& s = resolve_reference(doc, *yes).as_stream().dict;
        EXPECT_EQ(dict_get(doc, s, "BBox").as_array().size(), 4u);
        EXPECT_EQ(dict_get_name(doc, s, "Subtype"), "Form");
      }
    }
  }
  // Only the presence of the entry is recorded, which is all the untouched cases need.
  r.ap = ap.is_null() ? "none" : "some";
  return r;
}

// The tick runs from (2, h/2) to (0.4w, 2) and on to (w - 2, h - 2). For 10 by 10 that is 2 5, 4 2
// and 8 8. For 12 by 12 the middle x is 0.4 * 12, which in double arithmetic prints as
// 4.800000000000001.
TEST(WidgetAppearance, CheckBoxesGetAGeneratedPair) {
  Rebuilt r = rebuild("/FT /Btn /V /Yes /Rect [0 0 10 10]");
  EXPECT_EQ(r.on, "q 0 0 0 RG 1 w 2 5 m 4 2 l 8 8 l S Q");
  EXPECT_EQ(r.state, "Yes");
  for (const char* off : {"/FT /Btn /V /Off /Rect [0 0 10 10]", "/FT /Btn /Rect [0 0 10 10]",
                          "/FT /Btn /V (No) /Rect [0 0 10 10]"}) {
    // An /Off value, no value and a string value all give the Off state.
    EXPECT_EQ(rebuild(off).state, "Off") << off;
  }
  r = rebuild("/FT /Btn /V /Yes /Rect [0 0 12 12]");
  EXPECT_EQ(r.on, "q 0 0 0 RG 1 w 2 6 m 4.800000000000001 2 l 10 10 l S Q");
  // Sizes whose numbers would take an exponent in the shortest form are written out.
  const double w = 2.000000001, h = 1e22;
  r = rebuild("/FT /Btn /V /Yes /Rect [0 0 2.000000001 10000000000000000000000.0]");
  ASSERT_TRUE(r.on);
  // The first four numbers are the stroke colour and the line width. Here w - 2 is about 1e-9 and
  // h - 2 about 1e22, the two ends where an exponent would be shorter. The comparison is exact, so
  // the written digits must read back as the very same doubles.
  EXPECT_EQ(content_numbers(*r.on), (std::vector<double>{0, 0, 0, 1, 2, h / 2, 0.4 * w, 2, w - 2, h - 2}));
  // An AS already there stays; the field type comes from the parent; a single unusable stream
  // is replaced.
  r = rebuild("/Parent 22 0 R /AS /Off /V /Yes /Rect [0 0 10 10] /AP << /N 23 0 R >>",
              {{22, "<< /FT /Btn /T (p) >>"}, {23, stream_object("", "")}});
  // /V says Yes, but the existing /AS wins. The pair is still generated, because stream 23 has no
  // BBox and cannot be placed.
  EXPECT_EQ(r.state, "Off");
  EXPECT_EQ(r.on, "q 0 0 0 RG 1 w 2 5 m 4 2 l 8 8 l S Q");
  // A state dictionary, a radio button, a push button and a signature are left alone.
  r = rebuild("/FT /Btn /Rect [0 0 10 10] /AP << /N << /On 23 0 R >> >>", {{23, stream_object("", "")}});
  // Stream 23 has no BBox here either, yet a state dictionary is not replaced, and no /AS is added
  // to the widget.
  EXPECT_EQ(r.on, std::nullopt);
  EXPECT_EQ(r.state, std::nullopt);
  // The field flags 32768 and 65536 mark a radio button and a push button. Neither they nor the
  // signature gain an /AP.
  for (const char* other : {"/FT /Btn /Ff 32768 /Rect [0 0 10 10]", "/FT /Btn /Ff 65536 /Rect [0 0 10 10]",
                            "/FT /Sig /Rect [0 0 10 10]"}) {
    EXPECT_EQ(rebuild(other).ap, "none") << other;
  }
}

TEST(WidgetAppearance, InlineWidgetsAreNeverRegenerated) {
  Document doc = load(form_pdf({""}, {}));
  // A check box without an appearance would normally get the generated pair. This one is a direct
  // value with no object number, so there is no object to store the result in.
  const PdfObject inline_widget = PdfObject::dict(
      Dictionary{{"Subtype", name_object("Widget")}, {"FT", name_object("Btn")}, {"Rect", PdfObject::array(number_array(std::array<double, 4>{0, 0, 9, 9}))}});
  const uint32_t before = doc.next_number;
  AppearanceContext context;
  EXPECT_TRUE(rebuild_widget_appearance(doc, inline_widget, context).has_value());
  // An unchanged next_number shows that no appearance streams were allocated, although the call
  // reports success.
  EXPECT_EQ(doc.next_number, before);
  EXPECT_FALSE(read_widget_appearance(doc, inline_widget).has_value());
}

}  // namespace
}  // namespace tesk::pdf
