// Binary search over the generated presentation-form table.
#include "text/presentation_forms.hpp"

#include <algorithm>

namespace tesk::pdf {

std::u32string_view presentation_form_mapping(char32_t cp) {
  using presentation_tables::kMappedCodePoints;
  using presentation_tables::kPresentationForms;
  // kPresentationForms must be sorted by code_point. lower_bound stops at the first entry not
  // below cp, so the equality test below decides whether there is a mapping.
  auto it = std::lower_bound(kPresentationForms.begin(), kPresentationForms.end(), cp,
                             [](const presentation_tables::PresentationForm& f, char32_t c) { return f.code_point < c; });
  if (it == kPresentationForms.end() || it->code_point != cp) return {};
  // A view into the static table, with nothing copied.
  return std::u32string_view(kMappedCodePoints.data() + it->start, it->count);
}

}  // namespace tesk::pdf
