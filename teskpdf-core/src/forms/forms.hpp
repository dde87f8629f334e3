// The interactive form as the form jobs see it: widgets found through the pages' /Annots, named,
// typed and valued along /Parent, and the readForm job with its field records and page lines.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <tl/expected.hpp>

#include <tesk/json.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "core/pages.hpp"
#include "forms/form_flags.hpp"
#include "jobs/job_frame.hpp"
#include "jobs/job_types.hpp"
#include "jobs/jobopen.hpp"

namespace tesk::pdf {

// Where one widget annotation lives: an indirect object, or an element written inline in the
// page's /Annots (then found again by its index).
struct WidgetLocator {
  bool is_reference = false;
  uint32_t object_number = 0;
  uint64_t annots_index = 0;
  uint32_t page_object_number = 0;
};

enum class FieldKind : uint8_t { Signature, PushButton, Radio, CheckBox, Choice, Text };

// The signature walk: at most this many nodes in all and this many levels below /Fields.
inline constexpr uint64_t kSignatureWalkMaxVisits = 20'000;
inline constexpr int kSignatureWalkMaxDepth = 64;
inline constexpr std::string_view kFormTooComplex = "This PDF form structure is too complex.";

// A row of page text longer than this many UTF-16 units fails the form reader.
inline constexpr size_t kMaxFormLineUnits = 10'000;
// A row whose baseline rises or falls more than this per unit run (about 6 degrees) does not
// run across the page as displayed.
inline constexpr double kFormLineMaxTilt = 0.1;
inline constexpr std::string_view kFormLineTooLong = "Form text line is too long.";
inline constexpr std::string_view kSmartFormsPasswordMessage =
    "Password-protected PDFs are not supported in Smart Forms yet.";
inline constexpr std::string_view kSmartFormsXfaMessage = "XFA forms are not supported in Smart Forms.";

// ---- the field tree ----

std::vector<WidgetLocator> collect_page_widgets(const Document& doc, const Dictionary& page, uint32_t page_number);
// An owned copy of the widget's dictionary; none when it is gone or not dict-like.
std::optional<Dictionary> widget_dict(const Document& doc, const WidgetLocator& widget);
// Writes the dictionary back where the widget lives (through an indirect /Annots array too);
// dropped when there is no such place.
void store_widget_dict(Document& doc, const WidgetLocator& widget, Dictionary dict);
void set_widget_entry(Document& doc, const WidgetLocator& widget, std::string key, PdfObject value);

// The upward walks start at a widget's dictionary; `is_reference` and `number` say whether it
// is an indirect object and which, seeding the cycle check.
PdfObject inherited_field_entry(const Document& doc, const Dictionary& dict, bool is_reference, uint32_t number,
                                std::string_view key);
std::string field_full_name(const Document& doc, const Dictionary& dict, bool is_reference, uint32_t number);
int32_t field_flags(const Document& doc, const Dictionary& dict, bool is_reference, uint32_t number);
FieldKind field_kind(const Document& doc, const Dictionary& dict, bool is_reference, uint32_t number);
std::string field_current_value(const Document& doc, const Dictionary& dict, bool is_reference, uint32_t number);

struct FieldHolder {
  Dictionary dict;
  bool by_reference = false;
  uint32_t number = 0;
};
// The terminal field that owns the widget: the first node of the chain with a /T.
FieldHolder field_holder(const Document& doc, const Dictionary& dict, bool is_reference, uint32_t number);

// /V on the holder (or on the widget when the holder is the widget or not indirect), and on
// the widget as well when it carries a /V of its own.
void set_field_value(Document& doc, const WidgetLocator& widget, PdfObject value);
// The first state of /AP /N other than "Off"; "Yes" when there is none.
std::string checkbox_on_state(const Document& doc, const WidgetLocator& widget);

// Whether the subtree holds a signed signature field; kFormTooComplex past the bounds.
tl::expected<bool, std::string> signed_field_in_tree(const Document& doc, const PdfObject& node,
                                                     std::string_view inherited_type, int depth,
                                                     std::unordered_set<uint32_t>& visited, uint64_t& visits);
// The catalog's /AcroForm exactly as stored.
std::optional<PdfObject> acroform_entry(const Dictionary& catalog);
// A new Form XObject of the size (no /Resources), with the matrix when one is given.
Reference add_form_xobject(Document& doc, double width, double height, Bytes content,
                           const std::optional<std::array<double, 6>>& matrix = std::nullopt);
// A check box's generated look: {/N {on_state: a check mark, /Off: an empty drawing}}, each a
// Form XObject of the box's size (the turned box's, with the matrix back, for a turned
// widget). Names are bytes, as written.
PdfObject add_checkbox_appearance(Document& doc, double width, double height, const std::string& on_state,
                                  const std::optional<std::array<double, 6>>& matrix = std::nullopt);
// Whole values below 1e15 in magnitude as Integers, others as Reals.
std::vector<PdfObject> number_objects(std::span<const double> values);
// The low byte of each character.
std::string latin1_bytes_of_text(std::string_view utf8);

// ---- readForm ----

struct FormTextLine {
  std::string text;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  // The text runs left to right across the page as displayed (not turned, not vertical), which
  // is what the detector's rectangles assume.
  bool across = true;
};

struct FormPageLines {
  std::vector<FormTextLine> lines;
  uint64_t page_number = 0;
  double width = 1;
  double height = 1;
};

struct FormReadResult {
  json::Array fields;
  std::vector<FormPageLines> pages;
};

// Fields of the pages (all, or those of the filter) merged by full name, and each page's text
// lines. Without `keep_lines` the page text is still read and checked but no lines are kept.
tl::expected<FormReadResult, std::string> read_form(const Document& doc, uint64_t page_count,
                                                    const std::vector<JobPage>& pages,
                                                    const std::optional<PageSelection>& filter,
                                                    bool keep_lines = true);

EngineError smart_forms_password_error(std::string_view job);

// The readForm job.
tl::expected<JobOutcome, EngineError> read_form_job(const JobContext& c);

}  // namespace tesk::pdf
