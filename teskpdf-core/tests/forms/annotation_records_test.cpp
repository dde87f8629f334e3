// The annotation record vocabulary: the kind and mark tables in both directions, ids without
// /NM and the colour text of /C.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "forms/annotation_records.hpp"

namespace tesk::pdf {
namespace {

using K = AnnotationKind;
using M = AnnotationMark;

// Pairs what is written for a kind and mark with what that subtype alone reads back as. The two
// differ where several marks share a subtype: a cross and a check are both written as Ink, so
// without the private key they read as plain ink.
struct KindRow {
  K kind;
  std::optional<M> mark;
  const char* subtype;
  // What an annotation of that subtype reads as without BrimelKind (none: refused).
  std::optional<K> read_kind;
  std::optional<M> read_mark;
};

const KindRow kKindTable[] = {
    {K::Highlight, {}, "Highlight", K::Highlight, {}},
    {K::Underline, {}, "Underline", K::Underline, {}},
    {K::Strikeout, {}, "StrikeOut", K::Strikeout, {}},
    {K::Ink, {}, "Ink", K::Ink, {}},
    {K::Comment, {}, "Text", K::Comment, {}},
    {K::FreeText, {}, "FreeText", K::FreeText, {}},
    {K::Signature, {}, "Stamp", {}, {}},
    {K::Mark, M::Text, "FreeText", K::FreeText, {}},
    {K::Mark, M::Cross, "Ink", K::Ink, {}},
    {K::Mark, M::Check, "Ink", K::Ink, {}},
    {K::Mark, M::Dot, "Circle", K::Mark, M::Dot},
    {K::Mark, M::Box, "Square", K::Mark, M::Box},
    {K::Mark, M::Line, "Line", K::Mark, M::Line},
};

TEST(AnnotationRecords, KindTableBothWays) {
  for (const KindRow& row : kKindTable) {
    SCOPED_TRACE(row.subtype);
    EXPECT_EQ(subtype_for_kind(row.kind, row.mark), row.subtype);
    // Reading is checked against its own columns, not against row.kind, since the subtype does not
    // determine the kind that was written. Signature shows the extreme: it is written as Stamp,
    // which reads as no kind at all.
    EXPECT_EQ(kind_for_subtype(row.subtype), row.read_kind);
    EXPECT_EQ(mark_for_subtype(row.subtype), row.read_mark);
    // The names, unlike the subtypes, must lead back to exactly the same kind.
    EXPECT_EQ(parse_annotation_kind(annotation_kind_name(row.kind)), row.kind);
    if (row.mark) {
      EXPECT_EQ(parse_annotation_mark(annotation_mark_name(*row.mark)), row.mark);
    }
  }
  // The lower-case "text" is here because subtypes are matched with their case; "Text" is a
  // comment.
  for (const char* other : {"Polygon", "PolyLine", "Squiggly", "Caret", "FileAttachment", "Sound", "text", ""}) {
    EXPECT_EQ(kind_for_subtype(other), std::nullopt) << other;
  }
  EXPECT_EQ(parse_annotation_kind("freetext"), std::nullopt);
  EXPECT_EQ(parse_annotation_kind("freeText"), K::FreeText);
  EXPECT_EQ(parse_annotation_mark("Box"), std::nullopt);
  for (const char* skipped : {"Link", "Popup", "Widget"}) EXPECT_TRUE(is_passed_over_subtype(skipped));
  EXPECT_FALSE(is_passed_over_subtype("link"));
}

TEST(AnnotationRecords, IdsWithoutName) {
  EXPECT_EQ(object_annotation_id(12), "12R");
  EXPECT_EQ(object_annotation_id(0), "0R");
  // The largest 32-bit unsigned number, which would come out negative if it passed through a
  // signed 32-bit type.
  EXPECT_EQ(object_annotation_id(4294967295u), "4294967295R");
}

struct ColourCase {
  std::vector<double> c;
  const char* text;
};

// The count of numbers picks the colour model: one is grey, three RGB, four CMYK, and the other
// counts tried here give the default colour. For {0.5, 0.2, 0, 0.6}, red is 1 - min(1, 1.1) = 0,
// green 0.2 × 255 = 51 (33 in hex) and blue 0.4 × 255 = 102 (66).
TEST(AnnotationRecords, ColourText) {
  const ColourCase cases[] = {
      {{}, "#ffd933"},
      {{1, 0}, "#ffd933"},
      {{0, 0, 0, 0, 0}, "#ffd933"},
      {{0, 0, 1}, "#0000ff"},
      {{0, 0, 0, 1}, "#000000"},         // CMYK black
      {{1, 0, 0, 0}, "#00ffff"},         // cyan
      {{0.5, 0.2, 0, 0.6}, "#003366"},   // C+K past 1 is clamped
      {{0.5}, "#808080"},                // 127.5 rounds up
      {{2, -1, 0.5}, "#ff0080"},         // channels clamped to 0..1
  };
  for (const ColourCase& c : cases) EXPECT_EQ(annotation_colour_text(c.c), c.text);
  // Ties the constant to its numbers: 0.85 × 255 = 216.75 rounds to 217, which is d9, and 0.2 ×
  // 255 = 51 is 33, giving #ffd933.
  EXPECT_EQ(annotation_colour_text(std::vector<double>{1, 0.85, 0.2}), kDefaultAnnotationColour);
}

}  // namespace
}  // namespace tesk::pdf
