// The annotation record shared by the annotation jobs: kinds and marks, the /Subtype of each
// kind in both directions, record ids, the private Brimel* keys and the record colour text.
#include "forms/annotation_records.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace tesk::pdf {
namespace {

// Translates annotation kinds and marks to names and /Subtype values and back, and forms fallback
// ids and colour texts. The functions keep no state and report unknown names as an empty optional.
// The subtype mapping loses information: several kinds and marks share one subtype, so reading a
// subtype back may give a different kind from the one written.
constexpr std::array<std::string_view, 8> kKindNames{"highlight", "underline", "strikeout", "ink",
                                                     "comment",   "freeText",  "mark",      "signature"};
constexpr std::array<std::string_view, 6> kMarkNames{"text", "cross", "check", "dot", "box", "line"};

// The rounding of the record colours: half away from zero.
int colour_channel(double v) {
  // Written as a negated comparison because NaN fails v > 0 and so lands here, before the cast to
  // int, which would be undefined for it.
  if (!(v > 0)) return 0;  // NaN too
  if (v > 1) v = 1;
  return static_cast<int>(std::round(v * 255));
}

}  // namespace

// The enum value is the index into kKindNames, and parse_annotation_kind casts the index back, so
// the array must keep the enum's order. The mark functions rely on kMarkNames in the same way.
std::string_view annotation_kind_name(AnnotationKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

std::optional<AnnotationKind> parse_annotation_kind(std::string_view name) {
  for (size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<AnnotationKind>(i);
  }
  return std::nullopt;
}

std::string_view annotation_mark_name(AnnotationMark mark) { return kMarkNames[static_cast<size_t>(mark)]; }

std::optional<AnnotationMark> parse_annotation_mark(std::string_view name) {
  for (size_t i = 0; i < kMarkNames.size(); ++i) {
    if (kMarkNames[i] == name) return static_cast<AnnotationMark>(i);
  }
  return std::nullopt;
}

std::string_view subtype_for_kind(AnnotationKind kind, std::optional<AnnotationMark> mark) {
  switch (kind) {
    case AnnotationKind::Highlight: return "Highlight";
    case AnnotationKind::Underline: return "Underline";
    case AnnotationKind::Strikeout: return "StrikeOut";
    case AnnotationKind::Ink: return "Ink";
    case AnnotationKind::Comment: return "Text";
    case AnnotationKind::FreeText: return "FreeText";
    case AnnotationKind::Signature: return "Stamp";
    // Leaves the switch so that the mark decides below; the other kinds ignore the mark argument.
    case AnnotationKind::Mark: break;
  }
  switch (mark.value_or(AnnotationMark::Text)) {
    case AnnotationMark::Cross:
    case AnnotationMark::Check: return "Ink";
    case AnnotationMark::Dot: return "Circle";
    case AnnotationMark::Box: return "Square";
    case AnnotationMark::Line: return "Line";
    case AnnotationMark::Text: break;
  }
  return "FreeText";
}

// Not the inverse of subtype_for_kind: a cross written as Ink reads as an ink kind, a text mark as
// free text, and Stamp gives none although signatures are written with it.
std::optional<AnnotationKind> kind_for_subtype(std::string_view subtype) {
  if (subtype == "Ink") return AnnotationKind::Ink;
  if (subtype == "Text") return AnnotationKind::Comment;
  if (subtype == "Line" || subtype == "Square" || subtype == "Circle") return AnnotationKind::Mark;
  if (subtype == "FreeText") return AnnotationKind::FreeText;
  if (subtype == "Highlight") return AnnotationKind::Highlight;
  if (subtype == "Underline") return AnnotationKind::Underline;
  if (subtype == "StrikeOut") return AnnotationKind::Strikeout;
  return std::nullopt;
}

// Covers the same three subtypes that kind_for_subtype reads as Mark; a new one has to be added to
// both.
std::optional<AnnotationMark> mark_for_subtype(std::string_view subtype) {
  if (subtype == "Line") return AnnotationMark::Line;
  if (subtype == "Square") return AnnotationMark::Box;
  if (subtype == "Circle") return AnnotationMark::Dot;
  return std::nullopt;
}

bool is_passed_over_subtype(std::string_view subtype) {
  return subtype == "Link" || subtype == "Popup" || subtype == "Widget";
}

std::string object_annotation_id(uint32_t object_number) {
  // A 32-bit number has at most ten digits, so the conversion cannot run out of room and its error
  // code is ignored.
  std::array<char, 16> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), object_number);
  (void)ec;
  std::string out(buf.data(), end);
  out.push_back('R');
  return out;
}

std::string annotation_colour_text(std::span<const double> c) {
  double rgb[3];
  if (c.size() == 4) {
    // Black is added to each ink and the sum capped at 1: 0, 0.5, 1, 0.25 gives 0.75, 0.25, 0 and
    // the text #bf4000.
    rgb[0] = 1 - std::min(1.0, c[0] + c[3]);
    rgb[1] = 1 - std::min(1.0, c[1] + c[3]);
    rgb[2] = 1 - std::min(1.0, c[2] + c[3]);
  } else if (c.size() == 3) {
    rgb[0] = c[0];
    rgb[1] = c[1];
    rgb[2] = c[2];
  } else if (c.size() == 1) {
    rgb[0] = rgb[1] = rgb[2] = c[0];
  } else {
    return std::string(kDefaultAnnotationColour);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "#";
  for (double v : rgb) {
    const int b = colour_channel(v);
    // colour_channel returns 0..255, so both hex digits stay within the table; 217 gives d and 9.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace tesk::pdf
