// detectFormFields: the three line patterns with their rectangles, names, the overlap filter,
// a generated paper form, and the job's refusals.
#include <gtest/gtest.h>

#include <string>

#include "forms/form_detect.hpp"
#include "form_pdf.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

using testing::form_pdf;
using testing::run_job;

std::string compact(const json::Value& v) { return json::write_compact(v); }

// One line at (72, 100), 200 wide and 12 high, on a US Letter page.
std::string propose(std::string text, double width = 200, double x = 72, double page_width = 612) {
  // The four numbers after the text are x, y, width and height, so with the defaults the line
  // spans x 72 to 272; the fields after the lines are the page number, width and height.
  FormPageLines page{{FormTextLine{std::move(text), x, 100, width, 12}}, 1, page_width, 792};
  // Names taken are remembered in this set, so a fresh one per call keeps cases independent: both
  // "Yes" lines get the name yes, not yes and yes_2.
  std::set<std::string> names;
  json::Array out = detect_form_fields({page}, names);
  // An empty string stands for "no proposal", which is how the cases below mark a line that fits
  // no pattern.
  if (out.empty()) return "";
  return compact(out.items()[0]);
}

// The rectangles follow from the default line. A check box is a 16-point square at the line's x. A
// label that ends in a colon gets a field 8 points past the line's end, 272 + 8 = 280, and 180
// wide. With a blank, the minimum width can push the field past the line: 158 + 120 = 278, beyond
// 272, whereas "--" starts at 139 and simply ends at 272, being 133 wide already.
TEST(DetectFormFields, LinePatterns) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Label and blank: left after the label, right at the line's end, at least 120 wide.
      {"Name: ________",
       R"({"name":"name","label":"Name","type":"text","page":1,"rect":[158,98,278,118],"defaultValue":""})"},
      {"\u2610 I agree to the terms",
       R"({"name":"i_agree_to_the_terms","label":"I agree to the terms","type":"checkbox","page":1,)"
       R"("rect":[72,98,88,114],"defaultValue":false})"},
      {"\u25a1Box", R"({"name":"box","label":"Box","type":"checkbox","page":1,"rect":[72,98,88,114],"defaultValue":false})"},
      {"[ ] Yes", R"({"name":"yes","label":"Yes","type":"checkbox","page":1,"rect":[72,98,88,114],"defaultValue":false})"},
      {"(  ) Yes", R"({"name":"yes","label":"Yes","type":"checkbox","page":1,"rect":[72,98,88,114],"defaultValue":false})"},
      // Not an empty pair: the other patterns are tried, and none fits.
      {"(x) Yes", ""},
      {"[ ]", ""},
      {"Date of birth:",
       R"({"name":"date_of_birth","label":"Date of birth","type":"text","page":1,"rect":[280,98,460,118],)"
       R"("defaultValue":""})"},
      {"Caf\u00e9:", ""},
      {"No:", ""},
      {"1abc:", ""},
      {"Street (line 2), apt.:",
       R"({"name":"street_line_2_apt","label":"Street (line 2), apt.","type":"text","page":1,)"
       R"("rect":[280,98,460,118],"defaultValue":""})"},
      {"____ word", ""},
      {"--: ____", R"({"name":"page_1_field","label":"--","type":"text","page":1,"rect":[139,98,272,118],"defaultValue":""})"},
      // A line that begins with an empty pair is a check box, not a blank.
      {"() Name: ____", R"({"name":"name","label":"Name: ____","type":"checkbox","page":1,"rect":[72,98,88,114],)"
                        R"("defaultValue":false})"},
      {"Name __", ""},
  };
  for (const auto& [line, expected] : cases) {
    // Puts the line's text into any failure, since the cases share one assertion.
    SCOPED_TRACE(line);
    EXPECT_EQ(propose(line), expected);
  }
}

// Zero measures are replaced by estimates before the rectangle is worked out, so a line without a
// box still yields a usable field.
TEST(DetectFormFields, MeasuresWithoutABoxAndNarrowPages) {
  // No box: x 48, y 100, width min(6n, 220), height 16.
  FormPageLines page{{FormTextLine{"Name: ____", 0, 0, 0, 0}}, 1, 612, 792};
  std::set<std::string> names;
  json::Array out = detect_form_fields({page}, names);
  ASSERT_EQ(out.size(), 1u);
  // The text has ten characters, so the estimated width is 60 and the line ends at 48 + 60 = 108.
  // That leaves only 30 points after 78, so the 120 minimum sets the right edge to 198.
  EXPECT_EQ(compact(*out.items()[0].get("rect")), "[78,98,198,120]");
  // On a page narrower than 150 points the formulas give an empty box: no proposal.
  EXPECT_EQ(propose("Date of birth:", 100, 10, 100), "");
}

// One set serves all the calls, so their order matters: each name handed out is taken for those
// that follow.
TEST(DetectFormFields, Names) {
  std::set<std::string> names;
  EXPECT_EQ(proposal_field_name(names, "Name", 1), "name");
  EXPECT_EQ(proposal_field_name(names, "Name", 1), "name_2");
  // The suffix is the next free number, not the page: name and name_2 are taken, so 3 follows. The
  // page number shows up only in the fallback for a label with no usable characters, as in
  // page_4_field.
  EXPECT_EQ(proposal_field_name(names, "name", 3), "name_3");
  EXPECT_EQ(proposal_field_name(names, "--", 4), "page_4_field");
  EXPECT_EQ(proposal_field_name(names, "  E-mail  address!!", 1), "e_mail_address");
  EXPECT_EQ(proposal_field_name(names, std::string(45, 'A'), 1), std::string(40, 'a'));
  EXPECT_EQ(proposal_field_name(names, "\u0130stanbul \u212Aelvin", 1), "i_stanbul_kelvin");
  // Joined, this would be 41 characters. Cutting it to 40 leaves an underscore at the end, which
  // is removed too, so 39 remain.
  EXPECT_EQ(proposal_field_name(names, std::string(39, 'b') + " c", 1), std::string(39, 'b'));
}

// Checks both sides of the overlap limit, with 10 by 10 boxes against an existing field at the
// origin.
TEST(DetectFormFields, OverlapFilter) {
  auto proposal = [](double left) {
    return json::Value(json::Object{{"name", "p"}, {"page", 1}, {"rect", json::Array{left, 0, left + 10, 10}}});
  };
  auto field = json::Value(json::Object{
      {"widgets", json::Array{json::Object{{"page", 1}, {"rect", json::Array{0, 0, 10, 10}}}}}});
  // At 9.25 the overlap is 0.75 points wide, 7.5 of the box's 100 square points, and the proposal
  // stays; at 9.24 it is 0.76 wide and the proposal goes. The other two stay because one has no
  // readable rectangle and the other lies on a different page.
  json::Array proposals{proposal(9.25), proposal(9.24), json::Value(json::Object{{"page", 1}, {"rect", "x"}}),
                        json::Value(json::Object{{"page", 2}, {"rect", json::Array{0, 0, 10, 10}}})};
  json::Array kept = drop_proposals_over_existing_fields(proposals, json::Array{field});
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.items()[0].get("rect")->as_array().at(0).as_float(), 9.25);
  EXPECT_FALSE(json_rect(json::Value(json::Array{1, 2, 3})));
  // Four leading numbers are enough and anything after them is ignored, but a string among those
  // four makes the rectangle unreadable.
  EXPECT_TRUE(json_rect(json::Value(json::Array{1, 2.5, 3, 4, "x"})));
  EXPECT_FALSE(json_rect(json::Value(json::Array{1, 2, "3", 4})));
}

TEST(DetectFormFields, GeneratedPaperForm) {
  const auto pdf = testing::read_fixture("forms/paper_form.pdf");
  json::Value reply = run_job("detectFormFields", pdf);
  ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
  const json::Array& fields = reply.get("fields")->as_array();
  std::vector<std::string> got;
  for (const json::Value& f : fields.items()) {
    // Flattening each field to one string lets a single comparison check order, name, type, page
    // and rectangle together.
    got.push_back(f.get("name")->as_string() + " " + f.get("type")->as_string() + " p" +
                  std::to_string(f.get("page")->as_uint()) + " " + compact(*f.get("rect")));
  }
  // The existing field first; the blank under it is not proposed again, and proposals do not
  // reuse its name.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "city text p2 [110,86,200,102]",
                     "name text p1 [110,79,230,99]",
                     "i_agree_to_the_terms checkbox p1 [72,119,88,135]",
                     "date_of_birth text p1 [160,159,340,179]",
                     "yes checkbox p1 [72,199,88,215]",
                     "second_box checkbox p1 [72,359,88,375]",
                     "page_1_field text p1 [86,399,206,419]",
                     "name_2 text p1 [340,79,460,99]",
                     "maybe checkbox p2 [72,119,88,135]",
                 }));
  // Page 2 only.
  json::Value two = run_job("detectFormFields", pdf, R"({"pages":[2]})");
  // These are city and maybe, the two page 2 entries above: the selection still includes the
  // existing field on that page.
  EXPECT_EQ(two.get("fields")->as_array().size(), 2u);
  // The proposals go straight back into fillForm.
  json::Array create;
  // Starts at 1 because entry 0 is the existing city field, which the PDF already holds. One
  // existing field plus eight created ones gives the nine that readForm must count.
  for (size_t i = 1; i < fields.size(); ++i) create.push_back(fields.items()[i]);
  json::Value fill = testing::run_job_with_fonts("fillForm", pdf, compact(json::Value(json::Object{{"createFields", create}})));
  ASSERT_TRUE(fill.get("ok")->as_bool()) << compact(fill);
  json::Value read = run_job("readForm", testing::reply_bytes(fill));
  EXPECT_EQ(read.get("fields")->as_array().size(), fields.size());
}

// Proposals follow lines that run across the page as displayed; a line drawn turned (on a page
// that is not) gets none rather than a strip at the page's edge.
TEST(DetectFormFields, OnlyLinesThatRunAcrossThePage) {
  struct Case {
    const char* name;
    const char* page;    // extra page keys
    const char* matrix;  // the text matrix
    size_t proposals;
  };
  // The first two matrix numbers give the direction of the baseline: 0.9986 and 0.0523 are a tilt
  // of about 3 degrees, which is tolerated, and 0.7071 twice is 45 degrees, which is not. On a
  // page with /Rotate 90 the quarter turn cancels out on display, so the expected counts swap.
  const Case cases[] = {
      {"upright", "", "1 0 0 1 72 700", 1},
      {"slightly tilted", "", "0.9986 0.0523 -0.0523 0.9986 72 700", 1},
      {"turned a quarter", "", "0 1 -1 0 300 100", 0},
      {"turned the other quarter", "", "0 -1 1 0 300 700", 0},
      {"upside down", "", "-1 0 0 -1 400 700", 0},
      {"steep", "", "0.7071 0.7071 -0.7071 0.7071 72 300", 0},
      {"turned with its turned page", "/Rotate 90 ", "0 1 -1 0 300 100", 1},
      {"upright on a turned page", "/Rotate 90 ", "1 0 0 1 72 500", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is the same in every case, so only the matrix and the page's rotation can change
    // the result.
    const std::string content = std::string("BT /F1 12 Tf ") + c.matrix + " Tm (Name: ________) Tj ET";
    const auto pdf = form_pdf({std::string(c.page) + "/Contents 20 0 R /Resources << /Font << /F1 21 0 R >> >>"},
                              {{20, testing::stream_object(content)},
                               {21, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}});
    const json::Value reply = run_job("detectFormFields", pdf);
    ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
    // The PDF has no form of its own, so every field in the reply is a proposal.
    EXPECT_EQ(reply.get("fields")->as_array().size(), c.proposals) << compact(reply);
  }
}

TEST(DetectFormFields, Refusals) {
  const auto plain = form_pdf({"", ""}, {});
  json::Value protect = run_job("protect", plain, R"({"openPassword":"pw"})");
  const auto encrypted = testing::reply_bytes(protect);
  // Each case holds a label, the input, the options and the expectation, which is either the whole
  // reply as JSON or just an error code. The encrypted cases pass the correct password, so the
  // refusal is not about a wrong one.
  const std::vector<std::tuple<std::string, std::vector<uint8_t>, std::string, std::string>> cases = {
      {"encrypted", encrypted, R"({"password":"pw"})",
       R"({"ok":false,"code":"UNSUPPORTED","message":"Password-protected PDFs are not supported in Smart Forms yet.",)"
       R"("retryable":false,"details":{"job":"detectFormFields"}})"},
      {"page selection first", encrypted, R"({"password":"pw","pages":[3]})", "UNSUPPORTED"},
      {"xfa", form_pdf({""}, {}, "/AcroForm << /XFA [] >>"), "{}",
       R"({"ok":false,"code":"UNSUPPORTED","message":"XFA forms are not supported in Smart Forms.",)"
       R"("retryable":false,"details":{"job":"detectFormFields"}})"},
      {"unknown option", plain, R"({"values":{}})", "UNSUPPORTED"},
      {"empty input", {}, "{}", "DAMAGED"},
  };
  for (const auto& [what, pdf, options, expected] : cases) {
    SCOPED_TRACE(what);
    json::Value reply = run_job("detectFormFields", pdf, options);
    // A leading brace marks a whole reply to compare; otherwise only the code is checked.
    if (expected.front() == '{') {
      EXPECT_EQ(compact(reply), expected);
    } else {
      EXPECT_EQ(reply.get("code")->as_string(), expected) << compact(reply);
      // The refusal of encrypted files has the code UNSUPPORTED too, so only the message shows
      // that page 3 of a two-page PDF was rejected first.
      if (what == "page selection first") {
        EXPECT_NE(reply.get("message")->as_string().find("out of range"), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace tesk::pdf
