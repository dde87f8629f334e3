// compressImages outputs checked by outside tools: qpdf finds no fault, pdfimages lists the new
// JPEG images at their new sizes, pdftotext reads the same text, and pages rendered by
// pdftoppm stay within 30 dB of the original at quality 75; on built photo pages and on the
// image-bearing files of the TeX Live documentation when it is unpacked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "core/writer.hpp"
#include "engine/dispatch.hpp"
#include "image_test_support.hpp"
#include "test_support.hpp"
#include "text_pdf.hpp"

namespace tesk::pdf {
namespace {

using testing::run_command;

// In decibels; a higher value means the two renderings are closer.
constexpr double kMinPagePsnr = 30;
// Kept as a string because it goes straight into the pdftoppm arguments. Both files are rendered
// at this resolution, so their pixels can be paired.
constexpr const char* kRenderDpi = "50";

// A single missing tool gives false, and the tests then skip instead of failing.
bool tools_present() {
  for (const char* tool : {"qpdf", "pdftotext", "pdfimages", "pdftoppm"}) {
    if (!testing::tool_available(tool)) return false;
  }
  return true;
}

struct ListedImage {
  uint64_t page = 0, width = 0, height = 0;
  std::string type, encoding;
};

// The image rows of `pdfimages -list` (inline images and stencils included).
std::vector<ListedImage> list_images(const std::string& path) {
  auto r = run_command({"pdfimages", "-list", path});
  EXPECT_EQ(r.exit_code, 0) << path << ": " << r.err;
  std::vector<ListedImage> out;
  std::istringstream lines(r.out);
  std::string line;
  // The first two lines are the column titles and the rule under them; shorter output just ends
  // the loop early.
  for (int skip = 0; skip < 2 && std::getline(lines, line); ++skip) {
  }
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    ListedImage im;
    std::string num, colour, comp, bpc;
    // Fields are read by position, so the columns in between must be consumed even though they are
    // not kept. What follows the encoding is left unread.
    f >> im.page >> num >> im.type >> im.width >> im.height >> colour >> comp >> bpc >> im.encoding;
    out.push_back(im);
  }
  return out;
}

// Renders one page by giving it as both first and last. With -singlefile the output is named
// prefix.ppm without a page number, so the name to read back is known.
testing::Pnm render(const std::string& path, uint64_t page) {
  const std::string prefix = testing::temp_path("_page");
  const std::string p = std::to_string(page);
  auto r = run_command({"pdftoppm", "-r", kRenderDpi, "-f", p, "-l", p, "-singlefile", path, prefix});
  EXPECT_EQ(r.exit_code, 0) << path << ": " << r.err;
  return testing::parse_pnm(testing::read_file(prefix + ".ppm"));
}

std::string text_of(const std::string& path) {
  auto r = run_command({"pdftotext", "-q", path, "-"});
  EXPECT_EQ(r.exit_code, 0) << path;
  return r.out;
}

// Runs the job on the file and checks the output with the tools; false when unchanged.
bool check_compressed(const std::string& in, json::Object options = {}) {
  auto input = std::make_shared<const Bytes>(testing::read_file(in));
  auto r = dispatch_job(JobRequest{"compressImages", input, {}, json::Value(std::move(options))});
  EXPECT_TRUE(r) << in << ": " << (r ? "" : r.error().message);
  // A failed job also returns false, after the expectation above has recorded it. The output is
  // written and checked just for a changed document.
  if (!r || !r->result.get("changed")->as_bool()) return false;
  const std::string out = testing::temp_path("_images.pdf");
  testing::write_file(out, *r->document);

  auto check = run_command({"qpdf", "--check", out});
  EXPECT_EQ(check.exit_code, 0) << in << ":\n" << check.out << check.err;
  EXPECT_EQ(text_of(in), text_of(out)) << in;

  // Every replaced image is listed as JPEG at its new size on the pages that draw it.
  const std::vector<ListedImage> before = list_images(in), after = list_images(out);
  // The counts must agree, so recompression may neither drop an image from a page nor add one.
  EXPECT_EQ(before.size(), after.size()) << in;
  // A set, so a page with several images is rendered once. Pages without images are not rendered;
  // the text comparison above still covers them.
  std::set<uint64_t> pages;
  for (const ListedImage& im : before) pages.insert(im.page);
  for (const json::Value& v : r->result.get("imageReport")->get("items")->as_array().items()) {
    const std::string status = v.get("status")->as_string();
    // These two statuses are the ones expected to show up as a new JPEG; items with another status
    // are passed over.
    if (status != "recompressed" && status != "downsampled_and_recompressed") continue;
    const uint64_t w = v.get("outputWidth")->as_uint(), h = v.get("outputHeight")->as_uint();
    bool listed = false;
    // The report items are matched to the listing by output size and encoding, not by object or
    // page.
    for (const ListedImage& im : after) listed = listed || (im.width == w && im.height == h && im.encoding == "jpeg");
    EXPECT_TRUE(listed) << in << ": no jpeg of " << w << "x" << h;
  }
  for (uint64_t page : pages) {
    const testing::Pnm a = render(in, page), b = render(out, page);
    EXPECT_TRUE(a.w == b.w && a.h == b.h) << in << " page " << page;
    // A size difference has already been reported, and samples of differently sized pages do not
    // line up, so no PSNR is taken.
    if (a.w != b.w || a.h != b.h) continue;
    const double psnr = testing::compare_samples(a.px, b.px).psnr;
    EXPECT_GE(psnr, kMinPagePsnr) << in << " page " << page;
  }
  return true;
}

// Two pages of text, each with a large photo-like picture drawn smaller than its pixels, and
// a grey one.
std::string photo_pdf() {
  std::vector<testing::TextPage> specs;
  for (int p = 0; p < 2; ++p) {
    // The matrices set the drawn size in points, 72 to the inch. The photo's 2400 pixels across
    // 400 points give 2400 / (400 / 72) = 432 dpi, and the grey picture's 600 across 200 points
    // give 216 dpi. Both lie above the 150 dpi target used in the test below.
    specs.emplace_back("BT /F1 14 Tf 72 740 Td (Holiday photos, page " + std::to_string(p + 1) +
                       ") Tj ET\nq 400 0 0 300 100 380 cm /Photo Do Q\nq 200 0 0 150 100 150 cm /Grey Do Q\n");
  }
  Document doc = testing::text_document(specs);
  // Width, Height, colour space and bit depth must describe the samples exactly: 2400 x 1800
  // pixels with three 8-bit components take 12,960,000 bytes.
  const uint32_t photo = add_stream_object(doc, testing::smooth_picture(2400, 1800, 3, 3),
                                           {{"Type", name_object("XObject")},
                                            {"Subtype", name_object("Image")},
                                            {"Width", PdfObject::integer(2400)},
                                            {"Height", PdfObject::integer(1800)},
                                            {"ColorSpace", name_object("DeviceRGB")},
                                            {"BitsPerComponent", PdfObject::integer(8)}});
  const uint32_t grey = add_stream_object(doc, testing::smooth_picture(600, 450, 1, 7),
                                          {{"Type", name_object("XObject")},
                                           {"Subtype", name_object("Image")},
                                           {"Width", PdfObject::integer(600)},
                                           {"Height", PdfObject::integer(450)},
                                           {"ColorSpace", name_object("DeviceGray")},
                                           {"BitsPerComponent", PdfObject::integer(8)}});
  // Pages are recognised as the dictionaries that have a Contents entry, and each must already
  // hold a Resources dictionary. The names set here have to match the /Photo and /Grey operators
  // in the page content. Both pages refer to the same two image objects.
  for (auto& [number, entry] : doc.objects) {
    if (!entry.object.is_dict() || !entry.object.as_dict().find("Contents")) continue;
    entry.object.as_dict_mut().find_mut("Resources")->as_dict_mut().set(
        "XObject", PdfObject::dict(Dictionary{{"Photo", PdfObject::reference(photo)},
                                              {"Grey", PdfObject::reference(grey)}}));
  }
  const std::string path = testing::temp_path("_photos.pdf");
  testing::write_file(path, write_document_bytes(doc, std::nullopt));
  return path;
}

// Each run must report a change as well as pass the tool checks. The same input serves the default
// options, a preset with explicit quality and subsampling, and a target resolution below that of
// both images.
TEST(CompressImagesOracle, PhotoPagesStayCloseToTheOriginal) {
  if (!tools_present()) GTEST_SKIP() << "qpdf or poppler tools not installed";
  const std::string in = photo_pdf();
  EXPECT_TRUE(check_compressed(in));
  EXPECT_TRUE(check_compressed(in, json::Object{{"preset", "strong"}, {"quality", 75}, {"subsampling", "4:4:4"}}));
  EXPECT_TRUE(check_compressed(in, json::Object{{"targetDpi", 150}}));
}

// A few files of the TeX Live documentation that hold JPEG, grey, indexed and fax images.
constexpr const char* kTexliveFiles[] = {
    "metapost/piechartmp/examples/wec-mfun.pdf",
    "latex/mpgraphics/mpgraphics.pdf",
    "latex/ctable/ctable.pdf",
    "metapost/featpost/doc/otherinfo/BezierApprox.pdf",
    "latex/beamer/beamerexample-lecture-print-version.pdf",
    "metapost/base/source-tutorial/previewer.pdf",
};

// The environment variable takes precedence over the default path. If the chosen path is not a
// directory the result is empty and the test skips.
std::optional<std::string> texlive_dir() {
  const char* env = std::getenv("TESK_TEXLIVE_DIR");
  const std::string dir = env ? env : "/tmp/texlive/x/usr/share/doc/texlive-doc";
  if (!std::filesystem::is_directory(dir)) return std::nullopt;
  return dir;
}

TEST(CompressImagesOracle, TexliveImageFiles) {
  if (!tools_present()) GTEST_SKIP() << "qpdf or poppler tools not installed";
  auto dir = texlive_dir();
  if (!dir) GTEST_SKIP() << "TeX Live documentation not unpacked (set TESK_TEXLIVE_DIR)";
  size_t seen = 0;
  for (const char* name : kTexliveFiles) {
    const std::string path = *dir + "/" + name;
    // A file absent from the unpacked tree is passed over, so a partial installation can still be
    // tested.
    if (!std::filesystem::exists(path)) continue;
    ++seen;
    // The return value is ignored because a document may come back unchanged; when it does change,
    // the checks inside still apply.
    check_compressed(path);
  }
  // At least one listed file must exist, or the test would pass without having checked anything.
  EXPECT_GT(seen, 0u);
}

}  // namespace
}  // namespace tesk::pdf
