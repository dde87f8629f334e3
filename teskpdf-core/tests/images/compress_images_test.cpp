// The compressImages job end to end on documents built here: every per-image outcome, the
// output sizes of downsampling and targetDpi, option ranges, limits, refusals in their order,
// the not-smaller fallback, read-back failures through faulty writers, and the images whose
// original must be kept because a rewrite would change the page.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/parser_load.hpp"
#include "core/writer.hpp"
#include "engine/dispatch.hpp"
#include "images/compress_images.hpp"
#include "images/images.hpp"
#include "images/jpeg_encode.hpp"
#include "test_support.hpp"
#include "text_pdf.hpp"

namespace tesk::pdf {
namespace {

struct TestImage {
  uint64_t w = 64, h = 64;
  PdfObject colour_space = name_object("DeviceRGB");
  int64_t bpc = 8;
  Bytes data;                   // empty: a smooth picture of w x h x components
  Dictionary extra;             // entries added to the image dictionary
  double shown_w = 0, shown_h = 0;  // 0: not drawn
  size_t page = 0;
};

uint64_t components_of(const PdfObject& cs) {
  if (cs.is_name("DeviceGray")) return 1;
  if (cs.is_name("DeviceCMYK")) return 4;
  return 3;
}

Bytes picture(uint64_t w, uint64_t h, uint64_t channels) {
  Bytes px(w * h * channels);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      for (uint64_t c = 0; c < channels; ++c) {
        px[(y * w + x) * channels + c] = static_cast<uint8_t>((x * (c + 1) / 3 + y / 2 + 40 * c) & 0xFF);
      }
    }
  }
  return px;
}

// A document of `pages` pages, each with a line of text, the images drawn where asked; the
// images get numbers after the page objects, in the order given.
Document image_document(std::vector<TestImage>& images, size_t pages = 1) {
  std::vector<testing::TextPage> specs;
  for (size_t p = 0; p < pages; ++p) {
    std::string content = "BT /F1 12 Tf 72 740 Td (Page " + std::to_string(p + 1) + " says hello) Tj ET\n";
    for (size_t i = 0; i < images.size(); ++i) {
      if (images[i].page != p || images[i].shown_w == 0) continue;
      content += "q " + std::to_string(images[i].shown_w) + " 0 0 " + std::to_string(images[i].shown_h) +
                 " 10 10 cm /Im" + std::to_string(i) + " Do Q\n";
    }
    specs.emplace_back(content);
  }
  Document doc = testing::text_document(specs);
  std::vector<Dictionary> xobjects(pages);
  for (size_t i = 0; i < images.size(); ++i) {
    TestImage& im = images[i];
    Bytes data = im.data.empty() ? picture(im.w, im.h, components_of(im.colour_space)) : im.data;
    std::vector<std::pair<std::string, PdfObject>> entries{
        {"Type", name_object("XObject")},
        {"Subtype", name_object("Image")},
        {"Width", PdfObject::integer(static_cast<int64_t>(im.w))},
        {"Height", PdfObject::integer(static_cast<int64_t>(im.h))},
        {"ColorSpace", clone_object(im.colour_space)},
        {"BitsPerComponent", PdfObject::integer(im.bpc)}};
    for (const auto& e : im.extra) entries.emplace_back(e.key, clone_object(e.value));
    const uint32_t number = add_stream_object(doc, std::move(data), std::move(entries));
    xobjects[im.page].set("Im" + std::to_string(i), PdfObject::reference(number));
  }
  std::vector<const Dictionary*> page_dicts = testing::text_pages(doc);
  for (auto& [number, entry] : doc.objects) {
    for (size_t p = 0; p < pages; ++p) {
      if (entry.object.dict_if() != page_dicts[p]) continue;
      entry.object.as_dict_mut().find_mut("Resources")->as_dict_mut().set("XObject", PdfObject::dict(xobjects[p]));
    }
  }
  return doc;
}

SharedBytes image_pdf(std::vector<TestImage> images, size_t pages = 1) {
  return std::make_shared<const Bytes>(write_document_bytes(image_document(images, pages), std::nullopt));
}

tl::expected<JobOutcome, EngineError> run(SharedBytes input, json::Object options = {},
                                          const CompressImagesWriter& writer = {}) {
  const JobRequest request{"compressImages", std::move(input), {}, json::Value(std::move(options))};
  return compress_images(job_context(request, PasswordFlag::Option), writer);
}

const json::Object& report(const JobOutcome& o) { return o.result.as_object().find("imageReport")->as_object(); }
const json::Object& item(const JobOutcome& o, size_t i) {
  return report(o).find("items")->as_array().items().at(i).as_object();
}
uint64_t num(const json::Object& o, const char* key) { return o.find(key)->as_uint(); }
std::string str(const json::Object& o, const char* key) { return *o.find(key)->string_if(); }

// The stream of the object with the given number in the job's output.
struct Reloaded {
  Document doc;
  const Stream& stream(uint32_t number) const { return doc.objects.at(number).object.as_stream(); }
};
Reloaded reload(const JobOutcome& o) {
  auto doc = load_document(std::span<const uint8_t>(*o.document));
  EXPECT_TRUE(doc.has_value());
  return Reloaded{std::move(*doc)};
}

// Object numbers in the output: the writer renumbers from 1 in table order, so look images
// up by their place among the image streams.
std::vector<uint32_t> image_numbers(const Document& doc) {
  std::vector<uint32_t> out;
  for (const auto& [n, e] : doc.objects) {
    if (const Stream* s = e.object.stream_if(); s && dict_get(doc, s->dict, "Subtype").is_name("Image")) out.push_back(n);
  }
  return out;
}

TEST(CompressImages, DocumentWithoutImagesIsAnsweredUnchanged) {
  SharedBytes input = image_pdf({});
  auto r = run(input);
  ASSERT_TRUE(r) << r.error().message;
  const json::Object& o = r->result.as_object();
  EXPECT_EQ(*r->document, *input);
  EXPECT_FALSE(o.find("changed")->as_bool());
  EXPECT_TRUE(o.find("changedItems")->as_array().empty());
  EXPECT_EQ(num(o, "savedBytes"), 0u);
  EXPECT_EQ(*o.find("savedPercent")->number_if(), 0);
  EXPECT_EQ(num(report(*r), "totalImages"), 0u);
  EXPECT_TRUE(report(*r).find("items")->as_array().empty());
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.entries()) keys.push_back(k);
  EXPECT_EQ(keys, std::vector<std::string>({"ok", "job", "pageCount", "originalSize", "compressedSize", "savedBytes",
                                            "savedPercent", "changed", "changedItems", "dropped", "preset",
                                            "settings", "imageReport"}));
  EXPECT_EQ(json::write_compact(*o.find("settings")),
            R"({"preset":"balanced","quality":75,"maxDimension":2000.0,"targetDpi":null,"subsampling":"4:2:0"})");
}

TEST(CompressImages, EveryOutcomeWithItsCounters) {
  std::vector<TestImage> images(8);
  images[0].bpc = 1;  // skipped_masked
  images[0].colour_space = name_object("DeviceGray");
  images[0].data = Bytes(64 * 8, 0x5A);
  images[1].extra.set("SMask", PdfObject::reference(0));  // patched below to name image 2
  images[2].colour_space = name_object("DeviceGray");     // the mask: skipped_masked
  images[3].w = 16;                                       // 16 x 63: skipped_small
  images[3].h = 63;
  images[4].w = 16;  // 16 x 64: considered
  images[4].h = 64;
  images[4].extra.set("Interpolate", PdfObject::boolean(true));
  images[5].w = 15;  // skipped_small
  images[5].h = 100;
  images[6].data = Bytes(64 * 64 * 3, 0);  // fails to decode: kept_original
  images[6].extra.set("Filter", name_object("FlateDecode"));
  images[7].shown_w = 100;  // drawn, recompressed
  images[7].shown_h = 100;
  Document doc = image_document(images);
  std::vector<uint32_t> numbers = image_numbers(doc);
  ASSERT_EQ(numbers.size(), 8u);
  doc.objects[numbers[1]].object.as_stream_mut().dict.set("SMask", PdfObject::reference(numbers[2]));
  auto input = std::make_shared<const Bytes>(write_document_bytes(doc, std::nullopt));

  auto r = run(input);
  ASSERT_TRUE(r) << r.error().message;
  const std::vector<std::string> want = {"skipped_masked", "skipped_masked", "skipped_masked", "skipped_small",
                                         "recompressed",   "skipped_small",  "kept_original",  "recompressed"};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(str(item(*r, i), "status"), want[i]) << i;
  const json::Object& rep = report(*r);
  EXPECT_EQ(num(rep, "totalImages"), 8u);
  EXPECT_EQ(num(rep, "skippedMaskedImages"), 3u);
  EXPECT_EQ(num(rep, "skippedSmallImages"), 2u);
  EXPECT_EQ(num(rep, "keptOriginalImages"), 1u);
  EXPECT_EQ(num(rep, "recompressedImages"), 2u);
  EXPECT_EQ(num(rep, "downsampledImages"), 0u);
  uint64_t original = 0, compressed = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    original += num(item(*r, i), "originalBytes");
    compressed += num(item(*r, i), "compressedBytes");
    if (want[i] != "recompressed") {
      EXPECT_EQ(num(item(*r, i), "compressedBytes"), num(item(*r, i), "originalBytes"));
      EXPECT_EQ(num(item(*r, i), "savedBytes"), 0u);
    }
  }
  EXPECT_EQ(num(rep, "originalImageBytes"), original);
  EXPECT_EQ(num(rep, "compressedImageBytes"), compressed);
  EXPECT_EQ(num(rep, "savedImageBytes"), original - compressed);
  EXPECT_EQ(num(item(*r, 4), "objectNumber"), image_numbers(*load_document(input))[4]);

  const json::Object& o = r->result.as_object();
  EXPECT_TRUE(o.find("changed")->as_bool());
  EXPECT_EQ(json::write_compact(*o.find("changedItems")), R"(["recompressed_images","compacted_xref"])");
  EXPECT_EQ(num(o, "compressedSize"), r->document->size());
  EXPECT_LT(r->document->size(), input->size());

  // The replaced stream: JPEG with its device colour space, other entries kept.
  Reloaded out = reload(*r);
  const std::vector<uint32_t> after = image_numbers(out.doc);
  ASSERT_EQ(after.size(), 8u);
  const Dictionary& d = out.stream(after[4]).dict;
  EXPECT_TRUE(dict_get(out.doc, d, "Filter").is_name("DCTDecode"));
  EXPECT_TRUE(dict_get(out.doc, d, "ColorSpace").is_name("DeviceRGB"));
  EXPECT_EQ(*dict_get_number(out.doc, d, "BitsPerComponent"), 8);
  EXPECT_TRUE(dict_get(out.doc, d, "Interpolate").bool_if().value_or(false));
  auto pixels = decode_image(out.doc, out.stream(after[4]), 0);
  ASSERT_TRUE(pixels);
  EXPECT_EQ(pixels->width, 16u);
  EXPECT_EQ(pixels->height, 64u);
  // Images that were not replaced keep their bytes.
  EXPECT_EQ(out.stream(after[0]).data.size(), num(item(*r, 0), "originalBytes"));
}

struct SizeCase {
  uint64_t w, h;
  const char* preset;
  uint64_t out_w, out_h;
};

TEST(CompressImages, DownsampledSizes) {
  const SizeCase cases[] = {
      {4000, 3000, "balanced", 2000, 1500},
      {4000, 3000, "strong", 1280, 960},
      {3000, 20, "strong", 1280, 16},
      {1999, 100, "balanced", 1999, 100},
  };
  for (const SizeCase& c : cases) {
    std::vector<TestImage> images(1);
    images[0].w = c.w;
    images[0].h = c.h;
    images[0].colour_space = name_object("DeviceGray");
    auto r = run(image_pdf(images), json::Object{{"preset", c.preset}});
    ASSERT_TRUE(r) << r.error().message;
    const bool down = c.out_w != c.w || c.out_h != c.h;
    EXPECT_EQ(str(item(*r, 0), "status"), down ? "downsampled_and_recompressed" : "recompressed") << c.w;
    EXPECT_EQ(num(item(*r, 0), "outputWidth"), c.out_w) << c.w << " " << c.preset;
    EXPECT_EQ(num(item(*r, 0), "outputHeight"), c.out_h) << c.w << " " << c.preset;
    EXPECT_EQ(num(item(*r, 0), "originalWidth"), c.w);
    EXPECT_EQ(num(report(*r), "downsampledImages"), down ? 1u : 0u);
    const std::string items = json::write_compact(*r->result.as_object().find("changedItems"));
    EXPECT_EQ(items.find("downsampled_images") != std::string::npos, down) << items;
    Reloaded out = reload(*r);
    const Stream& s = out.stream(image_numbers(out.doc)[0]);
    EXPECT_EQ(*dict_get_number(out.doc, s.dict, "Width"), c.out_w);
    EXPECT_EQ(*dict_get_number(out.doc, s.dict, "Height"), c.out_h);
    EXPECT_TRUE(dict_get(out.doc, s.dict, "ColorSpace").is_name("DeviceGray"));
    // The frame header says the same: SOF0 height and width.
    const auto jpeg = s.data.bytes();
    size_t sof = 2;
    while (sof + 9 < jpeg.size() && !(jpeg[sof] == 0xFF && jpeg[sof + 1] == 0xC0)) sof += 2 + (jpeg[sof + 2] << 8 | jpeg[sof + 3]);
    ASSERT_LT(sof + 9, jpeg.size());
    EXPECT_EQ(uint64_t(jpeg[sof + 5] << 8 | jpeg[sof + 6]), c.out_h);
    EXPECT_EQ(uint64_t(jpeg[sof + 7] << 8 | jpeg[sof + 8]), c.out_w);
    EXPECT_EQ(jpeg[sof + 9], 1);  // one component
  }
}

// The APP0 density fields of a JFIF file: units, X density.
std::pair<int, int> jfif_density(std::span<const uint8_t> jpeg) {
  return {jpeg[13], jpeg[14] << 8 | jpeg[15]};
}

TEST(CompressImages, TargetDpiFollowsTheLargestPlacement) {
  std::vector<TestImage> images(2);
  images[0].w = 3000;
  images[0].h = 2000;
  images[0].colour_space = name_object("DeviceGray");
  images[0].shown_w = 144;  // 2 x 1.333 inches
  images[0].shown_h = 96;
  images[1] = images[0];  // never drawn: only maxDimension applies
  images[1].w = 1600;
  images[1].h = 200;
  images[1].shown_w = 0;
  auto r = run(image_pdf(images), json::Object{{"targetDpi", 150}, {"preset", "strong"}, {"quality", 80}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(num(item(*r, 0), "outputWidth"), 300u);
  EXPECT_EQ(num(item(*r, 0), "outputHeight"), 200u);
  EXPECT_EQ(num(item(*r, 1), "outputWidth"), 1280u);
  EXPECT_EQ(num(item(*r, 1), "outputHeight"), 160u);
  EXPECT_EQ(json::write_compact(*r->result.as_object().find("settings")),
            R"({"preset":"strong","quality":80,"maxDimension":1280.0,"targetDpi":150.0,"subsampling":"4:2:0"})");
  Reloaded out = reload(*r);
  for (uint32_t n : image_numbers(out.doc)) {
    EXPECT_EQ(jfif_density(out.stream(n).data.bytes()), std::make_pair(1, 150));
  }
}

struct OptionCase {
  json::Object options;
  const char* error;  // nullptr: accepted
  const char* settings;
};

TEST(CompressImages, OptionRangesAreCheckedBeforeRounding) {
  const OptionCase cases[] = {
      {{{"quality", 94.6}}, nullptr, R"("quality":95)"},
      {{{"quality", 95.4}}, "JPEG quality must be a number between 20 and 95.", nullptr},
      {{{"quality", 19.6}}, "JPEG quality must be a number between 20 and 95.", nullptr},
      {{{"maxDimension", 6000}}, nullptr, R"("maxDimension":6000)"},
      {{{"maxDimension", 63.9}}, "maxDimension must be a number between 64 and 6000 pixels.", nullptr},
      {{{"targetDpi", 36}}, nullptr, R"("targetDpi":36)"},
      {{{"targetDpi", 1200.5}}, "targetDpi must be a number between 36 and 1200 DPI.", nullptr},
      // The first bad option ends the job; later ones are not read.
      {{{"quality", 10}, {"targetDpi", 1}}, "JPEG quality must be a number between 20 and 95.", nullptr},
      {{{"preset", "strong"}, {"subsampling", "4:4:4"}}, nullptr, R"("quality":55,"maxDimension":1280)"},
  };
  SharedBytes input = image_pdf({});
  for (const OptionCase& c : cases) {
    auto r = run(input, c.options);
    const std::string shown = json::write_compact(json::Value(c.options));
    if (c.error) {
      ASSERT_FALSE(r) << shown;
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(r.error().code, ErrorCode::UNSUPPORTED);
      EXPECT_EQ(json::write_compact(json::Value(r.error().details)),
                R"({"job":"compressImages","reason":"INVALID_COMPRESS_OPTIONS","passwordProvided":false})");
    } else {
      ASSERT_TRUE(r) << shown << " " << r.error().message;
      EXPECT_NE(json::write_compact(*r->result.as_object().find("settings")).find(c.settings), std::string::npos)
          << shown;
    }
  }
  // Keys outside the schema are refused before the job runs.
  EXPECT_FALSE(run(input, json::Object{{"pages", json::Array{json::Value(1)}}}));
}

EngineError failure(tl::expected<JobOutcome, EngineError> r) {
  EXPECT_FALSE(r);
  return r ? EngineError{} : r.error();
}

TEST(CompressImages, LimitsComeFromTheLimitsObjectOnly) {
  std::vector<TestImage> images(3);
  SharedBytes input = image_pdf(images);
  auto limits = [](json::Object l) { return json::Object{{"limits", json::Value(std::move(l))}}; };
  EXPECT_TRUE(run(input, limits({{"maxImages", 3}})));
  EngineError e = failure(run(input, limits({{"maxImages", 2}})));
  EXPECT_EQ(e.code, ErrorCode::LIMIT_EXCEEDED);
  EXPECT_EQ(e.message, "This PDF contains 3 image objects, exceeding the limit of 2.");
  EXPECT_EQ(json::write_compact(json::Value(e.details)),
            R"({"job":"compressImages","reason":"IMAGE_COUNT_LIMIT_EXCEEDED","limit":"maxImages","passwordProvided":false})");
  // A top-level key of the same name is ignored (the schema refuses it as an option).
  EXPECT_FALSE(run(input, json::Object{{"maxImages", 1}}));

  EXPECT_TRUE(run(input, limits({{"maxImagePixels", 4096}})));
  e = failure(run(input, limits({{"maxImagePixels", 4095}})));
  EXPECT_EQ(e.message, "Image object #" + std::to_string(image_numbers(*load_document(input))[0]) +
                           " (64x64) exceeds the per-image limit of 4,095 pixels.");
  EXPECT_EQ(e.details.find("limit")->as_string(), "maxImagePixels");

  EXPECT_TRUE(run(input, limits({{"maxDecodedPixels", 3 * 4096}})));
  e = failure(run(input, limits({{"maxDecodedPixels", 3 * 4096 - 1}})));
  EXPECT_EQ(e.message, "Total decoded image pixels exceed the limit of 12,287 pixels.");
  EXPECT_EQ(e.details.find("reason")->as_string(), "IMAGE_TOTAL_PIXEL_LIMIT_EXCEEDED");
}

TEST(CompressImages, SizeProductsDoNotWrap) {
  // (2^32 + 1) x 2^32 wraps to 2^32 in 64 bits, which a raised limit would let through.
  std::vector<TestImage> images(1);
  images[0].w = (uint64_t{1} << 32) + 1;
  images[0].h = uint64_t{1} << 32;
  images[0].data = Bytes(16, 0);
  EngineError e = failure(run(image_pdf(images), json::Object{{"limits", json::Object{{"maxImagePixels", 1e10}}}}));
  EXPECT_EQ(e.code, ErrorCode::LIMIT_EXCEEDED);
  EXPECT_EQ(e.details.find("reason")->as_string(), "IMAGE_PIXEL_LIMIT_EXCEEDED");
}

Bytes damaged(const Bytes& good) {
  // A wrong startxref offset makes the loader rebuild the cross-reference data.
  std::string s(good.begin(), good.end());
  const size_t at = s.rfind("startxref\n");
  s = s.substr(0, at) + "startxref\n12\n%%EOF\n";
  return Bytes(s.begin(), s.end());
}

TEST(CompressImages, RefusalsInOrder) {
  struct Case {
    Dictionary catalog;
    const char* reason;
    const char* message;
  };
  auto dict = [](Dictionary d) { return PdfObject::dict(std::move(d)); };
  const Case cases[] = {
      {Dictionary{{"AcroForm", dict({{"Fields", PdfObject::array()}, {"XFA", PdfObject::string("x")}})},
                  {"JS", PdfObject::string("x")}},
       "XFA_PDF", "PDFs with XFA forms cannot be recompressed safely."},
      {Dictionary{{"Perms", dict({{"DocMDP", dict({})}})}, {"JS", PdfObject::string("x")}}, "SIGNED_PDF",
       "Digitally signed or certified PDFs cannot be recompressed because modifying streams would invalidate the "
       "signature."},
      {Dictionary{{"AcroForm", dict({{"FT", name_object("Sig")}, {"V", dict({})}})}}, "SIGNED_PDF",
       "Digitally signed PDFs cannot be recompressed because modifying objects would invalidate the signature."},
      {Dictionary{{"Perms", dict({{"ByteRange", PdfObject::array()}, {"Contents", PdfObject::string("")}})}},
       "SIGNED_PDF",
       "Digitally signed PDFs cannot be recompressed because modifying objects would invalidate the signature."},
      {Dictionary{{"JS", PdfObject::string("app.alert(1)")}}, "ACTIVE_PDF",
       "PDFs with embedded JavaScript or launch actions are refused for lossy image compression."},
      {Dictionary{{"AcroForm", dict({{"S", name_object("Launch")}})}}, "ACTIVE_PDF",
       "PDFs with embedded JavaScript or launch actions are refused for lossy image compression."},
  };
  for (const Case& c : cases) {
    auto input = std::make_shared<const Bytes>(testing::text_pdf({testing::TextPage("BT ET")}, c.catalog));
    EngineError e = failure(run(input));
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.code, ErrorCode::UNSUPPORTED);
    EXPECT_EQ(e.details.find("reason")->as_string(), c.reason);
    EXPECT_FALSE(e.retryable);
  }
  // Scripts and automatic actions below the catalog are found as safe repair finds them: the
  // OpenAction, the JavaScript name tree, catalog and page /AA, a link's action.
  const std::string kActive = "PDFs with embedded JavaScript or launch actions are refused for lossy image compression.";
  const Dictionary js_action{{"S", name_object("JavaScript")}, {"JS", PdfObject::string("app.alert(1)")}};
  const Dictionary nested_cases[] = {
      Dictionary{{"OpenAction", dict(clone_dict(js_action))}},
      Dictionary{{"Names", dict({{"JavaScript", dict({{"Names", PdfObject::array()}})}})}},
      Dictionary{{"AA", dict({{"WC", dict(clone_dict(js_action))}})}},
  };
  for (const Dictionary& catalog : nested_cases) {
    auto input = std::make_shared<const Bytes>(testing::text_pdf({testing::TextPage("BT ET")}, clone_dict(catalog)));
    EngineError e = failure(run(input));
    EXPECT_EQ(e.message, kActive);
    EXPECT_EQ(e.details.find("reason")->as_string(), "ACTIVE_PDF");
  }
  for (const char* key : {"AA", "Annots"}) {
    Document doc = testing::text_document({testing::TextPage("BT ET")});
    const Dictionary* first = testing::text_pages(doc).at(0);
    Dictionary* found = nullptr;
    for (auto& [number, entry] : doc.objects) {
      if (entry.object.dict_if() == first) found = &entry.object.as_dict_mut();
    }
    ASSERT_NE(found, nullptr);
    Dictionary& page = *found;
    if (std::string_view(key) == "AA") {
      page.set("AA", dict({{"O", dict(clone_dict(js_action))}}));
    } else {
      PdfObject link = dict({{"Subtype", name_object("Link")}, {"A", dict({{"S", name_object("Launch")}})}});
      Array annots;
      annots.push_back(std::move(link));
      page.set("Annots", PdfObject::array(std::move(annots)));
    }
    auto input = std::make_shared<const Bytes>(write_document_bytes(doc, std::nullopt));
    EXPECT_EQ(failure(run(input)).message, kActive) << key;
  }
  {
    // A page /AA that only toggles optional content holds no script.
    Document doc = testing::text_document({testing::TextPage("BT ET")});
    for (auto& [number, entry] : doc.objects) {
      if (entry.object.dict_if() == testing::text_pages(doc).at(0)) {
        entry.object.as_dict_mut().set(
            "AA", dict({{"O", dict({{"S", name_object("SetOCGState")}, {"State", PdfObject::array()}})}}));
      }
    }
    EXPECT_TRUE(run(std::make_shared<const Bytes>(write_document_bytes(doc, std::nullopt))));
  }
  // A Names dictionary's other entries are no scripts.
  auto nested = std::make_shared<const Bytes>(
      testing::text_pdf({testing::TextPage("BT ET")}, Dictionary{{"Names", dict({{"JS", PdfObject::string("x")}})}}));
  EXPECT_TRUE(run(nested));

  // Options come before the damage refusal, which comes before the others.
  const Bytes bad = damaged(testing::text_pdf({testing::TextPage("BT ET")}, Dictionary{{"JS", PdfObject::string("x")}}));
  auto bad_input = std::make_shared<const Bytes>(bad);
  ASSERT_TRUE(load_document(bad_input)->recovered);
  EXPECT_EQ(failure(run(bad_input, json::Object{{"quality", 1}})).details.find("reason")->as_string(),
            "INVALID_COMPRESS_OPTIONS");
  EngineError e = failure(run(bad_input));
  EXPECT_EQ(e.code, ErrorCode::DAMAGED);
  EXPECT_EQ(e.message,
            "This PDF has damaged cross-references or objects. Run repairDocument before compressing images.");
  EXPECT_EQ(e.details.find("reason")->as_string(), "DAMAGED_PDF");

  // An encrypted document is refused even when its password opens it; before the options.
  auto plain = image_pdf({});
  auto locked = dispatch_job(JobRequest{"protect", plain, {}, json::Object{{"userPassword", "u"}, {"ownerPassword", "o"}}});
  ASSERT_TRUE(locked) << locked.error().message;
  auto locked_bytes = std::make_shared<const Bytes>(*locked->document);
  e = failure(run(locked_bytes, json::Object{{"password", "u"}, {"quality", 1}}));
  EXPECT_EQ(e.message, "Encrypted PDFs are not supported in compressImages. Unlock the PDF first.");
  EXPECT_EQ(json::write_compact(json::Value(e.details)), R"({"job":"compressImages","reason":"ENCRYPTED_PDF"})");
  EXPECT_EQ(failure(run(locked_bytes)).code, ErrorCode::PASSWORD_REQUIRED);
}

TEST(CompressImages, RewriteThatIsNotSmallerGivesTheInputBack) {
  std::vector<TestImage> images(1);
  SharedBytes input = image_pdf(images);
  auto bigger = [&](const Document&) { return Bytes(input->size() + 1, ' '); };
  auto r = run(input, {}, bigger);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r->document, *input);
  EXPECT_FALSE(r->result.as_object().find("changed")->as_bool());
  EXPECT_TRUE(r->result.as_object().find("changedItems")->as_array().empty());
  EXPECT_EQ(str(item(*r, 0), "status"), "recompressed");  // the items still say what was done
}

// Writes the document, then lets the fault change the written document.
CompressImagesWriter faulty(std::function<void(Document&)> fault) {
  return [fault](const Document& doc) {
    Bytes written = write_document_bytes(doc, std::nullopt);
    Document copy = std::move(*load_document(std::make_shared<const Bytes>(written)));
    fault(copy);
    return write_document_bytes(copy, std::nullopt);
  };
}

// The object number of the page's content stream in a written text document.
uint32_t content_number(const Document& doc, size_t page) {
  return testing::text_pages(doc)[page]->find("Contents")->as_reference().number;
}

void set_content(Document& doc, size_t page, const std::string& content) {
  ObjectEntry* e = object_for_update(doc, content_number(doc, page));
  e->object = PdfObject::stream(Dictionary{}, StreamData::owned(Bytes(content.begin(), content.end())));
}

TEST(CompressImages, ReadBackFailures) {
  std::vector<TestImage> images(1);
  images[0].w = images[0].h = 200;
  SharedBytes input = image_pdf(images, 10);
  struct Case {
    CompressImagesWriter writer;
    const char* message;  // nullptr: the rewrite passes
  };
  const Case cases[] = {
      {[](const Document&) { return Bytes{'%', 'P', 'D', 'F'}; }, "Compressed PDF failed read-back verification."},
      {faulty([](Document& d) {
         const uint32_t tree_number = catalog_dict(d)->find("Pages")->as_reference().number;
         PdfObject& tree = object_for_update(d, tree_number)->object;
         tree.as_dict_mut().set("Count", PdfObject::integer(9));
         Array& kids = tree.as_dict_mut().find_mut("Kids")->as_array_mut();
         kids.pop_back();
       }),
       "Compressed PDF did not preserve page structure."},
      {faulty([](Document& d) { set_content(d, 4, "BT /F1 12 Tf 72 740 Td (Changed) Tj ET"); }),
       "Compressed PDF altered text on page 5."},
      {faulty([](Document& d) { set_content(d, 9, "BT /F1 12 Tf 72 740 Td (Changed) Tj ET"); }),
       "Compressed PDF altered text on page 10."},
      // Page 3 is not among the sampled pages (1, 5, 10).
      {faulty([](Document& d) { set_content(d, 2, "BT /F1 12 Tf 72 740 Td (Changed) Tj ET"); }), nullptr},
  };
  for (const Case& c : cases) {
    auto r = run(input, {}, c.writer);
    if (!c.message) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_TRUE(r->result.as_object().find("changed")->as_bool());
      continue;
    }
    EngineError e = failure(std::move(r));
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.code, ErrorCode::INTERNAL);
    EXPECT_EQ(json::write_compact(json::Value(e.details)),
              R"({"job":"compressImages","reason":"COMPRESSION_VERIFY_FAILED","passwordProvided":false})");
  }
}

Bytes jpeg_of(uint64_t w, uint64_t h, uint32_t channels, int32_t quality) {
  JpegEncodeOptions o;
  o.quality = quality;
  return *encode_jpeg(w, h, channels, picture(w, h, channels), o);
}

struct KeepCase {
  const char* name;
  TestImage image;
  const char* status;
};

PdfObject names(std::initializer_list<const char*> list) {
  Array a;
  for (const char* n : list) a.push_back(name_object(n));
  return PdfObject::array(std::move(a));
}
PdfObject numbers(std::initializer_list<double> list) {
  Array a;
  for (double v : list) a.push_back(PdfObject::real(v));
  return PdfObject::array(std::move(a));
}

TestImage image_with(PdfObject cs, Bytes data = {}, Dictionary extra = {}, int64_t bpc = 8) {
  TestImage t;
  t.colour_space = std::move(cs);
  t.data = std::move(data);
  t.extra = std::move(extra);
  t.bpc = bpc;
  return t;
}

// Images a rewrite as device grey or RGB would change: the original stays.
TEST(CompressImages, ImagesWhoseRewriteWouldChangeThePageKeepTheirOriginal) {
  const Bytes rgb_jpeg = jpeg_of(64, 64, 3, 95);
  const Dictionary dct{{"Filter", name_object("DCTDecode")}};
  Dictionary dct_inverted = dct;
  dct_inverted.set("Decode", numbers({1, 0, 1, 0, 1, 0}));
  const PdfObject rgb = name_object("DeviceRGB");
  const PdfObject lab = PdfObject::array({name_object("Lab"), PdfObject::dict(Dictionary{
                                                                    {"WhitePoint", numbers({0.95, 1, 1.09})}})});
  const PdfObject tint = PdfObject::dict(Dictionary{{"FunctionType", PdfObject::integer(2)},
                                                   {"Domain", numbers({0, 1})},
                                                   {"C0", numbers({0})},
                                                   {"C1", numbers({1})},
                                                   {"N", PdfObject::integer(1)}});
  const PdfObject separation = PdfObject::array({name_object("Separation"), name_object("Spot"),
                                                 name_object("DeviceGray"), clone_object(tint)});
  const PdfObject devicen = PdfObject::array({name_object("DeviceN"), names({"A", "B", "C"}),
                                              name_object("DeviceRGB"), clone_object(tint)});
  auto indexed_over = [](PdfObject base, uint64_t entries) {
    return PdfObject::array({name_object("Indexed"), std::move(base), PdfObject::integer(static_cast<int64_t>(entries - 1)),
                             PdfObject::string(std::string(entries * 3, 'A'))});
  };
  const PdfObject icc2 =
      PdfObject::array({name_object("ICCBased"), PdfObject::dict(Dictionary{{"N", PdfObject::integer(2)}})});
  const Bytes grey = picture(64, 64, 1);
  std::vector<KeepCase> cases = {
      {"JPEG with inverting Decode", image_with(clone_object(rgb), rgb_jpeg, dct_inverted),
       "kept_original"},
      {"partial Decode", image_with(clone_object(rgb), {}, Dictionary{{"Decode", numbers({0, 0.5, 0, 1, 0, 1})}}),
       "kept_original"},
      {"Decode of the wrong length", image_with(clone_object(rgb), {}, Dictionary{{"Decode", numbers({1, 0})}}),
       "kept_original"},
      {"Lab", image_with(clone_object(lab)), "kept_original"},
      {"Separation", image_with(clone_object(separation), grey), "kept_original"},
      {"DeviceN", image_with(clone_object(devicen)), "kept_original"},
      {"Indexed over Separation", image_with(indexed_over(clone_object(separation), 1), grey), "kept_original"},
      {"ICCBased with two components", image_with(clone_object(icc2), picture(64, 64, 2)), "kept_original"},
      {"12 bits per component", image_with(clone_object(rgb), Bytes(64 * 64 * 3 * 3 / 2, 0x77), {}, 12),
       "kept_original"},
      {"grey colour space over a three-component JPEG",
       image_with(name_object("DeviceGray"), rgb_jpeg, dct), "kept_original"},
      {"no colour space", image_with(PdfObject::null()), "kept_original"},
      // CMYK has no faithful RGB here: kept, not turned into RGB by formula.
      {"DeviceCMYK", image_with(name_object("DeviceCMYK"), picture(64, 64, 4)), "kept_original"},
      {"Indexed over DeviceCMYK",
       image_with(PdfObject::array({name_object("Indexed"), name_object("DeviceCMYK"), PdfObject::integer(255),
                                    PdfObject::string(std::string(256 * 4, 'A'))}),
                  grey),
       "kept_original"},
      {"ICCBased with four components",
       image_with(PdfObject::array({name_object("ICCBased"), PdfObject::dict(Dictionary{{"N", PdfObject::integer(4)}})}),
                  picture(64, 64, 4)),
       "kept_original"},
      // Controls: the same shapes that may be rewritten.
      {"JPEG with default Decode", image_with(clone_object(rgb), rgb_jpeg,
                                              Dictionary{{"Filter", name_object("DCTDecode")},
                                                         {"Decode", numbers({0, 1, 0, 1, 0, 1})}}),
       "recompressed"},
      {"Indexed over DeviceRGB", image_with(indexed_over(clone_object(rgb), 256), grey), "recompressed"},
      {"16 bits per component", image_with(name_object("DeviceGray"), picture(64, 128, 1), {}, 16), "recompressed"},
  };
  std::vector<TestImage> images;
  for (const KeepCase& c : cases) images.push_back(c.image);
  auto r = run(image_pdf(images), json::Object{{"quality", 20}});
  ASSERT_TRUE(r) << r.error().message;
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(str(item(*r, i), "status"), cases[i].status) << cases[i].name;
}

TEST(CompressImages, InvertedSamplesCarryTheirDecode) {
  std::vector<TestImage> images(1);
  images[0].colour_space = name_object("DeviceGray");
  images[0].extra.set("Decode", numbers({1, 0}));
  images[0].data = Bytes(64 * 64, 40);
  auto r = run(image_pdf(images));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(str(item(*r, 0), "status"), "recompressed");
  Reloaded out = reload(*r);
  const Stream& s = out.stream(image_numbers(out.doc)[0]);
  EXPECT_FALSE(s.dict.contains("Decode"));
  auto pixels = decode_image(out.doc, s, 0);
  ASSERT_TRUE(pixels);
  for (uint8_t v : pixels->pixels) ASSERT_NEAR(v, 215, 1);
}

TEST(CompressImages, GreyUnderIndexedBecomesRgbWithEqualComponents) {
  std::vector<TestImage> images(1);
  std::string palette;
  for (int i = 0; i < 256; ++i) palette += std::string(1, static_cast<char>(i));
  images[0].colour_space = PdfObject::array({name_object("Indexed"), name_object("DeviceGray"),
                                             PdfObject::integer(255), PdfObject::string(palette)});
  images[0].data = Bytes(64 * 64, 90);
  auto r = run(image_pdf(images));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(str(item(*r, 0), "status"), "recompressed");
  Reloaded out = reload(*r);
  const Stream& s = out.stream(image_numbers(out.doc)[0]);
  EXPECT_TRUE(dict_get(out.doc, s.dict, "ColorSpace").is_name("DeviceRGB"));
  auto pixels = decode_image(out.doc, s, 0);
  ASSERT_TRUE(pixels);
  ASSERT_EQ(pixels->channels, 3u);
  for (uint8_t v : pixels->pixels) ASSERT_NEAR(v, 90, 1);
}

TEST(CompressImages, ShorterJpegOnlyReplacesTheImage) {
  std::vector<TestImage> images(1);
  images[0].data = jpeg_of(64, 64, 3, 20);
  images[0].extra.set("Filter", name_object("DCTDecode"));
  SharedBytes input = image_pdf(images);
  auto r = run(input, json::Object{{"quality", 95}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(str(item(*r, 0), "status"), "kept_original");
  EXPECT_EQ(num(item(*r, 0), "compressedBytes"), num(item(*r, 0), "originalBytes"));
  EXPECT_EQ(*r->document, *input);  // nothing replaced: the document is not written
}

TEST(CompressImages, DispatchedByKind) {
  std::vector<TestImage> images(1);
  auto r = dispatch_job(JobRequest{"compressImages", image_pdf(images), {}, json::Object{{"preset", "strong"}}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(str(r->result.as_object(), "job"), "compressImages");
  EXPECT_TRUE(r->document.has_value());
}

}  // namespace
}  // namespace tesk::pdf
