/*
 * Runs short content streams through the interpreter and checks what comes out: the events a
 * recording sink receives, the state seen at each text show, and the error text when a limit ends
 * the run. Most tests call run_recorded and then read the sink and shown_texts, a list shared by
 * all runs that starts empty each time, so it must be read before the next run. Tests that need a
 * base matrix or want to look at counters build a ContentContext themselves. The document and its
 * resources are made first and serve many runs within a test.
 */
#include "text/content_interpreter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "content_recorder.hpp"
#include "core/zlib_deflate.hpp"

using namespace tesk::pdf;
using tesk::testing::RecordingSink;
using tesk::testing::run_recorded;
using tesk::testing::shown_texts;

namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
PdfObject name(std::string_view n) { return name_object(n); }
PdfObject numbers(std::vector<double> v) {
  Array a;
  for (double x : v) a.push_back(PdfObject::real(x));
  return PdfObject::array(std::move(a));
}
// Builds a Resources dictionary with one category that holds one entry. dict_set or a longer
// literal is used where a test needs more.
Dictionary category(std::string_view cat, std::string_view key, PdfObject value) {
  return Dictionary{{std::string(cat), PdfObject::dict(Dictionary{{std::string(key), std::move(value)}})}};
}
// Subtype goes in ahead of the extra entries. The content is stored as given, so a form made with
// a Filter needs its data replaced by encoded bytes afterwards.
uint32_t form(Document& doc, std::string_view content, std::vector<std::pair<std::string, PdfObject>> extra = {}) {
  extra.insert(extra.begin(), {"Subtype", name("Form")});
  return add_stream_object(doc, bytes(content), std::move(extra));
}

// Reports a wrong count but still returns something to read, so a case that showed nothing fails
// without touching an empty list. The reference points into the shared list and is good until the
// next run.
const tesk::testing::ShownText& only_show() {
  EXPECT_EQ(shown_texts().size(), 1u);
  static tesk::testing::ShownText none;
  return shown_texts().empty() ? none : shown_texts().front();
}

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(ContentInterpreter, MatrixOrder) {
  const Matrix scale{2, 0, 0, 2, 0, 0};
  const Matrix shift{1, 0, 0, 1, 10, 20};
  // The first argument is applied first. Shifting by (10, 20) and then doubling gives a shift of
  // (20, 40), while doubling first leaves the shift as it was.
  EXPECT_EQ(concat_matrix(shift, scale), (Matrix{2, 0, 0, 2, 20, 40}));
  EXPECT_EQ(concat_matrix(scale, shift), (Matrix{2, 0, 0, 2, 10, 20}));
  // The matrix turns (x, y) into (-y, x), so the corner (10, 10) goes to (-10, 10) and the origin
  // stays. The result has its lower corner first even though the input did not.
  const Rect inverted = transformed_bounds(Rect{10, 10, 0, 0}, Matrix{0, 1, -1, 0, 0, 0});
  EXPECT_EQ(inverted, (Rect{-10, 0, 0, 10}));
}

// The state a text show sees after the operators before it.
TEST(ContentInterpreter, StateAtTextShow) {
  Document doc = new_document();
  // Missing operands are handled per operator: cm with three numbers does nothing, Tz with none
  // sets zero and cs with none keeps the current space. Tr keeps the low 32 bits of its number as
  // a signed value, so 4294967297 becomes 1 and 2147483648 the smallest int.
  struct Case {
    std::string content;
    std::function<void(const tesk::testing::ShownText&)> check;
  } cases[] = {
      // Stray operands before an operator with a fixed count: it takes the last ones.
      {"1 2 3 4 5 6 7 cm (x) Tj", [](auto& s) { EXPECT_EQ(s.ctm, (Matrix{2, 3, 4, 5, 6, 7})); }},
      {"<< /A 1 >> 1 0 0 1 50 60 cm (x) Tj", [](auto& s) { EXPECT_EQ(s.ctm, (Matrix{1, 0, 0, 1, 50, 60})); }},
      {"BT [1] 7 1 0 0 1 5 6 Tm (y) (x) Tj",
       [](auto& s) {
         EXPECT_EQ(s.tm, (Matrix{1, 0, 0, 1, 5, 6}));
         // The show operator takes the last string and drops the one before it. Items are listed
         // as byte values, and 120 is the letter x.
         EXPECT_EQ(s.items, "Str([120])");
       }},
      {"(junk) /F1 12 Tf 5 3 Tc 1 0 0 0 rg 1 2 Td (x) Tj",
       [](auto& s) {
         EXPECT_EQ(s.font, "F1");
         EXPECT_EQ(s.font_size, 12);
         EXPECT_EQ(s.character_spacing, 3);
         // Of the four numbers rg takes the last three, all zero. Reading from the front would
         // have given 1, 0, 0.
         EXPECT_EQ(s.fill_components, (std::vector<double>{0, 0, 0}));
       }},
      {"1 2 3 cm (x) Tj", [](auto& s) { EXPECT_EQ(s.ctm, kIdentityMatrix); }},
      {"2 0 0 2 0 0 cm 1 0 0 1 10 20 cm (x) Tj", [](auto& s) { EXPECT_EQ(s.ctm, (Matrix{2, 0, 0, 2, 20, 40})); }},
      {"q 2 0 0 2 0 0 cm 5 Tc Q (x) Tj",
       [](auto& s) {
         // Q brings back the matrix and the character spacing together, as text parameters are
         // saved along with the graphics state.
         EXPECT_EQ(s.ctm, kIdentityMatrix);
         EXPECT_EQ(s.character_spacing, 0);
       }},
      {"Q Q 3 Ts (x) Tj", [](auto& s) { EXPECT_EQ(s.rise, 3); }},
      {"5 Tz (x) Tj", [](auto& s) { EXPECT_EQ(s.horizontal_scaling, 0.05); }},
      {"Tz (x) Tj", [](auto& s) { EXPECT_EQ(s.horizontal_scaling, 0); }},
      {"4294967297 Tr (x) Tj", [](auto& s) { EXPECT_EQ(s.render_mode, 1); }},
      {"2147483648 Tr (x) Tj", [](auto& s) { EXPECT_EQ(s.render_mode, -2147483647 - 1); }},
      {"-1 Tr (x) Tj", [](auto& s) { EXPECT_EQ(s.render_mode, -1); }},
      {"BT 10 20 TD (x) Tj",
       [](auto& s) {
         // TD sets the leading to the negated vertical move before it moves: 20 gives -20.
         EXPECT_EQ(s.leading, -20);
         EXPECT_EQ(s.tm, (Matrix{1, 0, 0, 1, 10, 20}));
       }},
      {"BT 5 TD (x) Tj",
       [](auto& s) {
         // The lone operand is the horizontal move and the vertical one counts as 0. Negating that
         // gives minus zero, which equals 0, so the sign bit is checked as well.
         EXPECT_TRUE(s.leading == 0 && std::signbit(s.leading));
         EXPECT_EQ(s.tm, (Matrix{1, 0, 0, 1, 5, 0}));
       }},
      {"BT 14 TL 1 0 0 1 5 50 Tm T* (x) Tj", [](auto& s) { EXPECT_EQ(s.tm, (Matrix{1, 0, 0, 1, 5, 36})); }},
      {"BT 14 TL (x) '", [](auto& s) { EXPECT_EQ(s.tm, (Matrix{1, 0, 0, 1, 0, -14})); }},
      {"BT 14 TL 3 4 (x) \"",
       [](auto& s) {
         // The two numbers are word spacing and then character spacing. The text then moves to the
         // next line, down by the leading of 14, before it is shown.
         EXPECT_EQ(s.word_spacing, 3);
         EXPECT_EQ(s.character_spacing, 4);
         EXPECT_EQ(s.tm, (Matrix{1, 0, 0, 1, 0, -14}));
         EXPECT_EQ(s.items, "Str([120])");
       }},
      {"BT 1 0 0 1 7 7 Tm 1 2 Tm ET BT (x) Tj", [](auto& s) { EXPECT_EQ(s.tm, kIdentityMatrix); }},
      {"[(a) -5 (b)] TJ", [](auto& s) { EXPECT_EQ(s.items, "Str([97])Num(-5)Str([98])"); }},
      {"/F1 12 Tf (x) Tj",
       [](auto& s) {
         EXPECT_EQ(s.font, "F1");
         EXPECT_EQ(s.font_size, 12);
       }},
      {"/F1 9 Tf 12 Tf (x) Tj",
       [](auto& s) {
         // The second Tf has no name and keeps F1, but its size becomes 0 and not 12.
         EXPECT_EQ(s.font, "F1");
         EXPECT_EQ(s.font_size, 0);
       }},
      {"0 0 10 10 re W n 20 20 5 5 re W n (x) Tj", [](auto& s) { EXPECT_EQ(s.clip, (Rect{20, 20, 10, 10})); }},
      {"0 0 10 10 re W S (x) Tj", [](auto& s) { EXPECT_EQ(s.clip, (Rect{0, 0, 10, 10})); }},
      {"W n (x) Tj", [](auto& s) { EXPECT_FALSE(s.clip.has_value()); }},
      {"0 0 10 10 re W 0 0 m 5 5 l n n (x) Tj", [](auto& s) { EXPECT_EQ(s.clip, (Rect{0, 0, 10, 10})); }},
      {"2 0 0 2 0 0 cm 0 0 m 10 5 l 3 9 l W* f (x) Tj", [](auto& s) { EXPECT_EQ(s.clip, (Rect{0, 0, 20, 18})); }},
      {"1 2 3 4 5 6 c 7 8 9 10 v W n (x) Tj", [](auto& s) { EXPECT_EQ(s.clip, (Rect{1, 2, 9, 10})); }},
      {"1 2 m 3 4 5 6 y W n (x) Tj", [](auto& s) { EXPECT_EQ(s.clip, (Rect{1, 2, 5, 6})); }},
      {"0 0 m h W n (x) Tj", [](auto& s) { EXPECT_EQ(s.clip, (Rect{0, 0, 0, 0})); }},
      {"h W n (x) Tj", [](auto& s) { EXPECT_EQ(s.clip, (Rect{kInf, kInf, -kInf, -kInf})); }},
      {"q 0 0 1 1 re W n Q (x) Tj", [](auto& s) { EXPECT_FALSE(s.clip.has_value()); }},
      {"1 0 0 rg (x) Tj",
       [](auto& s) {
         EXPECT_EQ(s.fill_colour_space, "DeviceRGB");
         EXPECT_EQ(s.fill_components, (std::vector<double>{1, 0, 0}));
       }},
      {"/DeviceRGB cs 0.5 sc (x) Tj", [](auto& s) { EXPECT_EQ(s.fill_components, (std::vector<double>{0.5})); }},
      {"/DeviceRGB cs sc (x) Tj", [](auto& s) { EXPECT_EQ(s.fill_components, (std::vector<double>{0, 0, 0})); }},
      {"/CMYK cs (x) Tj", [](auto& s) { EXPECT_EQ(s.fill_components, (std::vector<double>{0, 0, 0, 0})); }},
      {"/DeviceCMYK cs (x) Tj", [](auto& s) { EXPECT_EQ(s.fill_components, (std::vector<double>{0, 0, 0, 1})); }},
      {"cs (x) Tj", [](auto& s) { EXPECT_EQ(s.fill_colour_space, "DeviceGray"); }},
      {"/Pattern cs (x) Tj",
       [](auto& s) {
         // A Pattern space starts with a single zero, although no pattern has been chosen yet.
         EXPECT_EQ(s.fill_colour_space, "Pattern");
         EXPECT_EQ(s.fill_components, (std::vector<double>{0}));
       }},
      {"/Missing cs (x) Tj", [](auto& s) { EXPECT_EQ(s.fill_colour_space, "Missing"); }},
      {"0.5 g 0 0 1 RG 0 0 0 1 K (x) Tj", [](auto& s) { EXPECT_EQ(s.fill_components, (std::vector<double>{0.5})); }},
  };
  // In the clip cases W takes effect when the path is painted or ended, with the bounds of the
  // path in device space. Clips are intersected, so 0 to 10 and 20 to 25 give the rectangle 20,
  // 20, 10, 10, whose reversed corners mean that nothing is left. W without a path sets no clip,
  // while h alone leaves bounds with no points, from plus to minus infinity.
  for (const auto& c : cases) {
    RecordingSink sink;
    ASSERT_TRUE(run_recorded(doc, c.content, nullptr, sink)) << c.content;
    SCOPED_TRACE(c.content);
    c.check(only_show());
  }
}

TEST(ContentInterpreter, ColourSpacesAndGraphicsStateFromResources) {
  Document doc = new_document();
  // The number of components follows N but is kept within 1 and 32: 4 stays 4, -2 becomes 1 and
  // 1e12 becomes 32. Without N it is 3.
  const uint32_t icc4 = add_stream_object(doc, {}, {{"N", PdfObject::integer(4)}});
  const uint32_t icc_none = add_stream_object(doc, {}, {});
  const uint32_t icc_huge = add_stream_object(doc, {}, {{"N", PdfObject::real(1e12)}});
  const uint32_t icc_negative = add_stream_object(doc, {}, {{"N", PdfObject::integer(-2)}});
  Dictionary spaces{
      {"ICC4", PdfObject::array({name("ICCBased"), ref(icc4)})},
      {"ICC", PdfObject::array({name("ICCBased"), ref(icc_none)})},
      {"Huge", PdfObject::array({name("ICCBased"), ref(icc_huge)})},
      {"Neg", PdfObject::array({name("ICCBased"), ref(icc_negative)})},
      {"Idx", PdfObject::array({name("Indexed"), name("DeviceRGB"), PdfObject::integer(1), PdfObject::string("abcdef")})},
      {"N3", PdfObject::array({name("DeviceN"), PdfObject::array({name("a"), name("b"), name("c")}), name("DeviceCMYK")})},
      {"Alias", name("DeviceCMYK")},
      {"Empty", PdfObject::array()},
      {"Lab", PdfObject::array({name("Lab"), PdfObject::dict()})},
  };
  // A ca that is not a number reads as 0, so the state with true makes fills fully transparent. An
  // SMask of None beside ca does not stop ca from being applied.
  Dictionary states{
      {"True", PdfObject::dict(Dictionary{{"ca", PdfObject::boolean(true)}})},
      {"Half", PdfObject::dict(Dictionary{{"ca", PdfObject::real(0.5)}})},
      {"NoMask", PdfObject::dict(Dictionary{{"SMask", name("None")}, {"ca", PdfObject::real(0.25)}})},
      {"Font", PdfObject::dict(Dictionary{{"Font", PdfObject::array({PdfObject::dict(), PdfObject::integer(7)})}})},
  };
  Dictionary resources{{"ColorSpace", PdfObject::dict(std::move(spaces))}, {"ExtGState", PdfObject::dict(std::move(states))}};
  struct Case {
    std::string content;
    std::string space;
    // Initial colours depend on the space: zeros in most cases, but black, 0 0 0 1, for
    // DeviceCMYK, also when it is reached through an alias. sc stores the operands it gets, so two
    // numbers in the three-part DeviceN space stay two.
    std::vector<double> components;
    double alpha = 1.0;
  } cases[] = {
      {"/ICC4 cs (x) Tj", "ICCBased", {0, 0, 0, 0}},
      {"/ICC cs (x) Tj", "ICCBased", {0, 0, 0}},
      {"/Huge cs (x) Tj", "ICCBased", std::vector<double>(32, 0)},
      {"/Neg cs (x) Tj", "ICCBased", {0}},
      {"/Idx cs (x) Tj", "Indexed", {0}},
      {"/N3 cs 0.1 0.2 sc (x) Tj", "DeviceN", {0.1, 0.2}},
      {"/Alias cs (x) Tj", "DeviceCMYK", {0, 0, 0, 1}},
      {"/Empty cs (x) Tj", "Empty", {0}},
      {"/Lab cs (x) Tj", "Lab", {0, 0, 0}},
      {"/True gs (x) Tj", "DeviceGray", {0}, 0.0},
      {"/Half gs (x) Tj", "DeviceGray", {0}, 0.5},
      {"/NoMask gs (x) Tj", "DeviceGray", {0}, 0.25},
      {"/Half gs q 1 g Q (x) Tj", "DeviceGray", {0}, 0.5},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    ASSERT_TRUE(run_recorded(doc, c.content, &resources, sink)) << c.content;
    SCOPED_TRACE(c.content);
    const auto& s = only_show();
    EXPECT_EQ(s.fill_colour_space, c.space);
    EXPECT_EQ(s.fill_components, c.components);
    EXPECT_EQ(s.fill_alpha, c.alpha);
  }
  RecordingSink sink;
  ASSERT_TRUE(run_recorded(doc, "/Font gs (x) Tj", &resources, sink));
  // This font comes from a graphics state and not from a Tf operand, so the recorded name is gs.
  // The size 7 is the second element of the state's Font array.
  EXPECT_EQ(only_show().font, "gs");
  EXPECT_EQ(only_show().font_size, 7);
}

TEST(ContentInterpreter, ImagePaintSnapshots) {
  Document doc = new_document();
  // The image has no data or size, as only its Subtype decides that Do hands it to the sink.
  const uint32_t image = add_stream_object(doc, {}, {{"Subtype", name("Image")}});
  Dictionary resources = category("XObject", "Im", ref(image));
  dict_set(resources, "ColorSpace",
           PdfObject::dict(Dictionary{{"Sep", PdfObject::array({name("Separation"), name("Spot")})}}));
  RecordingSink sink;
  // Colour changes between the two draws, which shows that each event carries the paint of its own
  // moment. The last name is not in the resources and draws nothing, without failing the run.
  ASSERT_TRUE(run_recorded(doc, "/Sep cs 0.5 sc 3 0 0 4 5 6 cm /Im Do 1 0 0 rg /Im Do /Nope Do", &resources, sink));
  ASSERT_EQ(sink.events, (std::vector<std::string>{"image Im", "image Im"}));
  EXPECT_EQ(sink.paints[0].colour_space, "Separation");
  EXPECT_EQ(*sink.paints[0].components, (std::vector<double>{0.5}));
  EXPECT_EQ(*sink.paints[0].pattern_components, (std::vector<double>{0.5}));
  // The colour space object is the array from the resources. Device colours set by rg have no such
  // object, and the pattern components are gone too, as checked for the second image.
  ASSERT_TRUE(sink.paints[0].colour_space_object);
  EXPECT_TRUE(sink.paints[0].colour_space_object->is_array());
  EXPECT_EQ(sink.image_ctms[0], (Matrix{3, 0, 0, 4, 5, 6}));
  EXPECT_EQ(sink.paints[1].colour_space, "DeviceRGB");
  EXPECT_FALSE(sink.paints[1].colour_space_object);
  EXPECT_FALSE(sink.paints[1].pattern_components);

  RecordingSink failing;
  // The sink refuses the image and its own text becomes the error of the run. The BMC after it is
  // never reached.
  failing.fail_images = "image refused";
  auto r = run_recorded(doc, "/Im Do /P BMC", &resources, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "image refused");
  EXPECT_EQ(failing.events, (std::vector<std::string>{"image Im"}));
}

TEST(ContentInterpreter, RunLimits) {
  Document doc = new_document();
  const auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    // The strings grow to about ten million bytes, so the space is reserved once.
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // The state, operand and operator limits are tried at the last value that passes and at one
  // more: 8192 and 8193, 100,000 and 100,001, 5,000,000 and 5,000,001. Operands are counted for
  // each operator anew, so twice 60,000 is accepted. An empty error means that the run must
  // succeed.
  struct Case {
    std::string name;
    std::string content;
    std::string_view error;
  } cases[] = {
      {"8192 saved states", repeat("q ", 8192), ""},
      {"8193 saved states", repeat("q ", 8193), kStateNestingError},
      {"100000 operands", repeat("0 ", 100'000) + "n", ""},
      {"100001 operands", repeat("0 ", 100'001) + "n", kOperationTooLargeError},
      {"operands spread over operators", repeat("0 ", 60'000) + "n " + repeat("0 ", 60'000) + "n", ""},
      {"5000000 operators", repeat("n\n", 5'000'000), ""},
      {"5000001 operators", repeat("n\n", 5'000'001), kPageContentTooLargeError},
      {"lex failure at the very end", "/P BMC (x) Tj (" + std::string(2'000'001, 'a') + ")", kContentStringTooLongError},
      {"an unterminated image", "/P BMC BI /W 1 ID", kInlineImageError},
      // More operations than are kept ahead of running: the rest is checked before any runs.
      {"lex failure past the kept operations", repeat("/P BMC ", 500'000) + "(" + std::string(2'000'001, 'a') + ")",
       kContentStringTooLongError},
      {"image failure past the kept operations", repeat("/P BMC ", 500'000) + "BI /W 1 ID", kInlineImageError},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    auto r = run_recorded(doc, c.content, nullptr, sink);
    // Success is turned into an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.name;
    if (!r) {
      EXPECT_TRUE(sink.events.empty()) << c.name << ": a stream that fails to lex reaches no sink";
    }
  }
  // Past the kept operations, every operation still runs once and in order.
  {
    RecordingSink sink;
    // A grey 1 by 1 image of 8 bits has one byte of data, the x. With the BMC operators before it
    // and the BDC after it, the sink gets 500,002 events.
    const std::string content = repeat("/P BMC ", 500'000) + "BI /W 1 /H 1 /CS /G /BPC 8 ID x EI /P /X BDC";
    ASSERT_TRUE(run_recorded(doc, content, nullptr, sink));
    ASSERT_EQ(sink.events.size(), 500'002u);
    EXPECT_EQ(sink.events[499'999], "marked BMC");
    // Searching backwards from position 0 can only match at the start, so this tests the prefix
    // without fixing the rest of the text.
    EXPECT_EQ(sink.events[500'000].rfind("inline ", 0), 0u) << sink.events[500'000];
    EXPECT_EQ(sink.events.back(), "marked BDC");
  }
  // The operation counter belongs to the context and is never reset by a run.
  ContentContext ctx(doc);
  RecordingSink sink;
  // The counter starts two below the limit. The first run uses up exactly those two, and the
  // second goes past it although its stream is tiny.
  ctx.operations = kMaxOperationsPerRun - 2;
  const auto b = bytes("n n");
  EXPECT_TRUE(run_content_stream(ctx, b, nullptr, kIdentityMatrix, sink));
  auto r = run_content_stream(ctx, b, nullptr, kIdentityMatrix, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kRunContentTooLargeError);
}

TEST(ContentInterpreter, OperatorsAndMarkedContent) {
  Document doc = new_document();
  RecordingSink sink;
  // Stray closing brackets, an unknown operator and operands at the end with no operator are
  // passed over. An EMC without a matching start is still reported, so a sink must cope with more
  // ends than starts.
  ASSERT_TRUE(run_recorded(doc, "] >> 1 2 sh 3 foo /P <</MCID 0>> BDC (x) Tj EMC EMC /X MP /Y 1 DP /Z BMC 5 6", nullptr,
                           sink));
  EXPECT_EQ(sink.events,
            (std::vector<std::string>{"marked BDC", "text", "marked EMC", "marked EMC", "marked MP", "marked DP",
                                      "marked BMC"}));
  // Without font code, text operators show nothing.
  ContentContext ctx(doc);
  RecordingSink quiet;
  const auto b = bytes("/F1 12 Tf (abc) Tj [(a)] TJ");
  ASSERT_TRUE(run_content_stream(ctx, b, nullptr, kIdentityMatrix, quiet));
  EXPECT_TRUE(quiet.events.empty());
}

TEST(ContentInterpreter, FormXObjects) {
  Document doc = new_document();
  const uint32_t image = add_stream_object(doc, {}, {{"Subtype", name("Image")}});
  // Number 3 + k: the forms below, made in this order.
  const uint32_t self = form(doc, "(in) Tj /Self Do");
  // The form refers to itself, and its number exists only once it has been added, so Resources is
  // set afterwards.
  set_object_entry(doc, self, "Resources", PdfObject::dict(category("XObject", "Self", ref(self))));
  // A Matrix with a value that is not finite is ignored as a whole, like the one below with five
  // numbers, and the form runs with the identity matrix.
  const uint32_t nan_matrix = form(doc, "(m) Tj", {{"Matrix", numbers({2, 0, 0, 2, std::nan(""), 0})}});
  const uint32_t five = form(doc, "(m) Tj", {{"Matrix", numbers({2, 0, 0, 2, 0})}});
  // The BBox is mapped through Matrix and then cut with the clip of the caller. At scale 2 it
  // covers 20 by 20, and with a page clip of 8 by 30 only 8 by 20 remains.
  const uint32_t scaled = form(doc, "(m) Tj", {{"Matrix", numbers({2, 0, 0, 2, 0, 0})}, {"BBox", numbers({0, 0, 10, 10})}});
  const uint32_t inverted = form(doc, "(m) Tj", {{"BBox", numbers({10, 10, 0, 0})}});
  // A BBox that is not finite adds no clip, so the one set by the page stays in force.
  const uint32_t infinite = form(doc, "(m) Tj", {{"BBox", numbers({0, 0, kInf, 10})}});
  // A Resources entry of the wrong type is not the same as none: this form finds no image, while
  // the next one, without the entry, uses the resources of its caller.
  const uint32_t no_res = form(doc, "/Im Do (m) Tj", {{"Resources", PdfObject::integer(5)}});
  const uint32_t inherits = form(doc, "/Im Do (m) Tj");
  // Do runs neither this stream nor the one without a Subtype, and neither ends the run.
  const uint32_t ps = add_stream_object(doc, bytes("(ps) Tj"), {{"Subtype", name("PS")}});
  const uint32_t untyped = add_stream_object(doc, bytes("(u) Tj"), {});
  const uint32_t compressed =
      form(doc, std::string_view(), {{"Filter", name("FlateDecode")}});
  {
    // The form was made with a FlateDecode filter and no data, so the compressed bytes are put in
    // here to match it.
    Bytes packed = zlib_compress(bytes("(z) Tj"));
    object_for_update(doc, compressed)->object.as_stream_mut().data = StreamData::owned(std::move(packed));
  }
  // These bytes cannot be inflated. The sink is still asked about the form, but nothing is shown
  // and the run goes on.
  const uint32_t broken = form(doc, "garbage", {{"Filter", name("FlateDecode")}});
  Dictionary xobjects{
      {"Im", ref(image)},       {"Self", ref(self)},     {"Nan", ref(nan_matrix)}, {"Five", ref(five)},
      {"Scaled", ref(scaled)},  {"Inv", ref(inverted)},  {"Inf", ref(infinite)},   {"NoRes", ref(no_res)},
      {"Inherit", ref(inherits)}, {"PS", ref(ps)},       {"Untyped", ref(untyped)}, {"Zip", ref(compressed)},
      {"Broken", ref(broken)},
  };
  Dictionary resources{{"XObject", PdfObject::dict(std::move(xobjects))}};

  struct Case {
    std::string content;
    // A form first gives the event hidden?, then the events of its content. The inner Do of the
    // form that calls itself adds no second question, so it is skipped before the sink is asked.
    std::vector<std::string> events;
    std::function<void()> check;
  } cases[] = {
      {"/Self Do", {"hidden?", "text"}, [] { EXPECT_EQ(shown_texts()[0].items, "Str([105, 110])"); }},
      {"/Nan Do", {"hidden?", "text"}, [] { EXPECT_EQ(shown_texts()[0].ctm, kIdentityMatrix); }},
      {"/Five Do", {"hidden?", "text"}, [] { EXPECT_EQ(shown_texts()[0].ctm, kIdentityMatrix); }},
      {"1 0 0 1 5 0 cm /Scaled Do", {"hidden?", "text"},
       [] {
         // The form's own matrix is applied before that of the page: scale by 2, then shift by 5.
         // The BBox of 10 by 10 becomes 20 by 20 in the same way and starts at x = 5.
         EXPECT_EQ(shown_texts()[0].ctm, (Matrix{2, 0, 0, 2, 5, 0}));
         EXPECT_EQ(shown_texts()[0].clip, (Rect{5, 0, 25, 20}));
       }},
      {"0 0 8 30 re W n /Scaled Do", {"hidden?", "text"},
       [] { EXPECT_EQ(shown_texts()[0].clip, (Rect{0, 0, 8, 20})); }},
      {"/Inv Do", {"hidden?", "text"}, [] { EXPECT_EQ(shown_texts()[0].clip, (Rect{0, 0, 10, 10})); }},
      {"1 1 2 2 re W n /Inf Do", {"hidden?", "text"}, [] { EXPECT_EQ(shown_texts()[0].clip, (Rect{1, 1, 3, 3})); }},
      {"/NoRes Do", {"hidden?", "text"}, nullptr},
      {"/Inherit Do", {"hidden?", "image Im", "text"}, nullptr},
      // Do takes its last operand: a stray one after the name leaves nothing to draw.
      {"/PS Do /Untyped Do /Missing Do /Im 1 Do 1 /Im Do", {"image Im"}, nullptr},
      {"/Zip Do /Broken Do", {"hidden?", "text", "hidden?"}, [] { EXPECT_EQ(shown_texts()[0].items, "Str([122])"); }},
      {"/F1 9 Tf 5 Tc 7 TL 3 Tr 2 Ts 50 Tz 0.5 g /Self Do", {"hidden?", "text"},
       [] {
         const auto& s = shown_texts()[0];
         // Font, size and fill colour pass from the caller into the form. Character spacing,
         // leading, render mode, rise and horizontal scaling start again from their defaults.
         EXPECT_EQ(s.font, "F1");
         EXPECT_EQ(s.font_size, 9);
         EXPECT_EQ(s.fill_components, (std::vector<double>{0.5}));
         EXPECT_EQ(s.character_spacing, 0);
         EXPECT_EQ(s.leading, 0);
         EXPECT_EQ(s.render_mode, 0);
         EXPECT_EQ(s.rise, 0);
         EXPECT_EQ(s.horizontal_scaling, 1);
       }},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    ASSERT_TRUE(run_recorded(doc, c.content, &resources, sink)) << c.content;
    EXPECT_EQ(sink.events, c.events) << c.content;
    if (c.check) {
      SCOPED_TRACE(c.content);
      c.check();
    }
  }
  RecordingSink hiding;
  // The sink answers that each form is hidden. The question is the only event then, since neither
  // the text nor the image inside is run.
  hiding.hide_forms = true;
  ASSERT_TRUE(run_recorded(doc, "/Self Do /Inherit Do", &resources, hiding));
  EXPECT_EQ(hiding.events, (std::vector<std::string>{"hidden?", "hidden?"}));
}

TEST(ContentInterpreter, FormLimits) {
  Document doc = new_document();
  // A chain of 33 distinct forms, each calling the next: the 33rd runs at depth 33.
  std::vector<uint32_t> chain;
  for (int i = 0; i < 34; ++i) chain.push_back(form(doc, i == 33 ? "(end) Tj" : "/Next Do"));
  for (int i = 0; i + 1 < 34; ++i) {
    // The links are set in a second pass because each form needs the number of the one after it,
    // which does not exist while the first is being made.
    set_object_entry(doc, chain[i], "Resources", PdfObject::dict(category("XObject", "Next", ref(chain[i + 1]))));
  }
  Dictionary deep = category("XObject", "Next", ref(chain[2]));   // 32 levels below the page
  Dictionary deeper = category("XObject", "Next", ref(chain[1]));  // 33 levels
  RecordingSink ok_sink;
  EXPECT_TRUE(run_recorded(doc, "/Next Do", &deep, ok_sink));
  // The only text is in the last form, so one show proves that the whole chain of 32 was run.
  EXPECT_EQ(shown_texts().size(), 1u);
  RecordingSink deep_sink;
  auto r = run_recorded(doc, "/Next Do", &deeper, deep_sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kFormDepthError);

  // Every Do of a form counts, skipped ones too.
  const uint32_t self = form(doc, "/Self Do");
  // Inside itself the form is skipped, so each Do on the page leads to exactly one more that is
  // counted and not run.
  set_object_entry(doc, self, "Resources", PdfObject::dict(category("XObject", "Self", ref(self))));
  Dictionary resources = category("XObject", "Self", ref(self));
  ContentContext ctx(doc);
  RecordingSink sink;
  std::string content;
  for (int i = 0; i < 500'000; ++i) content += "/Self Do\n";
  const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  EXPECT_TRUE(run_content_stream(ctx, b, &resources, kIdentityMatrix, sink));
  // 500,000 calls on the page and as many skipped ones inside make a million, the last count that
  // passes.
  EXPECT_EQ(ctx.form_invocations, 1'000'000u);
  // The same context is used again, so its counter is still at the limit and a single further Do
  // ends the run.
  auto again = interpret_content(ctx, bytes("/Self Do"), &resources, kIdentityMatrix, sink, 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kRunContentTooLargeError);
}

TEST(ContentInterpreter, NestedContentIsDecodedOnceAndBudgeted) {
  Document doc = new_document();
  const uint32_t packed = form(doc, "", {{"Filter", name("FlateDecode")}});
  // A million spaces hold no operators, so the form does no work and only its decoded size counts.
  object_for_update(doc, packed)->object.as_stream_mut().data =
      StreamData::owned(zlib_compress(Bytes(1'000'000, ' ')));
  Dictionary resources = category("XObject", "Fm", ref(packed));
  ContentContext ctx(doc);
  RecordingSink sink;
  std::string content;
  for (int i = 0; i < 20; ++i) content += "/Fm Do ";
  const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  ASSERT_TRUE(run_content_stream(ctx, b, &resources, kIdentityMatrix, sink));
  EXPECT_EQ(ctx.decoded_content.size(), 1u);
  // Decoding happens once, but each run of the form is charged in full: 20 times 1,000,000 bytes.
  EXPECT_EQ(ctx.nested_content_bytes, 20'000'000u);
  // Past the budget the run ends, before the content that would pass it is run.
  ctx.nested_content_budget = 19'999'999;
  auto r = run_content_stream(ctx, b, &resources, kIdentityMatrix, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kRunContentTooLargeError);
  EXPECT_EQ(ContentContext(doc).nested_content_budget, kMaxNestedContentBytes);
}

TEST(ContentInterpreter, TilingPatternsAndSoftMasks) {
  Document doc = new_document();
  const uint32_t cell = add_stream_object(
      doc, bytes("(cell) Tj"),
      {{"PatternType", PdfObject::integer(1)}, {"Matrix", numbers({1, 0, 0, 1, 100, 0})}});
  const uint32_t shading = add_stream_object(doc, bytes("(shade) Tj"), {{"PatternType", PdfObject::integer(2)}});
  // The group's content sets a graphics state that leads to the same mask and so back to this
  // group. Running it must not go round for ever.
  const uint32_t group = form(doc, "(mask) Tj /Again gs");
  const uint32_t mask_state = add_object(doc, PdfObject::dict(Dictionary{
                                                  {"SMask", PdfObject::dict(Dictionary{{"G", ref(group)}})},
                                              })).number;
  Dictionary resources{
      {"Pattern", PdfObject::dict(Dictionary{{"P0", ref(cell)}, {"Sh", ref(shading)}})},
      {"ExtGState", PdfObject::dict(Dictionary{{"Mask", ref(mask_state)}, {"Again", ref(mask_state)},
                                               {"Half", PdfObject::dict(Dictionary{{"ca", PdfObject::real(0.5)}})}})},
  };
  // The group's resources name the state that names the group, so this link can be set only when
  // both objects exist. A copy is stored because the original is still passed to the runs below.
  set_object_entry(doc, group, "Resources", PdfObject::dict(clone_dict(resources)));
  {
    ContentContext ctx(doc);
    // This run needs a base matrix and so sets up its own context. It must install the font hooks
    // and clear the shared list itself, or texts of earlier runs would be counted.
    ctx.fonts = &tesk::testing::recording_font_hooks();
    RecordingSink sink;
    shown_texts().clear();
    const auto b = bytes(
        "2 0 0 2 0 0 cm /Pattern cs /P0 scn 0 0 1 1 re f 0 0 1 1 re f /Pattern CS /P0 SCN 0 0 1 1 re S "
        "/Sh scn 0 0 1 1 re f");
    ASSERT_TRUE(run_content_stream(ctx, b, &resources, Matrix{1, 0, 0, 1, 0, 50}, sink));
    // Two fills and a stroke use the same cell, yet its content runs once. The pattern of type 2
    // is a shading, and its stream is not run as content.
    ASSERT_EQ(shown_texts().size(), 1u);
    EXPECT_EQ(shown_texts()[0].items, "Str([99, 101, 108, 108])");
    // The cell is placed by the pattern's matrix and the base matrix of the run, 100 across and 50
    // up. The page's own scale by 2 does not reach it.
    EXPECT_EQ(shown_texts()[0].ctm, (Matrix{1, 0, 0, 1, 100, 50}));
  }
  RecordingSink stroke_sink;
  ASSERT_TRUE(run_recorded(doc, "/Pattern CS /P0 SCN 0 0 m 1 1 l S /P0 scn f", &resources, stroke_sink));
  EXPECT_EQ(shown_texts().size(), 1u) << "a stroke runs the cell; a fill without a path runs nothing";

  RecordingSink off;
  // With the last argument false soft mask groups are not run, so setting the mask shows no text.
  ASSERT_TRUE(run_recorded(doc, "/Mask gs", &resources, off, false));
  EXPECT_TRUE(shown_texts().empty());
  RecordingSink on;
  ASSERT_TRUE(run_recorded(doc, "/Half gs /Mask gs (page) Tj", &resources, on, true));
  ASSERT_EQ(shown_texts().size(), 2u) << "a group that sets itself again runs once";
  // The group runs when gs sets the mask, ahead of the page's text, and starts with full alpha.
  // The page's 0.5 is back in force for the text after it.
  EXPECT_EQ(shown_texts()[0].fill_alpha, 1.0);
  EXPECT_EQ(shown_texts()[1].fill_alpha, 0.5);
}

TEST(ContentInterpreter, InlineImages) {
  Document doc = new_document();
  // Two by two pixels of three bytes are 12 bytes. The data has an EI between spaces on purpose:
  // only a length worked out from the dictionary gets past it.
  const std::string twelve = "ab EI cdefgh";
  struct Case {
    std::string name;
    // When the size cannot be worked out, as with a filter, an unknown colour space or a
    // fractional width, EI is searched for. It must follow white space, of which one byte is
    // dropped, so CR LF leaves the CR in the data. An EI soon followed by control or binary bytes
    // is taken as data. A mask has one bit per pixel, so 16 by 2 is the four bytes EIEI.
    std::string content;
    std::string event;  // "" when the run fails with the image error
  } cases[] = {
      {"direct end over EI in the data", "BI /W 2 /H 2 /CS /RGB /BPC 8 ID " + twelve + "EI Q",
       "inline Dict([(W, Num(2)), (H, Num(2)), (CS, Name(RGB)), (BPC, Num(8))]) " + twelve},
      {"direct end before a space", "BI /W 2 /H 2 /CS /RGB ID " + twelve + " EI", "inline Dict([(W, Num(2)), (H, Num(2)), (CS, Name(RGB))]) " + twelve},
      {"long names", "BI /Width 2 /Height 1 /ColorSpace /DeviceGray ID xy\nEI", "inline Dict([(Width, Num(2)), (Height, Num(1)), (ColorSpace, Name(DeviceGray))]) xy"},
      {"image mask", "BI /IM true /W 16 /H 2 ID EIEI EI", "inline Dict([(IM, Bool(true)), (W, Num(16)), (H, Num(2))]) EIEI"},
      {"filtered data searched past binary", "BI /F /AHx ID 00 EI \x80\x81 11\nEI", "inline Dict([(F, Name(AHx))]) 00 EI \x80\x81 11"},
      {"control bytes in the window", "BI /F /AHx ID a EI \x01 b EI", "inline Dict([(F, Name(AHx))]) a EI \x01 b"},
      {"EI ending the content", "BI /F /AHx ID abc EI", "inline Dict([(F, Name(AHx))]) abc"},
      {"LF before EI is not data", "BI /F /AHx ID abc\nEI", "inline Dict([(F, Name(AHx))]) abc"},
      {"CR LF keeps the CR", "BI /F /AHx ID abc\r\nEI", "inline Dict([(F, Name(AHx))]) abc\r"},
      {"CR LF after ID is skipped", "BI /F /AHx ID\r\nabc EI", "inline Dict([(F, Name(AHx))]) abc"},
      {"unknown space searched", "BI /W 1 /H 1 /CS /CalRGB ID xyz EI", "inline Dict([(W, Num(1)), (H, Num(1)), (CS, Name(CalRGB))]) xyz"},
      {"fraction in the width searched", "BI /W 1.5 /H 1 /CS /G ID xyz EI", "inline Dict([(W, Num(1.5)), (H, Num(1)), (CS, Name(G))]) xyz"},
      {"data right after ID", "BI /F /AHx ID(ab EI", "inline Dict([(F, Name(AHx))]) (ab"},
      {"keywords and repeats in the dictionary", "BI /W 1 foo /W 3 /H 1 /G ] ID abc EI", "inline Dict([(W, Num(3)), (H, Num(1)), (G, Null)]) abc"},
      {"empty filter list", "BI /W 1 /H 1 /CS /G /F [] ID x EI", "inline Dict([(W, Num(1)), (H, Num(1)), (CS, Name(G)), (F, Array([]))]) x"},
      {"a key swallows ID", "BI /W 1 /F ID abc EI", ""},
      {"no EI", "BI /F /AHx ID abcdef", ""},
      {"one byte after ID", "BI ID x", ""},
      {"EI glued to data", "BI /F /AHx ID abcEI", ""},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    // The colour set first shows in the paint given with the image. In the failing cases it also
    // shows that a valid operator ahead of the damaged image changes nothing about the error.
    auto r = run_recorded(doc, "1 0 0 rg " + c.content, nullptr, sink);
    if (c.event.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), kInlineImageError) << c.name;
      EXPECT_TRUE(sink.events.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    ASSERT_EQ(sink.events, (std::vector<std::string>{c.event})) << c.name;
    EXPECT_EQ(sink.paints[0].colour_space, "DeviceRGB") << c.name;
  }
}
