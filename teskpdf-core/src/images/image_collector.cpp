// Image collection for extractImages: the content sink that sees every drawn image XObject and
// inline image, de-duplicates them, enforces the job's limits, decodes inline images and
// builds the extracted records.
#include "images/image_collector.hpp"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstring>

#include "core/crypto.hpp"
#include "core/filters.hpp"
#include "core/model_text.hpp"
#include "images/codec_images.hpp"
#include "images/image_output.hpp"
#include "images/jpeg_decode.hpp"
#include "jobs/jobopen.hpp"
#include "text/content_interpreter.hpp"

namespace tesk::pdf {

namespace {

// Turns each image the content interpreter draws into a record with encoded bytes, or adds a
// placement to a record that exists. The two draw methods build a key from the image's identity or
// content, begin_placement counts the placement and looks the key up, and an unknown image is
// passed through as JPEG or decoded and written as PNG. finish_placement then adds the totals,
// looks for equal output and appends the record. It reads the boxes, matrix and occurrence that
// begin_placement stored, so both must run for the same placement with none in between. A refusal
// is kept in failure and stops the interpreter.
constexpr std::string_view kOccurrenceReason = "IMAGE_OCCURRENCE_LIMIT_EXCEEDED";
constexpr std::string_view kCountReason = "IMAGE_COUNT_LIMIT_EXCEEDED";
constexpr std::string_view kPixelReason = "IMAGE_PIXEL_LIMIT_EXCEEDED";
constexpr std::string_view kTotalPixelReason = "IMAGE_TOTAL_PIXEL_LIMIT_EXCEEDED";
constexpr std::string_view kOutputBytesReason = "IMAGE_OUTPUT_BYTES_LIMIT_EXCEEDED";
constexpr std::string_view kDecodeFailedReason = "IMAGE_DECODE_FAILED";

// The limit names the job option that was exceeded. It is absent when no option governs the
// refusal, as with an inline image of width 0.
ImageFailure limit_failure(std::string message, std::string_view reason, std::optional<std::string_view> limit,
                           ErrorCode code = ErrorCode::LIMIT_EXCEEDED) {
  return ImageLimitFailure{std::move(message), reason, limit, code};
}

// Declared sizes come from the document and may be huge. A plain product of 2^32 by 2^32 would
// wrap to 0 and pass a limit test, while the saturated value fails it.
uint64_t mul_saturating(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

ImageFailure pixel_size_failure(std::string_view label, uint64_t w, uint64_t h, uint64_t max) {
  return limit_failure(std::string(label) + " (" + std::to_string(w) + "x" + std::to_string(h) +
                           ") exceeds the per-image limit of " + group_thousands(max) + " pixels.",
                       kPixelReason, "maxImagePixels");
}
// Used where just a product is known, as with the largest mask of a chain, whose two sides are not
// kept.
ImageFailure pixel_count_failure(std::string_view label, uint64_t pixels, uint64_t max) {
  return limit_failure(std::string(label) + " (" + group_thousands(pixels) + " pixels) exceeds the per-image limit of " +
                           group_thousands(max) + " pixels.",
                       kPixelReason, "maxImagePixels");
}

// Width or Height of an image dictionary: truncated, at least 1, saturating.
uint64_t dict_dimension(const Document& doc, const Dictionary& d, std::string_view key) {
  const auto v = dict_get_number(doc, d, key);
  // NaN has to be caught here, since it would fail both comparisons below and reach the integer
  // cast, which is undefined for it.
  if (!v || std::isnan(*v)) return 1;
  const double t = std::trunc(*v);
  // As a double this constant is 2^64, so whatever passes the test fits the cast. A width of 2.9
  // gives 2, and 0 or -5 gives 1.
  if (t >= 18446744073709551615.0) return UINT64_MAX;
  return t < 1 ? 1 : static_cast<uint64_t>(t);
}

// The largest declared size among the masks decoding meets: at every level of the chain (the
// SMask, else the Mask, as decode_image follows it) the larger of its SMask and Mask streams.
// A mask's own mask is decoded too, so each level is held to the image limits.
uint64_t largest_mask_pixels(const Document& doc, const Dictionary& image) {
  // Both masks of a level are measured, but the walk goes on through the first one found. With an
  // SMask of 100x100 and a Mask of 200x200 the answer is at least 40000, and the next level is the
  // SMask's dictionary. The depth bound ends a chain that refers back to itself. No mask stream at
  // all gives 0.
  uint64_t largest = 0;
  const Dictionary* level = &image;
  for (uint32_t depth = 0; level && depth <= kMaxImageMaskDepth; ++depth) {
    const Stream* next = nullptr;
    for (const char* k : {"SMask", "Mask"}) {
      if (const Stream* m = dict_get(doc, *level, k).stream_if()) {
        largest = std::max(largest, mul_saturating(dict_dimension(doc, m->dict, "Width"),
                                                   dict_dimension(doc, m->dict, "Height")));
        if (!next) next = m;
      }
    }
    level = next ? &next->dict : nullptr;
  }
  return largest;
}

// Bytes read as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string utf8_label(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte alone sets the length, and 0 marks a byte that cannot start a sequence. A
    // failed sequence advances by one byte: E2 82 41 gives U+FFFD for E2, another for the stray
    // 82, and then the letter A.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values above U+10FFFF are invalid too.
      uint32_t cp = c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
      // Indexed by sequence length, this holds the smallest code point that needs so many bytes.
      // C0 AF decodes to 0x2F, below the 0x80 for two bytes, and is refused.
      static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += 1;
    }
  }
  return out;
}

// The label goes into the record; the component count is compared with the JPEG's own count and is
// used to read the matte.
struct ColourLabel {
  std::string label;
  uint64_t components = 3;
};

// Stencils are answered before ColorSpace is read, since they take their colour from the fill
// paint. Short and long device names come to one label, so /G and /DeviceGray both give DeviceGray
// with 1 component. A missing or unusable entry counts as DeviceRGB with 3.
ColourLabel colour_label(const Document& doc, const Dictionary& d, bool image_mask) {
  if (image_mask) return {"ImageMask", 1};
  const PdfObject& cs = dict_get(doc, d, "ColorSpace");
  auto by_name = [](const std::string& n) -> ColourLabel {
    if (n == "G") return {"DeviceGray", 1};
    if (n == "RGB" || n.empty()) return {"DeviceRGB", 3};
    if (n == "CMYK" || n == "DeviceCMYK") return {"DeviceCMYK", 4};
    if (n == "DeviceGray" || n == "CalGray" || n == "Separation") return {utf8_label(n), 1};
    return {utf8_label(n), 3};
  };
  if (const std::string* n = cs.name_if()) return by_name(*n);
  const Array* list = cs.array_if();
  if (!list || list->empty()) return {"DeviceRGB", 3};
  const std::string* first = resolve_reference(doc, (*list)[0]).name_if();
  if (!first) return {"DeviceRGB", 3};
  const std::string& f = *first;
  if (f == "G") return {"DeviceGray", 1};
  if (f == "I" || f == "Indexed") return {"Indexed", 1};
  if (f == "RGB") return {"DeviceRGB", 3};
  if (f == "CMYK" || f == "DeviceCMYK") return {"DeviceCMYK", 4};
  if (f == "CalGray" || f == "DeviceGray" || f == "Separation") return {utf8_label(f), 1};
  if (f == "ICCBased" && list->size() >= 2) {
    const auto dict = resolve_to_dict(doc, &(*list)[1]);
    const auto n = dict ? icc_stream_components(doc, &*dict) : std::nullopt;
    uint64_t comps = 3;
    // A count that is absent, zero, negative or not finite ends up as 3. For -2, the maximum with
    // 0 gives 0, which the next line turns into 3; a stream that states 4 keeps 4.
    if (n && *n != 0 && std::isfinite(*n)) comps = static_cast<uint64_t>(std::max(0.0, std::trunc(*n)));
    if (comps == 0) comps = 3;
    return {"ICCBased", comps};
  }
  return {utf8_label(f), 3};
}

// The filter names of Filter (or F), Latin-1 text; non-Name elements skipped.
std::vector<std::string> filter_names(const Document& doc, const Dictionary& d) {
  const PdfObject* f = &dict_get(doc, d, "Filter");
  if (f->is_null()) f = &dict_get(doc, d, "F");
  std::vector<std::string> out;
  if (const std::string* n = f->name_if()) {
    out.push_back(latin1_to_utf8(*n));
  } else if (const Array* list = f->array_if()) {
    for (const PdfObject& e : *list) {
      const std::string* n = resolve_reference(doc, e).name_if();
      if (n && !n->empty()) out.push_back(latin1_to_utf8(*n));
    }
  }
  return out;
}

// The stored JPEG data when the image can be handed back unchanged.
std::optional<Bytes> passthrough_jpeg(const Document& doc, const Stream& stream, int64_t bits, bool image_mask,
                                      const ColourLabel& cs, const std::vector<std::string>& filters, uint64_t w,
                                      uint64_t h) {
  const Dictionary& d = stream.dict;
  const PdfObject& smask = dict_get(doc, d, "SMask");
  const PdfObject& mask = dict_get(doc, d, "Mask");
  // A JPEG file carries neither the PDF's masks nor its stencil painting or Decode mapping. Where
  // one of these applies, returning the stored file would lose it, so the image takes the decoding
  // path instead.
  if (mask.is_stream() || bits != 8) return std::nullopt;
  if (auto s = dict_get(doc, d, "SMaskInData").number_if(); s && *s > 0) return std::nullopt;
  if (smask.is_stream() || mask.is_array() || image_mask) return std::nullopt;
  // DeviceCMYK is not among the accepted labels, so a four-component JPEG is decoded and written
  // as PNG.
  const bool label_ok = cs.label == "CalRGB" || cs.label == "CalGray" || cs.label == "DeviceRGB" ||
                        cs.label == "DeviceGray" || (cs.label == "ICCBased" && (cs.components == 1 || cs.components == 3));
  if (!label_ok || filters.empty() || (filters.back() != "DCT" && filters.back() != "DCTDecode")) return std::nullopt;
  // A Decode array is accepted when it changes nothing. For three components 0 1 0 1 0 1 passes,
  // while 1 0 1 0 1 0 inverts the samples and fails at its first number.
  if (const Array* decode = dict_get(doc, d, "Decode").array_if()) {
    if (decode->size() != 2 * cs.components) return std::nullopt;
    for (size_t i = 0; i < decode->size(); ++i) {
      const auto v = resolve_reference(doc, (*decode)[i]).number_if();
      if (!v || *v != (i % 2 == 0 ? 0 : 1)) return std::nullopt;
    }
  }
  // Filters wrapped around the JPEG, such as Flate, have to be undone first. What remains must
  // begin with FF D8, the JPEG start marker, before it can be handed out as a file.
  auto data = decode_stream(stream.data.bytes(), d, doc);
  if (!data || data->size() <= 3 || (*data)[0] != 0xFF || (*data)[1] != 0xD8) return std::nullopt;
  // Decoding must succeed; the samples themselves are not needed.
  auto jpeg = check_jpeg(*data);
  // The record takes its size from the dictionary, so the JPEG's own header must agree with it. A
  // 400x200 JPEG declared as 200x100 is not passed through.
  if (!jpeg || jpeg->width != w || jpeg->height != h || jpeg->component_count != cs.components) return std::nullopt;
  return std::move(*data);
}


// Nesting below this depth is written as one marker in the canonical texts below.
constexpr int kMaxCanonicalDepth = 32;

// Without a precision, to_chars writes the shortest text that reads back as the same double,
// whatever the locale. That is at most 24 characters, so the buffer suffices and the result needs
// no error test.
void number_text(std::string& out, double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A canonical text of a value for the draw keys: dictionary keys sorted, references as they
// are written (not followed), so equal dictionaries give equal text.
void canonical_object(std::string& out, const PdfObject& o, int depth) {
  // Type marks and length prefixes keep neighbouring values from running together, so names a and
  // b differ from one name ab, and integer 1 (i1) differs from real 1 (r1). A dictionary with W 2
  // and H /A becomes <1:H/1:A1:Wi2>.
  if (depth > kMaxCanonicalDepth) {
    out += "~";
    return;
  }
  switch (o.kind()) {
    case ObjectKind::Null: out += "n"; break;
    case ObjectKind::Bool: out += o.as_bool() ? "t" : "f"; break;
    case ObjectKind::Integer: out += "i" + std::to_string(o.as_integer()); break;
    case ObjectKind::Real: out += "r"; number_text(out, o.as_real()); break;
    case ObjectKind::Name: out += "/" + std::to_string(o.as_name().size()) + ":" + o.as_name(); break;
    case ObjectKind::String:
      out += "(" + std::to_string(o.as_string().bytes.size()) + ":" + o.as_string().bytes;
      break;
    case ObjectKind::Array:
      out += "[";
      for (const PdfObject& e : o.as_array()) canonical_object(out, e, depth + 1);
      out += "]";
      break;
    case ObjectKind::Dictionary:
    case ObjectKind::Stream: {
      const Dictionary& d = *o.dict_or_stream_dict();
      std::vector<const DictEntry*> entries;
      for (const DictEntry& e : d) entries.push_back(&e);
      // Pointers are sorted, which leaves the dictionary in its own order. The stable sort keeps
      // entries with the same key as they were written, so the text stays repeatable.
      std::stable_sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->key < b->key; });
      out += o.is_stream() ? "S<" : "<";
      for (const DictEntry* e : entries) {
        out += std::to_string(e->key.size()) + ":" + e->key.str();
        canonical_object(out, e->value, depth + 1);
      }
      out += ">";
      break;
    }
    case ObjectKind::Reference:
      // Writing just the two numbers also means that objects referring to one another in a circle
      // cannot recurse here.
      out += "R" + std::to_string(o.as_reference().number) + "." + std::to_string(o.as_reference().generation);
      break;
  }
}

// Follows the same notation as canonical_object, for operands parsed from a content stream.
// Numbers have a single kind here, so 8 and 8.0 both give r8.
void canonical_operand(std::string& out, const ContentOperand& o, int depth) {
  if (depth > kMaxCanonicalDepth) {
    out += "~";
    return;
  }
  if (o.is_null()) out += "n";
  else if (o.is_bool()) out += o.as_bool() ? "t" : "f";
  else if (o.is_num()) {
    out += "r";
    number_text(out, o.as_num());
  } else if (o.is_name()) out += "/" + std::to_string(o.name_bytes().size()) + ":" + o.name_bytes();
  else if (o.is_str()) out += "(" + std::to_string(o.str_bytes().size()) + ":" + o.str_bytes();
  else if (const ContentOperandList* list = o.array_if()) {
    out += "[";
    for (const ContentOperand& e : *list) canonical_operand(out, e, depth + 1);
    out += "]";
  } else if (const ContentOperandDict* dict = o.dict_if()) {
    std::vector<const ContentOperandEntry*> entries;
    for (const ContentOperandEntry& e : *dict) entries.push_back(&e);
    std::stable_sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->key < b->key; });
    out += "<";
    for (const ContentOperandEntry* e : entries) {
      out += std::to_string(e->key.size()) + ":" + e->key;
      canonical_operand(out, e->value, depth + 1);
    }
    out += ">";
  }
}

// Hashing the canonical text gives the draw key a part of fixed length, 64 hex digits, however
// large the dictionary is.
std::string dictionary_digest(const Dictionary& d) {
  std::string text;
  canonical_object(text, PdfObject::dict(clone_dict(d)), 0);
  return hex_string(sha256_digest(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

std::string inline_dictionary_digest(const ContentOperandDict& d) {
  std::string text;
  canonical_operand(text, ContentOperand::dict(d), 0);
  return hex_string(sha256_digest(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

json::Array numbers(std::span<const double> v) {
  json::Array a;
  for (double x : v) a.push_back(json::Value(x));
  return a;
}

}  // namespace

// A failure is one of two kinds. Plain text comes from decoding or encoding and goes to the
// general error report; a limit failure already carries its code, reason, message and option name,
// which are kept.
EngineError image_failure_job_error(std::string_view job, const ImageFailure& failure, bool password_provided) {
  if (const std::string* message = std::get_if<std::string>(&failure)) {
    return report_engine_error(job, *message, password_provided);
  }
  const auto& f = std::get<ImageLimitFailure>(failure);
  return limit_job_error(job, f.code, f.reason, f.message, f.limit, password_provided);
}

// ---- Placements ----

std::optional<ImageFailure> ImageCollector::begin_placement(const std::string& key, const std::string& name,
                                                            const Matrix& ctm, bool is_inline, bool& done) {
  // When done comes back true, the placement has been added to a known image and the caller must
  // stop without decoding. Repeats are counted before the lookup, so one small image drawn often
  // enough still reaches maxOccurrences.
  done = false;
  ++total_occurrences;
  if (total_occurrences > limits_.max_occurrences) {
    return limit_failure("This PDF draws more than " + std::to_string(limits_.max_occurrences) + " image placements.",
                         kOccurrenceReason, "maxOccurrences");
  }
  // PDF draws an image into the unit square, so its transformed corners give the box. A matrix of
  // 200 0 0 100 50 60 covers x 50 to 250 and y 60 to 160. On an unrotated page 792 high with its
  // origin at 0, display y runs from 632 to 732.
  bbox_ = unit_square_bbox(ctm);
  display_bbox_ = unit_square_bbox(concat_matrix(ctm, display_));
  // Rounding applies to the reported matrix alone; both boxes above were computed from the exact
  // one.
  for (size_t i = 0; i < 6; ++i) matrix_[i] = round2(ctm[i]);
  occurrence_ = json::Object{{"page", page_},
                             {"bbox", numbers(bbox_)},
                             {"displayBbox", numbers(display_bbox_)},
                             {"matrix", numbers(matrix_)},
                             {"name", json::Value(name)},
                             {"inline", is_inline}};
  if (auto hit = keys_.find(key); hit != keys_.end()) {
    add_to_item(hit->second);
    done = true;
    return std::nullopt;
  }
  // This is tested after the lookup, so repeats of known images pass even when the list is full.
  // It also comes before decoding: with a limit of 500, a new key met while 500 images are held is
  // refused without touching its data.
  if (items.size() >= limits_.max_images) {
    return limit_failure("This PDF contains more than " + std::to_string(limits_.max_images) + " unique images.",
                         kCountReason, "maxImages");
  }
  return std::nullopt;
}

void ImageCollector::add_to_item(size_t index) {
  ExtractedImage& item = items[index];
  item.occurrences.push_back(json::Value(occurrence_));
  // The page list stays sorted and free of duplicates. Pages 1 and 3 with a drawing on page 2
  // become 1, 2, 3, and a second drawing on page 2 adds an occurrence but no page.
  auto at = std::lower_bound(item.pages.begin(), item.pages.end(), page_);
  if (at == item.pages.end() || *at != page_) item.pages.insert(at, page_);
  ++deduplicated_count;
}

// Pixels and bytes are added before the search for equal output, so an image that turns out to
// match an earlier one still counts towards both totals.
std::optional<ImageFailure> ImageCollector::finish_placement(const std::string& key, const std::string& name,
                                                             Output out) {
  total_decoded_pixels += out.pixels;
  if (total_decoded_pixels > limits_.max_decoded_pixels) {
    return limit_failure("Total decoded image pixels (" + group_thousands(total_decoded_pixels) +
                             ") exceed the limit of " + group_thousands(limits_.max_decoded_pixels) + " pixels.",
                         kTotalPixelReason, "maxDecodedPixels");
  }
  total_output_bytes += out.bytes.size();
  if (total_output_bytes > limits_.max_output_bytes) {
    return limit_failure("Total extracted image bytes (" + group_thousands(total_output_bytes) +
                             ") exceed the limit of " + group_thousands(limits_.max_output_bytes) + " bytes.",
                         kOutputBytesReason, "maxOutputBytes");
  }
  std::string resource_key = key;
  // Numbered objects are told apart by their number, so two objects with equal output keep
  // separate records. Direct and inline images are compared by format, size and digest of the
  // output, which also joins images whose source data differ but whose result is the same.
  if (key.rfind("xobj:", 0) != 0) {
    const std::string content_key = "hash:" + out.format + ":" + std::to_string(out.width) + "x" +
                                    std::to_string(out.height) + ":" + content_digest_hex(out.bytes);
    if (auto hit = keys_.find(content_key); hit != keys_.end()) {
      add_to_item(hit->second);
      // Remembering the draw key as well lets begin_placement answer the next identical drawing
      // without decoding it again.
      keys_.emplace(key, hit->second);
      return std::nullopt;
    }
    resource_key = content_key;
  }
  // The index starts at 1, one above the item's position in the list. It runs across pages, so
  // file names stay distinct.
  const uint64_t index = items.size() + 1;
  std::string number = std::to_string(index);
  // Pads to three digits: 7 becomes 007, while 1234 stays as it is. The seventh image, first drawn
  // on page 2 and coded as PNG, is named image-p2-007.png.
  if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
  const bool jpeg = out.format == "jpeg";
  // Page, boxes, matrix and name describe the first placement. The empty pages and occurrences
  // arrays hold their positions among the keys until extracted_images_to_json fills them in.
  json::Object record{{"index", index},
                      {"id", json::Value("img-" + std::to_string(index))},
                      {"resourceKey", json::Value(resource_key)},
                      {"name", json::Value(name)},
                      {"page", page_},
                      {"pages", json::Array{}},
                      {"bbox", numbers(bbox_)},
                      {"displayBbox", numbers(display_bbox_)},
                      {"matrix", numbers(matrix_)},
                      {"occurrences", json::Array{}},
                      {"width", out.width},
                      {"height", out.height},
                      {"colorSpace", json::Value(out.colour_space)},
                      {"bitsPerComponent", out.bits},
                      {"filter", json::Value(out.filter)},
                      {"hasAlpha", out.has_alpha},
                      {"masked", out.masked},
                      {"inline", out.is_inline},
                      {"passthrough", out.passthrough},
                      {"format", json::Value(out.format)},
                      {"mimeType", jpeg ? "image/jpeg" : "image/png"},
                      {"fileName", json::Value("image-p" + std::to_string(page_) + "-" + number + (jpeg ? ".jpg" : ".png"))},
                      {"byteLength", static_cast<uint64_t>(out.bytes.size())}};
  // The bytes can be moved now, because byteLength was read from them while the record was built.
  ExtractedImage item{std::move(record), std::move(out.bytes), {page_}, json::Array{}};
  item.occurrences.push_back(json::Value(occurrence_));
  items.push_back(std::move(item));
  // The map holds list positions, not pointers, so its entries stay valid when the vector grows
  // and moves its items.
  keys_.emplace(key, items.size() - 1);
  if (resource_key != key) keys_.emplace(resource_key, items.size() - 1);
  return std::nullopt;
}

std::optional<ImageFailure> ImageCollector::collect_image_xobject(const std::string& key, const Stream& stream,
                                                                  const FillPaint& fill, const std::string& name,
                                                                  const Matrix& ctm) {
  bool done = false;
  if (auto f = begin_placement(key, name, ctm, false, done)) return f;
  if (done) return std::nullopt;
  const Dictionary& d = stream.dict;
  const auto mask_flag = dict_get(doc_, d, "ImageMask").bool_if();
  const bool image_mask = mask_flag && *mask_flag;
  const uint64_t w = dict_dimension(doc_, d, "Width"), h = dict_dimension(doc_, d, "Height");
  int64_t bits = 0;
  // A depth of 0 is treated like a missing one and becomes 1 for a stencil or 8 for other images.
  if (auto b = dict_get_number(doc_, d, "BitsPerComponent"); b && *b != 0) bits = saturating_i64(*b);
  if (bits == 0) bits = image_mask ? 1 : 8;
  const std::vector<std::string> filters = filter_names(doc_, d);
  // PDF lists filters in the order they are undone, so the last one names the image's own coding.
  // FlateDecode followed by DCTDecode is labelled DCTDecode, and no filter gives Raw.
  const std::string filter_label = filters.empty() ? "Raw" : filters.back();
  const ColourLabel cs = colour_label(doc_, d, image_mask);

  Output out;
  out.colour_space = cs.label;
  // An image within the per-image limit may take a common progressive file's scan work; the
  // pass-through test below decodes its JPEG data already.
  if (mul_saturating(w, h) <= limits_.max_image_pixels) grant_jpeg_scan_blocks(image_scan_allowance(w, h));
  // A JPEG that qualifies is still held to the pixel limit. That test follows the attempt, and its
  // message gives width and height where the decoding path reports a pixel count.
  if (auto jpeg = passthrough_jpeg(doc_, stream, bits, image_mask, cs, filters, w, h)) {
    if (mul_saturating(w, h) > limits_.max_image_pixels) {
      return pixel_size_failure("Embedded image", w, h, limits_.max_image_pixels);
    }
    out.bytes = std::move(*jpeg);
    out.format = "jpeg";
    out.width = w;
    out.height = h;
    // The product cannot overflow, because the saturated one was found to be within the limit
    // above.
    out.pixels = w * h;
    out.bits = 8;
    out.filter = "DCTDecode";
    out.passthrough = true;
    return finish_placement(key, name, std::move(out));
  }
  // Masks are measured from their dictionaries up front, so one that is too large is refused
  // before decode_image reaches it.
  const uint64_t mask_pixels = largest_mask_pixels(doc_, d);
  if (mul_saturating(w, h) > limits_.max_image_pixels) {
    return pixel_count_failure("Embedded image", mul_saturating(w, h), limits_.max_image_pixels);
  }
  if (mask_pixels > limits_.max_image_pixels) {
    return pixel_count_failure("Image mask", mask_pixels, limits_.max_image_pixels);
  }
  // Within the job's image limits: its samples are the job's to decode.
  grant_decoded_bytes(declared_sample_bytes(doc_, d));
  // A single pixel count is known for the masks, so it is passed as an image of that width and
  // height 1.
  if (mask_pixels > 0) grant_jpeg_scan_blocks(image_scan_allowance(mask_pixels, 1));
  auto decoded = decode_image(doc_, stream, 0, ImageDecodeLimits{limits_.max_image_pixels});
  if (!decoded) return ImageFailure(decoded.error());
  DecodedImage& img = *decoded;
  // The decoded image brings its own width and height, which need not be the declared ones, so the
  // limit is applied again. It also keeps the product below from overflowing.
  if (mul_saturating(img.width, img.height) > limits_.max_image_pixels) {
    return pixel_size_failure("Embedded image", img.width, img.height, limits_.max_image_pixels);
  }
  std::optional<Bytes> png;
  out.pixels = img.width * img.height;
  // The size is copied now because encode_rgb_png takes over the image further down.
  out.width = img.width;
  out.height = img.height;
  if (image_mask) {
    // The current fill colour is painted into the pixels, so the same stencil drawn in two colours
    // gives two different pictures. The draw key carries the colour for this reason.
    png = paint_stencil_rgba(img.pixels, img.width, img.height, fill_paint_rgba(doc_, fill));
    out.colour_space = "ImageMask";
    out.bits = 1;
    out.has_alpha = out.masked = true;
  } else if (img.mask) {
    png = masked_image_png(img, read_matte(doc_, d, cs.components));
    // The mask's samples were decoded too and count towards the total: a 100x100 image with a
    // 200x200 mask adds 50000 pixels. The reported width and height stay those of the image.
    out.pixels += mul_saturating(img.mask->width, img.mask->height);
    out.bits = bits;
    out.has_alpha = out.masked = true;
  } else {
    png = encode_rgb_png(std::move(img));
    out.bits = bits;
  }
  // An encoder that gives no result is reported as plain text, so it takes the general error route
  // and not that of a job limit.
  if (!png) return ImageFailure(std::string(kImageTooLargeText));
  out.bytes = std::move(*png);
  out.format = "png";
  out.filter = filter_label;
  return finish_placement(key, name, std::move(out));
}

SinkResult ImageCollector::draw_image(ImageDraw draw) {
  const auto& src = std::get<XObjectImage>(draw.source);
  const Stream* stream = src.stream ? src.stream->stream_if() : nullptr;
  // A source that is not a stream is passed over before any counting, so it uses up no placement
  // and the page carries on.
  if (!stream) return {};
  std::string fill_suffix;
  const auto mask_flag = dict_get(doc_, stream->dict, "ImageMask").bool_if();
  if (mask_flag && *mask_flag) {
    const Rgba c = fill_paint_rgba(doc_, draw.fill);
    // Object 12 of generation 0, painted with 255,0,0,255, gets the key
    // xobj:12:0:fill:255,0,0,255. Other images have no suffix, since the fill does not affect them
    // and differing fills should still share one record.
    fill_suffix = ":fill:" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + "," +
                  std::to_string(c[3]);
  }
  std::string key;
  std::string name = src.name;
  if (src.object_number) {
    const auto entry = doc_.objects.find(*src.object_number);
    // The generation comes from the document's object table and falls back to 0 when the number
    // has no entry there.
    const uint16_t generation = entry == doc_.objects.end() ? 0 : entry->second.generation;
    key = "xobj:" + std::to_string(*src.object_number) + ":" + std::to_string(generation) + fill_suffix;
    if (name.empty()) name = "Obj" + std::to_string(*src.object_number);
  } else {
    // Identical bytes under another dictionary are another image: the digest covers both.
    key = "direct-xobj:" + hex_string(sha256_digest(stream->data.bytes())) + ":" + dictionary_digest(stream->dict) +
          fill_suffix;
    if (name.empty()) name = "Image";
  }
  if (auto f = collect_image_xobject(key, *stream, draw.fill, name, draw.ctm)) {
    // The failure must be stored before returning, since the interpreter carries back just the
    // stop text and extract_images reads the reason from this field.
    failure = std::move(*f);
    return tl::unexpected(std::string(kExtractStop));
  }
  return {};
}


// ---- Inline images ----

std::string expand_inline_filter_name(std::string_view name) {
  // Inline images may use short filter names. Expanding them first lets decode_inline_image
  // compare against the long names alone; long and unknown names come back unchanged.
  if (name == "AHx") return "ASCIIHexDecode";
  if (name == "A85") return "ASCII85Decode";
  if (name == "LZW") return "LZWDecode";
  if (name == "Fl") return "FlateDecode";
  if (name == "RL") return "RunLengthDecode";
  if (name == "CCF") return "CCITTFaxDecode";
  if (name == "DCT") return "DCTDecode";
  return std::string(name);
}

int64_t inline_dimension(const ContentOperand* o) {
  double v = 0;
  if (!o || o->is_null()) return 0;
  if (o->is_bool()) v = o->as_bool() ? 1 : 0;
  else if (o->is_num()) v = o->as_num();
  else return 0;
  if (!std::isfinite(v)) return 0;
  // Numbers are cut to whole ones and wrapped to a signed 32-bit value. So 2.9 gives 2, 4294967297
  // gives 1 and 4294967295 gives -1, which callers refuse as below 1. Adding 2^32 to a negative
  // remainder keeps the unsigned cast defined.
  const double m = std::fmod(std::trunc(v), 4294967296.0);
  return static_cast<int32_t>(static_cast<uint32_t>(m < 0 ? m + 4294967296.0 : m));
}

namespace {

// Nearest integer with halves to even, after clamping to 0..255.
uint8_t even_byte(double v) {
  // Written as a negation so that NaN gives 0 as well. Under the default rounding mode 0.5 becomes
  // 0, 1.5 becomes 2 and 254.5 becomes 254.
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<uint8_t>(std::nearbyint(v));
}

uint32_t sample_at(std::span<const uint8_t> data, uint64_t row_start, uint64_t k, uint32_t bpc) {
  // Bytes past the end read as 0, so truncated data gives zero samples and no read outside the
  // buffer.
  auto byte = [&](uint64_t i) -> uint32_t { return i < data.size() ? data[i] : 0; };
  const uint64_t bit = k * bpc;
  if (bpc == 16) return byte(row_start + bit / 8) << 8 | byte(row_start + bit / 8 + 1);
  if (bpc == 8) return byte(row_start + bit / 8);
  const uint32_t b = byte(row_start + bit / 8);
  // Samples are packed from the high bit down, and depths of 1, 2 and 4 do not straddle bytes. At
  // depth 4, sample 3 starts at bit 12, which is byte 1 with a shift of 0: the low half of that
  // byte.
  return (b >> (8 - bpc - bit % 8)) & ((1u << bpc) - 1);
}

// The name is reported as it stands in the dictionary, so Fl is not expanded. A list answers with
// its last element, and a missing or unusable entry gives Inline.
std::string inline_filter_label(const ContentOperand* f) {
  if (!f) return "Inline";
  if (f->is_name()) return latin1_to_utf8(f->name_bytes());
  if (const ContentOperandList* list = f->array_if(); list && !list->empty() && list->back().is_name()) {
    return latin1_to_utf8(list->back().name_bytes());
  }
  return "Inline";
}

}  // namespace

// Undoes the general stream filters first, then reads the rest as stencil bits, a JPEG, direct
// colour samples or palette indices. Whichever route is taken, the result has 8 bits per channel,
// row after row without padding, and holds exactly width by height by channels bytes.
tl::expected<DecodedImage, std::string> decode_inline_image(const ContentOperandDict& dict,
                                                            std::span<const uint8_t> data, const Document& doc,
                                                            const Dictionary* resources) {
  const int64_t W = inline_dimension(inline_dict_get(dict, "W", "Width"));
  const int64_t H = inline_dimension(inline_dict_get(dict, "H", "Height"));
  // Both sides are below 2^31 at this point, so their 64-bit product cannot wrap.
  if (W < 1 || H < 1 || uint64_t(W) * uint64_t(H) > kMaxInlineImagePixels) {
    return tl::unexpected(std::string("inline image size"));
  }
  const ContentOperand* im = inline_dict_get(dict, "IM", "ImageMask");
  const bool image_mask = im && im->is_bool() && im->as_bool();
  int64_t bpc = 8;
  if (const ContentOperand* b = inline_dict_get(dict, "BPC", "BitsPerComponent"); b && b->is_num()) {
    bpc = std::isnan(b->as_num()) ? 0 : saturating_i64(b->as_num());
  }
  // A stencil has one bit per sample whatever the dictionary says, so this must come before the
  // depth is checked.
  if (image_mask) bpc = 1;
  if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16) {
    return tl::unexpected(std::string("inline image bits per component"));
  }
  std::vector<std::string> names;
  if (const ContentOperand* f = inline_dict_get(dict, "F", "Filter"); f && !f->is_null()) {
    if (f->is_name()) names.push_back(f->name_bytes());
    else if (const ContentOperandList* list = f->array_if()) {
      // An element that is not a name is kept as an empty string. Dropping it would shift the
      // later filters against their entries in DecodeParms.
      for (const ContentOperand& e : *list) names.push_back(e.is_name() ? e.name_bytes() : std::string());
    } else {
      names.push_back(std::string("\x01", 1));  // matches no filter
    }
  }
  for (std::string& n : names) n = expand_inline_filter_name(n);
  const ContentOperand* dp = inline_dict_get(dict, "DP", "DecodeParms");
  Array stream_filters, stream_parms;
  std::vector<std::string> image_filters;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    // Image codecs are set aside, because their output is pixels and not a byte stream for the
    // next filter.
    if (n == "DCTDecode" || n == "JPXDecode" || n == "JBIG2Decode" || n == "CCITTFaxDecode") {
      image_filters.push_back(n);
      continue;
    }
    stream_filters.push_back(PdfObject::name(n));
    PdfObject parm;
    if (dp && dp->is_array()) {
      // Parameters are picked by the filter's position in the full list, codecs included. With A85
      // and Fl, and a DecodeParms array of null and a dictionary, Fl gets the dictionary. A
      // DecodeParms that is not an array belongs to the first filter alone.
      if (i < dp->as_array().size()) parm = operand_to_object(dp->as_array()[i]);
    } else if (dp && !dp->is_null() && i == 0) {
      parm = operand_to_object(*dp);
    }
    // An entry is added even when there are no parameters, which keeps both arrays the same length
    // and in step.
    stream_parms.push_back(std::move(parm));
  }
  Bytes bytes(data.begin(), data.end());
  if (!stream_filters.empty()) {
    Dictionary d;
    d.set("Filter", PdfObject::array(std::move(stream_filters)));
    d.set("DecodeParms", PdfObject::array(std::move(stream_parms)));
    auto decoded = decode_stream(data, d, doc);
    if (!decoded) return tl::unexpected(decoded.error());
    bytes = std::move(*decoded);
  }
  // A single DCTDecode is the one codec handled here. Other codecs, or more than one, give a text
  // such as: inline image filter JPXDecode.
  if (image_filters.size() > 1 || (image_filters.size() == 1 && image_filters[0] != "DCTDecode")) {
    std::string text = "inline image filter ";
    for (size_t i = 0; i < image_filters.size(); ++i) text += (i ? ", " : "") + image_filters[i];
    return tl::unexpected(text);
  }
  std::optional<std::vector<double>> decode;
  if (const ContentOperand* d = inline_dict_get(dict, "D", "Decode"); d && d->is_array()) {
    const auto& list = d->as_array();
    // One element that is not a number makes the whole Decode array count as absent.
    if (std::all_of(list.begin(), list.end(), [](const ContentOperand& e) { return e.is_num(); })) {
      decode = operand_numbers(list);
    }
  }
  const uint64_t w = uint64_t(W), h = uint64_t(H);
  DecodedImage img;
  img.width = w;
  img.height = h;
  if (image_mask) {
    const bool invert = decode && !decode->empty() && (*decode)[0] == 1;
    // Rows start on whole bytes: a width of 10 takes 2 bytes, and the last 6 bits of the second
    // are skipped.
    const uint64_t row = (w + 7) / 8;
    img.channels = 1;
    img.colour = ImageColour::Gray;
    img.image_mask = true;
    img.pixels.assign(w * h, 0);
    for (uint64_t y = 0; y < h; ++y) {
      for (uint64_t x = 0; x < w; ++x) {
        const uint64_t i = y * row + x / 8;
        // Bits beyond the data count as 0. A set bit gives 255 and a clear one 0, and a Decode
        // array starting with 1 swaps the two.
        const bool bit = i < bytes.size() && ((bytes[i] >> (7 - x % 8)) & 1);
        img.pixels[y * w + x] = bit != invert ? 255 : 0;
      }
    }
    return img;
  }
  // This follows the stencil branch, which needs no colour space, and precedes the JPEG branch. A
  // colour space that cannot be resolved therefore refuses a JPEG too, although its channels come
  // from its own component count.
  auto cs = resolve_inline_colour_space(inline_dict_get(dict, "CS", "ColorSpace"), doc, resources);
  if (!cs) return tl::unexpected(cs.error());
  if (!image_filters.empty()) {
    auto jpeg = decode_jpeg(bytes);
    if (!jpeg) return tl::unexpected(jpeg_error_message(jpeg.error()));
    const uint32_t n = jpeg->component_count;
    img.channels = n == 4 ? 4 : n == 1 ? 1 : 3;
    img.colour = n == 4 ? ImageColour::Cmyk : n == 1 ? ImageColour::Gray : ImageColour::Rgb;
    auto px = jpeg_pixels(*jpeg, w, h, n != 1 && n != 4);
    if (!px) return tl::unexpected(px.error());
    // The buffer is sized from the dictionary and cleared before copying. If the JPEG yields fewer
    // bytes the rest stays 0, and surplus bytes are dropped.
    img.pixels.assign(w * h * img.channels, 0);
    const size_t copied = std::min(px->size(), img.pixels.size());
    if (copied > 0) std::memcpy(img.pixels.data(), px->data(), copied);
    // In the JPEG branch, Decode takes effect just for one component and just as a full inversion:
    // 200 becomes 55.
    if (n == 1 && decode && !decode->empty() && (*decode)[0] == 1) {
      for (uint8_t& b : img.pixels) b = static_cast<uint8_t>(~b);
    }
    return img;
  }
  const auto bits = static_cast<uint32_t>(bpc);
  const double maxv = double((uint64_t{1} << bits) - 1);
  if (const ImageColour* family = std::get_if<ImageColour>(&*cs)) {
    const uint64_t n = image_colour_channels(*family);
    // Rows are padded to whole bytes. Three RGB pixels at 4 bits take 36 bits, so a row is 5
    // bytes.
    const uint64_t row = (bits * w * n + 7) / 8;
    img.channels = n;
    img.colour = *family;
    img.pixels.assign(w * h * n, 0);
    // Decode needs a minimum and a maximum for each channel; a shorter array is ignored. At 4 bits
    // a sample of 5 gives 5 * 255 / 15 = 85, and with Decode 1 0 it gives (1 - 5 / 15) * 255 =
    // 170.
    const bool mapped = decode && decode->size() >= 2 * n;
    for (uint64_t y = 0; y < h; ++y) {
      for (uint64_t k = 0; k < w * n; ++k) {
        const double s = sample_at(bytes, y * row, k, bits);
        double v;
        if (mapped) {
          const uint64_t i = k % n;
          const double dmin = (*decode)[2 * i], dmax = (*decode)[2 * i + 1];
          v = ((dmax - dmin) * s / maxv + dmin) * 255;
        } else {
          v = bits == 8 ? s : s * 255 / maxv;
        }
        img.pixels[y * w * n + k] = even_byte(v);
      }
    }
    return img;
  }
  const InlineIndexed& ix = std::get<InlineIndexed>(*cs);
  const uint64_t bc = image_colour_channels(ix.base);
  const uint64_t row = (bits * w + 7) / 8;
  // Without a usable Decode the range is 0 to the highest sample value, so each sample is its own
  // palette index.
  const double d0 = decode && decode->size() >= 2 ? (*decode)[0] : 0;
  const double d1 = decode && decode->size() >= 2 ? (*decode)[1] : maxv;
  img.channels = bc;
  img.colour = ix.base;
  img.pixels.assign(w * h * bc, 0);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      const double s = sample_at(bytes, y * row, x, bits);
      const double f = std::floor((d1 - d0) * s / maxv + d0 + 0.5);
      // The index is held to 0 through hival, with NaN going to 0. At 4 bits and hival 7, a sample
      // of 9 gives 9 from the formula and is lowered to 7.
      const uint64_t index = !(f > 0) ? 0 : f >= double(ix.hival) ? ix.hival : static_cast<uint64_t>(f);
      for (uint64_t j = 0; j < bc; ++j) {
        const uint64_t at = index * bc + j;
        // A palette shorter than hival calls for gives 0 for the missing bytes.
        img.pixels[(y * w + x) * bc + j] = at < ix.palette.size() ? ix.palette[at] : 0;
      }
    }
  }
  return img;
}

std::optional<ImageFailure> ImageCollector::collect_inline_image(const std::string& key, const ContentOperandDict& dict,
                                                                 std::span<const uint8_t> data,
                                                                 const Dictionary* resources, const FillPaint& fill,
                                                                 const std::string& name, const Matrix& ctm) {
  bool done = false;
  // A repeated key returns here before the size checks and decoding, as those were passed when the
  // first drawing was recorded.
  if (auto f = begin_placement(key, name, ctm, true, done)) return f;
  if (done) return std::nullopt;
  const int64_t W = inline_dimension(inline_dict_get(dict, "W", "Width"));
  const int64_t H = inline_dimension(inline_dict_get(dict, "H", "Height"));
  if (W < 1 || H < 1) {
    // No job option governs this refusal, so it names no limit, and it is reported as damage
    // instead of an exceeded limit.
    return limit_failure("Inline image has invalid dimensions.", kDecodeFailedReason, std::nullopt, ErrorCode::DAMAGED);
  }
  const uint64_t w = uint64_t(W), h = uint64_t(H);
  if (w * h > limits_.max_image_pixels) {
    return limit_failure("Inline image (" + std::to_string(w) + "x" + std::to_string(h) +
                             ") exceeds the per-image limit of " + group_thousands(limits_.max_image_pixels) +
                             " pixels.",
                         kPixelReason, "maxImagePixels");
  }
  // Eight bytes per pixel is the space of four components at 16 bits each.
  grant_decoded_bytes(mul_saturating(w * h, 8));
  grant_jpeg_scan_blocks(image_scan_allowance(w, h));
  auto img = decode_inline_image(dict, data, doc_, resources);
  if (!img) {
    // The message goes out as it is, so the internal tag at its front is removed. Decoding
    // failures of inline images are reported as unsupported, with no limit named.
    std::string text = img.error();
    if (text.rfind(kUnsupportedTag, 0) == 0) text.erase(0, kUnsupportedTag.size());
    return limit_failure(std::move(text), kDecodeFailedReason, std::nullopt, ErrorCode::UNSUPPORTED);
  }
  Output out;
  std::optional<Bytes> png;
  if (img->image_mask) {
    png = paint_stencil_rgba(img->pixels, w, h, fill_paint_rgba(doc_, fill));
    out.colour_space = "ImageMask";
    out.bits = 1;
    out.has_alpha = out.masked = true;
  } else {
    // The label comes from the decoded channels, so a palette image is named after its base colour
    // space. It is read before the image is moved into the encoder.
    out.colour_space = img->colour == ImageColour::Gray ? "DeviceGray"
                       : img->colour == ImageColour::Rgb ? "DeviceRGB"
                                                         : "DeviceCMYK";
    png = encode_rgb_png(std::move(*img));
    out.bits = 8;
    // The depth reported is the one written in the dictionary, or 8 without one, even though the
    // decoded samples have 8 bits.
    if (const ContentOperand* b = inline_dict_get(dict, "BPC", "BitsPerComponent"); b && b->is_num()) {
      out.bits = std::isnan(b->as_num()) ? 0 : saturating_i64(b->as_num());
    }
  }
  if (!png) return ImageFailure(std::string(kImageTooLargeText));
  out.bytes = std::move(*png);
  out.format = "png";
  out.width = w;
  out.height = h;
  out.pixels = w * h;
  out.is_inline = true;
  out.filter = inline_filter_label(inline_dict_get(dict, "F", "Filter"));
  return finish_placement(key, name, std::move(out));
}

SinkResult ImageCollector::draw_inline_image(ImageDraw draw) {
  // Repeats are counted too, so each occurrence carries its own number while the record keeps the
  // name of its first drawing.
  ++inline_counter_;
  const auto& src = std::get<InlineImage>(draw.source);
  static const ContentOperandDict kEmpty;
  // Missing entries are read as an empty dictionary. Its sizes come out as 0, so the image is
  // refused later as having invalid dimensions.
  const ContentOperandDict& dict = src.entries ? *src.entries : kEmpty;
  const std::string name = "Inline" + std::to_string(inline_counter_);
  const ContentOperand* im = inline_dict_get(dict, "IM", "ImageMask");
  std::string fill_suffix;
  if (im && im->is_bool() && im->as_bool()) {
    const Rgba c = fill_paint_rgba(doc_, draw.fill);
    fill_suffix = ":fill:" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + "," +
                  std::to_string(c[3]);
  }
  // The dictionary's digest keeps images with equal data but another colour space, depth,
  // Decode or filter apart.
  const std::string key = "inline:" + std::to_string(inline_dimension(inline_dict_get(dict, "W", "Width"))) + "x" +
                          std::to_string(inline_dimension(inline_dict_get(dict, "H", "Height"))) + ":" +
                          hex_string(sha256_digest(src.data)) + ":" + inline_dictionary_digest(dict) + fill_suffix;
  if (auto f = collect_inline_image(key, dict, src.data, draw.resources, draw.fill, name, draw.ctm)) {
    // As in draw_image, the reason is stored first and the returned text merely stops the run.
    failure = std::move(*f);
    return tl::unexpected(std::string(kExtractStop));
  }
  return {};
}

// Consumes the items: bytes, occurrences and records are moved into the answer and the list ends
// up empty, so it can be called once per collection and sizes must be read beforehand.
json::Array extracted_images_to_json(std::vector<ExtractedImage>& items) {
  json::Array out;
  for (ExtractedImage& item : items) {
    json::Array pages;
    for (uint64_t p : item.pages) pages.push_back(json::Value(p));
    // The values replace the placeholders set in finish_placement, so these keys keep their places
    // in the record, and the bytes are set afterwards.
    if (json::Value* v = item.record.find_mut("pages")) *v = json::Value(std::move(pages));
    if (json::Value* v = item.record.find_mut("occurrences")) *v = json::Value(std::move(item.occurrences));
    item.record.set("bytes", json::Object{{"$bytes", json::Array::from_bytes(std::move(item.bytes))}});
    item.pages.clear();
    out.push_back(json::Value(std::move(item.record)));
  }
  items.clear();
  return out;
}

}  // namespace tesk::pdf
