// Text showing: codes split by font kind, TJ adjustments, widths, spacing, vertical metrics,
// Type 3 scaling, unmapped codes and the shown-bytes budget, through show_text.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "text/text.hpp"

namespace tesk::pdf {
namespace {

// Recording sink: keeps each glyph in the order show_text emits it and counts the shows begun, so
// a test can tell a show without glyphs from no show at all. Drawing calls succeed and nothing is
// reported hidden.
struct GlyphSink final : ContentSink {
  SinkResult draw_image(ImageDraw) override { return {}; }
  SinkResult draw_inline_image(ImageDraw) override { return {}; }
  void marked_content(const Document&, const ContentOperation&, const Dictionary*) override {}
  bool is_hidden(const Document&, const PdfObject&, const Dictionary*) override { return false; }
  void begin_text_show(int32_t, double, const std::optional<Rect>&, const Dictionary*) override { ++shows; }
  void on_glyph(Glyph g) override { glyphs.push_back(std::move(g)); }
  int shows = 0;
  std::vector<Glyph> glyphs;
};

// Outcome of one call. tm starts as the identity and is advanced by show_text, so tm[4] and tm[5]
// give the pen's final x and y.
struct Shown {
  SinkResult result;
  GlyphSink sink;
  Matrix tm = kIdentityMatrix;
};

ContentOperand str(std::string bytes) { return ContentOperand::string(std::move(bytes)); }
ContentOperand num(double n) { return ContentOperand::number(n); }

// Runs show_text once on a fresh document and context, so no budget or pen position carries over
// between calls. font and size overwrite whatever state holds; already_shown preloads the byte
// counter so that limit tests need no huge strings.
Shown show(std::shared_ptr<PdfFont> font, std::vector<ContentOperand> items, double size = 10,
           GraphicsState state = {}, uint64_t already_shown = 0) {
  const Document doc = new_document();
  ContentContext ctx(doc);
  ctx.shown_text_bytes = already_shown;
  state.font = std::move(font);
  state.font_size = size;
  Shown out;
  out.result = show_text(ctx, items, state, out.tm, nullptr, out.sink);
  return out;
}

std::shared_ptr<PdfFont> helvetica() { return std::make_shared<PdfFont>(); }

// Builds a Type0 font. Tests pass either a character map that splits the codes, or no map with
// identity set, which makes each code two bytes.
std::shared_ptr<PdfFont> composite(std::optional<CharacterMap> encoding, bool identity = false) {
  auto f = std::make_shared<PdfFont>();
  f->is_type0 = true;
  f->subtype = "Type0";
  f->identity_encoding = identity;
  f->encoding_cmap = std::move(encoding);
  return f;
}

TEST(ShowText, WithoutFontNothingHappens) {
  const Document doc = new_document();
  ContentContext ctx(doc);
  GlyphSink sink;
  Matrix tm = kIdentityMatrix;
  std::vector<ContentOperand> items{str("A")};
  EXPECT_TRUE(show_text(ctx, items, GraphicsState{}, tm, nullptr, sink));
  // Without a font the call still succeeds, but it returns before begin_text_show and leaves no
  // trace in the sink.
  EXPECT_EQ(sink.shows, 0);
  EXPECT_TRUE(sink.glyphs.empty());
}

TEST(ShowText, EmptyArrayStillBeginsAShow) {
  Shown s = show(helvetica(), {});
  EXPECT_TRUE(s.result);
  EXPECT_EQ(s.sink.shows, 1);
  EXPECT_TRUE(s.sink.glyphs.empty());
}

TEST(ShowText, AdjustmentsAndStandardWidths) {
  // Helvetica without Widths: A is 667; a code without a glyph name takes the space width.
  Shown s = show(helvetica(), {str("A"), num(500), str("A\x80")});
  ASSERT_TRUE(s.result);
  ASSERT_EQ(s.sink.glyphs.size(), 3u);
  EXPECT_DOUBLE_EQ(s.sink.glyphs[0].advance, 0.667);
  // The first A moves the pen 0.667 * 10 = 6.67. The adjustment 500 is taken in thousandths of the
  // font size and subtracted, 500 / 1000 * 10 = 5, so the second A starts at 1.67.
  EXPECT_DOUBLE_EQ(s.sink.glyphs[1].origin[0], 6.67 - 5);
  EXPECT_DOUBLE_EQ(s.sink.glyphs[2].advance, 0.278);
  EXPECT_EQ(*s.sink.glyphs[0].text, "A");
  // The pen ends after all three codes: 1.67 + 6.67 + 2.78 = 11.12.
  EXPECT_DOUBLE_EQ(s.tm[4], 6.67 - 5 + 6.67 + 2.78);
}

TEST(ShowText, SpacingAndScaling) {
  GraphicsState st;
  st.character_spacing = 1;
  st.word_spacing = 3;
  st.horizontal_scaling = 0.5;
  Shown s = show(helvetica(), {str(" A")}, 10, st);
  ASSERT_EQ(s.sink.glyphs.size(), 2u);
  // space: (2.78 + 1 + 3) * 0.5
  EXPECT_DOUBLE_EQ(s.sink.glyphs[1].origin[0], (2.78 + 1 + 3) * 0.5);
  // Horizontal scaling shrinks only the x axis, 10 * 0.5 = 5; the y axis keeps the full font size.
  EXPECT_DOUBLE_EQ(s.sink.glyphs[0].x_axis[0], 5);
  EXPECT_DOUBLE_EQ(s.sink.glyphs[0].y_axis[1], 10);

  // A two-byte code 0x0020 is no word space.
  auto font = composite(std::nullopt, true);
  // Width 500 at size 10 gives 5. Only the character spacing 1 is added, so the second glyph
  // starts at 3; with the word spacing of 3 it would start at 4.5.
  font->default_width = 500;
  Shown c = show(font, {str(std::string("\x00\x20\x00\x20", 4))}, 10, st);
  ASSERT_EQ(c.sink.glyphs.size(), 2u);
  EXPECT_DOUBLE_EQ(c.sink.glyphs[1].origin[0], (5 + 1) * 0.5);
}

// Keys are plain code values with no byte length, so 0x41 stands for the code however many bytes
// it was read from. A repeated code keeps its last text.
CharacterMap to_unicode(std::vector<std::pair<uint64_t, std::string>> entries) {
  CharacterMap m;
  for (auto& [code, text] : entries) m.bf_chars[code] = text;
  return m;
}

// Absent text becomes a visible marker, so a glyph with no text is not mistaken for one with empty
// text.
std::vector<std::string> texts(const Shown& s) {
  std::vector<std::string> out;
  for (const Glyph& g : s.sink.glyphs) out.push_back(g.text ? *g.text : "<none>");
  return out;
}

TEST(ShowText, IdentitySplitsPairsAndPadsTheLastByte) {
  auto font = composite(std::nullopt, true);
  // The lone last byte B2 is completed with a zero low byte, so it is looked up as 0xB200 and not
  // as 0x00B2.
  font->to_unicode = to_unicode({{0xb0b1, "X"}, {0xb200, "Y"}});
  Shown s = show(font, {str("\xb0\xb1\xb2")});
  EXPECT_EQ(texts(s), (std::vector<std::string>{"X", "Y"}));
}

TEST(ShowText, CodespaceRangesSplitCodes) {
  CharacterMap enc;
  // 41 falls in the one-byte range and 81 40 in the two-byte range, so four bytes give three
  // codes. The text lookup goes by code: A0 lies in no CID range and still gets its text.
  enc.codespace_ranges = {{0x00, 0x80, 1}, {0x8140, 0x9FFC, 2}};
  enc.cid_ranges = {{0x00, 0x80, 1, 1}, {0x8140, 0x9FFC, 1000, 2}};
  auto font = composite(enc);
  font->to_unicode = to_unicode({{0x41, "a"}, {0x8140, "b"}, {0xA0, "c"}});
  Shown s = show(font, {str("\x41\x81\x40\xA0")});
  // A0 matches no range: one byte (the smallest range width) is taken.
  EXPECT_EQ(texts(s), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ShowText, UnmappedCompositeCodes) {
  CharacterMap enc;
  // There is a codespace but no CID range, so all three codes end at CID 0 and only their
  // ToUnicode text tells them apart.
  enc.codespace_ranges = {{0x00, 0xFF, 1}};
  auto font = composite(enc);
  font->default_width = 700;
  font->to_unicode = to_unicode({{0x42, "\xEF\xBF\xBD"}, {0x43, "C"}});
  Shown s = show(font, {str("\x41\x42\x43")});
  // CID 0 with no text or only U+FFFD: no text and no width; a mapped code keeps both.
  EXPECT_EQ(texts(s), (std::vector<std::string>{"<none>", "<none>", "C"}));
  EXPECT_DOUBLE_EQ(s.sink.glyphs[0].advance, 0);
  EXPECT_DOUBLE_EQ(s.sink.glyphs[2].advance, 0.7);
  // Identity fonts never have unmapped codes.
  auto identity = composite(std::nullopt, true);
  Shown i = show(identity, {str(std::string("\x00\x41", 2))});
  ASSERT_EQ(i.sink.glyphs.size(), 1u);
  EXPECT_TRUE(i.sink.glyphs[0].text.has_value());
}

TEST(ShowText, NoncharactersFromToUnicodeBecomeReplacements) {
  auto font = composite(std::nullopt, true);
  // The entries hold U+FFFF, then A with U+FDD0, then U+10FFFE. Only the noncharacter is replaced,
  // so the A survives. The last entry, U+FDF0 and U+FFFC, lies just outside the noncharacter
  // ranges and must pass unchanged.
  font->to_unicode = to_unicode({{0x0001, "\xEF\xBF\xBF"}, {0x0002, "A\xEF\xB7\x90"}, {0x0003, "\xF4\x8F\xBF\xBE"},
                                 {0x0004, "\xEF\xB7\xB0\xEF\xBF\xBC"}});
  Shown s = show(font, {str(std::string("\x00\x01\x00\x02\x00\x03\x00\x04", 8))});
  EXPECT_EQ(texts(s), (std::vector<std::string>{"\xEF\xBF\xBD", "A\xEF\xBF\xBD", "\xEF\xBF\xBD",
                                                "\xEF\xB7\xB0\xEF\xBF\xBC"}));
  // An identity ToUnicode map gives the code itself: U+FFFF is no character either.
  auto identity = composite(std::nullopt, true);
  identity->to_unicode_identity = true;
  Shown i = show(identity, {str(std::string("\xFF\xFF\x00\x41", 4))});
  EXPECT_EQ(texts(i), (std::vector<std::string>{"\xEF\xBF\xBD", "A"}));
}

TEST(ShowText, GlyphTextFromAMapIsBounded) {
  auto font = composite(std::nullopt, true);
  // The limit is inclusive: a text of exactly kMaxGlyphTextCharacters is accepted and one
  // character more fails the whole call.
  font->to_unicode = to_unicode({{0x0001, std::string(kMaxGlyphTextCharacters, 'x')},
                                 {0x0002, std::string(kMaxGlyphTextCharacters + 1, 'x')}});
  Shown ok = show(font, {str(std::string("\x00\x01", 2))});
  EXPECT_TRUE(ok.result.has_value());
  ASSERT_EQ(ok.sink.glyphs.size(), 1u);
  Shown over = show(font, {str(std::string("\x00\x01\x00\x02\x00\x01", 6))});
  ASSERT_FALSE(over.result.has_value());
  EXPECT_EQ(over.result.error(), "This page has too much text to process safely.");
  // The first glyph was emitted before the failure; the third code, though valid, is never
  // reached.
  EXPECT_EQ(over.sink.glyphs.size(), 1u);  // the run ends at the glyph
}

TEST(ShowText, ProgramlessIdentityCidTable) {
  // The bytes are the CIDs 0x24, 0x62 and 0xE2. With no ToUnicode map the text has to come from
  // the fallback for identity fonts, which the three values probe at different places.
  Shown s = show(composite(std::nullopt, true), {str(std::string("\x00\x24\x00\x62\x00\xE2", 6))});
  // CID 36 → 'A' (36 + 29), CID 98 → Mac Roman 128 (Adieresis), CID 226 → Lslash.
  EXPECT_EQ(texts(s), (std::vector<std::string>{"A", "\xC3\x84", "\xC5\x81"}));
}

TEST(ShowText, VerticalDefaults) {
  auto font = composite(std::nullopt, true);
  font->vertical = true;
  GraphicsState st;
  st.character_spacing = 2;
  Shown s = show(font, {str(std::string("\x00\x01\x00\x01", 4))}, 10, st);
  ASSERT_EQ(s.sink.glyphs.size(), 2u);
  // Default width 1000: vx 500, vy 880, w1y -1000.
  EXPECT_DOUBLE_EQ(s.sink.glyphs[0].origin[0], -5);
  EXPECT_DOUBLE_EQ(s.sink.glyphs[0].origin[1], -8.8);
  // Character spacing is added to the negative advance, so it shortens the downward step: -10 + 2
  // = -8 for each glyph, -16 for both.
  EXPECT_DOUBLE_EQ(s.tm[5], 2 * (2 - 10));
  // A vertical TJ adjustment moves along y.
  Shown t = show(font, {num(1000)}, 10);
  EXPECT_DOUBLE_EQ(t.tm[5], -10);
}

TEST(ShowText, TypeThreeScale) {
  auto font = helvetica();
  font->is_type3 = true;
  // Type 3 widths are scaled by the font matrix and not by 1/1000: 50 * 0.01 = 0.5, which at size
  // 10 moves the pen by 5.
  font->font_matrix = {0.01, 0, 0, 0.01, 0, 0};
  font->widths[65] = 50;
  Shown s = show(font, {str("A")}, 10);
  ASSERT_EQ(s.sink.glyphs.size(), 1u);
  EXPECT_DOUBLE_EQ(s.sink.glyphs[0].advance, 0.5);
  EXPECT_DOUBLE_EQ(s.tm[4], 5);
}

TEST(ShowText, ShownBytesBudget) {
  // Two bytes remain in the budget and AB uses both, so reaching the limit exactly is still
  // accepted.
  Shown ok = show(helvetica(), {str("AB")}, 10, {}, kMaxShownTextBytes - 2);
  EXPECT_TRUE(ok.result);
  // A uses one of the two remaining bytes and BC would need two more. The budget is checked per
  // string before its glyphs are emitted, so B does not appear even though one byte was left.
  Shown over = show(helvetica(), {str("A"), str("BC")}, 10, {}, kMaxShownTextBytes - 2);
  ASSERT_FALSE(over.result);
  EXPECT_EQ(over.result.error(), kTooMuchTextError);
  EXPECT_EQ(over.sink.glyphs.size(), 1u);  // glyphs before the failure stay emitted
}

TEST(ShowText, RiseMovesTheOriginNotThePen) {
  GraphicsState st;
  st.rise = 3;
  Shown s = show(helvetica(), {str("AA")}, 10, st);
  ASSERT_EQ(s.sink.glyphs.size(), 2u);
  // The rise goes into the glyph's origin as it is, not multiplied by the font size, while the
  // baseline kept in tm stays at 0.
  EXPECT_DOUBLE_EQ(s.sink.glyphs[0].origin[1], 3);
  EXPECT_DOUBLE_EQ(s.tm[5], 0);
}

}  // namespace
}  // namespace tesk::pdf
