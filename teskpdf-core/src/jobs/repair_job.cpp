// repairDocument in its order: contract, password refusal, encrypted pre-check, rebuild, the
// "before" check, rewrite, reload, the "after" check, page-by-page comparison, result.
#include "jobs/repair_job.hpp"

#include <fmt/format.h>

#include "core/pages.hpp"
#include "core/parser_load.hpp"
#include "core/writer.hpp"
#include "jobs/job_validation.hpp"
#include "repair/repair.hpp"
#include "repair/repair_report.hpp"

namespace tesk::pdf {
namespace {

constexpr std::string_view kJob = "repairDocument";

EngineError unverified(std::string message) {
  return repair_job_error("UNVERIFIED_REPAIR", message, ErrorCode::DAMAGED);
}

json::Array value_list(std::vector<json::Value> values) { return json::Array(std::move(values)); }

// Reloads the rewrite and compares its check with the rebuilt document's; the reloaded
// document is released on return, so the caller may take the rewrite's bytes. Streams the
// writer copied unchanged are counted by the lengths already known (their bytes must live),
// and pages whose objects came back unchanged keep the rebuilt document's reading.
tl::expected<RepairCheck, EngineError> reload_and_compare(const SharedBytes& rewrite, const Document& rebuilt,
                                                          const RepairCheck& before, const RepairPageReader& reader,
                                                          const KnownDecodedLengths& known) {
  auto reloaded = load_document(rewrite);
  if (!reloaded) {
    return tl::unexpected(classify_engine_error(kJob, load_error_message(reloaded.error()), false));
  }
  if (reloaded->recovered || reloaded->xref_rebuilt) {
    return tl::unexpected(unverified("The rebuilt PDF still required cross-reference recovery on reopen."));
  }
  const KnownDecodedLengths carried = matching_decoded_lengths(known, *reloaded);
  const GraphMatch match(rebuilt, *reloaded);
  const EarlierReading earlier{before, match};
  auto after = check_repair_safety(*reloaded, reloaded->encrypted, reader, &carried, &earlier);
  if (!after) return after;
  if (before.inventory.pages != after->inventory.pages) {
    return tl::unexpected(unverified("Page count changed after rebuilding the cross-reference table."));
  }
  for (size_t i = 0; i < before.pages.size() && i < after->pages.size(); ++i) {
    const PageSnapshot& a = before.pages[i];
    const PageSnapshot& b = after->pages[i];
    if (a.text != b.text || a.box != b.box) {
      return tl::unexpected(
          unverified(fmt::format("Page {} text or rendered pixels changed after rebuilding the PDF.", i + 1)));
    }
  }
  return after;
}

// What the damaged input still yields through the ordinary loader: the pages it counts or
// lists, and, when its check passes, each page's text.
struct InputYield {
  uint64_t pages = 0;
  std::optional<RepairCheck> check;
};

InputYield input_yield(const SharedBytes& input, const Document& rebuilt, const RepairCheck& before,
                       const RepairPageReader& reader, const KnownDecodedLengths& known) {
  InputYield y;
  if (!input) return y;
  auto loaded = load_document(input);
  if (!loaded || loaded->encrypted) return y;
  y.pages = collect_pages(*loaded).size();
  if (auto counted = page_count(*loaded)) y.pages = std::max<uint64_t>(y.pages, *counted);
  const KnownDecodedLengths carried = matching_decoded_lengths(known, *loaded);
  const GraphMatch match(rebuilt, *loaded, true);
  const EarlierReading earlier{before, match};
  if (auto check = check_repair_safety(*loaded, false, reader, &carried, &earlier)) y.check = std::move(*check);
  return y;
}

bool lost_a_font(const ReportList& lost) {
  for (const json::Value& e : lost.entries) {
    const json::Value* kind = e.get("kind");
    const json::Value* detail = e.get("detail");
    if (kind && kind->is_string() && kind->as_string() == "lost-resource" && detail && detail->is_string() &&
        detail->as_string().find(" resource /Font /") != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool lost_a_page(const ReportList& lost) {
  for (const json::Value& e : lost.entries) {
    const json::Value* kind = e.get("kind");
    if (kind && kind->is_string() && kind->as_string() == "lost-page") return true;
  }
  return false;
}

// Every page text the input still yields is the rebuilt page's text (a page of the input
// without text proves nothing).
bool input_text_kept(const RepairCheck& input, const RepairCheck& rebuilt) {
  if (input.text_units > rebuilt.text_units) return false;
  for (size_t i = 0; i < input.pages.size() && i < rebuilt.pages.size(); ++i) {
    if (!input.pages[i].text.empty() && input.pages[i].text != rebuilt.pages[i].text) return false;
  }
  return true;
}

}  // namespace

tl::expected<JobOutcome, EngineError> repair_pdf_document(const SharedBytes& input, const json::Value& options,
                                                          const JobLimits& limits, const RepairPageReader& reader,
                                                          const RepairJobSeams& seams) {
  static const Bytes kEmpty;
  const Bytes& bytes = input ? *input : kEmpty;
  if (auto checked = validate_job_input(kJob, bytes.size(), options, limits.max_input_bytes); !checked) {
    return tl::unexpected(checked.error());
  }
  if (const json::Value* pw = options.get("password")) {
    const bool empty = pw->is_null() || (pw->string_if() && pw->string_if()->empty());
    if (!empty) {
      return tl::unexpected(job_error_with_details(ErrorCode::UNSUPPORTED, kJob,
                                                   "Encrypted or password-protected PDFs cannot be repaired.",
                                                   json::Object{{"reason", "ENCRYPTED_PDF"}}, false));
    }
  }
  if (input) {
    // Only the trailer is read: the objects would cost more than the whole repair.
    auto encrypted = load_document_encrypted(input);
    if (encrypted && *encrypted) {
      return tl::unexpected(repair_job_error(
          "ENCRYPTED_PDF", "Password-protected or encrypted PDFs cannot be repaired without unlocking them first.",
          ErrorCode::UNSUPPORTED));
    }
  }
  // The shared input lets the rebuilt streams point into it instead of copying it.
  auto outcome = input ? repair_document(input) : repair_document(bytes);
  if (!outcome) return tl::unexpected(outcome.error());
  auto before = check_repair_safety(outcome->document, false, reader, &outcome->decoded_lengths);
  if (!before) return tl::unexpected(before.error());

  // Mutable until the reload is done, so the answer can take the bytes without a copy.
  auto rewrite = std::make_shared<Bytes>(
      write_document(outcome->document, WriteOptions{true, true, true, std::nullopt}, WriteNone{}));
  if (seams.rewrite) seams.rewrite(*rewrite);
  auto after = reload_and_compare(std::const_pointer_cast<const Bytes>(rewrite), outcome->document, *before, reader,
                                  outcome->decoded_lengths);
  if (!after) return tl::unexpected(after.error());

  // Against the damaged input itself: pages it still counts that the rebuilt document lacks
  // are reported lost, and the repair is verified only when no page and no font was lost and
  // the input's text survived. A sound input was rebuilt from the very objects its own
  // cross-reference data names, so reading it a second time would only repeat the check.
  const bool damaged = outcome->input_needed_repair;
  const InputYield yield = damaged ? input_yield(input, outcome->document, *before, reader, outcome->decoded_lengths) : InputYield{};
  const uint64_t rebuilt_pages = before->inventory.pages;
  const uint64_t expected_pages =
      std::max<uint64_t>(yield.pages, outcome->counted_pages > 0 ? static_cast<uint64_t>(outcome->counted_pages) : 0);
  if (expected_pages > rebuilt_pages) {
    add_report_entry(outcome->lost, "lost-page",
                     fmt::format("{} of the input's {} pages could not be recovered.", expected_pages - rebuilt_pages,
                                 expected_pages));
    outcome->input_needed_repair = true;
  }
  const bool input_text = !yield.check || input_text_kept(*yield.check, *before);
  const bool verified = input_text && !lost_a_page(outcome->lost) && !lost_a_font(outcome->lost);

  const bool use_rewrite = outcome->input_needed_repair || rewrite->size() < bytes.size();
  const bool changed = use_rewrite && *rewrite != bytes;
  Bytes output = use_rewrite ? std::move(*rewrite) : bytes;

  const std::vector<json::Value>& repaired = outcome->repaired.entries;
  const std::vector<json::Value>& lost = outcome->lost.entries;
  const uint64_t page_count = after->inventory.pages;
  json::Object verification{{"verified", verified},
                            {"reopened", true},
                            {"openedCleanly", true},
                            {"engineRenderedPages", json::Value(static_cast<uint64_t>(after->pages.size()))},
                            {"pageCountMatched", true},
                            {"textMatched", before->text_units == after->text_units && input_text},
                            {"extractedCharsBefore", json::Value(before->text_units)},
                            {"extractedCharsAfter", json::Value(after->text_units)},
                            {"extractedCharsInput", yield.check ? json::Value(yield.check->text_units)
                                                    : damaged   ? json::Value()
                                                                : json::Value(before->text_units)}};
  json::Object recovered = inventory_json(before->inventory);
  json::Object retained = inventory_json(after->inventory);
  json::Array known_losses = value_list(collect_report_details(lost));
  json::Object report{{"pageCount", json::Value(page_count)},
                      {"originalSize", json::Value(static_cast<uint64_t>(bytes.size()))},
                      {"repairedSize", json::Value(static_cast<uint64_t>(output.size()))},
                      {"changed", changed},
                      {"inputRepaired", outcome->input_needed_repair},
                      {"repaired", outcome->repaired.to_json()},
                      {"lost", outcome->lost.to_json()},
                      {"recovered", recovered},
                      {"retained", retained},
                      {"knownLosses", known_losses},
                      {"unknowns", json::Array{}},
                      {"verification", verification}};
  json::Object result = job_result_head(kJob);
  result.set("fileName", json::Value(kRepairedFileName));
  result.set("mimeType", "application/pdf");
  result.set("pageCount", json::Value(page_count));
  result.set("changed", value_list(collect_report_kinds(repaired)));
  result.set("dropped", value_list(collect_report_kinds(lost)));
  result.set("report", std::move(report));
  result.set("repaired", outcome->repaired.to_json());
  result.set("lost", outcome->lost.to_json());
  result.set("recovered", std::move(recovered));
  result.set("retained", std::move(retained));
  result.set("knownLosses", std::move(known_losses));
  result.set("unknowns", json::Array{});
  result.set("verification", std::move(verification));
  return document_job_outcome(kJob, std::move(result), std::move(output), limits, false);
}

}  // namespace tesk::pdf
