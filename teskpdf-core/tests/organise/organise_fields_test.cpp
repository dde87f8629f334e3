// Form fields through page organisation: fields whose widgets all sit on dropped pages leave,
// radio groups keep their kept kids, widget-less fields stay, orphan widgets are adopted, and
// merged forms get unique names and one set of form-wide values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model.hpp"
#include "core/model_text.hpp"
#include "core/parser_load.hpp"
#include "form_pdf.hpp"
#include "organise_pdf.hpp"

namespace tesk::pdf {
namespace {

using testing::form_pdf;
using testing::run_organise;

// This is pasted into a field's own dictionary to make field and widget one object, or into a kid
// that has only the widget part. All widgets share one rectangle, as the tests never look at
// positions.
const std::string kWidget = "/Subtype /Widget /Rect [72 700 272 720]";

// Name (a widget on page 3), Choice (a radio group, kids on pages 1 and 3), Hidden (no
// widget), Email (page 2).
std::vector<uint8_t> form_document(const std::string& form_extra, const std::string& fields_key = "Fields",
                                   const std::string& fields = "20 0 R 21 0 R 24 0 R 25 0 R") {
  // The three strings belong to pages 1 to 3, which are objects 3, 4 and 5, as the P entries show.
  // The parameters change only object 30, so a test can leave a field out of the form, or respell
  // the key, while its widget stays on the page.
  return form_pdf({"/Annots [22 0 R]", "/Annots [25 0 R]", "/Annots [20 0 R 23 0 R]"},
                  {{20, "<< /FT /Tx /T (Name) /V (Ada) " + kWidget + " /P 5 0 R >>"},
                   {21, "<< /FT /Btn /Ff 49152 /T (Choice) /V /A /Kids [22 0 R 23 0 R] >>"},
                   {22, "<< /Parent 21 0 R " + kWidget + " /P 3 0 R /AS /A >>"},
                   {23, "<< /Parent 21 0 R " + kWidget + " /P 5 0 R /AS /Off >>"},
                   {24, "<< /FT /Tx /T (Hidden) /V (h) >>"},
                   {25, "<< /FT /Tx /T (Email) /V (a@b.c) " + kWidget + " /P 4 0 R >>"},
                   {30, "<< /" + fields_key + " [" + fields + "] " + form_extra + " >>"}},
                  "/AcroForm 30 0 R");
}

// The acroform pointer leads into doc, so it is valid only as long as that Document lives. A
// copied Form would still point into the original's doc.
struct Form {
  Document doc;
  const Dictionary* acroform = nullptr;
  // Lists the top-level fields in file order without going down into Kids. A missing form or
  // Fields array gives an empty list.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    const Array* fields = acroform ? dict_get(doc, *acroform, "Fields").array_if() : nullptr;
    if (!fields) return out;
    for (const PdfObject& f : *fields) {
      const Dictionary* d = resolve_reference(doc, f).dict_if();
      // An entry that is not a dictionary becomes "?" instead of being skipped, so it shows up in
      // the comparison at its place.
      out.push_back(d ? decode_text_string(dict_get(doc, *d, "T")) : "?");
    }
    return out;
  }
  // Returns the first top-level field with this name, or null. Unlike names(), it needs a form
  // with a Fields array, so tests assert acroform before calling it.
  const Dictionary* field(const std::string& name) const {
    for (const PdfObject& f : dict_get(doc, *acroform, "Fields").as_array()) {
      const Dictionary* d = resolve_reference(doc, f).dict_if();
      if (d && decode_text_string(dict_get(doc, *d, "T")) == name) return d;
    }
    return nullptr;
  }
};

// Runs the job and loads its output again, so the tests judge the written file. A failed run or
// load is recorded here, and acroform then stays null for the caller to assert on.
Form organise_form(const std::vector<uint8_t>& pdf, const std::string& options, std::vector<JobSource> sources = {}) {
  auto reply = run_organise(pdf, options, std::move(sources));
  EXPECT_TRUE(reply.ok()) << reply.details();
  auto doc = load_document(reply.out);
  EXPECT_TRUE(doc);
  Form form{doc ? std::move(*doc) : Document()};
  // The pointer is taken only after the Document has been moved into form, so that it refers to
  // the final copy.
  if (const Dictionary* c = catalog_dict(form.doc)) form.acroform = dict_get(form.doc, *c, "AcroForm").dict_if();
  return form;
}

TEST(FieldRemapping, DroppedPageTakesItsOnlyFieldsAlong) {
  // Plan pages count from 1. Leaving out page 3 removes the only widget of Name and one of the two
  // kids of Choice.
  Form form = organise_form(form_document("/DA (/Helv 0 Tf 0 g)"), R"({"plan":[{"page":1},{"page":2}]})");
  ASSERT_TRUE(form.acroform);
  EXPECT_EQ(form.names(), (std::vector<std::string>{"Choice", "Hidden", "Email"}));
  const Dictionary* choice = form.field("Choice");
  ASSERT_TRUE(choice);
  ASSERT_EQ(dict_get(form.doc, *choice, "Kids").as_array().size(), 1u);
  // Nothing of Name is left in the file, and every kept widget points at a kept page.
  for (const auto& [n, entry] : form.doc.objects) {
    // The loop goes over every object, not just those reachable from the form, so a leftover that
    // nothing refers to fails as well.
    const Dictionary* d = entry.object.dict_or_stream_dict();
    if (!d) continue;
    EXPECT_NE(decode_text_string(dict_get(form.doc, *d, "T")), "Name");
  }
  const Dictionary* widget = resolve_reference(form.doc, dict_get(form.doc, *choice, "Kids").as_array()[0]).dict_if();
  const Dictionary* page = dict_get(form.doc, *widget, "P").dict_if();
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->contains("Annots"));
}

TEST(FieldRemapping, OrphanWidgetsAreAdoptedAndTheFieldSpellingIsRead) {
  struct Case {
    const char* name;
    std::vector<uint8_t> pdf;
    std::vector<std::string> want;
  };
  // In the first case Email has its widget on page 2 but is absent from Fields, and it is expected
  // at the end of the list. In the second the source says Field, yet names() reads Fields, so the
  // output must use the usual key.
  const std::vector<Case> cases = {
      {"Email missing from Fields", form_document("", "Fields", "20 0 R 21 0 R 24 0 R"),
       {"Name", "Choice", "Hidden", "Email"}},
      {"Field instead of Fields", form_document("", "Field"), {"Name", "Choice", "Hidden", "Email"}},
  };
  for (const Case& c : cases) {
    Form form = organise_form(c.pdf, R"({"plan":[{"page":1},{"page":2},{"page":3}]})");
    ASSERT_TRUE(form.acroform) << c.name;
    EXPECT_EQ(form.names(), c.want) << c.name;
  }
}

TEST(FieldRemapping, MergingAFormWithItselfGivesUniqueNamesAndOneSetOfFormValues) {
  // The two forms differ in DA and SigFlags so that the result shows which form each value came
  // from.
  const std::vector<uint8_t> first = form_document("/DA (/Helv 0 Tf 0 g) /SigFlags 1");
  const std::vector<uint8_t> second = form_document("/DA (/Cour 0 Tf 0 g) /SigFlags 2");
  Form form = organise_form(first,
                            R"({"plan":[{"page":1},{"page":2},{"page":3},
                                {"source":"b","page":1},{"source":"b","page":2},{"source":"b","page":3}]})",
                            {testing::organise_source("b", second)});
  ASSERT_TRUE(form.acroform);
  // The first form keeps its names and the second form's fields follow with _2 added.
  EXPECT_EQ(form.names(), (std::vector<std::string>{"Name", "Choice", "Hidden", "Email", "Name_2", "Choice_2",
                                                    "Hidden_2", "Email_2"}));
  // The flags are combined: 1 and 2 give 3, a value that neither form has alone.
  EXPECT_EQ(dict_get(form.doc, *form.acroform, "SigFlags"), PdfObject::integer(3));
  EXPECT_EQ(decode_text_string(dict_get(form.doc, *form.acroform, "DA")), "/Helv 0 Tf 0 g");
  EXPECT_FALSE(form.acroform->contains("XFA"));
  // A merged top-level field without DA takes its own form's.
  const Dictionary* merged = form.field("Email_2");
  ASSERT_TRUE(merged);
  // Without its own DA, this field would fall back on the form-wide Helv value checked above.
  EXPECT_EQ(decode_text_string(dict_get(form.doc, *merged, "DA")), "/Cour 0 Tf 0 g");

  // The job's own form reader lists the fields with their values.
  auto kept = run_organise(first, R"({"plan":[{"page":1},{"page":2}]})");
  auto read = testing::run_job("readForm", kept.out);
  ASSERT_TRUE(read.get("ok") && read.get("ok")->as_bool()) << json::write_compact(read);
  const std::string fields = json::write_compact(*read.get("fields"));
  EXPECT_NE(fields.find("a@b.c"), std::string::npos) << fields;
  EXPECT_NE(fields.find("Choice"), std::string::npos) << fields;
  // The quotes are part of the search, so only the complete string counts and not Name inside a
  // longer word.
  EXPECT_EQ(fields.find("\"Name\""), std::string::npos) << fields;
}

TEST(FieldRemapping, PrimaryFormWithoutWidgetsKeepsItsFormValues) {
  // Neither page has annotations, so no widget can lead to the form. The field and the form-wide
  // values must survive without one.
  const std::vector<uint8_t> pdf =
      form_pdf({"", ""}, {{24, "<< /FT /Tx /T (Hidden) /V (h) >>"},
                          {30, "<< /Fields [24 0 R] /DA (/Helv 0 Tf 0 g) /SigFlags 3 >>"}},
               "/AcroForm 30 0 R");
  Form form = organise_form(pdf, R"({"plan":[{"page":2}]})");
  ASSERT_TRUE(form.acroform);
  EXPECT_EQ(form.names(), std::vector<std::string>{"Hidden"});
  EXPECT_EQ(dict_get(form.doc, *form.acroform, "SigFlags"), PdfObject::integer(3));
}

}  // namespace
}  // namespace tesk::pdf
