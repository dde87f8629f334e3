// The preservation check of page organisation: which documents carry features the page
// rebuild cannot keep (signatures, XFA, layers, unsafe actions, multimedia), as a refusal text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/model.hpp"
#include "core/model_text.hpp"
#include "jobs/jobopen.hpp"
#include "organise/organise_tags.hpp"

namespace tesk::pdf {

// Declares the limits, refusal texts and functions by which page organisation decides whether a
// document can go through the page rebuild. A caller passes the parsed document and its length in
// bytes to check_page_preservation and gets a PreservationReport back. The smaller predicates
// judge single actions, action dictionaries and annotations against the same document.
inline constexpr uint64_t kPreservationMaxBytes = 314'572'800;
inline constexpr uint64_t kPreservationMaxObjectNumber = 100'000;
inline constexpr uint64_t kPreservationMaxFieldDepth = 64;
inline constexpr uint64_t kPreservationMaxFields = 20'000;
// Separate from kMaxActionDepth in organise_nav.hpp, which is 16 and bounds the remapping of
// actions. Changing one does not change the other.
inline constexpr int kPreservationMaxActionDepth = 8;

// The figure in the sentence is computed from kPreservationMaxBytes, so a new limit changes the
// message with it.
inline constexpr LimitMessage kRefuseTooLargeText =
    LimitMessage("Select a PDF up to ").then(kPreservationMaxBytes / kMessageMegabyte).then(" MB.");
// A view into kRefuseTooLargeText, which therefore has to stay a namespace-scope constant. A
// temporary would leave the view dangling.
inline constexpr std::string_view kRefuseTooLarge = kRefuseTooLargeText.view();
inline constexpr std::string_view kRefuseEncrypted = "Password-protected PDFs are not supported in Organise PDF.";
inline constexpr std::string_view kRefuseNeedsRepair = kPagesNeedRepair;
inline constexpr std::string_view kRefuseNoPages = "This PDF has no pages.";
inline constexpr std::string_view kRefuseFeatures =
    "This PDF contains document features that page management cannot preserve yet.";
inline constexpr std::string_view kRefuseNoCatalog = "This PDF has no document catalog.";
inline constexpr std::string_view kRefuseSigned =
    "Digitally signed PDFs cannot be reorganised without invalidating their signatures.";
inline constexpr std::string_view kRefuseForm = "This PDF has an unsupported form structure.";
inline constexpr std::string_view kRefuseXfa = "XFA forms are not supported by page management yet.";
inline constexpr std::string_view kRefuseLayers = "Layered PDFs are not supported by page management yet.";
inline constexpr std::string_view kRefusePageDictionary = "This PDF has a damaged page dictionary.";
inline constexpr std::string_view kRefuseInteractive =
    "This PDF contains interactive page features that page management cannot preserve yet.";

// The refusal is a string_view and owns nothing, so its text must outlive the report, as the
// constants above do.
struct PreservationReport {
  std::optional<TagStructure> tag_structure;
  std::optional<TaggedChangeCheck> tagged_change_check;
  std::optional<std::string_view> refusal;
  bool has_struct_tree_root = false;
  bool has_outlines = false;
  bool has_mark_info = false;
  bool subset = false;
};

PreservationReport check_page_preservation(const Document& doc, uint64_t byte_length);

bool action_is_preservable(const Document& doc, const PdfObject& value, int depth);
bool document_actions_are_preservable(const Document& doc, const PdfObject& aa);
// 1 when Names has IDS or URLS, 0 when it has neither, 2 without a Names dictionary.
int web_capture_is_complete(const Dictionary* names, const Document& doc);
std::optional<std::string_view> annotation_is_preservable(const Document& doc, const Dictionary& annotation);
bool link_action_is_preservable(const Document& doc, const PdfObject& action);

}  // namespace tesk::pdf
