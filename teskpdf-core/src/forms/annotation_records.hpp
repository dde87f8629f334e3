// The annotation record shared by the annotation jobs: kinds and marks, the /Subtype of each
// kind in both directions, record ids, the private Brimel* keys and the record colour text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tesk::pdf {

enum class AnnotationKind : uint8_t { Highlight, Underline, Strikeout, Ink, Comment, FreeText, Mark, Signature };
enum class AnnotationMark : uint8_t { Text, Cross, Check, Dot, Box, Line };

inline constexpr size_t kMaxAnnotationIdUnits = 1'000;  // UTF-16 code units
inline constexpr size_t kMaxAnnotationReplies = 10'000;

// The private keys the engine keeps beside the standard ones; the two date keys are "Brimel"
// followed by the record's JSON key.
inline constexpr std::string_view kBrimelKind = "BrimelKind";
inline constexpr std::string_view kBrimelMark = "BrimelMark";
inline constexpr std::string_view kBrimelText = "BrimelText";
inline constexpr std::string_view kBrimelImage = "BrimelImage";
inline constexpr std::string_view kBrimelStatus = "BrimelStatus";
inline constexpr std::string_view kBrimelQuotedText = "BrimelQuotedText";
inline constexpr std::string_view kBrimelNote = "BrimelNote";
inline constexpr std::string_view kBrimelNotePresent = "BrimelNotePresent";
inline constexpr std::string_view kBrimelCreatedAt = "BrimelcreatedAt";
inline constexpr std::string_view kBrimelModifiedAt = "BrimelmodifiedAt";
// In the appearance stream dictionary of ink annotations.
inline constexpr std::string_view kBrimelInkOpacity = "BrimelInkOpacity";

// Without /C: red 1, green 0.85, blue 0.2.
inline constexpr std::string_view kDefaultAnnotationColour = "#ffd933";

// "highlight" … "signature", and back (exact spelling).
std::string_view annotation_kind_name(AnnotationKind kind);
std::optional<AnnotationKind> parse_annotation_kind(std::string_view name);
// "text" … "line", and back.
std::string_view annotation_mark_name(AnnotationMark mark);
std::optional<AnnotationMark> parse_annotation_mark(std::string_view name);

// The /Subtype written for a kind; for a mark it depends on the mark (a text mark when none).
std::string_view subtype_for_kind(AnnotationKind kind, std::optional<AnnotationMark> mark);
// The kind an annotation of another program has by its /Subtype alone; none when unreadable.
std::optional<AnnotationKind> kind_for_subtype(std::string_view subtype);
// The mark a Line, Square or Circle reads as without BrimelMark.
std::optional<AnnotationMark> mark_for_subtype(std::string_view subtype);
// Link, Popup and Widget annotations are never records.
bool is_passed_over_subtype(std::string_view subtype);

// The id of an annotation without a usable /NM: its object number and "R" (0R when inline).
std::string object_annotation_id(uint32_t object_number);

// "#rrggbb" (lower case) from /C with 1 (grey), 3 (RGB) or 4 (CMYK) components; any other
// count gives kDefaultAnnotationColour. Channels are clamped to 0..1, NaN counting as 0.
std::string annotation_colour_text(std::span<const double> components);

}  // namespace tesk::pdf
