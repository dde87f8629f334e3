// The signature PNG reader against PIL: PNGs of every colour type, bit depth and interlacing
// (made by stamp_png_cases.py beside this file) read to the same 8-bit pixels PIL reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "forms/stamp_png.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// The image as RGBA bytes: grey spread over three channels, opaque where there is no alpha.
std::vector<int> rgba_of(const StampImage& image) {
  std::vector<int> out;
  const size_t n = size_t{image.width} * image.height;
  for (size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) out.push_back(image.colour[i * image.colour_channels + (image.colour_channels == 3 ? c : 0)]);
    out.push_back(image.alpha ? (*image.alpha)[i] : 255);
  }
  return out;
}

TEST(StampPngOracle, EveryKindReadsAsPilReadsIt) {
  if (testing::run_command({kPython, "-c", "import PIL"}).exit_code != 0) GTEST_SKIP() << "PIL is missing";
  const std::string folder = testing::temp_path("-pngs");
  std::filesystem::create_directories(folder);
  const std::string script = std::string(TESK_SOURCE_DIR) + "/teskpdf-core/tests/forms/stamp_png_cases.py";
  const testing::CommandResult made = testing::run_command({kPython, script, folder});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::istringstream lines(made.out);
  std::string line;
  int cases = 0;
  while (std::getline(lines, line)) {
    auto parsed = json::parse(line, 8);
    ASSERT_TRUE(parsed) << line;
    const std::string name = parsed->get("name")->as_string();
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = testing::read_file(parsed->get("path")->as_string());
    auto image = read_stamp_png(bytes);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, parsed->get("width")->as_uint());
    EXPECT_EQ(image->height, parsed->get("height")->as_uint());
    std::vector<int> expected;
    for (const json::Value& v : parsed->get("rgba")->as_array().items()) expected.push_back(static_cast<int>(v.as_uint()));
    EXPECT_EQ(rgba_of(*image), expected);
    ++cases;
  }
  std::filesystem::remove_all(folder);
  EXPECT_GE(cases, 30);
}

}  // namespace
}  // namespace tesk::pdf
