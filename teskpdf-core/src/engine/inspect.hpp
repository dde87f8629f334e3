// The inspect report: what a document holds (pages, encryption, forms, tags, signatures,
// bookmarks, document information) and which tools can work on it, with the reason where not.
#pragma once

#include <cstdint>

#include <tl/expected.hpp>

#include <tesk/json.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"

namespace tesk::pdf {

// The page-management probe measures 1 to this many pages of inputs of these sizes.
inline constexpr uint64_t kProbeMaxPages = 5'000;
inline constexpr uint64_t kProbeMinBytes = 5;
inline constexpr uint64_t kProbeMaxBytes = 314'572'800;
// Characters one page may show before forms and text edits refuse it.
inline constexpr uint64_t kInspectMaxPageChars = 2'000'000;
inline constexpr uint64_t kInspectMaxBookmarks = 1'000'000;
// Field trees the text-edit check walks: nesting levels and visited fields.
inline constexpr int kInspectMaxFieldDepth = 64;
inline constexpr uint64_t kInspectMaxFields = 20'000;

tl::expected<json::Object, EngineError> inspect_document(SharedBytes input, const json::Value& options,
                                                         uint64_t max_input_bytes, uint64_t max_pages);

}  // namespace tesk::pdf
