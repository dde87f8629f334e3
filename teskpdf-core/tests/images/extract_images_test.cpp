// The extractImages job end to end on a four-page fixture: de-duplication, pages and
// occurrences, stencil fill colours, hidden optional content, rotations, the inline-image
// draw key, record keys, and every limit at N and N + 1.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/filters.hpp"
#include "core/parser_load.hpp"
#include "engine/dispatch.hpp"
#include "engine/run_job.hpp"
#include "image_test_support.hpp"
#include "images/images.hpp"
#include "images/jpeg_decode.hpp"
#include "jobs/jobopen.hpp"

using namespace tesk;
using namespace tesk::pdf;

namespace {

// Goes through dispatch_job rather than run_pdf_job, so a refusal comes back as an EngineError
// whose code, message and details can be checked one by one instead of being read out of a JSON
// reply.
tl::expected<JobOutcome, EngineError> run_extract(json::Object options,
                                                  const char* fixture = "images/extract_pages.pdf") {
  auto bytes = std::make_shared<const Bytes>(tesk::testing::read_fixture(fixture));
  return dispatch_job(JobRequest{"extractImages", bytes, {}, json::Value(std::move(options))});
}

// Returns a reference into the outcome, so the JobOutcome must outlive whatever is read through
// it; image_at and image_named hand out parts of the same tree.
const json::Array& images_of(const JobOutcome& o) { return o.result.as_object().find("images")->as_array(); }

// Turns a JSON array of numbers into doubles so that a whole box can be compared at once. Each
// item is dereferenced unchecked, so the array must hold numbers only.
std::vector<double> box(const json::Value& v) {
  std::vector<double> out;
  for (const json::Value& x : v.as_array().items()) out.push_back(*x.number_if());
  return out;
}

std::vector<uint64_t> uints(const json::Value& v) {
  std::vector<uint64_t> out;
  for (const json::Value& x : v.as_array().items()) out.push_back(static_cast<uint64_t>(*x.number_if()));
  return out;
}

// The index counts from 0 in the order of the result, while ids and file names count from 1: item
// 0 is "img-1" and its file name ends in 001.
const json::Object& image_at(const JobOutcome& o, size_t i) { return images_of(o).items().at(i).as_object(); }
// Both the key and its string value are dereferenced unchecked, so use it only for keys the record
// is known to hold as text.
std::string text(const json::Object& o, const char* key) { return *o.find(key)->string_if(); }

// Builds the value of the "pages" option. Page numbers start at 1 and their order is kept, which
// matters because the job meets images in the order the pages are asked for.
json::Value pages(std::initializer_list<uint64_t> list) {
  json::Array a;
  for (uint64_t p : list) a.push_back(json::Value(p));
  return json::Value(std::move(a));
}

// Page 3 is asked for before page 1, so its images come first. The counts fit together: nine
// placements less six items leave three repeats, one each for Im0, the inline image and the red
// stencil.
TEST(ExtractImages, DeduplicationAcrossSelectedPages) {
  auto r = run_extract(json::Object{{"pages", pages({3, 1})}});
  ASSERT_TRUE(r) << r.error().message;
  const json::Object& result = r->result.as_object();
  EXPECT_EQ(uints(*result.find("selectedPages")), std::vector<uint64_t>({3, 1}));
  EXPECT_EQ(*result.find("totalOccurrences")->number_if(), 9);
  EXPECT_EQ(*result.find("deduplicatedCount")->number_if(), 3);
  ASSERT_EQ(images_of(*r).size(), 6u);
  // The shared image: first met on page 3, drawn on both.
  const json::Object& im0 = image_at(*r, 0);
  EXPECT_EQ(text(im0, "name"), "Im0");
  EXPECT_EQ(*im0.find("page")->number_if(), 3);
  // The page list is in ascending order although page 3 was walked first; "page" and the file name
  // keep the page of the first meeting.
  EXPECT_EQ(uints(*im0.find("pages")), std::vector<uint64_t>({1, 3}));
  EXPECT_EQ(im0.find("occurrences")->as_array().size(), 2u);
  EXPECT_EQ(text(im0, "fileName"), "image-p3-001.png");
  // Identical indirect objects stay two items; identical inline images share one.
  EXPECT_EQ(text(image_at(*r, 1), "name"), "ImA");
  EXPECT_EQ(text(image_at(*r, 2), "name"), "ImB");
  const json::Object& inl = image_at(*r, 3);
  EXPECT_EQ(text(inl, "name"), "Inline1");
  EXPECT_EQ(uints(*inl.find("pages")), std::vector<uint64_t>({1, 3}));
  // An inline image has no object number to be known by, so its key starts with the output format
  // and size followed by a hash. Only that prefix is compared, which keeps the test free of the
  // hash value itself.
  EXPECT_EQ(text(inl, "resourceKey").rfind("hash:png:2x1:", 0), 0u);
  // The stencil in two fill colours: two items, the red one drawn twice.
  EXPECT_EQ(text(image_at(*r, 4), "resourceKey"), "xobj:13:0:fill:255,0,0,255");
  // The fill colour is part of a stencil's key because the same mask painted in another colour
  // gives other pixels. Two placements in one colour still share an item.
  EXPECT_EQ(image_at(*r, 4).find("occurrences")->as_array().size(), 2u);
  EXPECT_EQ(text(image_at(*r, 5), "resourceKey"), "xobj:13:0:fill:0,0,255,255");
  EXPECT_EQ(text(image_at(*r, 5), "colorSpace"), "ImageMask");
}

// Compares the key lists as ordered vectors, so adding, dropping or moving a key in a record or in
// the top-level result fails here and the lists must be changed along with the job.
TEST(ExtractImages, RecordKeysInOrder) {
  auto r = run_extract(json::Object{{"pages", pages({1})}});
  ASSERT_TRUE(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : image_at(*r, 0).entries()) keys.push_back(k);
  EXPECT_EQ(keys, std::vector<std::string>({"index", "id", "resourceKey", "name", "page", "pages", "bbox",
                                            "displayBbox", "matrix", "occurrences", "width", "height", "colorSpace",
                                            "bitsPerComponent", "filter", "hasAlpha", "masked", "inline",
                                            "passthrough", "format", "mimeType", "fileName", "byteLength", "bytes"}));
  std::vector<std::string> top;
  for (const auto& [k, v] : r->result.as_object().entries()) top.push_back(k);
  EXPECT_EQ(top, std::vector<std::string>({"ok", "job", "pageCount", "selectedPages", "imageCount", "totalOccurrences",
                                           "deduplicatedCount", "totalDecodedPixels", "totalOutputBytes", "limits",
                                           "images"}));
  const json::Object& first = image_at(*r, 0);
  EXPECT_EQ(text(first, "id"), "img-1");
  EXPECT_EQ(*first.find("byteLength")->number_if(),
            first.find("bytes")->as_object().find("$bytes")->as_array().size());
}

// The bbox stays in page space with y going up, while displayBbox is measured from the top left of
// the page as shown. On the 200 x 100 page, the box 10,20,60,50 unrotated gives y from 100 - 50 =
// 50 to 100 - 20 = 80. A quarter turn swaps the axes to 20,10,50,60; a half turn gives x from 200
// - 60 = 140 to 200 - 10 = 190.
TEST(ExtractImages, DisplayBoxesForTheFourRotations) {
  struct Case {
    uint64_t page;
    std::vector<double> display;
  };
  for (const Case& c : {Case{1, {10, 50, 60, 80}}, Case{2, {20, 10, 50, 60}}, Case{3, {140, 20, 190, 50}},
                        Case{4, {50, 140, 80, 190}}}) {
    auto r = run_extract(json::Object{{"pages", pages({c.page})}});
    ASSERT_TRUE(r) << c.page;
    const json::Object& im0 = image_at(*r, 0);
    EXPECT_EQ(box(*im0.find("bbox")), std::vector<double>({10, 20, 60, 50})) << c.page;
    EXPECT_EQ(box(*im0.find("displayBbox")), c.display) << c.page;
  }
}

TEST(ExtractImages, HiddenContentAndInlineDictionaries) {
  // The form in hidden optional content is still walked.
  auto hidden = run_extract(json::Object{{"pages", pages({2})}});
  ASSERT_TRUE(hidden);
  ASSERT_EQ(images_of(*hidden).size(), 2u);
  EXPECT_EQ(text(image_at(*hidden, 1), "name"), "Im1");
  EXPECT_EQ(text(image_at(*hidden, 1), "colorSpace"), "DeviceRGB");
  // Equal inline data and size under another Decode is another image.
  auto inl = run_extract(json::Object{{"pages", pages({1, 4})}});
  ASSERT_TRUE(inl);
  ASSERT_EQ(images_of(*inl).size(), 5u);
  // Page 1 alone yields four distinct images, so item 4 is the one that page 4 adds. If the key
  // left out the effect of Decode, the two would merge and the count above would be four.
  EXPECT_NE(text(image_at(*inl, 3), "resourceKey"), text(image_at(*inl, 4), "resourceKey"));
}

// Gives the first record of that name, or null when there is none, so callers assert on the
// pointer before using it. Names need not be unique in a result, and the pointer lives only as
// long as the outcome.
const json::Object* image_named(const JobOutcome& o, const std::string& name) {
  for (const json::Value& v : images_of(o).items()) {
    if (text(v.as_object(), "name") == name) return &v.as_object();
  }
  return nullptr;
}

// Rebuilds the output file from the record's "$bytes" array, one number per byte, so that it can
// be compared with the source data or read as a PNG.
Bytes bytes_of(const json::Object& record) {
  Bytes out;
  for (const json::Value& b : record.find("bytes")->as_object().find("$bytes")->as_array().items()) {
    out.push_back(static_cast<uint8_t>(*b.number_if()));
  }
  return out;
}

TEST(ExtractImages, JpegDataHandedBackOrDecodedWithTheirOwnComponents) {
  auto r = run_extract(json::Object{}, "images/extract_jpegs.pdf");
  ASSERT_TRUE(r) << r.error().message;
  const Bytes file = tesk::testing::read_fixture("images/extract_jpegs.pdf");
  auto doc = load_document(std::span<const uint8_t>(file));
  ASSERT_TRUE(doc);
  const Dictionary* xobjects = tesk::testing::page_xobjects(*doc);
  ASSERT_NE(xobjects, nullptr);
  // Gets the expected bytes straight from the PDF, apart from the job. Filters ahead of the JPEG
  // data are undone but the JPEG itself stays encoded, which is why the result can be compared
  // with a handed-back file and also be given to decode_jpeg.
  auto jpeg_data = [&](const std::string& name) {
    auto data = decode_stream_object(*doc, *dict_get(*doc, *xobjects, name).stream_if());
    EXPECT_TRUE(data) << name;
    // A failed decode has already been recorded by the expectation; returning empty bytes lets the
    // comparison fail too instead of dereferencing an empty result.
    return data ? *data : Bytes();
  };
  // JPEG data under a plain grey or RGB space (also behind a FlateDecode) comes back unchanged.
  for (const char* name : {"Rgb", "Gray", "Chained"}) {
    const json::Object* rec = image_named(*r, name);
    ASSERT_NE(rec, nullptr) << name;
    EXPECT_EQ(text(*rec, "format"), "jpeg") << name;
    EXPECT_EQ(bytes_of(*rec), jpeg_data(name)) << name;
  }
  // A soft mask, an inverting Decode, CMYK data and a frame of another size are decoded.
  for (const char* name : {"Masked", "GrayInv", "Cmyk", "Narrow", "RgbAsGray", "GrayAsRgb"}) {
    const json::Object* rec = image_named(*r, name);
    ASSERT_NE(rec, nullptr) << name;
    EXPECT_EQ(text(*rec, "format"), "png") << name;
    // The format alone does not tell the whole story: the passthrough flag has to agree that the
    // bytes were made by the job and not copied from the PDF.
    EXPECT_FALSE(rec->find("passthrough")->as_bool()) << name;
  }
  // Three components under DeviceGray and one under DeviceRGB: every pixel is the JPEG's own,
  // not its samples re-read at the colour space's count.
  struct Case {
    const char* name;
    // The colour space the PDF declares, which the record reports even where the JPEG's component
    // count disagrees with it.
    const char* label;
    // Whether the JPEG itself carries three components; this is the opposite of what the label
    // suggests in both cases.
    bool rgb;
  };
  for (const Case& c : {Case{"RgbAsGray", "DeviceGray", true}, Case{"GrayAsRgb", "DeviceRGB", false}}) {
    const json::Object* rec = image_named(*r, c.name);
    ASSERT_NE(rec, nullptr) << c.name;
    EXPECT_EQ(text(*rec, "colorSpace"), c.label) << c.name;
    auto jpeg = decode_jpeg(jpeg_data(c.name));
    ASSERT_TRUE(jpeg) << c.name;
    // The reference pixels come from the JPEG decoder at the fixture's 16 x 12 size, without the
    // PDF's colour space taking part.
    auto px = jpeg_pixels(*jpeg, 16, 12, true);
    ASSERT_TRUE(px) << c.name;
    EXPECT_EQ(jpeg->component_count, c.rgb ? 3u : 1u) << c.name;
    const tesk::testing::Png png = tesk::testing::read_png(bytes_of(*rec));
    // Colour type 2 is truecolour, three samples per pixel, so the one-component JPEG is also
    // written as RGB and compared over 16 * 12 * 3 = 576 samples.
    EXPECT_EQ(png.colour_type, 2) << c.name;
    EXPECT_EQ(tesk::testing::png_samples(png), *px) << c.name;
  }
}

// The stencil's 16 pixels count twice in the sum because its two fill colours make two images,
// whereas its repeated placement adds to the occurrences only.
TEST(ExtractImages, LimitsAtTheirValueAndOneBelow) {
  // Page 1: five placements (Im0, the stencil three times, the inline image), four distinct
  // images, Im0 of 6 x 8 the largest, 48 + 16 + 16 + 2 = 82 pixels in all.
  struct Case {
    const char* key;
    // The smallest limit that page 1 still passes. Limits are inclusive: 48 pixels fit a limit of
    // 48 and are refused at 47.
    uint64_t fits;
    std::string message;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"maxOccurrences", 5, "This PDF draws more than 4 image placements.", "IMAGE_OCCURRENCE_LIMIT_EXCEEDED"},
      {"maxImages", 4, "This PDF contains more than 3 unique images.", "IMAGE_COUNT_LIMIT_EXCEEDED"},
      {"maxImagePixels", 48, "Embedded image (48 pixels) exceeds the per-image limit of 47 pixels.",
       "IMAGE_PIXEL_LIMIT_EXCEEDED"},
      {"maxDecodedPixels", 82, "Total decoded image pixels (82) exceed the limit of 81 pixels.",
       "IMAGE_TOTAL_PIXEL_LIMIT_EXCEEDED"},
  };
  for (const Case& c : cases) {
    // Only one limit is set per run and the others keep their defaults, so a refusal can be put
    // down to the limit under test.
    auto ok = run_extract(json::Object{{"pages", pages({1})}, {c.key, c.fits}});
    EXPECT_TRUE(ok) << c.key << ": " << (ok ? "" : ok.error().message);
    auto over = run_extract(json::Object{{"pages", pages({1})}, {c.key, c.fits - 1}});
    ASSERT_FALSE(over) << c.key;
    EXPECT_EQ(over.error().code, ErrorCode::LIMIT_EXCEEDED) << c.key;
    EXPECT_EQ(over.error().message, c.message) << c.key;
    EXPECT_EQ(*over.error().details.find("reason")->string_if(), c.reason) << c.key;
    // The details name the option that was exceeded, so a caller can tell which limit to raise
    // without parsing the message.
    EXPECT_EQ(*over.error().details.find("limit")->string_if(), c.key) << c.key;
  }
}

}  // namespace

namespace {

// Length is taken from the data's own size, so binary data may be passed, and the line break
// before endstream is not counted in it.
std::string raw_stream(const std::string& dict_entries, const std::string& data) {
  return "<< " + dict_entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// A page drawing a 1 x 1 image whose mask chain is `chain` long: each mask is the SMask of the
// one before, the last of them `last_w` x `last_h`.
SharedBytes mask_chain_pdf(int chain, uint32_t last_w, uint32_t last_h) {
  // The page draws object 10 and the masks follow from object 11 upwards. The trailer's Size of 20
  // allows numbers up to 19, so a chain may be at most 9 long.
  std::map<uint32_t, std::string> objects{
      {1, "<< /Type /Catalog /Pages 2 0 R >>"},
      {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
      {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Resources << /XObject << /Im0 10 0 R >> >> "
          "/Contents 4 0 R >>"},
      {4, raw_stream("", "q 10 0 0 10 0 0 cm /Im0 Do Q")},
  };
  // For a chain of 2, object 10 is 1 x 1 with SMask 11, object 11 is 1 x 1 with SMask 12, and
  // object 12 has the given last size and no mask. With a chain of 0 the image is itself the last,
  // and the test on i keeps it at 1 x 1.
  for (int i = 0; i <= chain; ++i) {
    const bool last = i == chain;
    const std::string size = last && i > 0 ? "/Width " + std::to_string(last_w) + " /Height " + std::to_string(last_h)
                                           : "/Width 1 /Height 1";
    const std::string smask = last ? "" : " /SMask " + std::to_string(11 + i) + " 0 R";
    // Every stream holds a single grey sample, however large the last mask claims to be. The
    // limits are thus tested on declared dimensions, and the 10 x 10 mask shows that data this
    // short does not fail the job.
    objects[static_cast<uint32_t>(10 + i)] =
        raw_stream("/Type /XObject /Subtype /Image " + size + " /ColorSpace /DeviceGray /BitsPerComponent 8" + smask,
                   "\x80");
  }
  const std::string pdf = tesk::testing::classic_table_pdf(objects, "<< /Size 20 /Root 1 0 R >>");
  return std::make_shared<const Bytes>(pdf.begin(), pdf.end());
}

// The oversized mask sits two or three levels below a 1 x 1 image, so a check of the image and its
// direct mask alone would miss it. 20 * 20 = 400 pixels exceed the limit of 100, while 10 * 10 =
// 100 just meet it.
TEST(ExtractImages, MasksOfMasksAreHeldToTheImageLimits) {
  for (int chain : {2, 3}) {
    auto over = dispatch_job(JobRequest{"extractImages", mask_chain_pdf(chain, 20, 20), {},
                                        json::Value(json::Object{{"maxImagePixels", 100}})});
    ASSERT_FALSE(over) << chain;
    EXPECT_EQ(over.error().code, ErrorCode::LIMIT_EXCEEDED);
    EXPECT_EQ(over.error().message, "Image mask (400 pixels) exceeds the per-image limit of 100 pixels.");
    EXPECT_EQ(*over.error().details.find("reason")->string_if(), "IMAGE_PIXEL_LIMIT_EXCEEDED");
    auto fits = dispatch_job(JobRequest{"extractImages", mask_chain_pdf(chain, 10, 10), {},
                                        json::Value(json::Object{{"maxImagePixels", 100}})});
    EXPECT_TRUE(fits) << chain << ": " << (fits ? "" : fits.error().message);
  }
  // The decoder holds every level to its own limit as well.
  auto doc = load_document(mask_chain_pdf(3, 20, 20));
  ASSERT_TRUE(doc);
  const Stream& image = doc->objects.at(10).object.as_stream();
  // Calling the decoder directly on object 10 bypasses the job's own check and its message, so
  // this error shows the decoder refusing by itself. At 400 the same chain decodes.
  EXPECT_EQ(decode_image(*doc, image, 0, ImageDecodeLimits{100}).error(), "Invalid typed array length");
  EXPECT_TRUE(decode_image(*doc, image, 0, ImageDecodeLimits{400}));
}

// Wraps the JPEG as the only image of a one-page document. The width and height are those written
// in the image dictionary; they should match the JPEG's frame, since a frame of another size is
// handled differently.
SharedBytes jpeg_page_pdf(const Bytes& jpeg, uint32_t w, uint32_t h) {
  const std::string data(jpeg.begin(), jpeg.end());
  std::map<uint32_t, std::string> objects{
      {1, "<< /Type /Catalog /Pages 2 0 R >>"},
      {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
      {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Resources << /XObject << /Im0 5 0 R >> >> "
          "/Contents 4 0 R >>"},
      {4, raw_stream("", "q 100 0 0 100 0 0 cm /Im0 Do Q")},
      {5, raw_stream("/Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " + std::to_string(h) +
                         " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode",
                     data)},
  };
  const std::string pdf = tesk::testing::classic_table_pdf(objects, "<< /Size 6 /Root 1 0 R >>");
  return std::make_shared<const Bytes>(pdf.begin(), pdf.end());
}

// At 8 x 8 samples a block, 1600 x 1200 is 200 * 150 = 30,000 blocks. With 991 scans that makes
// 29,730,000 block visits, against 300,000 for ten scans, so the cost grows with the scans while
// the pixel count stays the same.
TEST(ExtractImages, AJpegOfAThousandScansIsPastTheJobsScanBudget) {
  // 30,000 blocks walked by 991 scans: far more than an image of that size needs.
  const json::Value over = run_pdf_job("extractImages", jpeg_page_pdf(tesk::testing::refined_jpeg(1600, 1200, 990), 1600, 1200), "{}");
  // The whole reply is compared as text, which fixes key order as well as values. The reported
  // limit is the job's base budget plus an allowance for the image's size, so it is computed from
  // the same constants rather than written out.
  EXPECT_EQ(json::write_compact(over),
            R"({"ok":false,"code":"LIMIT_EXCEEDED","message":"This PDF holds JPEG images that take more work to decode )"
            R"(than one job may spend.","retryable":false,"details":{"job":"extractImages","reason":"JPEG_SCAN_LIMIT_EXCEEDED",)"
            R"("limit":"jpegScanBlocks","jpegScanBlocks":)" +
                std::to_string(kJobJpegScanBlocks + image_scan_allowance(1600, 1200)) + R"(,"passwordProvided":false}})");
  // The same picture in ten scans, as a progressive encoder writes it, passes.
  const json::Value fine = run_pdf_job("extractImages", jpeg_page_pdf(tesk::testing::refined_jpeg(1600, 1200, 9), 1600, 1200), "{}");
  EXPECT_TRUE(fine.get("ok")->as_bool());
}

}  // namespace
