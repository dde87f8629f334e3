// Loading PDF font dictionaries: simple, composite and Type 3 fonts, the encoding order, W/W2
// and their limits, ascent/descent rules, the per-run cache behind Tf and gs, code_text.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "text/fonts.hpp"
#include "text/pdffont.hpp"

namespace tesk::pdf {
namespace {

// These builders keep the dictionaries below short. Integers and reals stay separate because
// several tests depend on how a fraction is cut off.
PdfObject N(std::string_view n) { return name_object(n); }
PdfObject I(int64_t v) { return PdfObject::integer(v); }
PdfObject R(double v) { return PdfObject::real(v); }
PdfObject A(std::vector<PdfObject> items) { return PdfObject::array(std::move(items)); }
PdfObject D(Dictionary d) { return PdfObject::dict(std::move(d)); }
// The bytes are copied into the stream, so the caller's string may be a temporary. A plain literal
// ends at its first zero byte, so data with zeros has to come as a std::string of known length.
PdfObject S(std::string_view data, Dictionary d = {}) {
  return PdfObject::stream(std::move(d), StreamData::owned(Bytes(data.begin(), data.end())));
}
PdfObject Ref(uint32_t n) { return PdfObject::reference(n); }

// Use this overload when the dictionary holds references, since they are looked up in the given
// document. A failed load is recorded and an empty font returned, so the test can go on.
PdfFont load_ok(const Document& doc, const Dictionary& dict) {
  auto f = load_font(doc, dict);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error());
  return f ? std::move(*f) : PdfFont{};
}
// The document here ends with the call, so this suits dictionaries whose parts are all direct, and
// the returned font has to stand on its own.
PdfFont load_ok(const Dictionary& dict) {
  const Document doc = new_document();
  return load_ok(doc, dict);
}
// The reverse of load_ok: a load that succeeds is the failure, and it yields an empty message.
std::string load_error(const Dictionary& dict) {
  const Document doc = new_document();
  auto f = load_font(doc, dict);
  EXPECT_FALSE(f.has_value());
  return f ? "" : f.error();
}

// A null encoding leaves the key out altogether, which is how the tests build a composite font
// without a character map.
Dictionary type0(PdfObject encoding, Dictionary descendant = {}) {
  Dictionary d{{"Subtype", N("Type0")}, {"BaseFont", N("X")}, {"DescendantFonts", A({D(std::move(descendant))})}};
  if (!encoding.is_null()) d.set("Encoding", std::move(encoding));
  return d;
}

TEST(LoadFont, CommonStart) {
  const PdfFont plain = load_ok(Dictionary{{"BaseFont", N("Foo")}});
  // A missing Subtype is read as Type1.
  EXPECT_EQ(plain.subtype, "Type1");
  EXPECT_FALSE(plain.is_type0 || plain.is_type3);
  EXPECT_EQ(plain.base_font, "Foo");
  // A name that matches no standard font leaves standard_name empty and borrows Helvetica's
  // metrics. The comparison is between pointers, so it must be the shared table itself.
  EXPECT_EQ(plain.standard_name, std::nullopt);
  EXPECT_EQ(plain.fallback_metrics, standard_font_metrics("Helvetica"));
  // With no BaseFont, or an empty one, the font takes its name from Name. The byte E9 is not valid
  // UTF-8 alone and comes out as U+00E9.
  EXPECT_EQ(load_ok(Dictionary{{"Subtype", N("")}, {"Name", N("F1")}}).base_font, "F1");
  EXPECT_EQ(load_ok(Dictionary{{"Subtype", N("TrueType")}, {"BaseFont", N("")}, {"Name", N("\xE9")}}).base_font,
            "\xC3\xA9");
  // The subset prefix and the comma style are resolved for the match with a standard font, while
  // base_font keeps the name as written. A font with a standard match has no fallback metrics.
  const PdfFont arial = load_ok(Dictionary{{"BaseFont", N("ABCDEF+Arial,Bold")}});
  EXPECT_EQ(arial.base_font, "ABCDEF+Arial,Bold");
  EXPECT_EQ(arial.standard_name, "Helvetica-Bold");
  EXPECT_EQ(arial.fallback_metrics, nullptr);
  // The name Identity-H sets the flag; the similar Identity does not.
  EXPECT_TRUE(load_ok(Dictionary{{"ToUnicode", N("Identity-H")}}).to_unicode_identity);
  EXPECT_FALSE(load_ok(Dictionary{{"ToUnicode", N("Identity")}}).to_unicode_identity);
  const PdfFont tu = load_ok(Dictionary{{"ToUnicode", S("1 beginbfchar <41> <0058> endbfchar")}});
  ASSERT_TRUE(tu.to_unicode);
  EXPECT_EQ(code_text(tu, 0x41), "X");
  // An error inside the ToUnicode map fails the whole font load. Falling back to another font is
  // left to the callers tested further down.
  EXPECT_EQ(load_error(Dictionary{{"ToUnicode", S("/Adobe-GB1-UCS2 usecmap")}}),
            "This PDF uses a character map that is not available.");
}

TEST(LoadFont, CompositeEncodings) {
  // An identity encoding is kept as a flag and no map is stored, so code that reads encoding_cmap
  // has to check identity_encoding first.
  const PdfFont v = load_ok(type0(N("Identity-V")));
  EXPECT_TRUE(v.is_type0 && v.vertical && v.identity_encoding);
  EXPECT_FALSE(v.encoding_cmap);
  EXPECT_FALSE(load_ok(type0(N("Identity-H"))).vertical);
  EXPECT_EQ(load_error(type0(N("UniGB-UCS2-H"))), "This PDF uses a character map that is not available.");
  // A missing encoding and one of the wrong type, here a number, give the same error.
  EXPECT_EQ(load_error(type0(PdfObject())), "This PDF has a composite font without a character map.");
  EXPECT_EQ(load_error(type0(I(3))), "This PDF has a composite font without a character map.");
  // For an embedded map the direction comes from its WMode, not from a name.
  const PdfFont embedded = load_ok(type0(S("/WMode 1 def 1 begincodespacerange <00> <FF> endcodespacerange")));
  ASSERT_TRUE(embedded.encoding_cmap);
  EXPECT_TRUE(embedded.vertical);
  EXPECT_EQ(embedded.encoding_cmap->codespace_ranges.size(), 1u);
  // A name ending in -V sets vertical even though the load then fails on the name.
  EXPECT_FALSE(load_ok(type0(S("1 begincodespacerange <00> <FF> endcodespacerange"))).vertical);
  // Composite fonts keep Helvetica's metrics for the ascent and descent.
  EXPECT_DOUBLE_EQ(v.ascent, 0.931);
  EXPECT_DOUBLE_EQ(v.descent, -0.225);
}

TEST(LoadFont, CidWidths) {
  auto widths_of = [](std::vector<PdfObject> w) {
    return load_ok(type0(N("Identity-H"), Dictionary{{"W", A(std::move(w))}})).cid_widths;
  };
  // The array form gives consecutive CIDs from its first number: 1 gets 500 and 2 gets 600.5.
  EXPECT_EQ(widths_of({I(1), A({I(500), R(600.5)})}), (std::unordered_map<uint32_t, double>{{1, 500}, {2, 600.5}}));
  // The form with three numbers gives one width to a whole range. The limit of 70,000 is on last
  // minus first, so 0 to 70000 passes and fills 70,001 entries.
  EXPECT_EQ(widths_of({I(0), I(70000), I(500)}).size(), 70001u);
  EXPECT_EQ(widths_of({I(5), I(3), I(500), I(7), I(7), N("x")}),
            (std::unordered_map<uint32_t, double>{{7, 0}}));  // reversed range; x reads as 0
  // CIDs are unsigned 32-bit values, so -1 becomes 4294967295. Fractions are cut off: 1.5 to 2.5
  // covers CIDs 1 and 2.
  EXPECT_EQ(widths_of({I(-1), A({I(9)}), R(1.5), R(2.5), I(4)}),
            (std::unordered_map<uint32_t, double>{{4294967295u, 9}, {1, 4}, {2, 4}}));
  // The sum over the table also counts last minus first: five times 70,000 plus 50,000 is 400,000,
  // while the entries stored come to 400,006.
  std::vector<PdfObject> total;
  for (int k = 0; k < 5; ++k) total.insert(total.end(), {I(k * 100000), I(k * 100000 + 70000), I(1)});
  total.insert(total.end(), {I(900000), I(950000), I(2)});
  EXPECT_EQ(widths_of(total).size(), 5u * 70001u + 50001u);  // exactly 400,000
  // The first table has one range that is a step too wide. The second adds the range 0 to 1 to the
  // full table, for a sum of 400,001. It fails although CIDs 0 and 1 already have widths, so
  // repeated CIDs are counted again.
  const std::vector<std::vector<PdfObject>> failing = {
      {I(0), I(70001), I(500)},
      [&] {
        auto t = total;
        t.insert(t.end(), {I(0), I(1), I(1)});
        return t;
      }(),
  };
  for (const auto& w : failing) {
    EXPECT_EQ(load_error(type0(N("Identity-H"), Dictionary{{"W", A(w)}})), "This PDF has an unsupported font width table.");
  }
  // Vertical metrics come in threes: advance, then the x and y of the origin. CID 1 takes the
  // first three numbers, and the lone -500 after them is an incomplete group and is dropped. The
  // range 10 to 11 adds two more CIDs, which makes three.
  const PdfFont dw = load_ok(type0(N("Identity-H"), Dictionary{{"DW", I(700)},
                                                                {"DW2", A({I(900), I(-900)})},
                                                                {"W2", A({I(1), A({I(-1000), I(250), I(880), I(-500)}),
                                                                          I(10), I(11), I(-800), I(300), I(700)})}}));
  EXPECT_EQ(dw.default_width, 700);
  EXPECT_EQ(dw.default_vertical, (std::array<double, 2>{900, -900}));
  ASSERT_EQ(dw.cid_vertical.size(), 3u);
  EXPECT_EQ(dw.cid_vertical.at(1).w1y, -1000);
  EXPECT_EQ(dw.cid_vertical.at(1).vx, 250);
  EXPECT_EQ(dw.cid_vertical.at(11).vy, 700);
  // A default width of the wrong type reads as 0, but a null counts as absent and leaves the
  // default of 1000.
  EXPECT_EQ(load_ok(type0(N("Identity-H"), Dictionary{{"DW", N("x")}})).default_width, 0);
  EXPECT_EQ(load_ok(type0(N("Identity-H"), Dictionary{{"DW", PdfObject()}})).default_width, 1000);
  // W2 has the same limit on a single range as W and fails with the same message.
  EXPECT_EQ(load_error(type0(N("Identity-H"), Dictionary{{"W2", A({I(0), I(70001), I(1), I(2), I(3)})}})),
            "This PDF has an unsupported font width table.");
  // A huge first CID must not spin: the range is counted in steps.
  EXPECT_EQ(widths_of({R(1e17), R(1e17), I(3)}).size(), 1u);
}

TEST(LoadFont, SimpleWidthsAndDifferences) {
  std::vector<PdfObject> ten(10, I(100));
  // Ten widths from code 250 would run to 259; codes 250 to 255 take the first six and the rest
  // are dropped. A code without a width holds NaN, so test it with isnan and not by comparison.
  const PdfFont a = load_ok(Dictionary{{"FirstChar", I(250)}, {"Widths", A(ten)}});
  EXPECT_TRUE(a.has_widths_array);
  EXPECT_TRUE(std::isnan(a.widths[249]));
  EXPECT_EQ(a.widths[250], 100);
  EXPECT_EQ(a.widths[255], 100);
  // The first two widths belong to codes -2 and -1 and are dropped, so code 0 gets the third,
  // 300.5. An item that is no number leaves its code without a width, where the W table of a
  // composite font reads it as 0.
  const PdfFont b = load_ok(Dictionary{{"FirstChar", I(-2)}, {"Widths", A({I(100), I(200), R(300.5), N("x"), I(5)})}});
  EXPECT_EQ(b.widths[0], 300.5);
  EXPECT_TRUE(std::isnan(b.widths[1]));
  EXPECT_EQ(b.widths[2], 5);
  // The flag tells that the array exists, even if it is empty or gives no code a width.
  EXPECT_TRUE(load_ok(Dictionary{{"FirstChar", I(256)}, {"Widths", A(ten)}}).has_widths_array);
  EXPECT_TRUE(load_ok(Dictionary{{"Widths", A({})}}).has_widths_array);

  // There is no base encoding here and the font has no program, so the names given lie over
  // StandardEncoding.
  auto diffs = [](std::vector<PdfObject> d) {
    return load_ok(Dictionary{{"Encoding", D(Dictionary{{"Differences", A(std::move(d))}})}}).encoding;
  };
  // The code still counts up while it is below 0: "a" falls on -1 and is dropped, and "b" lands on
  // 0.
  const EncodingTable d1 = diffs({I(-1), N("a"), N("b")});
  EXPECT_EQ(d1[0], "b");
  EXPECT_EQ(d1[1], "");  // StandardEncoding has nothing at 1
  // A name past 255 is dropped as well, and the next number starts a new run. Codes without an
  // entry keep their base name.
  const EncodingTable d2 = diffs({I(300), N("x"), I(10), N("y")});
  EXPECT_EQ(d2[10], "y");
  EXPECT_EQ(d2[0x41], "A");
  // The start 65.7 is cut to 65, so the second name lands on 66, which is 0x42.
  EXPECT_EQ(diffs({R(65.7), N("z"), N("zz")})[0x42], "zz");
}

TEST(LoadFont, EncodingOrder) {
  Document doc = new_document();
  // Object 10 is a Type 1 program whose own encoding names one code, 65, and object 11 is the
  // descriptor that points to it.
  set_object(doc, 10, S("/Encoding 256 array dup 65 /Q put readonly def"));
  set_object(doc, 11, D(Dictionary{{"FontFile", Ref(10)}}));
  struct Case {
    std::string name;
    Dictionary font;
    int code;
    std::string want;
  };
  // Each case sets one source against the next. A named encoding replaces the built-in one of a
  // Symbol font or of the program; a name the loader does not know ends in StandardEncoding. When
  // the program's encoding is used, a code it leaves out stays empty instead of taking "B" from
  // StandardEncoding. Differences are laid over whatever base was chosen.
  const std::vector<Case> cases = {
      {"named", Dictionary{{"Encoding", N("WinAnsiEncoding")}}, 0x80, "Euro"},
      {"base of a dictionary", Dictionary{{"Encoding", D(Dictionary{{"BaseEncoding", N("MacRomanEncoding")}})}}, 0x80,
       "Adieresis"},
      {"unknown name", Dictionary{{"Encoding", N("MacExpertEncoding")}}, 0x27, "quoteright"},
      {"Symbol built-in", Dictionary{{"BaseFont", N("Symbol")}}, 0x61, "alpha"},
      {"Symbol named", Dictionary{{"BaseFont", N("Symbol")}, {"Encoding", N("WinAnsiEncoding")}}, 0x61, "a"},
      {"Dingbats built-in", Dictionary{{"BaseFont", N("ABCDEF+ZapfDingbats")}}, 0x34, "a20"},
      {"Type 1 program", Dictionary{{"FontDescriptor", Ref(11)}}, 0x41, "Q"},
      {"Type 1 program gap", Dictionary{{"FontDescriptor", Ref(11)}}, 0x42, ""},
      {"program under a name", Dictionary{{"FontDescriptor", Ref(11)}, {"Encoding", N("StandardEncoding")}}, 0x41, "A"},
      {"program then differences",
       Dictionary{{"FontDescriptor", Ref(11)}, {"Encoding", D(Dictionary{{"Differences", A({I(66), N("R")})}})}}, 0x42,
       "R"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_ok(doc, c.font).encoding[c.code], c.want) << c.name;
  EXPECT_EQ(load_ok(doc, Dictionary{{"FontDescriptor", Ref(11)}}).program_kind, FontProgramKind::Type1);
}

TEST(LoadFont, CompactProgramWithRosUsesStandardEncoding) {
  // Header, Name INDEX ("F"), Top DICT INDEX holding ROS, empty String INDEX.
  const std::string cff("\x01\x00\x04\x01" "\x00\x01\x01\x01\x02" "F"
                        "\x00\x01\x01\x01\x06" "\x8b\x8b\x8b\x0c\x1e" "\x00\x00", 21);
  Document doc = new_document();
  set_object(doc, 5, S(cff));
  // ROS marks a CID-keyed program, which has no encoding of its own for single-byte codes. They
  // start from StandardEncoding, and the Differences still apply: 0x41 stays "A" and code 1
  // becomes "one".
  const PdfFont f = load_ok(doc, Dictionary{{"Subtype", N("Type1")},
                                            {"FontDescriptor", D(Dictionary{{"FontFile3", Ref(5)}})},
                                            {"Encoding", D(Dictionary{{"Differences", A({I(1), N("one")})}})}});
  EXPECT_EQ(f.program_kind, FontProgramKind::Compact);
  EXPECT_EQ(f.encoding[0x41], "A");
  EXPECT_EQ(f.encoding[1], "one");
}

// A compact program is read for its sfnt tables while the font loads (its bytes are not kept),
// so an OpenType wrapper still gives its advances later; a Type 1 program gives none.
TEST(LoadFont, ProgramSfntTablesOutliveTheLoad) {
  std::vector<uint8_t> ttf = testing::read_fixture("fonts/composite.ttf");
  std::string otto(ttf.begin(), ttf.end());
  // Just the four-byte tag changes, so the tables remain those of the TrueType fixture while the
  // file is taken for OpenType.
  otto.replace(0, 4, "OTTO");
  Document doc = new_document();
  set_object(doc, 5, S(otto));
  set_object(doc, 6, S("%!PS-AdobeFont-1.0: Foo\n/Encoding StandardEncoding def\n"));
  const PdfFont open_type =
      load_ok(doc, Dictionary{{"Subtype", N("Type1")}, {"FontDescriptor", D(Dictionary{{"FontFile3", Ref(5)}})}});
  EXPECT_EQ(open_type.program_kind, FontProgramKind::Compact);
  // Reading the same bytes directly gives the reference values for the tables kept by the loaded
  // font.
  const auto direct = read_sfnt_font(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(otto.data()), otto.size()));
  ASSERT_TRUE(direct.has_value());
  // The pointer refers to data held by the font, so open_type has to stay alive while it is used.
  const SfntFont* kept = load_sfnt_font(open_type);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->advances, direct->advances);
  EXPECT_EQ(kept->units_per_em, direct->units_per_em);
  const PdfFont type1 =
      load_ok(doc, Dictionary{{"Subtype", N("Type1")}, {"FontDescriptor", D(Dictionary{{"FontFile", Ref(6)}})}});
  EXPECT_EQ(type1.program_kind, FontProgramKind::Type1);
  EXPECT_EQ(load_sfnt_font(type1), nullptr);
}

TEST(LoadFont, AscentAndDescent) {
  struct Case {
    std::string name;
    Dictionary font;
    double ascent, descent;
  };
  // Foo is not a standard font, so the results of these cases come from the descriptor or the
  // defaults.
  auto desc = [](Dictionary d) { return Dictionary{{"BaseFont", N("Foo")}, {"FontDescriptor", D(std::move(d))}}; };
  // Descriptor values are thousandths: 1500 gives 1.5. An ascent of 300 is rejected, and a
  // positive descent has its sign turned. A shallow descent of -20 holds when the box bottom is
  // near it, as -18 is, but not at -26 and not without an Ascent; it then becomes -0.2. An empty
  // descriptor is enough to turn off Helvetica's own metrics. A Type 3 box is scaled by the
  // FontMatrix, 90 x 0.01 = 0.9, and a box without height gives the defaults.
  const std::vector<Case> cases = {
      {"defaults", Dictionary{{"BaseFont", N("Foo")}}, 0.8, -0.2},
      {"Helvetica", Dictionary{{"BaseFont", N("Helvetica")}}, 0.931, -0.225},
      {"Courier", Dictionary{{"BaseFont", N("Courier")}}, 0.805, -0.25},
      {"Symbol", Dictionary{{"BaseFont", N("Symbol")}}, 1.010, -0.293},
      {"ascent too small", desc({{"Ascent", I(300)}}), 0.8, -0.2},
      {"ascent", desc({{"Ascent", I(1500)}, {"Descent", I(-700)}}), 1.5, -0.7},
      {"positive descent", desc({{"Descent", I(120)}}), 0.8, -0.12},
      {"bbox descent", desc({{"Ascent", I(800)}, {"Descent", I(-20)}, {"FontBBox", A({I(0), I(-18), I(1000), I(900)})}}),
       0.8, -0.02},
      {"bbox too far", desc({{"Ascent", I(800)}, {"Descent", I(-20)}, {"FontBBox", A({I(0), I(-26), I(1000), I(900)})}}),
       0.8, -0.2},
      {"bbox without ascent", desc({{"Descent", I(-20)}, {"FontBBox", A({I(0), I(-18), I(1000), I(900)})}}), 0.8, -0.2},
      {"descriptor wins over standard", Dictionary{{"BaseFont", N("Helvetica")}, {"FontDescriptor", D({})}}, 0.8, -0.2},
      {"Type 3",
       Dictionary{{"Subtype", N("Type3")},
                  {"FontMatrix", A({R(0.01), I(0), I(0), R(0.01), I(0), I(0)})},
                  {"FontBBox", A({I(0), I(-10), I(100), I(90)})}},
       0.9, -0.1},
      {"Type 3 flat box", Dictionary{{"Subtype", N("Type3")}, {"FontBBox", A({I(0), I(5), I(100), I(5)})}}, 0.8, -0.2},
  };
  for (const auto& c : cases) {
    const PdfFont f = load_ok(c.font);
    EXPECT_NEAR(f.ascent, c.ascent, 1e-12) << c.name;
    EXPECT_NEAR(f.descent, c.descent, 1e-12) << c.name;
  }
  // An item that is no number reads as 0 without spoiling the other five.
  const PdfFont t3 = load_ok(Dictionary{{"Subtype", N("Type3")}, {"FontMatrix", A({I(1), I(2), I(3), I(4), I(5), N("x")})}});
  EXPECT_EQ(t3.font_matrix, (std::array<double, 6>{1, 2, 3, 4, 5, 0}));
  // The matrix is read for Type 3 fonts. This font has no Subtype, so it keeps the usual 0.001
  // scale.
  EXPECT_EQ(load_ok(Dictionary{{"FontMatrix", A({I(1), I(2), I(3), I(4), I(5), I(6)})}}).font_matrix[0], 0.001);
}

// A page run: Font resources F1 (indirect), F2 (direct), F3 (indirect Type0 without Encoding),
// F4 (oversized ToUnicode), F5 (a ToUnicode over the range limit: falls back).
Document run_document() {
  Document doc = new_document();
  set_object(doc, 20, D(Dictionary{{"Subtype", N("Type1")}, {"BaseFont", N("Courier")}}));
  set_object(doc, 21, D(type0(PdfObject())));
  // One byte over the size limit, so the size alone is what makes this map fail.
  set_object(doc, 22, D(Dictionary{{"ToUnicode", S(std::string(kMaxCmapBytes + 1, ' '))}}));
  std::string ranges = "1 beginbfrange\n";
  // Sixteen full ranges make 1,048,576 codes, too many for the map, though its size in bytes is
  // small.
  for (int i = 0; i < 16; ++i) ranges += "<0000> <FFFF> <0041>\n";
  set_object(doc, 23, D(Dictionary{{"ToUnicode", S(ranges + "endbfrange")}}));
  set_object(doc, 30, D(Dictionary{{"Font", D(Dictionary{{"F1", Ref(20)},
                                                         {"F2", D(Dictionary{{"BaseFont", N("Times-Roman")}})},
                                                         {"F3", Ref(21)},
                                                         {"F4", Ref(22)},
                                                         {"F5", Ref(23)},
                                                         {"F6", I(1)}})}}));
  return doc;
}

TEST(PageFonts, TfLoadsOncePerObjectAndFallsBack) {
  const Document doc = run_document();
  // The dictionary is used in place inside the document, which therefore has to outlive the
  // context and these calls.
  const Dictionary& res = doc.objects.at(30).object.as_dict();
  ContentContext ctx(doc);
  const auto f1 = load_page_font(ctx, &res, "F1");
  ASSERT_TRUE(f1);
  EXPECT_EQ((*f1)->standard_name, "Courier");
  EXPECT_EQ(load_page_font(ctx, &res, "F1").value(), *f1);  // cached by object number
  // F2 is written directly in the resources and has no object number, so it goes into a cache of
  // its own.
  const auto f2a = load_page_font(ctx, &res, "F2");
  const auto f2b = load_page_font(ctx, &res, "F2");
  EXPECT_EQ((*f2a)->standard_name, "Times-Roman");
  EXPECT_EQ(*f2a, *f2b);  // a direct dictionary is cached by its identity: not loaded again
  EXPECT_EQ(ctx.direct_font_cache.size(), 1u);
  const SharedFont fallback = fallback_font(ctx);
  EXPECT_EQ(fallback->standard_name, "Helvetica");
  EXPECT_EQ(fallback->base_font, "Helvetica");
  // Four different reasons lead to the same shared fallback: F3 and F5 fail to load, F6 is a
  // number and not a dictionary, and F9 does not exist.
  for (std::string_view name : {"F3", "F5", "F6", "F9"}) EXPECT_EQ(load_page_font(ctx, &res, name).value(), fallback) << name;
  EXPECT_EQ(load_page_font(ctx, nullptr, "F1").value(), fallback);
  // An oversized map is the exception: the error is handed on and no fallback is given.
  const auto f4 = load_page_font(ctx, &res, "F4");
  ASSERT_FALSE(f4);
  EXPECT_EQ(f4.error(), "This PDF has an oversized character map.");
  // The four objects asked for are 20 to 23, and three of them failed. Failures are stored too, so
  // a broken font is not parsed again at each Tf.
  EXPECT_EQ(ctx.font_cache.size(), 4u);
}

TEST(PageFonts, StateEntries) {
  const Document doc = run_document();
  ContentContext ctx(doc);
  // The outer optional tells whether the entry names a font at all, and the inner result whether
  // that font loaded. Both entries name object 20, so they share one font; the size beside it
  // plays no part.
  const auto a = font_for_state_entry(ctx, A({Ref(20), I(12)}));
  const auto b = font_for_state_entry(ctx, A({Ref(20), R(9.5)}));
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(**a, **b);
  // The entry does name a font, so the outer value is present and carries the load error. Unlike
  // Tf, this path does not swap in the fallback.
  const auto bad = font_for_state_entry(ctx, A({Ref(21), I(1)}));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->error(), "This PDF has a composite font without a character map.");
  // Tf on the same object finds the stored failure and falls back.
  const Dictionary& res = doc.objects.at(30).object.as_dict();
  EXPECT_EQ(load_page_font(ctx, &res, "F3").value(), fallback_font(ctx));
  // A first item that is no dictionary, an empty array and a value that is no array all count as
  // naming no font.
  EXPECT_FALSE(font_for_state_entry(ctx, A({I(3), I(4)})));
  EXPECT_FALSE(font_for_state_entry(ctx, A({})));
  EXPECT_FALSE(font_for_state_entry(ctx, I(3)));
  // A direct dictionary works as well as a reference, and the missing size does not matter.
  EXPECT_TRUE(font_for_state_entry(ctx, A({D(Dictionary{{"BaseFont", N("Courier")}})})));
}

// The hooks end a run on an oversized character map and nowhere else.
TEST(PageFonts, HooksInAContentRun) {
  Document doc = run_document();
  // Object 40 is a graphics state whose font is the composite one without an encoding, the same
  // object as F3.
  set_object(doc, 40, D(Dictionary{{"Font", A({Ref(21), I(10)})}}));
  // This is a copy, so adding ExtGState leaves the document's own resources as they were.
  Dictionary res = doc.objects.at(30).object.as_dict();
  res.set("ExtGState", D(Dictionary{{"G1", Ref(40)}}));
  // The sink drops what it is given, since the test looks at whether the run ends in an error and
  // not at what it draws.
  struct NullSink : ContentSink {
    SinkResult draw_image(ImageDraw) override { return {}; }
    SinkResult draw_inline_image(ImageDraw) override { return {}; }
    void marked_content(const Document&, const ContentOperation&, const Dictionary*) override {}
    bool is_hidden(const Document&, const PdfObject&, const Dictionary*) override { return false; }
    void begin_text_show(int32_t, double, const std::optional<Rect>&, const Dictionary*) override {}
    void on_glyph(Glyph) override {}
  } sink;
  // An empty second string means the run must succeed. Tf replaces the broken F3 and F5 with the
  // fallback and goes on, but F4 stops it. The font of F3 does end the run when gs selects it,
  // since that path reports the load error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"BT /F1 12 Tf /F3 12 Tf /F5 9 Tf (x) Tj ET", ""},
      {"BT /F4 12 Tf ET", "This PDF has an oversized character map."},
      {"/G1 gs", "This PDF has a composite font without a character map."},
  };
  for (const auto& [content, error] : cases) {
    // A new context for each case keeps fonts and failures stored by one run out of the next.
    ContentContext ctx(doc);
    ctx.fonts = &pdf_font_hooks();
    const auto r = run_content_stream(ctx, std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()),
                                      &res, kIdentityMatrix, sink);
    EXPECT_EQ(r ? std::string() : r.error(), error) << content;
  }
}

TEST(CodeText, Order) {
  // Code 0x41 is mapped to an empty string on purpose, to tell "mapped to nothing" from a usable
  // text.
  PdfFont f = load_ok(Dictionary{{"ToUnicode", S("2 beginbfchar <41> <> <42> <0059> endbfchar")}});
  EXPECT_EQ(code_text(f, 0x41), "A");  // an empty mapping goes on to the glyph name
  EXPECT_EQ(code_text(f, 0x42), "Y");
  // Code 1 has no mapping and no glyph name and is not printable, so no step gives a text.
  EXPECT_EQ(code_text(f, 0x01), "");
  f.encoding[0x43] = "";
  EXPECT_EQ(code_text(f, 0x43), "C");  // printable ASCII for a code without a name
  // A stored text is returned before any other source is tried. Changing the encoding or the map
  // after a code has been read therefore has no effect on that code.
  f.text_cache[0x43] = "cached";
  EXPECT_EQ(code_text(f, 0x43), "cached");

  PdfFont over;
  over.to_unicode.emplace();
  // Twenty ranges of 60,001 codes are over the lookup limit of 1,000,000. The lookup error is not
  // passed on; the code gets its text from the later steps.
  for (int i = 0; i < 20; ++i) over.to_unicode->bf_ranges.push_back({"x", 0, 60'000});
  EXPECT_EQ(code_text(over, 0x41), "A");

  const PdfFont sym = load_ok(Dictionary{{"BaseFont", N("Symbol")}});
  EXPECT_EQ(code_text(sym, 0x20), " ");
  EXPECT_EQ(code_text(sym, 0x7F), "");
  EXPECT_EQ(code_text(sym, 0x61), "\xCE\xB1");
  // An empty name in a Symbol font gives no text, although 0x41 is printable ASCII. In this font
  // the code normally stands for Alpha, so an "A" would be wrong.
  PdfFont bare = load_ok(Dictionary{{"BaseFont", N("Symbol")}, {"Encoding", D(Dictionary{{"Differences", A({I(0x41), N("")})}})}});
  EXPECT_EQ(code_text(bare, 0x41), "");
  // The built-in encoding names this code a20, and the Dingbats names lead to U+2714.
  EXPECT_EQ(code_text(load_ok(Dictionary{{"BaseFont", N("ZapfDingbats")}}), 0x34), "\xE2\x9C\x94");

  // Noncharacters from the map are written as U+FFFD (so they count as unmapped).
  PdfFont non = load_ok(Dictionary{{"ToUnicode", S("3 beginbfchar <41> <FFFE> <42> <0042FDEF> <43> <D83FDFFF> endbfchar")}});
  EXPECT_EQ(code_text(non, 0x41), "\xEF\xBF\xBD");
  // The replacement goes character by character, so the "B" before U+FDEF is kept. The surrogate
  // pair of the next code is joined first and gives U+1FFFF, which is replaced whole.
  EXPECT_EQ(code_text(non, 0x42), "B\xEF\xBF\xBD");
  EXPECT_EQ(code_text(non, 0x43), "\xEF\xBF\xBD");
}

TEST(SfntSlot, ReadOnceAndAbsentWithoutProgram) {
  // Having no program is an answer as well: the slot is filled although the pointer is null, so
  // the next call need not look again.
  PdfFont none;
  EXPECT_EQ(load_sfnt_font(none), nullptr);
  EXPECT_TRUE(none.sfnt_font.has_value());
  PdfFont f;
  f.font_program = Bytes{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const SfntFont* first = load_sfnt_font(f);
  ASSERT_NE(first, nullptr);
  // The same address twice shows that the tables are read once and then stay in the font, which
  // owns them.
  EXPECT_EQ(load_sfnt_font(f), first);
}

}  // namespace
}  // namespace tesk::pdf
