// The compressImages job: admission and refusals, the display sizes of drawn images, every image
// XObject re-encoded as JPEG (downsampled when large), the rewrite and its read-back check.
#include "images/compress_images.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/pages.hpp"
#include "core/parser_checks.hpp"
#include "core/parser_load.hpp"
#include "core/writer.hpp"
#include "images/codec_images.hpp"
#include "images/image_collector.hpp"
#include "images/image_output.hpp"
#include "images/images.hpp"
#include "images/jpeg_encode.hpp"
#include "images/pixel_prep.hpp"
#include "jobs/job_validation.hpp"
#include "jobs/planned.hpp"
#include "text/content_interpreter.hpp"
#include "text/content_resources.hpp"
#include "text/structured_text.hpp"

namespace tesk::pdf {

namespace {

constexpr std::string_view kJob = "compressImages";
constexpr std::string_view kEncryptedMessage =
    "Encrypted PDFs are not supported in compressImages. Unlock the PDF first.";
constexpr std::string_view kDamagedMessage =
    "This PDF has damaged cross-references or objects. Run repairDocument before compressing images.";
constexpr std::string_view kVerifyReason = "COMPRESSION_VERIFY_FAILED";

// Option ranges; checked on the number as given, before rounding.
constexpr double kMinQuality = 20, kMaxQuality = 95;
constexpr double kMinMaxDimension = 64, kMaxMaxDimension = 6000;
constexpr double kMinTargetDpi = 36, kMaxTargetDpi = 1200;
constexpr double kPointsPerInch = 72;

struct Preset {
  std::string_view name;
  int32_t quality;
  double max_dimension;
};
constexpr Preset kPresets[] = {{"balanced", 75, 2000}, {"strong", 55, 1280}, {"custom", 75, 2000}};

struct Settings {
  std::string preset = "balanced";
  int32_t quality = 75;
  double max_dimension = 2000;
  std::optional<double> target_dpi;
  std::string subsampling = "4:2:0";
};

ImageLimitFailure unsupported_failure(std::string message, std::string_view reason) {
  return ImageLimitFailure{std::move(message), reason, std::nullopt, ErrorCode::UNSUPPORTED};
}

// ---- Options ----

tl::expected<Settings, ImageLimitFailure> read_settings(const json::Value& options) {
  Settings s;
  if (const json::Value* v = options.get("preset"); v && v->string_if()) s.preset = *v->string_if();
  for (const Preset& p : kPresets) {
    if (p.name == s.preset) {
      s.quality = p.quality;
      s.max_dimension = p.max_dimension;
    }
  }
  auto number = [&](std::string_view key) -> std::optional<double> {
    const json::Value* v = options.get(key);
    return v ? v->number_if() : std::nullopt;
  };
  auto in_range = [](double x, double lo, double hi) { return x >= lo && x <= hi; };
  auto bad = [](std::string_view message) {
    return tl::unexpected(unsupported_failure(std::string(message), "INVALID_COMPRESS_OPTIONS"));
  };
  if (options.get("quality")) {
    const auto q = number("quality");
    if (!q || !in_range(*q, kMinQuality, kMaxQuality)) return bad("JPEG quality must be a number between 20 and 95.");
    s.quality = static_cast<int32_t>(std::floor(*q + 0.5));
  }
  if (options.get("maxDimension")) {
    const auto d = number("maxDimension");
    if (!d || !in_range(*d, kMinMaxDimension, kMaxMaxDimension)) {
      return bad("maxDimension must be a number between 64 and 6000 pixels.");
    }
    s.max_dimension = std::floor(*d + 0.5);
  }
  if (options.get("targetDpi")) {
    const auto t = number("targetDpi");
    if (!t || !in_range(*t, kMinTargetDpi, kMaxTargetDpi)) {
      return bad("targetDpi must be a number between 36 and 1200 DPI.");
    }
    s.target_dpi = std::floor(*t + 0.5);
  }
  if (const json::Value* v = options.get("subsampling"); v && v->string_if()) s.subsampling = *v->string_if();
  return s;
}

// Only the options' "limits" object counts: a top-level key of the same name is ignored.
uint64_t image_limit(const json::Value& options, std::string_view key, uint64_t fallback) {
  const json::Value* limits = options.get("limits");
  const json::Value holder = json::Object{{"limits", limits ? *limits : json::Value(nullptr)}};
  return job_limit(holder, key, fallback);
}

// ---- Refusals ----

std::optional<ImageLimitFailure> signature_or_action(const Document& doc, const Dictionary& d) {
  auto present = [&](std::string_view key) { return !dict_get(doc, d, key).is_null(); };
  auto name_is = [&](std::string_view key, std::string_view name) { return dict_get(doc, d, key).is_name(name); };
  if (name_is("Type", "Sig") || (name_is("FT", "Sig") && present("V")) || (present("ByteRange") && present("Contents"))) {
    return unsupported_failure(
        "Digitally signed PDFs cannot be recompressed because modifying objects would invalidate the signature.",
        "SIGNED_PDF");
  }
  if (name_is("S", "Launch") || name_is("S", "JavaScript") || present("JS")) {
    return unsupported_failure("PDFs with embedded JavaScript or launch actions are refused for lossy image compression.",
                               "ACTIVE_PDF");
  }
  return std::nullopt;
}

std::optional<ImageLimitFailure> refusal(const Document& doc) {
  if (has_xfa(doc)) return unsupported_failure("PDFs with XFA forms cannot be recompressed safely.", "XFA_PDF");
  const Dictionary* catalog = catalog_dict(doc);
  const Dictionary* perms = catalog ? dict_get(doc, *catalog, "Perms").dict_or_stream_dict() : nullptr;
  if (perms && (!dict_get(doc, *perms, "DocMDP").is_null() || !dict_get(doc, *perms, "UR3").is_null())) {
    return unsupported_failure(
        "Digitally signed or certified PDFs cannot be recompressed because modifying streams would invalidate the "
        "signature.",
        "SIGNED_PDF");
  }
  static const Dictionary kEmpty;
  std::vector<const Dictionary*> scan{catalog ? catalog : &kEmpty};
  if (catalog) {
    for (std::string_view key : {"Pages", "AcroForm", "Perms"}) {
      if (const Dictionary* d = dict_get(doc, *catalog, key).dict_or_stream_dict()) scan.push_back(d);
    }
  }
  for (const Dictionary* d : scan) {
    if (auto f = signature_or_action(doc, *d)) return f;
  }
  // Scripts and launch actions anywhere else (the OpenAction, the JavaScript name tree, catalog
  // /AA, the actions of page and field /AA): the test safe repair applies, except that an /AA
  // below the catalog counts through its actions only.
  if (has_active_content(doc, false)) {
    return unsupported_failure("PDFs with embedded JavaScript or launch actions are refused for lossy image compression.",
                               "ACTIVE_PDF");
  }
  return std::nullopt;
}

// ---- Sample pages ----

std::vector<uint64_t> sample_page_indices(uint64_t n) {
  std::vector<uint64_t> list;
  for (uint64_t i : {uint64_t{0}, (n - 1) / 2, n - 1}) {
    if (list.empty() || list.back() != i) list.push_back(i);
  }
  // Keeps the first occurrence of each value below the limit, in order.
  std::vector<uint64_t> kept;
  for (uint64_t i : list) {
    if (i < n && std::find(kept.begin(), kept.end(), i) == kept.end()) kept.push_back(i);
  }
  return kept;
}

std::vector<std::string> sample_page_texts(const Document& doc, const std::vector<JobPage>& pages,
                                           const std::vector<uint64_t>& indices) {
  std::vector<std::string> texts;
  for (uint64_t i : indices) texts.push_back(i < pages.size() ? page_plain_text(doc, *pages[i].dictionary) : "");
  return texts;
}

// ---- Display sizes ----

// The largest width and height (in points) at which each image XObject is drawn.
class DisplaySizeCollector : public ContentSink {
 public:
  SinkResult draw_image(ImageDraw draw) override {
    const auto* image = std::get_if<XObjectImage>(&draw.source);
    if (!image || !image->object_number) return {};
    const Matrix& m = draw.ctm;
    const double w = std::hypot(m[0], m[1]);
    const double h = std::hypot(m[2], m[3]);
    auto& entry = sizes[*image->object_number];
    if (std::isfinite(w) && w > entry.first) entry.first = w;
    if (std::isfinite(h) && h > entry.second) entry.second = h;
    return {};
  }
  SinkResult draw_inline_image(ImageDraw) override { return {}; }
  void marked_content(const Document&, const ContentOperation&, const Dictionary*) override {}
  bool is_hidden(const Document&, const PdfObject&, const Dictionary*) override { return false; }
  void begin_text_show(int32_t, double, const std::optional<Rect>&, const Dictionary*) override {}
  void on_glyph(Glyph) override {}

  std::map<uint32_t, std::pair<double, double>> sizes;
};

std::map<uint32_t, std::pair<double, double>> display_sizes(const Document& doc, const std::vector<JobPage>& pages,
                                                            uint64_t page_count) {
  DisplaySizeCollector collector;
  for (uint64_t i = 0; i < page_count && i < pages.size(); ++i) {
    const Dictionary& page = *pages[i].dictionary;
    const std::optional<Dictionary> resources = merged_page_resources(doc, page);
    auto content = page_content_bytes(doc, page);
    if (!content) continue;
    ContentContext ctx(doc);
    // A failed run keeps what it saw before the failure.
    (void)run_content_stream(ctx, *content, resources ? &*resources : nullptr, kIdentityMatrix, collector);
  }
  return std::move(collector.sizes);
}

// ---- Per image ----

uint64_t dimension(const Document& doc, const Dictionary& dict, std::string_view key) {
  const auto v = dict_get_number(doc, dict, key);
  if (!v || std::isnan(*v) || *v <= 0) return 0;
  const double t = std::trunc(*v);
  if (t >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(t);
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

bool is_masked(const Document& doc, const Dictionary& dict, uint32_t number, const std::set<uint32_t>& mask_set) {
  const auto image_mask = dict_get(doc, dict, "ImageMask").bool_if();
  const auto in_data = dict_get_number(doc, dict, "SMaskInData");
  const auto bits = dict_get_number(doc, dict, "BitsPerComponent");
  return (image_mask && *image_mask) || !dict_get(doc, dict, "SMask").is_null() ||
         !dict_get(doc, dict, "Mask").is_null() || (in_data && *in_data > 0) || mask_set.count(number) != 0 ||
         (bits && *bits == 1);
}

// Colour spaces whose decoded samples are device grey, RGB or CMYK values. Others (Lab,
// DeviceN, Separation, odd ICC component counts, Indexed over any of those, unknown or missing)
// decode to raw samples that would be mislabelled when written back as device colours.
bool is_device_like(const Document& doc, const PdfObject& cs, bool allow_indexed) {
  if (const std::string* name = cs.name_if()) {
    return *name == "DeviceGray" || *name == "G" || *name == "DeviceRGB" || *name == "RGB" ||
           *name == "DeviceCMYK" || *name == "CMYK" || *name == "CalGray" || *name == "CalRGB";
  }
  const Array* list = cs.array_if();
  if (!list || list->empty()) return false;
  const std::string* family = resolve_reference(doc, (*list)[0]).name_if();
  if (!family) return false;
  if (*family == "CalGray" || *family == "CalRGB") return true;
  if (*family == "ICCBased") {
    const Dictionary* profile = list->size() >= 2 ? resolve_reference(doc, (*list)[1]).dict_or_stream_dict() : nullptr;
    const auto n = profile ? dict_get_number(doc, *profile, "N") : std::nullopt;
    return n && (*n == 1 || *n == 3 || *n == 4);
  }
  if ((*family == "Indexed" || *family == "I") && allow_indexed && list->size() >= 4) {
    return is_device_like(doc, resolve_reference(doc, (*list)[1]), false);
  }
  if (list->size() == 1) return is_device_like(doc, resolve_reference(doc, (*list)[0]), false);
  return false;
}

bool is_indexed(const Document& doc, const PdfObject& cs) {
  const Array* list = cs.array_if();
  if (!list || list->empty()) return false;
  const std::string* family = resolve_reference(doc, (*list)[0]).name_if();
  return family && (*family == "Indexed" || *family == "I");
}

enum class DecodeArray { Default, Inverted, Other };

// The image's Decode against its colour space's defaults: absent or [0 1 ...] (indexed:
// [0 2^bpc-1]) is Default, [1 0 ...] over every component is Inverted, anything else Other.
DecodeArray read_decode(const Document& doc, const Dictionary& dict, const PdfObject& cs, bool indexed) {
  const PdfObject& value = dict_get(doc, dict, "Decode");
  if (value.is_null()) return DecodeArray::Default;
  const Array* list = value.array_if();
  if (!list) return DecodeArray::Other;
  const uint64_t components = indexed ? 1 : colour_space_components(doc, cs);
  if (components == 0 || list->size() != 2 * components) return DecodeArray::Other;
  double top = 1;
  if (indexed) {
    const auto bits = dict_get_number(doc, dict, "BitsPerComponent");
    top = std::ldexp(1.0, static_cast<int>(bits ? *bits : 8)) - 1;
  }
  bool all_default = true, all_inverted = true;
  for (uint64_t i = 0; i < components; ++i) {
    const auto lo = resolve_reference(doc, (*list)[2 * i]).number_if();
    const auto hi = resolve_reference(doc, (*list)[2 * i + 1]).number_if();
    if (!lo || !hi) return DecodeArray::Other;
    all_default = all_default && *lo == 0 && *hi == top;
    all_inverted = all_inverted && *lo == top && *hi == 0;
  }
  if (all_default) return DecodeArray::Default;
  return all_inverted ? DecodeArray::Inverted : DecodeArray::Other;
}

bool bits_supported(const Document& doc, const Dictionary& dict) {
  const auto bits = dict_get_number(doc, dict, "BitsPerComponent");
  return !bits || *bits == 1 || *bits == 2 || *bits == 4 || *bits == 8 || *bits == 16;
}

struct Counters {
  uint64_t total = 0, recompressed = 0, downsampled = 0, skipped_masked = 0, skipped_small = 0, kept = 0;
  uint64_t original_bytes = 0, compressed_bytes = 0, decoded_pixels = 0;
};

struct Item {
  uint32_t number = 0;
  std::string_view status;
  uint64_t width = 0, height = 0, out_width = 0, out_height = 0, original_bytes = 0, compressed_bytes = 0;
};

json::Object item_json(const Item& it) {
  return json::Object{{"objectNumber", json::Value(uint64_t{it.number})},
                      {"status", json::Value(it.status)},
                      {"originalWidth", json::Value(it.width)},
                      {"originalHeight", json::Value(it.height)},
                      {"outputWidth", json::Value(it.out_width)},
                      {"outputHeight", json::Value(it.out_height)},
                      {"originalBytes", json::Value(it.original_bytes)},
                      {"compressedBytes", json::Value(it.compressed_bytes)},
                      {"savedBytes", json::Value(it.original_bytes > it.compressed_bytes
                                                     ? it.original_bytes - it.compressed_bytes
                                                     : uint64_t{0})}};
}

// A new JPEG for one image, when it is shorter than the stored data.
struct Recompressed {
  Bytes jpeg;
  uint64_t width = 0, height = 0;
  bool grey = false;
  bool downsampled = false;
};

// The image's pixels ready for the encoder, or none when the original must be kept.
using Prepared = tl::expected<std::optional<Recompressed>, std::string>;

Prepared recompress(const Document& doc, const Stream& stream, uint32_t number, const Settings& settings,
                    const std::map<uint32_t, std::pair<double, double>>& sizes, uint64_t max_image_pixels,
                    uint64_t original_bytes) {
  const Dictionary& dict = stream.dict;
  const PdfObject& cs = dict_get(doc, dict, "ColorSpace");
  const bool indexed = is_indexed(doc, cs);
  if (!is_device_like(doc, cs, true) || !bits_supported(doc, dict)) return std::nullopt;
  const DecodeArray decode = read_decode(doc, dict, cs, indexed);
  if (decode == DecodeArray::Other || (decode == DecodeArray::Inverted && indexed)) return std::nullopt;

  // Admitted by the job's pixel limits: its samples are the job's to decode.
  grant_decoded_bytes(declared_sample_bytes(doc, dict));
  grant_jpeg_scan_blocks(image_scan_allowance(dimension(doc, dict, "Width"), dimension(doc, dict, "Height")));
  auto decoded = decode_image(doc, stream, 0, ImageDecodeLimits{max_image_pixels});
  if (!decoded) return std::nullopt;
  DecodedImage& img = *decoded;
  if (img.jpeg_components != 0) {
    // JPEG samples carry an inversion only through the decoder's own reading of Decode, which
    // the rewritten image could not repeat; a frame whose component count disagrees with the
    // colour space decodes to scrambled samples.
    if (decode != DecodeArray::Default || indexed || img.jpeg_components != colour_space_components(doc, cs)) {
      return std::nullopt;
    }
  }
  const uint64_t w = img.width, h = img.height;
  if (w == 0 || h == 0 || saturating_mul(saturating_mul(w, h), img.channels) != img.pixels.size()) {
    return std::nullopt;
  }

  // CMYK samples have no faithful RGB without the output profile: the original stays.
  if (img.colour == ImageColour::Cmyk) return std::nullopt;
  Recompressed out;
  out.grey = img.channels == 1 && is_gray_colour_space(doc, cs);
  const bool as_is = out.grey ? img.colour == ImageColour::Gray : img.colour == ImageColour::Rgb && img.channels == 3;
  Bytes pixels = as_is ? std::move(img.pixels) : rgb_pixels(img);
  img = DecodedImage();
  const uint32_t channels = out.grey ? 1 : 3;

  double scale = 1;
  const double largest = static_cast<double>(std::max(w, h));
  if (settings.max_dimension < largest) scale = settings.max_dimension / largest;
  if (settings.target_dpi) {
    if (auto it = sizes.find(number); it != sizes.end() && it->second.first > 0 && it->second.second > 0) {
      const double sx = (it->second.first / kPointsPerInch * *settings.target_dpi) / static_cast<double>(w);
      const double sy = (it->second.second / kPointsPerInch * *settings.target_dpi) / static_cast<double>(h);
      scale = std::min(scale, std::max(sx, sy));
    }
  }
  out.width = w;
  out.height = h;
  if (scale < 1) {
    auto scaled = [&](uint64_t v) {
      const double r = std::floor(static_cast<double>(v) * scale + 0.5);
      const uint64_t n = r >= 18446744073709551615.0 ? UINT64_MAX : r <= 0 ? 0 : static_cast<uint64_t>(r);
      return std::min(std::max(n, kCompressMinSide), v);
    };
    const uint64_t nw = scaled(w), nh = scaled(h);
    if (nw < w || nh < h) {
      pixels = downsample_pixels(pixels, w, h, channels, nw, nh);
      out.width = nw;
      out.height = nh;
      out.downsampled = true;
    }
  }

  JpegEncodeOptions options;
  options.quality = settings.quality;
  options.density = settings.target_dpi.value_or(0);
  options.subsampling = out.grey ? "4:4:4" : settings.subsampling;
  auto jpeg = encode_jpeg(out.width, out.height, channels, pixels, options);
  if (!jpeg) return tl::unexpected(std::move(jpeg.error()));
  if (jpeg->size() >= original_bytes) return std::nullopt;
  out.jpeg = std::move(*jpeg);
  return std::optional<Recompressed>(std::move(out));
}

Stream replacement_stream(const Stream& old, Recompressed& image) {
  Dictionary dict = clone_dict_entries(old.dict.entries());
  dict_set(dict, "Type", PdfObject::name("XObject"));
  dict_set(dict, "Subtype", PdfObject::name("Image"));
  dict_set(dict, "Width", PdfObject::integer(static_cast<int64_t>(image.width)));
  dict_set(dict, "Height", PdfObject::integer(static_cast<int64_t>(image.height)));
  dict_set(dict, "ColorSpace", PdfObject::name(image.grey ? "DeviceGray" : "DeviceRGB"));
  dict_set(dict, "BitsPerComponent", PdfObject::integer(8));
  dict_set(dict, "Filter", PdfObject::name("DCTDecode"));
  for (std::string_view key : {"DecodeParms", "DP", "Decode", "D"}) dict_remove(dict, key);
  dict_set(dict, "Length", PdfObject::integer(static_cast<int64_t>(image.jpeg.size())));
  return Stream{std::move(dict), StreamData::owned(std::move(image.jpeg))};
}

// ---- Read-back ----

std::optional<EngineError> verify_rewrite(const SharedBytes& rewritten, uint64_t expected_pages,
                                          const std::vector<uint64_t>& samples,
                                          const std::vector<std::string>& texts, const JobErrors& errors) {
  auto fail = [&](std::string message) { return errors.limit(ErrorCode::INTERNAL, kVerifyReason, message); };
  auto reopened = load_document(rewritten);
  if (!reopened) return fail("Compressed PDF failed read-back verification.");
  const uint64_t count = page_count(*reopened).value_or(0);
  if (reopened->recovered || count != expected_pages) return fail("Compressed PDF did not preserve page structure.");
  const std::vector<JobPage> pages = collect_job_pages(*reopened).value_or(std::vector<JobPage>{});
  const std::vector<std::string> after = sample_page_texts(*reopened, pages, samples);
  for (size_t i = 0; i < samples.size(); ++i) {
    if (after[i] != texts[i]) return fail(fmt::format("Compressed PDF altered text on page {}.", samples[i] + 1));
  }
  return std::nullopt;
}

tl::expected<JobOutcome, EngineError> run(const JobContext& c, const CompressImagesWriter& writer) {
  const json::Value& options = c.options;
  const JobLimits& limits = c.limits;
  const SharedBytes& original = c.request.input;
  const uint64_t input_size = original ? original->size() : 0;
  const JobErrors errors = c.errors();
  auto opened = open_for_job(c);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  if (opened->encrypted) {
    return tl::unexpected(engine_error(ErrorCode::UNSUPPORTED, std::string(kEncryptedMessage), false,
                                       json::Object{{"job", json::Value(kJob)}, {"reason", "ENCRYPTED_PDF"}}));
  }
  Document& doc = opened->document;
  const uint64_t page_count = opened->page_count;

  auto settings = read_settings(options);
  if (!settings) return tl::unexpected(image_failure_job_error(kJob, settings.error(), errors.password_provided));
  const uint64_t max_images = image_limit(options, "maxImages", kCompressMaxImages);
  const uint64_t max_image_pixels = image_limit(options, "maxImagePixels", kCompressMaxImagePixels);
  const uint64_t max_decoded_pixels = image_limit(options, "maxDecodedPixels", kCompressMaxDecodedPixels);

  if (doc.recovered || free_object_referenced(doc)) {
    return tl::unexpected(errors.limit(ErrorCode::DAMAGED, "DAMAGED_PDF", kDamagedMessage));
  }
  if (auto refused = refusal(doc)) {
    return tl::unexpected(image_failure_job_error(kJob, *refused, errors.password_provided));
  }

  auto pages = collect_job_pages(doc);
  if (!pages) return tl::unexpected(errors.report(pages.error()));
  if (pages->size() < page_count) return tl::unexpected(errors.report(kDamagedPageTree));
  const std::vector<uint64_t> samples = sample_page_indices(page_count);
  const std::vector<std::string> texts = sample_page_texts(doc, *pages, samples);
  const auto sizes = display_sizes(doc, *pages, page_count);
  pages->clear();  // the page dictionaries are borrowed; images are replaced below

  std::vector<uint32_t> candidates;
  std::set<uint32_t> mask_set;
  for (const auto& [number, entry] : doc.objects) {
    const Stream* s = entry.object.stream_if();
    if (!s) continue;
    for (std::string_view key : {"SMask", "Mask"}) {
      if (const PdfObject* ref = dict_find(s->dict, key); ref && ref->is_reference() && ref->as_reference().number != 0) {
        mask_set.insert(ref->as_reference().number);
      }
    }
    if (dict_get(doc, s->dict, "Subtype").is_name("Image")) candidates.push_back(number);
  }
  if (candidates.size() > max_images) {
    return tl::unexpected(image_failure_job_error(
        kJob,
        ImageLimitFailure{fmt::format("This PDF contains {} image objects, exceeding the limit of {}.",
                                      candidates.size(), max_images),
                          "IMAGE_COUNT_LIMIT_EXCEEDED", "maxImages", ErrorCode::LIMIT_EXCEEDED},
        errors.password_provided));
  }

  Counters n;
  std::vector<Item> items;
  for (uint32_t number : candidates) {
    auto found = doc.objects.find(number);
    if (found == doc.objects.end() || !found->second.object.is_stream()) continue;
    const Stream& stream = found->second.object.as_stream();
    Item item;
    item.number = number;
    item.original_bytes = stream.data.size();
    ++n.total;
    n.original_bytes += item.original_bytes;
    item.width = item.out_width = dimension(doc, stream.dict, "Width");
    item.height = item.out_height = dimension(doc, stream.dict, "Height");
    item.compressed_bytes = item.original_bytes;
    const uint64_t pixels = saturating_mul(item.width, item.height);
    if (is_masked(doc, stream.dict, number, mask_set)) {
      item.status = "skipped_masked";
      ++n.skipped_masked;
    } else if (item.width < kCompressMinSide || item.height < kCompressMinSide || pixels < kCompressMinPixels) {
      item.status = "skipped_small";
      ++n.skipped_small;
    } else {
      if (pixels > max_image_pixels) {
        return tl::unexpected(image_failure_job_error(
            kJob,
            ImageLimitFailure{fmt::format("Image object #{} ({}x{}) exceeds the per-image limit of {} pixels.", number,
                                          item.width, item.height, group_thousands(max_image_pixels)),
                              "IMAGE_PIXEL_LIMIT_EXCEEDED", "maxImagePixels", ErrorCode::LIMIT_EXCEEDED},
            errors.password_provided));
      }
      n.decoded_pixels = n.decoded_pixels > UINT64_MAX - pixels ? UINT64_MAX : n.decoded_pixels + pixels;
      if (n.decoded_pixels > max_decoded_pixels) {
        return tl::unexpected(image_failure_job_error(
            kJob,
            ImageLimitFailure{fmt::format("Total decoded image pixels exceed the limit of {} pixels.",
                                          group_thousands(max_decoded_pixels)),
                              "IMAGE_TOTAL_PIXEL_LIMIT_EXCEEDED", "maxDecodedPixels", ErrorCode::LIMIT_EXCEEDED},
            errors.password_provided));
      }
      auto result = recompress(doc, stream, number, *settings, sizes, max_image_pixels, item.original_bytes);
      if (!result) return tl::unexpected(errors.report(result.error()));
      if (!*result) {
        item.status = "kept_original";
        ++n.kept;
      } else {
        Recompressed& image = **result;
        item.status = image.downsampled ? "downsampled_and_recompressed" : "recompressed";
        item.out_width = image.width;
        item.out_height = image.height;
        item.compressed_bytes = image.jpeg.size();
        ++n.recompressed;
        if (image.downsampled) ++n.downsampled;
        Stream replaced = replacement_stream(stream, image);
        ObjectEntry* entry = object_for_update(doc, number);
        entry->object = PdfObject::stream(std::move(replaced));
      }
    }
    n.compressed_bytes += item.compressed_bytes;
    items.push_back(item);
  }

  Bytes output;
  bool changed = false;
  if (n.recompressed > 0) {
    Bytes written = writer ? writer(doc) : write_document_bytes(doc, std::nullopt);
    if (written.size() < input_size) {
      // Read back from the same bytes (not a copy); held mutable so they can be moved out again
      // once the read-back document is gone.
      auto rewritten = std::make_shared<Bytes>(std::move(written));
      if (auto failed = verify_rewrite(rewritten, page_count, samples, texts, errors)) return tl::unexpected(*failed);
      output = rewritten.use_count() == 1 ? std::move(*rewritten) : Bytes(*rewritten);
      changed = true;
    }
  }
  if (!changed) {
    doc = Document();  // not beside the copy of the input
    output = *original;
  }

  const uint64_t out_size = output.size();
  const uint64_t saved = input_size > out_size ? input_size - out_size : 0;
  json::Array changed_items;
  if (changed) {
    changed_items.push_back("recompressed_images");
    if (n.downsampled > 0) changed_items.push_back("downsampled_images");
    changed_items.push_back("compacted_xref");
  }
  json::Array report_items;
  for (const Item& it : items) report_items.push_back(item_json(it));
  json::Object result = job_result_head(kJob);
  result.set("pageCount", page_count);
  result.set("originalSize", input_size);
  result.set("compressedSize", out_size);
  result.set("savedBytes", saved);
  result.set("savedPercent",
             std::floor(static_cast<double>(saved) / static_cast<double>(input_size) * 10000 + 0.5) / 100);
  result.set("changed", changed);
  result.set("changedItems", std::move(changed_items));
  result.set("dropped", json::Array{});
  result.set("preset", json::Value(settings->preset));
  result.set("settings", json::Object{{"preset", json::Value(settings->preset)},
                                      {"quality", json::Value(int64_t{settings->quality})},
                                      {"maxDimension", json::Value(settings->max_dimension)},
                                      {"targetDpi", settings->target_dpi ? json::Value(*settings->target_dpi)
                                                                         : json::Value(nullptr)},
                                      {"subsampling", json::Value(settings->subsampling)}});
  result.set("imageReport",
             json::Object{{"totalImages", n.total},
                          {"recompressedImages", n.recompressed},
                          {"downsampledImages", n.downsampled},
                          {"skippedMaskedImages", n.skipped_masked},
                          {"skippedSmallImages", n.skipped_small},
                          {"keptOriginalImages", n.kept},
                          {"originalImageBytes", n.original_bytes},
                          {"compressedImageBytes", n.compressed_bytes},
                          {"savedImageBytes",
                           n.original_bytes > n.compressed_bytes ? n.original_bytes - n.compressed_bytes : uint64_t{0}},
                          {"items", std::move(report_items)}});
  return document_job_outcome(kJob, std::move(result), std::move(output), limits, errors.password_provided);
}

}  // namespace

tl::expected<JobOutcome, EngineError> compress_images(const JobContext& c, const CompressImagesWriter& writer) {
  try {
    return run(c, writer);
  } catch (const std::bad_alloc&) {
    return tl::unexpected(c.errors().report(kImageTooLargeText));
  } catch (const std::length_error&) {
    return tl::unexpected(c.errors().report(kImageTooLargeText));
  }
}

}  // namespace tesk::pdf
