// Image collection for extractImages: the content sink that sees every drawn image XObject and
// inline image, de-duplicates them, enforces the job's limits, decodes inline images and
// builds the extracted records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <tesk/json.hpp>
#include <tl/expected.hpp>

#include "core/lib.hpp"
#include "core/model.hpp"
#include "images/images.hpp"
#include "text/content_sink.hpp"

namespace tesk::pdf {

// The sink's answer that stops the content run after a stored failure; never reaches a reply.
inline constexpr std::string_view kExtractStop = "__extract_stop__";
// Inline images hold at most this many pixels whatever the job's limits.
inline constexpr uint64_t kMaxInlineImagePixels = 50'000'000;

struct ImageLimitFailure {
  std::string message;
  std::string_view reason;
  std::optional<std::string_view> limit;
  ErrorCode code = ErrorCode::LIMIT_EXCEEDED;
};
// An engine message (a decoder's text) or a limit failure.
using ImageFailure = std::variant<std::string, ImageLimitFailure>;

EngineError image_failure_job_error(std::string_view job, const ImageFailure& failure, bool password_provided);

struct ExtractedImage {
  json::Object record;
  Bytes bytes;
  std::vector<uint64_t> pages;
  json::Array occurrences;
};

struct ImageCollectorLimits {
  uint64_t max_images = 200;
  uint64_t max_image_pixels = 25'000'000;
  uint64_t max_decoded_pixels = 100'000'000;
  uint64_t max_occurrences = 2'000;
  uint64_t max_output_bytes = 268'435'456;
};

class ImageCollector : public ContentSink {
 public:
  ImageCollector(const Document& doc, ImageCollectorLimits limits) : doc_(doc), limits_(limits) {}

  SinkResult draw_image(ImageDraw draw) override;
  SinkResult draw_inline_image(ImageDraw draw) override;
  void marked_content(const Document&, const ContentOperation&, const Dictionary*) override {}
  bool is_hidden(const Document&, const PdfObject&, const Dictionary*) override { return false; }
  void begin_text_show(int32_t, double, const std::optional<Rect>&, const Dictionary*) override {}
  void on_glyph(Glyph) override {}

  void start_page(uint64_t page, const Matrix& display_matrix) {
    page_ = page;
    display_ = display_matrix;
    inline_counter_ = 0;
  }

  std::vector<ExtractedImage> items;
  std::optional<ImageFailure> failure;
  uint64_t total_occurrences = 0;
  uint64_t deduplicated_count = 0;
  uint64_t total_decoded_pixels = 0;
  uint64_t total_output_bytes = 0;

 private:
  struct Output {
    Bytes bytes;
    std::string format;
    uint64_t width = 0, height = 0, pixels = 0;
    std::string colour_space;
    int64_t bits = 8;
    std::string filter;
    bool has_alpha = false, masked = false, is_inline = false, passthrough = false;
  };

  std::optional<ImageFailure> collect_image_xobject(const std::string& key, const Stream& stream,
                                                    const FillPaint& fill, const std::string& name, const Matrix& ctm);
  std::optional<ImageFailure> collect_inline_image(const std::string& key, const ContentOperandDict& dict,
                                                   std::span<const uint8_t> data, const Dictionary* resources,
                                                   const FillPaint& fill, const std::string& name, const Matrix& ctm);
  // Steps shared by both kinds: occurrence limit, geometry, draw-key hit, image count limit.
  // True when the placement was recorded (a repeat) and nothing more is to be done.
  std::optional<ImageFailure> begin_placement(const std::string& key, const std::string& name, const Matrix& ctm,
                                              bool is_inline, bool& done);
  std::optional<ImageFailure> finish_placement(const std::string& key, const std::string& name, Output output);
  void add_to_item(size_t index);

  const Document& doc_;
  ImageCollectorLimits limits_;
  std::unordered_map<std::string, size_t> keys_;
  uint64_t page_ = 0;
  Matrix display_ = kIdentityMatrix;
  uint64_t inline_counter_ = 0;
  json::Object occurrence_;
  std::array<double, 4> bbox_{}, display_bbox_{};
  std::array<double, 6> matrix_{};
};

// Fills "pages" and "occurrences" in place and appends "bytes" to every record.
json::Array extracted_images_to_json(std::vector<ExtractedImage>& items);

// ---- Inline images ----

std::string expand_inline_filter_name(std::string_view name);
// W or H of an inline dictionary: truncated, wrapped into the signed 32-bit range; 0 when
// missing or not a finite number.
int64_t inline_dimension(const ContentOperand* operand);
tl::expected<DecodedImage, std::string> decode_inline_image(const ContentOperandDict& dict,
                                                            std::span<const uint8_t> data, const Document& doc,
                                                            const Dictionary* resources);

}  // namespace tesk::pdf
