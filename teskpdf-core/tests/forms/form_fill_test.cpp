// fillForm: every refusal with its code and details, value texts, check boxes and their
// siblings, created fields, appearances, and flattening.
#include <gtest/gtest.h>

#include <string>

#include "core/filters.hpp"
#include "core/model_text.hpp"
#include "core/pages.hpp"
#include "core/parser_load.hpp"
#include "forms/form_fill.hpp"
#include "forms/forms.hpp"
#include "form_pdf.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

using testing::form_pdf;
using testing::reply_bytes;
using testing::run_job;

// A file that does not load is recorded as a failure, but the test goes on with an empty document.
// EXPECT_TRUE is used because the ASSERT_ macros return without a value and so need a void
// function.
Document load(const std::vector<uint8_t>& bytes) {
  auto doc = load_document(std::span<const uint8_t>(bytes));
  EXPECT_TRUE(doc.has_value());
  if (!doc) return new_document();
  return std::move(*doc);
}

// The widget at 20 as the field "t" (text), 21 as "c" (check box with an on state /A).
std::vector<uint8_t> basic_form(const std::string& catalog_extra = "/AcroForm << /Fields [20 0 R 21 0 R] >>",
                                const std::map<uint32_t, std::string>& more = {}) {
  // The check box starts off, and its on state is named A rather than Yes, so a test can tell
  // whether the name came from the widget's own /N.
  std::map<uint32_t, std::string> objects{
      {20, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (t) /Rect [100 700 300 720] /P 3 0 R >>"},
      {21, "<< /Type /Annot /Subtype /Widget /FT /Btn /T (c) /Rect [100 650 112 662] /V /Off /AS /Off "
           "/AP << /N << /A 30 0 R /Off 31 0 R >> >> >>"},
      {30, testing::stream_object("q Q", "/Type /XObject /Subtype /Form /BBox [0 0 12 12]")},
      {31, testing::stream_object("q Q", "/Type /XObject /Subtype /Form /BBox [0 0 12 12]")}};
  // An entry in more replaces a default object with the same number and adds any other.
  for (const auto& [n, body] : more) objects[n] = body;
  // The page lists 20 and 21 as annotations whatever catalog_extra says. A caller that passes its
  // own catalog_extra therefore still has both widgets on the page, even when no /AcroForm names
  // them.
  return form_pdf({"/Annots [20 0 R 21 0 R]"}, objects, catalog_extra);
}

std::string compact(const json::Value& v) { return json::write_compact(v); }

// Builds the whole expected reply as compact JSON, with the keys in the order the job writes them.
// The message appears twice, as message and as reason, and is pasted in without escaping, so it
// must not contain quotes or backslashes.
std::string failure(std::string_view code, std::string_view message, bool pp = false) {
  return std::string(R"({"ok":false,"code":")") + std::string(code) + R"(","message":")" + std::string(message) +
         R"(","retryable":false,"details":{"job":"fillForm","reason":")" + std::string(message) +
         R"(","passwordProvided":)" + (pp ? "true" : "false") + "}}";
}

TEST(FillForm, ValueTexts) {
  // Nested arrays flatten into one comma-separated list, and a null inside an array leaves an
  // empty place: [1,"a",null] ends in a comma. A null on its own gives empty text, and large
  // numbers are written out without an exponent.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"42", "42"},          {"1.5", "1.5"},          {"[1,\"a\",null]", "1,a,"}, {"{}", "[object Object]"},
      {"true", "true"},      {"false", "false"},      {"null", ""},             {"1e20", "100000000000000000000"},
      {"-0.25", "-0.25"},    {"[[1,2],[3]]", "1,2,3"}, {"\"x\"", "x"},           {"[]", ""},
  };
  for (const auto& [json_text, expected] : cases) {
    SCOPED_TRACE(json_text);
    auto v = json::parse(json_text, 16);
    // ASSERT_TRUE ends the whole test, not just this case, because the next line dereferences the
    // parsed value.
    ASSERT_TRUE(v);
    EXPECT_EQ(form_value_text(*v), expected);
  }
}

TEST(FillForm, RefusalsInOrder) {
  const auto plain = basic_form();
  // The encrypted input is made by the protect job itself. The case below passes the matching
  // password, so the refusal it expects is about encryption and not about failing to open the
  // file.
  json::Value protect = run_job("protect", plain, R"({"openPassword":"pw"})");
  const auto encrypted = reply_bytes(protect);
  // More than 20,000 form nodes under /Fields.
  std::map<uint32_t, std::string> many;
  std::string kids;
  // The kids are numbered 40 to 20,040, clear of the form's own objects 20, 21, 30 and 31 and of
  // their parent 39. Together with that parent they make 20,002 nodes.
  for (uint32_t i = 0; i < 20'001; ++i) {
    many[40 + i] = "<< /FT /Tx >>";
    kids += std::to_string(40 + i) + " 0 R ";
  }
  // basic_form merges this map into its objects, and the case that uses it makes 39 the only entry
  // of /Fields, so every node is reached through this one /Kids array.
  many[39] = "<< /Kids [" + kids + "] >>";
  std::string creates;
  // Names n0 to n1000 make 1,001 distinct fields, one more than the job accepts. They have to
  // differ, or the repeated name could be what gets refused.
  for (int i = 0; i < 1001; ++i) {
    creates += std::string(i ? "," : "") + R"({"name":"n)" + std::to_string(i) + R"(","rect":[0,0,10,10]})";
  }
  // An empty reply marks a case that is checked by its code and limit name only, not by its full
  // text.
  struct Case {
    std::string what;
    std::vector<uint8_t> pdf;
    std::string options;
    std::string reply;
  };
  const std::string one_field_options = R"({"createFields":[{"name":"new","rect":[10,10,50,30]}]})";
  // The first two replies are spelled out because their code is UNSUPPORTED and their details have
  // no passwordProvided, which failure() would add. Several cases sit one step past a limit whose
  // last allowed value is in AcceptedEdges: a rect 613 wide against 612, and 1,000,001 characters
  // against 1,000,000.
  const std::vector<Case> cases = {
      {"encrypted", encrypted, R"({"password":"pw"})",
       R"({"ok":false,"code":"UNSUPPORTED","message":"Password-protected PDFs are not supported in Smart Forms yet.",)"
       R"("retryable":false,"details":{"job":"fillForm","reason":"Password-protected PDFs are not supported in Smart )"
       R"(Forms yet."}})"},
      {"xfa", basic_form("/AcroForm << /Fields [] /XFA 22 0 R >>", {{22, testing::stream_object("<xdp/>")}}), "{}",
       R"({"ok":false,"code":"UNSUPPORTED","message":"XFA forms are not supported in Smart Forms.","retryable":false,)"
       R"("details":{"job":"fillForm","reason":"XFA forms are not supported in Smart Forms."}})"},
      {"too many objects", basic_form("", {{100'001, "<< >>"}}), "{}",
       failure("DAMAGED", "This PDF needs repair or exceeds the safe form complexity limit.")},
      {"certified", basic_form("/Perms << /DocMDP 22 0 R >>", {{22, "<< >>"}}), R"({"password":""})",
       failure("DAMAGED", "Changing this signed or certified PDF would invalidate its signature.")},
      {"signed", basic_form("/AcroForm << /Fields [22 0 R] >>", {{22, "<< /FT /Sig /T (s) /V << /Type /Sig >> >>"}}),
       "{}", failure("DAMAGED", "Changing this signed PDF would invalidate its signature.")},
      {"too complex", basic_form("/AcroForm << /Fields [39 0 R] >>", many), "{}",
       failure("DAMAGED", "This PDF form structure is too complex.")},
      {"too many created", plain, "{\"createFields\":[" + creates + "]}",
       failure("DAMAGED", "Create no more than 1,000 fields at a time.")},
      {"__proto__", plain, R"({"createFields":[{"name":"__proto__","rect":[0,0,10,10]}]})",
       failure("DAMAGED", "Choose a unique, non-empty form field name.")},
      {"blank name", plain, R"({"createFields":[{"name":"   ","rect":[0,0,10,10]}]})",
       failure("DAMAGED", "Choose a unique, non-empty form field name.")},
      {"name taken by a widget", plain, R"({"createFields":[{"name":"t","rect":[0,0,10,10]}]})",
       failure("DAMAGED", "Choose a unique, non-empty form field name.")},
      {"name repeated", plain,
       R"({"createFields":[{"name":"x","rect":[0,0,10,10]},{"name":"x","rect":[0,0,10,10]}]})",
       failure("DAMAGED", "Choose a unique, non-empty form field name.")},
      {"name not a string", plain, R"({"createFields":[{"name":5,"rect":[0,0,10,10]}]})",
       failure("DAMAGED", "Choose a unique, non-empty form field name.")},
      {"page 0", plain, R"({"createFields":[{"name":"x","page":0,"rect":[0,0,10,10]}]})",
       failure("DAMAGED", "Choose a page inside this PDF.")},
      {"page 2 of 1", plain, R"({"createFields":[{"name":"x","page":2,"rect":[0,0,10,10]}]})",
       failure("DAMAGED", "Choose a page inside this PDF.")},
      {"page 1.5", plain, R"({"createFields":[{"name":"x","page":1.5,"rect":[0,0,10,10]}]})",
       failure("DAMAGED", "Choose a page inside this PDF.")},
      {"empty rect", plain, R"({"createFields":[{"name":"x","rect":[10,10,10,20]}]})",
       failure("DAMAGED", "Keep the form field inside the visible page.")},
      {"rect past the page", plain, R"({"createFields":[{"name":"x","rect":[0,0,613,10]}]})",
       failure("DAMAGED", "Keep the form field inside the visible page.")},
      {"rect of five", plain, R"({"createFields":[{"name":"x","rect":[0,0,10,10,1]}]})",
       failure("DAMAGED", "Keep the form field inside the visible page.")},
      {"string for a check box", plain, R"({"values":{"c":"true"}})",
       failure("DAMAGED", "Checkbox values must be true or false.")},
      {"string for a created check box", plain,
       R"({"createFields":[{"name":"x","type":"checkbox","rect":[0,0,10,10],"defaultValue":"yes"}]})",
       failure("DAMAGED", "Checkbox values must be true or false.")},
      {"value too long", plain, "{\"values\":{\"t\":\"" + std::string(1'000'001, 'a') + "\"}}",
       R"({"ok":false,"code":"LIMIT_EXCEEDED","message":"A form field value is longer than 1,000,000 characters.",)"
       R"("retryable":false,"details":{"job":"fillForm","reason":"LIMIT_EXCEEDED","passwordProvided":false}})"},
      {"output limit", plain, R"({"limits":{"maxOutputBytes":100}})", ""},
  };
  for (const Case& c : cases) {
    // Names the case in each failure message, since all of them share the same assertions.
    SCOPED_TRACE(c.what);
    json::Value reply = testing::run_job_with_fonts("fillForm", c.pdf, c.options);
    // The output limit case stops here. Without the continue, its reply would be compared with an
    // empty string and fail.
    if (c.reply.empty()) {
      EXPECT_EQ(reply.get("code")->as_string(), "LIMIT_EXCEEDED");
      EXPECT_EQ(reply.get("details")->get("limit")->as_string(), "maxOutputBytes");
      continue;
    }
    // The cut keeps a failure printout readable and hides no mismatch: each expected text is far
    // shorter than 4,000 characters, so a longer reply still differs.
    EXPECT_EQ(compact(reply).substr(0, 4000), c.reply.substr(0, 4000));
  }
}

// The accepting side of the refusals above: inputs that look close to a refused one but must still
// produce a file.
TEST(FillForm, AcceptedEdges) {
  const auto plain = basic_form();
  // The name check is exact, so a leading space is enough to get past the __proto__ refusal. A
  // page given as the string "2" is accepted on this one-page file, although the number 2 is
  // refused. A value for a name that no widget has is not an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"space before __proto__", R"({"createFields":[{"name":" __proto__","rect":[0,0,10,10]}]})"},
      {"page as a string", R"({"createFields":[{"name":"x","page":"2","rect":[0,0,10,10]}]})"},
      {"the whole view", R"({"createFields":[{"name":"x","rect":[0,0,612,792]}]})"},
      {"name matching no widget", R"({"values":{"nobody":"x"}})"},
      {"read-only check box given a string", ""},
      {"exactly 1,000,000 characters", "{\"values\":{\"t\":\"" + std::string(1'000'000, 'a') + "\"}}"},
  };
  for (const auto& [what, options] : cases) {
    SCOPED_TRACE(what);
    std::vector<uint8_t> pdf = plain;
    std::string opts = options;
    // Empty options mark the read-only case, which needs its own file. /Ff 1 is the read-only
    // flag, and with it a string value no longer causes the refusal that the ordinary check box
    // "c" gives.
    if (opts.empty()) {
      pdf = form_pdf({"/Annots [20 0 R]"}, {{20, "<< /Subtype /Widget /FT /Btn /T (ro) /Ff 1 /Rect [0 0 9 9] >>"}});
      opts = R"({"values":{"ro":"x"}})";
    }
    json::Value reply = testing::run_job_with_fonts("fillForm", pdf, opts);
    // The reply is shortened in the message because it can be very long. ASSERT_TRUE is needed so
    // that reply_bytes is not called on a refusal.
    ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply).substr(0, 400);
    EXPECT_FALSE(reply_bytes(reply).empty());
  }
}

TEST(FillForm, TextValuesAndReply) {
  // The é is U+00E9 and is stored as the single byte E9. The euro sign, U+20AC, turns the whole
  // string into big-endian UTF-16 after the mark FE FF, so even the 5 takes two bytes, 00 35. The
  // length 6 must be given because those bytes include a zero, where a string built from the
  // literal alone would end.
  for (const auto& [value, bytes] : std::vector<std::pair<std::string, std::string>>{
           {R"("caf\u00e9")", "caf\xE9"}, {R"("\u20ac5")", std::string("\xFE\xFF\x20\xAC\x00\x35", 6)},
           {"42", "42"}}) {
    SCOPED_TRACE(value);
    // The value is pasted in as raw JSON, so the strings bring their own quotes and 42 arrives as
    // a number. It must still be stored as a PDF string.
    json::Value reply = testing::run_job_with_fonts("fillForm", basic_form(), "{\"values\":{\"t\":" + value + "}}");
    ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
    EXPECT_EQ(compact(*reply.get("changed")), R"(["form_values","widget_appearances"])");
    EXPECT_EQ(compact(*reply.get("dropped")), "[]");
    EXPECT_EQ(reply.get("flatten")->as_bool(), false);
    Document out = load(reply_bytes(reply));
    // Object numbers are renumbered by the writer: find the field by its name.
    bool found = false;
    // Objects that are not dictionaries or have no /T are passed over. The found flag is what
    // makes the test fail if no field named "t" is left, since the checks inside the loop would
    // then never run.
    for (const auto& [n, e] : out.objects) {
      const Dictionary* d = e.object.dict_if();
      if (!d || !d->contains("T") || decode_text_object(*d->find("T")) != "t") continue;
      found = true;
      const PdfObject* v = d->find("V");
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->as_string().bytes, bytes);
      EXPECT_EQ(v->as_string().format, StringFormat::Literal);
    }
    EXPECT_TRUE(found);
  }
  // A flatten value of 0 is a number, not a boolean. It counts as false and comes back in the
  // reply as a real boolean.
  json::Value zero = testing::run_job_with_fonts("fillForm", basic_form(), R"({"flatten":0})");
  EXPECT_EQ(zero.get("flatten")->as_bool(), false);
  EXPECT_EQ(compact(*zero.get("dropped")), "[]");
}

// The reply's document read back as readForm sees it: name to value.
std::map<std::string, std::string> values_after(const json::Value& reply) {
  std::map<std::string, std::string> out;
  // Reading back goes through the readForm job rather than the object tree, so these checks cover
  // what a caller of the library would see.
  json::Value form = run_job("readForm", reply_bytes(reply));
  // Without a fields entry the map stays empty. A later lookup with [] then gives an empty string,
  // which matches none of the expected values, so the test fails instead of crashing.
  if (!form.get("fields")) return out;
  for (const json::Value& f : form.get("fields")->as_array().items()) {
    // Values are kept as compact JSON, so a text value keeps its quotes while a check box reads as
    // a bare true or false.
    out[f.get("name")->as_string()] = compact(*f.get("value"));
  }
  return out;
}

TEST(FillForm, CheckBoxesAndSiblings) {
  // One field with two widgets: 21 (on state /A) and 22, whose /N lacks /A; 23 has /A.
  const auto pdf = form_pdf(
      {"/Annots [21 0 R 22 0 R 23 0 R 24 0 R]"},
      {{20, "<< /FT /Btn /T (group) /Kids [21 0 R 22 0 R 23 0 R] /V /Off >>"},
       {21, "<< /Subtype /Widget /Parent 20 0 R /Rect [0 0 12 12] /AS /Off /AP << /N << /A 30 0 R /Off 30 0 R >> >> >>"},
       {22, "<< /Subtype /Widget /Parent 20 0 R /Rect [20 0 32 12] /AS /Off /AP << /N << /B 30 0 R /Off 30 0 R >> >> >>"},
       {23, "<< /Subtype /Widget /Parent 20 0 R /Rect [40 0 52 12] /AS /Off /AP << /N << /A 30 0 R /Off 30 0 R >> >> >>"},
       // Already on, without any appearance: stays on and gets drawn.
       {24, "<< /Subtype /Widget /FT /Btn /T (lone) /V /Yes /AS /Yes >>"},
       {30, testing::stream_object("q Q", "/Type /XObject /Subtype /Form /BBox [0 0 12 12]")}});
  // The single value for "group" has to reach all three widgets that share parent 20, although the
  // name is on the parent and not on the widgets.
  json::Value reply = testing::run_job_with_fonts("fillForm", pdf, R"({"values":{"group":true,"lone":true}})");
  ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
  Document out = load(reply_bytes(reply));
  auto pages = collect_pages(out);
  ASSERT_EQ(pages.size(), 1u);
  // The widgets come back in /Annots order, so positions 0 to 3 stand for the input objects 21 to
  // 24. Positions are used because the writer renumbers objects.
  auto widgets = collect_page_widgets(out, out.objects.at(pages[0]).object.as_dict(), pages[0]);
  ASSERT_EQ(widgets.size(), 4u);
  // Returns "?" when /AS is missing or is not a name, which matches no expected state and so shows
  // up as a plain mismatch.
  auto as_of = [&](size_t i) {
    auto d = widget_dict(out, widgets[i]);
    const PdfObject* as = d->find("AS");
    return as && as->is_name() ? as->as_name() : std::string("?");
  };
  // The on state is A, taken from the widgets' own /N. The second widget offers only B, so it has
  // to stay Off: an /AS of A would point at an appearance it does not have. The lone box keeps the
  // Yes it already had.
  EXPECT_EQ(as_of(0), "A");
  EXPECT_EQ(as_of(1), "Off");
  EXPECT_EQ(as_of(2), "A");
  EXPECT_EQ(as_of(3), "Yes");
  auto group = widget_dict(out, widgets[0]);
  // The stored value must be the same state name the widgets show, A, and not a general Yes.
  EXPECT_EQ(field_current_value(out, *group, true, widgets[0].object_number), "A");
  // The lone box: no /Rect, so a 100 by 20 pair of appearances.
  auto lone = widget_dict(out, widgets[3]);
  const Dictionary* ap = dict_get(out, *lone, "AP").dict_if();
  ASSERT_NE(ap, nullptr);
  const Dictionary* normal = dict_get(out, *ap, "N").dict_if();
  ASSERT_NE(normal, nullptr);
  // Both states are needed, so that the box can also be switched off later. The on state comes
  // first, and the next two checks depend on that order.
  ASSERT_EQ(normal->size(), 2u);
  EXPECT_EQ(normal->entries()[0].key, "Yes");
  EXPECT_EQ(normal->entries()[1].key, "Off");
  const Stream& on = resolve_reference(out, normal->entries()[0].value).as_stream();
  // The third and fourth numbers of /BBox are its right and top edges, which are the width and
  // height here because the box starts at 0 0.
  EXPECT_EQ(compact(json::Value(json::Array{json_number(dict_get(out, on.dict, "BBox").as_array()[2].as_number()),
                                            json_number(dict_get(out, on.dict, "BBox").as_array()[3].as_number())})),
            "[100,20]");
  auto data = decode_stream_object(out, on);
  ASSERT_TRUE(data);
  // The check mark scales with the box. For 100 by 20 it starts at 2 and half the height (10),
  // drops to 40 percent of the width (40) at height 2, and ends 2 points inside the far corner
  // (98, 18).
  EXPECT_EQ(std::string(data->begin(), data->end()), "q 0 0 0 RG 1 w 2 10 m 40 2 l 98 18 l S Q");

  // Turning it off again.
  json::Value off = testing::run_job_with_fonts("fillForm", reply_bytes(reply), R"({"values":{"group":false}})");
  EXPECT_EQ(values_after(off)["group"], "false");
}

TEST(FillForm, CreatedFields) {
  const auto pdf = form_pdf({"/Rotate 90 /Annots 20 0 R"},
                            {{20, "[21 0 R]"}, {21, "<< /Subtype /Text /Rect [0 0 10 10] /Contents (note) >>"}});
  // Three ways to a value in one job: the box and "text" take theirs from defaultValue, while "t2"
  // has none and gets it from values, which must therefore also apply to fields created in the
  // same call.
  json::Value reply = testing::run_job_with_fonts(
      "fillForm", pdf,
      R"({"createFields":[{"name":"box","type":"checkbox","rect":[200,100,220,150],"defaultValue":true,"label":"Agree"},)"
      R"({"name":"text","rect":[10,10,100,30],"defaultValue":"d"},{"name":"t2","rect":[10,40,100,60]}],)"
      R"("values":{"t2":"given"}})");
  ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
  auto values = values_after(reply);
  EXPECT_EQ(values["box"], "true");
  EXPECT_EQ(values["text"], "\"d\"");
  EXPECT_EQ(values["t2"], "\"given\"");
  Document out = load(reply_bytes(reply));
  auto pages = collect_pages(out);
  const Dictionary& page = out.objects.at(pages[0]).object.as_dict();
  // The indirect /Annots array keeps the note and gains the three widgets.
  ASSERT_TRUE(dict_find(page, "Annots")->is_reference());
  // The note stays first and the new widgets follow in the order of createFields, so index 1 is
  // the box and index 2 the text field.
  const Array& annots = dict_get(out, page, "Annots").as_array();
  ASSERT_EQ(annots.size(), 4u);
  const Dictionary& box = resolve_reference(out, annots[1]).as_dict();
  std::vector<std::string> keys;
  for (const DictEntry& e : box) keys.push_back(e.key);
  // Pins the exact key order of a new widget. /TU is there because a label was given, and /MK
  // because the page is turned.
  EXPECT_EQ(keys, (std::vector<std::string>{"Type", "Subtype", "FT", "T", "TU", "F", "P", "DA", "Rect", "MK", "V",
                                            "AS", "AP"}));
  // The rect in the options is measured on the page as displayed, from its top left corner. With
  // the page turned by 90 degrees, x from 200 to 220 becomes the page's own y, and y from 100 to
  // 150 becomes its x, hence 100, 200, 150, 220.
  auto rect = read_rect(out, *box.find("Rect"));
  EXPECT_EQ(*rect, (Rect{100, 200, 150, 220}));
  EXPECT_EQ(box.find("V")->as_name(), "Yes");
  // Created fields are drawn even when no value names them, so strict readers show them.
  const Dictionary& text = resolve_reference(out, annots[2]).as_dict();
  // A text field has a single stream under /N, whereas a check box has a dictionary of states
  // there.
  const Dictionary* text_ap = dict_get(out, text, "AP").dict_if();
  ASSERT_NE(text_ap, nullptr);
  EXPECT_TRUE(dict_get(out, *text_ap, "N").is_stream());
  // The new form asks viewers for appearances and names Helvetica.
  const Dictionary* catalog = catalog_dict(out);
  const Dictionary& form = dict_get(out, *catalog, "AcroForm").as_dict();
  EXPECT_TRUE(dict_get(out, form, "NeedAppearances").as_bool());
  // Only the three created widgets are form fields. The note is an annotation without being a
  // field, so it must not be listed.
  EXPECT_EQ(dict_get(out, form, "Fields").as_array().size(), 3u);
  EXPECT_EQ(dict_get(out, form, "DA").as_string().bytes, "/Helv 10 Tf 0 g");
}

// A field made on a turned page turns with it (/MK /R), and its value and check mark are drawn
// upright for the page as displayed: the form is the box turned, with the matrix back.
TEST(FillForm, CreatedFieldsTurnWithTheirPage) {
  // The text field is given a value, and drawing it needs the real font files.
  if (!testing::liberation_fonts_available()) GTEST_SKIP() << "fonts-liberation2 is missing";
  // One page rotation with the numbers expected for it. An empty matrix string means that the key
  // must be absent.
  struct Case {
    int rotation;
    const char* text_bbox;  // the text field is 90 × 20 as displayed
    const char* text_matrix;
    const char* box_matrix;  // the check box is 20 × 50 as displayed
  };
  // The same mark is expected for every rotation, since it is drawn in the displayed 20 by 50 box
  // and only the matrix turns it. Half the height is 25, 40 percent of the width is 8, and the end
  // lies 2 points inside the corner at 18 and 48.
  const std::string mark = "q 0 0 0 RG 1 w 2 25 m 8 2 l 18 48 l S Q";
  // Each matrix turns the displayed box and then shifts it back so that its corner is at 0 0
  // again. For 90 degrees, [0 1 -1 0 20 0] sends x, y to 20 - y, x, so the 90 by 20 box fills 20
  // by 90 on the unturned page. For 270 degrees, x, y goes to y, 90 - x, which fills the same area
  // the other way round.
  const Case cases[] = {
      {0, "[0 0 90 20]", "", ""},
      {90, "[0 0 90 20]", "[0 1 -1 0 20 0]", "[0 1 -1 0 50 0]"},
      {180, "[0 0 90 20]", "[-1 0 0 -1 90 20]", "[-1 0 0 -1 20 50]"},
      {270, "[0 0 90 20]", "[0 -1 1 0 0 90]", "[0 -1 1 0 0 20]"},
  };
  // Writes a number array as text for comparison, or gives an empty string if the key is missing
  // or is not an array. An unturned page can therefore expect no /Matrix at all.
  auto numbers = [](const Document& doc, const Dictionary& d, std::string_view key) {
    const PdfObject& v = dict_get(doc, d, key);
    if (!v.is_array()) return std::string();
    std::string out = "[";
    for (const PdfObject& n : v.as_array()) out += (out.size() > 1 ? " " : "") + format_number_text(n.as_number());
    return out + "]";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation);
    // The file starts without objects of its own or an /Annots entry, so the page's annotation
    // list has to be made by the job and holds exactly the two new widgets.
    const auto pdf = form_pdf({"/Rotate " + std::to_string(c.rotation)}, {});
    const json::Value reply = testing::run_job_with_fonts(
        "fillForm", pdf,
        R"({"createFields":[{"name":"t","rect":[100,100,190,120]},)"
        R"({"name":"c","type":"checkbox","rect":[300,300,320,350],"defaultValue":true}],"values":{"t":"Tesk 42"}})");
    ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
    Document out = load(reply_bytes(reply));
    const Dictionary& page = out.objects.at(collect_pages(out)[0]).object.as_dict();
    const Array& annots = dict_get(out, page, "Annots").as_array();
    ASSERT_EQ(annots.size(), 2u);
    for (const PdfObject& a : annots) {
      const Dictionary& widget = resolve_reference(out, a).as_dict();
      const PdfObject& mk = dict_get(out, widget, "MK");
      // On an unturned page /MK is left out altogether, rather than written with an /R of 0.
      if (c.rotation == 0) {
        EXPECT_TRUE(mk.is_null());
      } else {
        ASSERT_TRUE(mk.is_dict());
        EXPECT_EQ(dict_get(out, mk.as_dict(), "R").as_integer(), c.rotation);
      }
    }
    const Dictionary& text = resolve_reference(out, annots[0]).as_dict();
    const Stream& text_form = dict_get(out, dict_get(out, text, "AP").as_dict(), "N").as_stream();
    EXPECT_EQ(numbers(out, text_form.dict, "BBox"), c.text_bbox);
    EXPECT_EQ(numbers(out, text_form.dict, "Matrix"), c.text_matrix);
    const Dictionary& box = resolve_reference(out, annots[1]).as_dict();
    const Dictionary& states = dict_get(out, dict_get(out, box, "AP").as_dict(), "N").as_dict();
    // Both states need the same box and matrix, or the widget would change its size or direction
    // when a viewer switches it.
    for (const char* state : {"Yes", "Off"}) {
      const Stream& form = dict_get(out, states, state).as_stream();
      EXPECT_EQ(numbers(out, form.dict, "BBox"), "[0 0 20 50]") << state;
      EXPECT_EQ(numbers(out, form.dict, "Matrix"), c.box_matrix) << state;
    }
    auto drawn = decode_stream_object(out, dict_get(out, states, "Yes").as_stream());
    ASSERT_TRUE(drawn);
    EXPECT_EQ(std::string(drawn->begin(), drawn->end()), mark);
  }
}

TEST(FillForm, InlineAcroFormBecomesIndirect) {
  // The /AcroForm is written directly into the catalog, with a font size of 9 that differs from
  // the 10 given to newly made forms. The test can then tell a kept /DA from a replaced one.
  const auto pdf = basic_form("/AcroForm << /Fields [20 0 R 21 0 R] /DA (/Helv 9 Tf 0 g) >>");
  json::Value reply = testing::run_job_with_fonts("fillForm", pdf, R"({"createFields":[{"name":"n","rect":[0,0,10,10]}]})");
  ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
  Document out = load(reply_bytes(reply));
  const Dictionary* catalog = catalog_dict(out);
  EXPECT_TRUE(dict_find(*catalog, "AcroForm")->is_reference());
  const Dictionary& form = dict_get(out, *catalog, "AcroForm").as_dict();
  // The two existing fields stay listed and the new one joins them.
  EXPECT_EQ(dict_get(out, form, "Fields").as_array().size(), 3u);
  EXPECT_EQ(dict_get(out, form, "DA").as_string().bytes, "/Helv 9 Tf 0 g");
}

TEST(FillForm, FlattenDrawsWidgetsIntoThePage) {
  // Two check boxes with appearances; one hidden. The page content is a shared stream.
  const auto pdf = form_pdf(
      {"/Annots [20 0 R 21 0 R 22 0 R] /Contents 32 0 R /Resources << /XObject << /FlatWidget0 33 0 R >> >>"},
      {{20, "<< /Subtype /Widget /FT /Btn /T (a) /Rect [100 100 112 112] /V /Off /AS /Off "
            "/AP << /N << /Yes 30 0 R /Off 31 0 R >> >> >>"},
       {21, "<< /Subtype /Widget /FT /Btn /T (h) /F 2 /Rect [0 0 12 12] /AP << /N << /Yes 30 0 R /Off 31 0 R >> >> >>"},
       {22, "<< /Subtype /Link /Rect [0 0 5 5] >>"},
       {30, testing::stream_object("0 0 1 rg 0 0 6 6 re f", "/Type /XObject /Subtype /Form /BBox [0 0 6 6]")},
       {31, testing::stream_object("q Q", "/Type /XObject /Subtype /Form /BBox [0 0 6 6]")},
       {32, testing::stream_object("0 g 10 10 5 5 re f")},
       {33, testing::stream_object("q Q", "/Type /XObject /Subtype /Form /BBox [0 0 1 1]")}},
      "/AcroForm << /Fields [20 0 R 21 0 R] >>");
  // The value is set and flattened in the same job, so the order matters: the box has to be
  // switched on before its current appearance is drawn into the page.
  json::Value reply = testing::run_job_with_fonts("fillForm", pdf, R"({"values":{"a":true},"flatten":true})");
  ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
  // flattened_annotations stands here in place of widget_appearances, because no widgets remain to
  // carry an appearance.
  EXPECT_EQ(compact(*reply.get("changed")), R"(["form_values","flattened_annotations"])");
  EXPECT_EQ(compact(*reply.get("dropped")), R"(["interactive_form_fields"])");
  Document out = load(reply_bytes(reply));
  // With no fields left, the form entry itself has to go from the catalog.
  EXPECT_EQ(dict_find(*catalog_dict(out), "AcroForm"), nullptr);
  auto pages = collect_pages(out);
  const Dictionary& page = out.objects.at(pages[0]).object.as_dict();
  const Array& annots = dict_get(out, page, "Annots").as_array();
  // The hidden box is removed as well, even though nothing is drawn for it.
  ASSERT_EQ(annots.size(), 1u);  // the link stays
  const Array& contents = dict_get(out, page, "Contents").as_array();
  // The single /Contents reference becomes an array with one new stream before the old one and one
  // after it. The shared stream itself is not edited, since anything else that refers to it would
  // change too.
  ASSERT_EQ(contents.size(), 3u);
  auto piece = [&](size_t i) {
    auto b = decode_stream_object(out, resolve_reference(out, contents[i]).as_stream());
    return std::string(b->begin(), b->end());
  };
  // This q is closed by the Q that opens the last piece. The pair keeps colours and transforms set
  // by the page's own content from affecting the widgets drawn after it.
  EXPECT_EQ(piece(0), "q\n");
  EXPECT_EQ(piece(1), "0 g 10 10 5 5 re f");
  // Only the visible widget is drawn, scaled from its 6-point box onto its 12-point /Rect,
  // under a name the page's resources did not hold yet.
  EXPECT_EQ(piece(2), "\nQ\nq 2 0 0 2 100 100 cm /FlatWidget0_ Do Q\n");
  // Object 33 already holds the name FlatWidget0, so the new entry gets an underscore. Reusing the
  // name would replace a drawing the page may still refer to.
  const Dictionary& xobjects = dict_get(out, dict_get(out, page, "Resources").as_dict(), "XObject").as_dict();
  EXPECT_TRUE(xobjects.contains("FlatWidget0"));
  const Stream& drawn = resolve_reference(out, *xobjects.find("FlatWidget0_")).as_stream();
  auto drawn_bytes = decode_stream_object(out, drawn);
  // These are the bytes of the Yes appearance, object 30. The Off one would read "q Q", so this
  // proves that the new value was drawn and not the old.
  EXPECT_EQ(std::string(drawn_bytes->begin(), drawn_bytes->end()), "0 0 1 rg 0 0 6 6 re f");
}

TEST(FillForm, TextAppearancesNeedTheirFont) {
  // Without the font assets a text value cannot be drawn.
  json::Value reply = run_job("fillForm", basic_form(), R"({"values":{"t":"x"}})");
  EXPECT_EQ(reply.get("code")->as_string(), "ASSET_MISSING");
  EXPECT_EQ(compact(*reply.get("details")),
            R"({"job":"fillForm","kind":"font","name":"LiberationSans-Regular.ttf","assetKind":"font",)"
            R"("assetName":"LiberationSans-Regular.ttf","passwordProvided":false})");
  // With them the widget gets a fresh appearance, and the font is embedded.
  if (!testing::liberation_fonts_available()) GTEST_SKIP() << "fonts-liberation2 is not installed";
  json::Value filled = testing::run_job_with_fonts("fillForm", basic_form(), R"({"values":{"t":"Tesk 42"}})");
  ASSERT_TRUE(filled.get("ok")->as_bool()) << compact(filled);
  Document out = load(reply_bytes(filled));
  auto pages = collect_pages(out);
  auto widgets = collect_page_widgets(out, out.objects.at(pages[0]).object.as_dict(), pages[0]);
  auto w = widget_dict(out, widgets[0]);
  const Dictionary* ap = dict_get(out, *w, "AP").dict_if();
  ASSERT_NE(ap, nullptr);
  const Stream* normal = dict_get(out, *ap, "N").stream_if();
  ASSERT_NE(normal, nullptr);
  auto content = decode_stream_object(out, *normal);
  ASSERT_TRUE(content);
  // /Tx BMC opens the marked section that PDF uses for the variable text of a field, so finding it
  // shows that the text was really drawn.
  EXPECT_NE(std::string(content->begin(), content->end()).find("/Tx BMC"), std::string::npos);
  // A value the font cannot show leaves the appearance to the viewer.
  json::Value cjk = testing::run_job_with_fonts("fillForm", basic_form(), R"({"values":{"t":"\u6f22"}})");
  ASSERT_TRUE(cjk.get("ok")->as_bool()) << compact(cjk);
  Document cjk_out = load(reply_bytes(cjk));
  const Dictionary& form = dict_get(cjk_out, *catalog_dict(cjk_out), "AcroForm").as_dict();
  EXPECT_TRUE(dict_get(cjk_out, form, "NeedAppearances").as_bool());
  // And flattening refuses it rather than drop the value.
  json::Value flat = testing::run_job_with_fonts("fillForm", basic_form(), R"({"values":{"t":"\u6f22"},"flatten":true})");
  // Once flattened there is no field left for a viewer to draw from, so the same value that could
  // be filled above has to be refused here.
  EXPECT_EQ(flat.get("message")->as_string(), "A form widget has no appearance that can be flattened safely.");
}

TEST(FillForm, FlattenRefusesAWidgetWhoseValueHasNoAppearance) {
  // A radio button that is on but has nothing to draw: flattening would lose what it shows.
  const auto pdf = form_pdf({"/Annots [20 0 R]"},
                            {{20, "<< /Subtype /Widget /FT /Btn /Ff 32768 /T (r) /V /On /AS /On /Rect [0 0 9 9] >>"}});
  // The /Ff value 32768 is the radio button flag. No values are passed, so the refusal comes from
  // the state already in the file: /AS is On, and there is no /AP to draw it with.
  json::Value reply = testing::run_job_with_fonts("fillForm", pdf, R"({"flatten":true})");
  EXPECT_EQ(compact(reply),
            R"({"ok":false,"code":"UNSUPPORTED","message":"A form widget has no appearance that can be flattened safely.",)"
            R"("retryable":false,"details":{"job":"fillForm","reason":"A form widget has no appearance that can be )"
            R"(flattened safely.","passwordProvided":false}})");
  // Off, it shows nothing and is simply removed.
  const auto off = form_pdf({"/Annots [20 0 R]"},
                            {{20, "<< /Subtype /Widget /FT /Btn /Ff 32768 /T (r) /V /Off /AS /Off /Rect [0 0 9 9] >>"}});
  // This file differs from the one above only in /V and /AS, which shows that the missing
  // appearance alone is not what causes the refusal.
  EXPECT_TRUE(testing::run_job_with_fonts("fillForm", off, R"({"flatten":true})").get("ok")->as_bool());
}

}  // namespace
}  // namespace tesk::pdf
