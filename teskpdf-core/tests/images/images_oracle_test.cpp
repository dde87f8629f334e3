// Whole image XObjects decoded beside poppler's pdfimages -png (read back with pngtopnm) on a
// fixture of grey, inverted, RGB, indexed, 4-bit and 16-bit images: equal samples on 8-bit
// images, within 1 elsewhere.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/parser_load.hpp"
#include "image_test_support.hpp"
#include "images/images.hpp"

using namespace tesk::pdf;
using namespace tesk::testing;

namespace {

TEST(ImagesAgainstPdfimages, SamePixels) {
  for (const char* tool : {"pdfimages", "pngtopnm"}) {
    if (!tool_available(tool)) GTEST_SKIP() << tool << " missing";
  }
  const std::string pdf = fixture_path("images/sample_images.pdf");
  const Bytes file = read_fixture("images/sample_images.pdf");
  auto doc = load_document(std::span<const uint8_t>(file));
  ASSERT_TRUE(doc);
  // Content order, as pdfimages numbers its output.
  const std::vector<std::pair<std::string, int>> names = {{"G8", 0}, {"G8inv", 0}, {"RGB8", 0},
                                                          {"I4", 1},  {"G4bit", 1}, {"G16", 1}};
  const std::string prefix = temp_path("");
  ASSERT_EQ(run_command({"pdfimages", "-png", pdf, prefix}).exit_code, 0);
  const Dictionary* xobjects = tesk::testing::page_xobjects(*doc);
  ASSERT_NE(xobjects, nullptr);
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& [name, tolerance] = names[i];
    const Stream* s = dict_get(*doc, *xobjects, name).stream_if();
    ASSERT_NE(s, nullptr) << name;
    auto img = decode_image(*doc, *s, 0);
    ASSERT_TRUE(img) << name << ": " << img.error();
    const std::string index = "-00" + std::to_string(i);  // pdfimages numbers -000, -001, ...
    const CommandResult pnm = run_command({"pngtopnm", prefix + index + ".png"});
    ASSERT_EQ(pnm.exit_code, 0) << name;
    const Pnm want = parse_pnm(Bytes(pnm.out.begin(), pnm.out.end()));
    ASSERT_EQ(want.w, img->width) << name;
    ASSERT_EQ(want.channels, img->channels) << name;
    const Difference d = compare_samples(img->pixels, want.px);
    EXPECT_LE(d.max_delta, tolerance) << name;
  }
}

}  // namespace
