// The form field tree and readForm: names, kinds, flags and values along /Parent (cycles,
// nameless nodes, odd /Ff numbers), widgets in page view space, merging, the refusals.
#include <gtest/gtest.h>

#include <string>

#include "core/parser_load.hpp"
#include "forms/forms.hpp"
#include "form_pdf.hpp"
#include "test_support.hpp"
#include "jobs/jobopen.hpp"

namespace tesk::pdf {
namespace {

using testing::form_pdf;
using testing::run_job;

// Callers pass the temporary made by form_pdf, which is gone after their statement, so the tests
// rely on the Document not needing these bytes once it is loaded.
Document load(const std::vector<uint8_t>& bytes) {
  auto doc = load_document(std::span<const uint8_t>(bytes));
  EXPECT_TRUE(doc.has_value());
  return std::move(*doc);
}

// The result points into reply, which must outlive it. A temporary reply is fine only within the
// same full expression, as in the calls that just take size().
const json::Array& fields_of(const json::Value& reply) {
  // Static, so the reference returned on failure stays valid.
  static const json::Array kEmpty;
  const json::Value* f = reply.get("fields");
  if (!f || !f->is_array()) {
    // Marks the test as failed without stopping it; the caller goes on with an empty array.
    ADD_FAILURE() << json::write_compact(reply);
    return kEmpty;
  }
  return f->as_array();
}

// The widget at object 20 on page 3, with `objects` beside it.
struct TreeCase {
  std::string what;
  // Object number to object body, added beside the objects form_pdf writes itself.
  std::map<uint32_t, std::string> objects;
  std::string name;
  FieldKind kind;
  // Signed 32-bit, so a file value of 2147483648 is expected as INT32_MIN.
  int32_t flags;
  std::string value;
};

TEST(FieldTree, NamesKindsFlagsAndValuesAlongParent) {
  // In the cycle, 20 and 21 are each other's parent, and the name must still end as "a.b". The
  // nameless node adds no name part, yet its /Ff 2 is inherited. 98304 is 65536 + 32768, both
  // button bits at once. 4294967297 is 2^32 + 1 and leaves 1, while 1e400 overflows a double and
  // gives 0. A missing /FT, or one that is not a name, means Text.
  const std::vector<TreeCase> cases = {
      {"parent cycle",
       {{20, "<< /Type /Annot /Subtype /Widget /T (b) /Parent 21 0 R /Rect [0 0 10 10] >>"},
        {21, "<< /T (a) /Parent 20 0 R /FT /Tx /V (v) >>"}},
       "a.b", FieldKind::Text, 0, "v"},
      {"nameless middle node",
       {{20, "<< /Subtype /Widget /T (b) /Parent 21 0 R >>"},
        {21, "<< /Parent 22 0 R /Ff 2 >>"},
        {22, "<< /T (a) /FT /Btn >>"}},
       "a.b", FieldKind::CheckBox, 2, ""},
      {"no /T anywhere", {{20, "<< /Subtype /Widget /FT /Tx >>"}}, "", FieldKind::Text, 0, ""},
      {"push bit wins over radio", {{20, "<< /Subtype /Widget /T (p) /FT /Btn /Ff 98304 >>"}}, "p",
       FieldKind::PushButton, 0x18000, ""},
      {"radio", {{20, "<< /Subtype /Widget /T (r) /FT /Btn /Ff 32768 /V /One >>"}}, "r", FieldKind::Radio, 0x8000,
       "One"},
      {"real flags reduce modulo 2^32", {{20, "<< /Subtype /Widget /T (t) /Ff 4294967297.0 >>"}}, "t",
       FieldKind::Text, 1, ""},
      {"flags -1", {{20, "<< /Subtype /Widget /T (t) /Ff -1 >>"}}, "t", FieldKind::Text, -1, ""},
      {"flags 2^31 wraps negative", {{20, "<< /Subtype /Widget /T (t) /Ff 2147483648 >>"}}, "t", FieldKind::Text,
       INT32_MIN, ""},
      {"non-finite flags", {{20, "<< /Subtype /Widget /T (t) /Ff 1e400 >>"}}, "t", FieldKind::Text, 0, ""},
      {"signature", {{20, "<< /Subtype /Widget /T (s) /FT /Sig /V << /Type /Sig >> >>"}}, "s", FieldKind::Signature,
       0, ""},
      {"choice", {{20, "<< /Subtype /Widget /T (c) /FT /Ch /V <FEFF00E9> >>"}}, "c", FieldKind::Choice, 0,
       "\xC3\xA9"},
      {"FT not a name", {{20, "<< /Subtype /Widget /T (x) /FT (Btn) >>"}}, "x", FieldKind::Text, 0, ""},
      {"value from own AS", {{20, "<< /Subtype /Widget /T (k) /FT /Btn /AS /On >>"}}, "k", FieldKind::CheckBox, 0,
       "On"},
      {"Name /T is Latin-1", {{20, "<< /Subtype /Widget /T /caf#E9 >>"}}, "caf\xC3\xA9", FieldKind::Text, 0, ""},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.what);
    Document doc = load(form_pdf({"/Annots [20 0 R]"}, c.objects));
    // Object 3 is the first page in the files form_pdf builds.
    const Dictionary& page = doc.objects.at(3).object.as_dict();
    auto widgets = collect_page_widgets(doc, page, 3);
    // Fatal because widgets[0] is used straight away.
    ASSERT_EQ(widgets.size(), 1u);
    EXPECT_TRUE(widgets[0].is_reference);
    auto w = widget_dict(doc, widgets[0]);
    ASSERT_TRUE(w);
    // The pair true, 20 says that the dictionary was reached by reference as object 20. All four
    // lookups start from the same widget, so a row checks name, kind, flags and value against one
    // another.
    EXPECT_EQ(field_full_name(doc, *w, true, 20), c.name);
    EXPECT_EQ(field_kind(doc, *w, true, 20), c.kind);
    EXPECT_EQ(field_flags(doc, *w, true, 20), c.flags);
    EXPECT_EQ(field_current_value(doc, *w, true, 20), c.value);
  }
}

TEST(FieldTree, OnStateAndHolder) {
  Document doc = load(form_pdf(
      {"/Annots [20 0 R 21 0 R 22 0 R 23 0 R]"},
      {{20, "<< /Subtype /Widget /FT /Btn /T (a) /AP << /N << /Off 30 0 R >> >> >>"},
       {21, "<< /Subtype /Widget /FT /Btn /T (b) /AP << /N 30 0 R >> >>"},
       {22, "<< /Subtype /Widget /FT /Btn /T (c) /AP << /N << /Off 30 0 R /Choice#20A 30 0 R >> >> >>"},
       {23, "<< /Subtype /Widget /Parent 24 0 R >>"},
       {24, "<< /T (group) /Kids [23 0 R] >>"},
       {30, testing::stream_object("q Q")}}));
  auto widgets = collect_page_widgets(doc, doc.objects.at(3).object.as_dict(), 3);
  ASSERT_EQ(widgets.size(), 4u);
  // The first widget's /N holds nothing but /Off and the second's /N is a stream with no states to
  // choose from; both fall back to "Yes". The third has a state besides /Off, and #20 in its name
  // decodes to a space.
  EXPECT_EQ(checkbox_on_state(doc, widgets[0]), "Yes");
  EXPECT_EQ(checkbox_on_state(doc, widgets[1]), "Yes");
  EXPECT_EQ(checkbox_on_state(doc, widgets[2]), "Choice A");
  auto w = widget_dict(doc, widgets[3]);
  // Widget 23 has no /T, so the holder is its parent 24, which carries the name.
  FieldHolder h = field_holder(doc, *w, true, 23);
  EXPECT_TRUE(h.by_reference);
  EXPECT_EQ(h.number, 24u);
  // The value lands on the holder; the widget has no /V of its own and gets none.
  set_field_value(doc, widgets[3], PdfObject::string("x"));
  EXPECT_EQ(doc.objects.at(24).object.as_dict().find("V")->as_string().bytes, "x");
  EXPECT_FALSE(doc.objects.at(23).object.as_dict().contains("V"));
}

TEST(FieldTree, InlineWidgetsAreWrittenBackAlsoThroughAnIndirectAnnotsArray) {
  for (const bool indirect : {false, true}) {
    SCOPED_TRACE(indirect ? "indirect /Annots" : "direct /Annots");
    // This widget has no object number, so a new value has to be stored in the array element it
    // came from: inside the page dictionary in one round, inside object 20 in the other.
    const std::string inline_widget = "<< /Subtype /Widget /FT /Tx /T (in) /Rect [0 0 50 20] >>";
    std::map<uint32_t, std::string> objects;
    std::string page;
    if (indirect) {
      objects[20] = "[" + inline_widget + "]";
      page = "/Annots 20 0 R";
    } else {
      page = "/Annots [" + inline_widget + "]";
    }
    Document doc = load(form_pdf({page}, objects));
    auto widgets = collect_page_widgets(doc, doc.objects.at(3).object.as_dict(), 3);
    ASSERT_EQ(widgets.size(), 1u);
    EXPECT_FALSE(widgets[0].is_reference);
    set_field_value(doc, widgets[0], PdfObject::string("typed"));
    // Fetched again from the document, so the check sees what was stored and not a copy held from
    // before.
    auto back = widget_dict(doc, widgets[0]);
    ASSERT_TRUE(back);
    const PdfObject* v = back->find("V");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->as_string().bytes, "typed");
  }
}

TEST(FieldTree, SignatureWalkBounds) {
  // A chain of 20,001 unsigned nodes is too complex even though nothing is signed.
  auto chain = [](uint32_t nodes, bool signed_last) {
    std::map<uint32_t, std::string> objects;
    // A wide tree: one root with the others as kids, so the depth stays 1.
    std::string kids;
    // The root is object 20 and the kids start at 21, so nodes - 1 kids make exactly nodes in
    // total.
    for (uint32_t i = 0; i < nodes - 1; ++i) {
      const uint32_t n = 21 + i;
      // The signed field, when asked for, is the first kid, object 21, so the walk meets it long
      // before the node bound.
      const bool sig = signed_last && i == 0;
      objects[n] = sig ? "<< /FT /Sig /V << /Type /Sig >> >>" : "<< /FT /Tx >>";
      kids += std::to_string(n) + " 0 R ";
    }
    objects[20] = "<< /Kids [" + kids + "] >>";
    return objects;
  };
  // The bound sits between the first two rows: 20,000 nodes are walked to the end and found
  // unsigned, one more is an error. In the third row the same oversized tree answers true, because
  // the search ends at the signed kid before the bound is reached.
  for (const auto& [nodes, signed_first, expect] :
       std::vector<std::tuple<uint32_t, bool, std::string>>{{20'000, false, "false"},
                                                             {20'001, false, "complex"},
                                                             {20'001, true, "true"}}) {
    SCOPED_TRACE(nodes);
    Document doc = load(form_pdf({""}, chain(nodes, signed_first)));
    // Both are filled in by the walk through references, so each case needs fresh ones; left-over
    // counts would bring the bound closer.
    std::unordered_set<uint32_t> visited;
    uint64_t visits = 0;
    auto r = signed_field_in_tree(doc, PdfObject::reference(20), "", 0, visited, visits);
    if (expect == "complex") {
      // Fatal, as error() may be asked for only when there is no value.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kFormTooComplex);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, expect == "true");
    }
  }
  // 65 levels deep fails too.
  std::map<uint32_t, std::string> deep;
  // Object 20 + i lies i levels below the root, so object 85 is at level 65. With 66 nodes the
  // chain is far under the node bound, which therefore cannot be what stops it.
  for (uint32_t i = 0; i < 66; ++i) deep[20 + i] = "<< /Kids [" + std::to_string(21 + i) + " 0 R] >>";
  Document doc = load(form_pdf({""}, deep));
  std::unordered_set<uint32_t> visited;
  uint64_t visits = 0;
  EXPECT_FALSE(signed_field_in_tree(doc, PdfObject::reference(20), "", 0, visited, visits));
}

TEST(FieldTree, FormXObjectAndNumbers) {
  Document doc = new_document();
  Reference r = add_form_xobject(doc, 12.5, 20, Bytes{'q', ' ', 'Q'});
  const Stream& s = doc.objects.at(r.number).object.as_stream();
  // Entries are then checked by position, so the order of the keys is part of what is tested, not
  // just their presence.
  ASSERT_EQ(s.dict.entries().size(), 4u);
  EXPECT_EQ(s.dict.entries()[0].key, "Type");
  EXPECT_EQ(s.dict.entries()[2].key, "BBox");
  const Array& box = s.dict.find("BBox")->as_array();
  // The height 20 is whole and stored as an integer; the width 12.5 has to be a real.
  EXPECT_TRUE(box[3].is_integer());
  EXPECT_TRUE(box[2].is_real());
  // The two sides of the integer limit: 1e15 is whole but becomes a real, while the whole number
  // one step smaller in size still becomes an integer.
  const double big[] = {1e15, -999999999999999.0};
  auto nums = number_objects(big);
  EXPECT_TRUE(nums[0].is_real());
  EXPECT_TRUE(nums[1].is_integer());
  // The euro sign is U+20AC and does not fit in a byte; the low byte AC is kept and the character
  // is neither dropped nor replaced.
  EXPECT_EQ(latin1_bytes_of_text("a\xC3\xA9\xE2\x82\xAC"), std::string("a\xE9\xAC"));
}

// The options are the job's JSON; the encrypted case uses them to pass a password.
json::Value read_form_reply(const std::vector<uint8_t>& pdf, std::string_view options = "{}") {
  return run_job("readForm", pdf, options);
}

TEST(ReadForm, FieldRecords) {
  // /Ff 4099 is 4096 + 2 + 1, which must show up as multiline, required and read-only. The first
  // page is upright and the second turned by 90 degrees, so both mappings into view space are
  // covered.
  const auto pdf = form_pdf(
      {"/Annots [20 0 R 21 0 R 22 0 R 23 0 R 24 0 R 25 0 R 26 0 R]",
       "/Rotate 90 /Annots [27 0 R 28 0 R]"},
      {{20, "<< /Subtype /Widget /FT /Tx /T (name) /TU (Your name) /V (Ann) /MaxLen 10 /Ff 4099 /Rect [100 600 300 620] >>"},
       {21, "<< /Subtype /Widget /FT /Btn /T (off) /V /Off /Rect [0 0 10 10] >>"},
       {22, "<< /Subtype /Widget /FT /Btn /T (on) /AS /Yes /Rect [0 0 10 10] >>"},
       {23, "<< /Subtype /Widget /FT /Btn /T (none) /Rect [0 0 10 10] >>"},
       {24, "<< /Subtype /Widget /FT /Btn /T (push) /Ff 65536 /Rect [0 0 10 10] >>"},
       {25, "<< /Subtype /Widget /FT /Ch /T (pick) /Opt [(A) [(b) (B)] [(solo)]] /MaxLen 10 /V (B) >>"},
       {26, "<< /Subtype /Widget /FT /Sig /T (sig) /V << /Type /Sig >> /Rect [0 0 10 10] >>"},
       {27, "<< /Subtype /Widget /FT /Tx /T (rot) /Rect [100 200 150 220] /MaxLen 0 >>"},
       // The same full name again, through another parent: one field, two widgets.
       {28, "<< /Subtype /Widget /Parent 29 0 R /Rect [0 0 5 5] >>"},
       {29, "<< /T (name) /FT /Btn >>"}});
  json::Value reply = read_form_reply(pdf);
  ASSERT_EQ(reply.get("ok")->as_bool(), true) << json::write_compact(reply);
  EXPECT_EQ(reply.get("pageCount")->as_uint(), 2u);
  EXPECT_EQ(reply.get("hasXfa")->as_bool(), false);
  EXPECT_TRUE(reply.get("contentTrust")->is_object());
  const json::Array& fields = fields_of(reply);
  // Nine widgets: the push button is left out and object 28 joins the field "name" of object 20,
  // which leaves seven.
  ASSERT_EQ(fields.size(), 7u);  // no push button
  const json::Value& name = fields.items()[0];
  // The y axis is flipped on a page 792 high: 792 - 620 = 172 and 792 - 600 = 192. The fractions
  // divide by the page size, so u is 100 / 612 and v is 172 / 792. On the turned page the divisors
  // swap, giving 5 / 792 and 5 / 612. The type stays "text" from the first widget although the
  // second one's parent is a /Btn.
  EXPECT_EQ(json::write_compact(name),
            R"({"name":"name","label":"Your name","type":"text","value":"Ann","defaultValue":"Ann","page":1,)"
            R"("rect":[100,172,300,192],"options":[],"readOnly":true,"required":true,"multiline":true,"maxLength":10,)"
            R"("widgets":[{"page":1,"rect":[100,172,300,192],"u":0.16339869281045752,"v":0.21717171717171718,)"
            R"("width":0.32679738562091504,"height":0.025252525252525252,"hidden":false},)"
            R"({"page":2,"rect":[0,0,5,5],"u":0,"v":0,"width":0.006313131313131313,"height":0.008169934640522876,)"
            R"("hidden":false}]})");
  // /V /Off reads as false, and /AS /Yes without any /V as true. With neither entry the value is
  // an empty string, which is not the same as false.
  EXPECT_EQ(fields.items()[1].get("value")->as_bool(), false);
  EXPECT_EQ(fields.items()[2].get("value")->as_bool(), true);
  EXPECT_EQ(*fields.items()[3].get("value"), json::Value(""));
  const json::Value& pick = fields.items()[4];
  // A plain string is its own label, a pair gives its second item, and a one-item array has no
  // second item and gives an empty string.
  EXPECT_EQ(json::write_compact(*pick.get("options")), R"(["A","B",""])");
  EXPECT_EQ(pick.get("type")->as_string(), "dropdown");
  // /MaxLen is present on this field but is not reported for a dropdown.
  EXPECT_EQ(pick.get("maxLength"), nullptr);
  // No /Rect: the box (0, 0, 0, 0) mapped into view space.
  EXPECT_EQ(json::write_compact(*pick.get("rect")), "[0,792,0,792]");
  const json::Value& sig = fields.items()[5];
  // A signature field is reported as text, and its dictionary value as an empty string.
  EXPECT_EQ(sig.get("type")->as_string(), "text");
  EXPECT_EQ(sig.get("value")->as_string(), "");
  const json::Value& rot = fields.items()[6];
  // On the page turned by 90 degrees x and y trade places: [100 200 150 220] becomes
  // [200,100,220,150]. The displayed width is then 792, the divisor for u below.
  EXPECT_EQ(json::write_compact(*rot.get("rect")), "[200,100,220,150]");
  EXPECT_EQ(rot.get("widgets")->as_array().items()[0].get("u")->as_float(), 200.0 / 792.0);
  // A /MaxLen of 0 is left out of the record.
  EXPECT_EQ(rot.get("maxLength"), nullptr);
}

TEST(ReadForm, WidgetsWithoutAcroFormCountAndFieldsWithoutWidgetsDoNot) {
  // The fields come from the widgets on the pages, so no /AcroForm is needed. In the second file
  // /Fields lists object 20, but no page shows it, and nothing is reported.
  const auto no_acroform = form_pdf({"/Annots [20 0 R]"}, {{20, "<< /Subtype /Widget /T (w) /Rect [0 0 1 1] >>"}});
  EXPECT_EQ(fields_of(read_form_reply(no_acroform)).size(), 1u);
  const auto no_widgets = form_pdf({""}, {{20, "<< /FT /Tx /T (lonely) >>"}}, "/AcroForm << /Fields [20 0 R] >>");
  EXPECT_EQ(fields_of(read_form_reply(no_widgets)).size(), 0u);
}

TEST(ReadForm, Refusals) {
  // A page whose single text row is 10,001 UTF-16 units long.
  std::string long_row(10'001, 'a');
  // At size 0.05 a Courier letter is 0.03 wide, so the 10,001 letters take about 300 units and
  // stay on one row within the page.
  const auto long_line = form_pdf(
      {"/Resources << /Font << /F1 20 0 R >> >> /Contents 21 0 R"},
      {{20, "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>"},
       {21, testing::stream_object("BT /F1 0.05 Tf 0 100 Td (" + long_row + ") Tj ET")}});
  json::Value reply = read_form_reply(long_line);
  EXPECT_EQ(json::write_compact(reply),
            R"({"ok":false,"code":"DAMAGED","message":"Form text line is too long.","retryable":false,)"
            R"("details":{"job":"readForm","reason":"Form text line is too long.","passwordProvided":false}})");

  // 10,000 units pass.
  long_row.pop_back();
  const auto fits = form_pdf({"/Resources << /Font << /F1 20 0 R >> >> /Contents 21 0 R"},
                             {{20, "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>"},
                              {21, testing::stream_object("BT /F1 0.05 Tf 0 100 Td (" + long_row + ") Tj ET")}});
  EXPECT_TRUE(read_form_reply(fits).get("ok")->as_bool());

  // Encrypted, even when the password opens it.
  const auto plain = form_pdf({"/Annots [20 0 R]"}, {{20, "<< /Subtype /Widget /T (w) >>"}});
  // The file is protected by the library's own job and then read with the right password, so the
  // refusal is about encryption as such and not about a failed unlock.
  json::Value protect = run_job("protect", plain, R"({"openPassword":"pw"})");
  ASSERT_TRUE(protect.get("ok")->as_bool()) << json::write_compact(protect);
  json::Value enc = read_form_reply(testing::reply_bytes(protect), R"({"password":"pw"})");
  EXPECT_EQ(json::write_compact(enc),
            R"({"ok":false,"code":"UNSUPPORTED","message":"Password-protected PDFs are not supported in Smart Forms yet.",)"
            R"("retryable":false,"details":{"job":"readForm","reason":"Password-protected PDFs are not supported in )"
            R"(Smart Forms yet."}})");

  // A page tree shorter than its count.
  std::string text = testing::classic_table_pdf(
      {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
       {2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>"},
       {3, "<< /Type /Page /Parent 2 0 R >>"},
       {4, "<< /Type /Pages /Kids [4 0 R] /Count 1 >>"}},
      "<< /Size 5 /Root 1 0 R >>");
  json::Value damaged = read_form_reply(std::vector<uint8_t>(text.begin(), text.end()));
  EXPECT_EQ(damaged.get("ok")->as_bool(), false);
}

TEST(ReadForm, XfaIsReported) {
  // The /XFA value is a plain string, so the mere presence of the key is enough. readForm reports
  // it, whereas the fill tests list XFA among the accepted refusals.
  const auto pdf = form_pdf({""}, {}, "/AcroForm << /Fields [] /XFA (x) >>");
  EXPECT_EQ(read_form_reply(pdf).get("hasXfa")->as_bool(), true);
}

TEST(ReadForm, PageLinesForDetection) {
  // Two rows of text at the same height: one with blanks around the word and one of blanks alone.
  // The first must come back trimmed and the second must not produce a line.
  const auto pdf = form_pdf({"/Rotate 90 /Resources << /Font << /F1 20 0 R >> >> /Contents 21 0 R"},
                            {{20, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
                             {21, testing::stream_object("BT /F1 10 Tf 100 200 Td (  Name:  ) Tj ET "
                                                         "BT /F1 10 Tf 300 200 Td (   ) Tj ET")}});
  Document doc = load(pdf);
  auto pages = collect_job_pages(doc);
  ASSERT_TRUE(pages);
  // nullopt means no page filter, unlike the empty PageSelection further down, which selects
  // nothing.
  auto form = read_form(doc, 1, *pages, std::nullopt);
  ASSERT_TRUE(form);
  ASSERT_EQ(form->pages.size(), 1u);
  const FormPageLines& p = form->pages[0];
  // Width and height are those of the displayed page, so the quarter turn swaps 612 by 792.
  EXPECT_EQ(p.width, 792);
  EXPECT_EQ(p.height, 612);
  ASSERT_EQ(p.lines.size(), 1u);
  EXPECT_EQ(p.lines[0].text, "Name:");
  EXPECT_GT(p.lines[0].width, 0);
  // A filter that skips the page reads nothing of it.
  auto none = read_form(doc, 1, *pages, PageSelection{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->pages.empty());
}

}  // namespace
}  // namespace tesk::pdf
