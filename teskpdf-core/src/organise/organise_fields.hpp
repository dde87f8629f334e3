// Form fields through page organisation: the fields of every source reduced to those with a
// widget on a kept page (or none at all), renamed on collisions, merged into one AcroForm.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "organise/organise_nav.hpp"
#include "organise/organise_types.hpp"

namespace tesk::pdf {

// Field nesting that is still walked, and Parent links followed upwards from a widget.
inline constexpr int kMaxFieldDepth = 64;
inline constexpr int kMaxFieldAncestors = 64;

// The new AcroForm (a direct dictionary), or none when no source has fields to keep.
std::optional<Dictionary> remap_annotations_and_fields(Document& target, const std::vector<std::string>& keys,
                                                       std::map<std::string, SourceWorkingCopy>& copies,
                                                       std::map<std::string, SourceOutcome>& outcomes);
// The object's own T as text; none when absent or empty.
std::optional<std::string> field_name_of_object(const Document& target, uint32_t number);

}  // namespace tesk::pdf
