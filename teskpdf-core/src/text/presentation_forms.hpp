// Compatibility mappings of the Arabic presentation forms (U+FB50..U+FDFF, U+FE70..U+FEFF)
// that page text replaces by their letters; the table is generated.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tesk::pdf {

namespace presentation_tables {
struct PresentationForm {
  char32_t code_point;
  uint16_t start;  // into kMappedCodePoints
  uint8_t count;
};
extern const std::array<PresentationForm, 731> kPresentationForms;
extern const std::array<char32_t, 1389> kMappedCodePoints;
}  // namespace presentation_tables

// The mapping of a code point of the two ranges; empty when it has none.
std::u32string_view presentation_form_mapping(char32_t cp);

}  // namespace tesk::pdf
