// extractImages beside poppler's pdfimages on the image fixtures and on every image of the
// texlive documentation corpus: the same images per page (object ids, sizes, ppi), the same
// pixels in every PNG (read back by PIL, checked by pngcheck) and the same JPEG bytes where the
// data is handed back. Known differences are counted by class (extract_images_compare.py);
// each table is also appended to TESK_EXTRACT_IMAGES_TABLE when that is set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/run_job.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

namespace fs = std::filesystem;
using testing::run_command;

constexpr const char* kPython = "/usr/bin/python3";
// Limits high enough for the corpus's Type 3 bitmap fonts, which draw thousands of stencils.
constexpr const char* kOptions = R"({"maxImages":100000,"maxOccurrences":1000000})";

std::string compare_script() {
  return std::string(TESK_SOURCE_DIR) + "/teskpdf-core/tests/images/extract_images_compare.py";
}

bool have_tools() {
  if (!testing::tool_available("pdfimages") || !testing::tool_available("pngcheck")) return false;
  return run_command({kPython, "-c", "import PIL"}).exit_code == 0;
}

struct Report {
  json::Value value;
  std::map<std::string, std::string> class_of;  // "file id" -> class, for the differing images
};

// Runs the job on every file, writes each one's images and records (without their bytes), and
// has the comparison script judge them against pdfimages. Files without images are passed over.
Report compare(const std::vector<std::string>& pdfs) {
  const fs::path root = testing::temp_path("_extract_images");
  fs::create_directories(root);
  json::Array manifest;
  for (size_t i = 0; i < pdfs.size(); ++i) {
    auto bytes = std::make_shared<const std::vector<uint8_t>>(testing::read_file(pdfs[i]));
    json::Value reply = run_pdf_job("extractImages", bytes, kOptions);
    if (!reply.get("ok")->as_bool()) {
      manifest.push_back(json::Object{{"pdf", json::Value(pdfs[i])},
                                      {"error", json::Value(reply.get("message")->as_string())}});
      continue;
    }
    json::Value* images = reply.as_object_mut().find_mut("images");
    if (images->as_array().empty()) continue;
    const fs::path dir = root / std::to_string(i);
    fs::create_directories(dir);
    for (json::Value& record : images->as_array_mut().items_mut()) {
      json::Object& r = record.as_object_mut();
      auto data = r.find("bytes")->get("$bytes")->as_array().as_bytes();
      EXPECT_TRUE(data) << pdfs[i];
      if (data) testing::write_file((dir / r.find("fileName")->as_string()).string(), **data);
      r.remove("bytes");
    }
    const std::string text = json::write_compact(*images);
    testing::write_file((dir / "records.json").string(), std::vector<uint8_t>(text.begin(), text.end()));
    manifest.push_back(json::Object{{"pdf", json::Value(pdfs[i])}, {"dir", json::Value(dir.string())}});
  }
  const std::string manifest_path = (root / "manifest.json").string();
  const std::string text = json::write_compact(json::Value(std::move(manifest)));
  testing::write_file(manifest_path, std::vector<uint8_t>(text.begin(), text.end()));
  const std::string table = (root / "table.md").string();
  const std::string report_path = (root / "report.json").string();
  const auto run = run_command({kPython, compare_script(), manifest_path, (root / "pdfimages").string(), report_path,
                                table});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::vector<uint8_t> table_bytes = testing::read_file(table);
  std::fwrite(table_bytes.data(), 1, table_bytes.size(), stdout);
  if (const char* keep = std::getenv("TESK_EXTRACT_IMAGES_TABLE"); keep && *keep) {
    if (std::FILE* f = std::fopen(keep, "ab")) {
      std::fwrite(table_bytes.data(), 1, table_bytes.size(), f);
      std::fputs("\n", f);
      std::fclose(f);
    }
  }
  const std::vector<uint8_t> report_bytes = testing::read_file(report_path);
  auto parsed = json::parse(std::string(report_bytes.begin(), report_bytes.end()), 64);
  Report report;
  if (!parsed) {
    ADD_FAILURE() << "unreadable report: " << parsed.error();
    return report;
  }
  report.value = std::move(*parsed);
  for (const json::Value& p : report.value.get("problems")->as_array().items()) ADD_FAILURE() << p.as_string();
  for (const json::Value& d : report.value.get("differing")->as_array().items()) {
    report.class_of[d.get("pdf")->as_string() + " " + d.get("name")->as_string()] = d.get("class")->as_string();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return report;
}

TEST(ExtractImagesOracle, FixturesAgreeWithPdfimages) {
  if (!have_tools()) GTEST_SKIP() << "pdfimages, pngcheck or PIL for /usr/bin/python3 missing";
  const Report r = compare({testing::fixture_path("images/sample_images.pdf"),
                            testing::fixture_path("images/extract_pages.pdf"),
                            testing::fixture_path("images/extract_jpegs.pdf")});
  // pdfimages reads these JPEG samples at the colour space's count; its own JPEG file shows
  // the picture we give.
  for (const char* name : {"RgbAsGray", "GrayAsRgb"}) {
    EXPECT_EQ(r.class_of.at(std::string("extract_jpegs.pdf ") + name), "component-mismatch") << name;
  }
  EXPECT_EQ(r.class_of.at("extract_jpegs.pdf Narrow"), "jpeg-frame-size");
  EXPECT_EQ(r.class_of.at("extract_jpegs.pdf Cmyk"), "colour-conversion");
  EXPECT_EQ(r.class_of.at("extract_pages.pdf Im1"), "hidden-content");
  EXPECT_EQ(r.class_of.count("extract_jpegs.pdf Rgb"), 0u);  // handed back, bytes equal
  EXPECT_EQ(r.class_of.count("sample_images.pdf G8"), 0u);    // 8-bit samples equal
}

TEST(ExtractImagesOracle, TexliveImagesAgreeWithPdfimages) {
  if (!have_tools()) GTEST_SKIP() << "pdfimages, pngcheck or PIL for /usr/bin/python3 missing";
  const auto dir = testing::texlive_dir();
  if (!dir) GTEST_SKIP() << "texlive documentation corpus not unpacked (TESK_TEXLIVE_DIR)";
  std::vector<std::string> pdfs;
  for (const auto& e : fs::recursive_directory_iterator(*dir)) {
    if (e.is_regular_file() && e.path().extension() == ".pdf") pdfs.push_back(e.path().string());
  }
  std::sort(pdfs.begin(), pdfs.end());
  const Report r = compare(pdfs);
  EXPECT_GT(r.value.get("images")->as_uint(), 0u);
}

TEST(ExtractImagesOracle, EveryCorpusFileIsAnswered) {
  auto corpus = testing::corpus_dir();
  if (!corpus) GTEST_SKIP() << "shared corpus not present";
  int files = 0, with_images = 0;
  for (const char* folder : {"/qpdf", "/qpdf-fuzz"}) {
    for (const auto& entry : fs::directory_iterator(*corpus + folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string path = entry.path().string();
      auto bytes = std::make_shared<const std::vector<uint8_t>>(testing::read_file(path));
      const json::Value r = run_pdf_job("extractImages", bytes, "{}");
      const json::Value* ok = r.get("ok");
      ASSERT_TRUE(ok && ok->is_bool()) << path;
      ++files;
      if (!ok->as_bool()) {
        EXPECT_NE(r.get("code")->as_string(), "INTERNAL") << path << " " << json::write_compact(r);
        EXPECT_FALSE(r.get("message")->as_string().empty()) << path;
        EXPECT_EQ(r.get("message")->as_string().find("__extract_stop__"), std::string::npos) << path;
        continue;
      }
      const auto& images = r.get("images")->as_array();
      EXPECT_EQ(r.get("imageCount")->as_uint(), images.size()) << path;
      if (!images.empty()) ++with_images;
      for (size_t i = 0; i < images.size(); ++i) {
        const json::Value record = images.at(i);
        auto data = record.get("bytes")->get("$bytes")->as_array().as_bytes();
        ASSERT_TRUE(data) << path;
        EXPECT_EQ(record.get("byteLength")->as_uint(), (*data)->size()) << path;
      }
    }
  }
  EXPECT_GT(files, 0);
  EXPECT_GT(with_images, 0);
}

}  // namespace
}  // namespace tesk::pdf
