// The extractImages job: its frame over the pages (error order, limits, display matrices) with
// the image collector as each page's content sink, and the result it answers.
#include "images/extract_images.hpp"

#include "core/pages.hpp"
#include "images/image_collector.hpp"
#include "jobs/job_validation.hpp"
#include "jobs/planned.hpp"
#include "text/content_interpreter.hpp"
#include "text/content_resources.hpp"

namespace tesk::pdf {

namespace {

// Runs the selected pages through the content interpreter, with one image collector as the sink
// for them all, and turns what it gathered into the job's JSON result. Sharing the collector is
// what makes de-duplication and the limits span the whole selection instead of a single page.
// Requests are refused in a fixed order: opening errors, a bad page range, encryption, a recovered
// document, then page tree errors. When the collector refuses an image, the interpreter run fails
// and the detail is waiting in the collector's failure field.
constexpr std::string_view kJob = "extractImages";
constexpr std::string_view kEncryptedMessage = "Encrypted PDFs are not supported in extractImages. Unlock the PDF first.";
constexpr std::string_view kDamagedMessage =
    "This PDF has damaged cross-references or objects. Run repairDocument before extracting images.";

// User space to display space: origin at the top left of the visible box, y downwards, the
// page turned clockwise by its rotation.
Matrix display_matrix(const PageBox& box) {
  // At 90 degrees a point (x, y) maps to (y - y0, x - x0), so the lower left corner of the box
  // lands on the display origin. Unrotated, y becomes y1 - y, which puts the upper edge at 0.
  const double x0 = box.rect.llx, y0 = box.rect.lly, x1 = box.rect.urx, y1 = box.rect.ury;
  switch (box.rotation) {
    case 90: return {0, 1, 1, 0, -y0, -x0};
    case 180: return {-1, 0, 0, 1, x1, -y0};
    case 270: return {0, -1, -1, 0, y1, x1};
    default: return {1, 0, 0, -1, -x0, y1};
  }
}

}  // namespace

tl::expected<JobOutcome, EngineError> extract_images(const JobContext& c) {
  const json::Value& options = c.options;
  const JobLimits& limits = c.limits;
  const JobErrors errors = c.errors();
  auto opened = open_for_job(c);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  const Document& doc = opened->document;
  auto selection = read_page_range(options, opened->page_count, kJob);
  if (!selection) return tl::unexpected(std::move(selection.error()));
  if (opened->encrypted) {
    return tl::unexpected(engine_error(ErrorCode::UNSUPPORTED, std::string(kEncryptedMessage), false,
                                       json::Object{{"job", json::Value(kJob)}, {"reason", "ENCRYPTED_PDF"}}));
  }
  ImageCollectorLimits cl;
  cl.max_images = job_limit(options, "maxImages", cl.max_images);
  cl.max_image_pixels = job_limit(options, "maxImagePixels", cl.max_image_pixels);
  cl.max_decoded_pixels = job_limit(options, "maxDecodedPixels", cl.max_decoded_pixels);
  cl.max_occurrences = job_limit(options, "maxOccurrences", cl.max_occurrences);
  cl.max_output_bytes = limits.max_output_bytes;
  if (doc.recovered) {
    return tl::unexpected(errors.limit(ErrorCode::DAMAGED, "DAMAGED_PDF", kDamagedMessage));
  }
  auto pages = collect_job_pages(doc);
  if (!pages) return tl::unexpected(errors.report(pages.error()));

  ImageCollector collector(doc, cl);
  for (uint64_t number : *selection) {
    // Page numbers start at 1. The selection was checked against the page count found at opening,
    // while this list comes from walking the page tree, so the index is tested again before it is
    // used.
    if (number == 0 || number > pages->size()) return tl::unexpected(errors.report(kDamagedPageTree));
    const Dictionary& page = *(*pages)[number - 1].dictionary;
    // This must come before the run, because each placement is stamped with the page number and
    // display matrix set here.
    collector.start_page(number, display_matrix(visible_page_box(doc, page)));
    const std::optional<Dictionary> resources = merged_page_resources(doc, page);
    auto content = page_content_bytes(doc, page);
    if (!content) return tl::unexpected(errors.report(content.error()));
    ContentContext ctx(doc);
    auto run = run_content_stream(ctx, *content, resources ? &*resources : nullptr, kIdentityMatrix, collector);
    if (!run) {
      // The collector's own failure is looked at first: the run's error then holds just a stop
      // text, without the reason or the limit.
      if (collector.failure) {
        return tl::unexpected(image_failure_job_error(kJob, *collector.failure, errors.password_provided));
      }
      return tl::unexpected(errors.report(run.error()));
    }
  }

  json::Array selected;
  for (uint64_t n : *selection) selected.push_back(json::Value(n));
  json::Object result = job_result_head(kJob);
  result.set("pageCount", opened->page_count);
  result.set("selectedPages", std::move(selected));
  // The counts are read while the collector still holds its items; extracted_images_to_json below
  // empties the list.
  result.set("imageCount", static_cast<uint64_t>(collector.items.size()));
  result.set("totalOccurrences", collector.total_occurrences);
  result.set("deduplicatedCount", collector.deduplicated_count);
  result.set("totalDecodedPixels", collector.total_decoded_pixels);
  result.set("totalOutputBytes", collector.total_output_bytes);
  result.set("limits", json::Object{{"maxImages", cl.max_images},
                                    {"maxImagePixels", cl.max_image_pixels},
                                    {"maxDecodedPixels", cl.max_decoded_pixels},
                                    {"maxOccurrences", cl.max_occurrences},
                                    {"maxOutputBytes", cl.max_output_bytes}});
  result.set("images", extracted_images_to_json(collector.items));
  return finish_result_job(c, std::move(result));
}

}  // namespace tesk::pdf
