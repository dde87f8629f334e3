// writeAnnotations on the corpus files whose annotations read cleanly: one record of each kind
// added to the first page, then qpdf --check stays as clean as before, mutool draws without new
// warnings, and after qpdf --flatten-annotations=all pdftoppm shows changed pixels inside every
// new box (±2 px) and nowhere else. Also the corpus's signed and certified files, and inputs
// encrypted by qpdf.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "core/pages.hpp"
#include "core/parser_load.hpp"
#include "core/zlib_deflate.hpp"
#include "forms/page_view.hpp"
#include "form_pdf.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

namespace fs = std::filesystem;
using testing::run_command;

constexpr const char* kPython = "/usr/bin/python3";
constexpr int kSlack = 2;       // pixels around a box that may change (anti-aliasing, rounding)
constexpr int kDarkLevel = 16;  // a box over a page this dark may show no change
constexpr size_t kMaxFiles = 120;

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

// A binary PPM (P6, maxval 255) as pdftoppm writes it.
std::optional<Image> read_ppm(const std::string& path) {
  const std::vector<uint8_t> b = testing::read_file(path);
  std::string head(b.begin(), b.begin() + std::min<size_t>(b.size(), 64));
  std::istringstream in(head);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  if (magic != "P6" || max != 255) return std::nullopt;
  const size_t start = static_cast<size_t>(in.tellg()) + 1;
  if (b.size() < start + size_t(w) * h * 3) return std::nullopt;
  return Image{w, h, std::vector<uint8_t>(b.begin() + start, b.begin() + start + size_t(w) * h * 3)};
}

std::optional<Image> render_flattened(const std::string& pdf, const std::string& stem) {
  const std::string flat = stem + "-flat.pdf";
  if (run_command({"qpdf", "--flatten-annotations=all", pdf, flat}).exit_code > 3) return std::nullopt;
  if (run_command({"pdftoppm", "-r", "72", "-cropbox", "-f", "1", "-l", "1", "-singlefile", flat, stem}).exit_code != 0) {
    return std::nullopt;
  }
  return read_ppm(stem + ".ppm");
}

std::string mutool_warnings(const std::string& pdf) {
  const auto r = run_command({"mutool", "draw", "-o", "/dev/null", pdf, "1"});
  std::string out;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("page ", 0) == 0 || line.find("ICC support is not available") != std::string::npos) continue;
    out += line + "\n";
  }
  return out;
}

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);  // test text only
  return buf;
}

// A 2 × 2 RGB PNG of one colour (CRCs left zero: the engine does not read them).
std::string signature_png() {
  std::vector<uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<uint8_t>(n >> s));
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    png.insert(png.end(), 4, 0);
  };
  chunk("IHDR", {0, 0, 0, 2, 0, 0, 0, 2, 8, 2, 0, 0, 0});
  chunk("IDAT", zlib_compress(std::vector<uint8_t>{0, 20, 40, 200, 20, 40, 200, 0, 20, 40, 200, 20, 40, 200}));
  chunk("IEND", {});
  std::string out = R"({"$bytes":[)";
  for (size_t i = 0; i < png.size(); ++i) out += (i ? "," : "") + std::to_string(png[i]);
  return out + "]}";
}

struct Region {
  double left, top, right, bottom;
};

TEST(WriteAnnotationsOracle, AddedKindsDrawInsideTheirBoxesOnly) {
  auto corpus = testing::corpus_dir();
  if (!corpus) GTEST_SKIP() << "no corpus beside the checkout";
  for (const char* tool : {"qpdf", "mutool", "pdftoppm"}) {
    if (!testing::tool_available(tool)) GTEST_SKIP() << tool << " is missing";
  }
  if (!testing::liberation_fonts_available()) GTEST_SKIP() << "fonts-liberation2 is missing";
  std::vector<std::string> argv{kPython, std::string(TESK_SOURCE_DIR) + "/teskpdf-core/tests/forms/annotations_walk.py"};
  for (const auto& e : fs::directory_iterator(*corpus + "/qpdf")) {
    if (e.path().extension() == ".pdf") argv.push_back(e.path().string());
  }
  std::sort(argv.begin() + 2, argv.end());
  const auto walk = run_command(argv);
  ASSERT_EQ(walk.exit_code, 0) << walk.err;

  const std::string work = testing::temp_path("-annots-oracle");
  fs::create_directories(work);
  size_t checked = 0, refused = 0, drawn = 0;
  std::istringstream lines(walk.out);
  for (std::string line; std::getline(lines, line) && checked < kMaxFiles;) {
    const json::Value w = *json::parse(line, 64);
    const std::string status = w.get("status")->as_string();
    if (status != "ok" && status != "none") continue;
    const std::string file = w.get("file")->as_string();
    SCOPED_TRACE(file);
    const std::vector<uint8_t> input = testing::read_file(file);
    auto doc = load_document(input);
    if (!doc || doc->encrypted) continue;
    auto first = page_object_number(*doc, 0);
    if (!first) continue;
    const PageView view = page_view(read_page_box(*doc, *first).box);
    if (view.width < 120 || view.height < 80) continue;
    // Eight cells, four across and two down, each record well inside its own.
    const double cw = view.width / 4, ch = view.height / 2;
    std::vector<Region> cells;
    for (int i = 0; i < 8; ++i) {
      const double x = (i % 4) * cw, y = (i / 4) * ch;
      cells.push_back({x + cw * 0.2, y + ch * 0.3, x + cw * 0.8, y + ch * 0.7});
    }
    const auto box = [&](const Region& r) {
      return "[" + num(r.left) + "," + num(r.top) + "," + num(r.right) + "," + num(r.bottom) + "]";
    };
    const auto quad = [&](const Region& r) {
      return "[[" + num(r.left) + "," + num(r.top) + "," + num(r.right) + "," + num(r.top) + "," + num(r.left) + "," +
             num(r.bottom) + "," + num(r.right) + "," + num(r.bottom) + "]]";
    };
    const std::string head = R"(,"pageNumber":1,"colour":"#e01010")";
    std::string add = "[";
    add += R"({"id":"oracle-hl")" + head + R"(,"kind":"highlight","quads":)" + quad(cells[0]) + R"(,"quotedText":"","opacity":1},)";
    add += R"({"id":"oracle-ul")" + head + R"(,"kind":"underline","quads":)" + quad(cells[1]) + R"(,"quotedText":"","opacity":1},)";
    add += R"({"id":"oracle-so")" + head + R"(,"kind":"strikeout","quads":)" + quad(cells[2]) + R"(,"quotedText":"","opacity":1},)";
    add += R"({"id":"oracle-ink")" + head + R"(,"kind":"ink","paths":[[[)" + num(cells[3].left) + "," + num(cells[3].top) +
           "],[" + num(cells[3].right) + "," + num(cells[3].bottom) + R"(]]],"width":2},)";
    add += R"({"id":"oracle-c")" + head + R"(,"kind":"comment","at":[)" + num(cells[4].left) + "," + num(cells[4].top) + "]},";
    add += R"({"id":"oracle-ft")" + head + R"(,"kind":"freeText","box":)" + box(cells[5]) + R"(,"text":"Oracle","fontSize":10},)";
    add += R"({"id":"oracle-box")" + head + R"(,"kind":"mark","mark":"box","box":)" + box(cells[6]) + "},";
    add += R"({"id":"oracle-sig")" + head + R"(,"kind":"signature","box":)" + box(cells[7]) + R"(,"image":)" + signature_png() +
           R"(,"imageType":"png"}])";
    const json::Value reply = testing::run_job_with_fonts("writeAnnotations", input, R"({"add":)" + add + "}");
    if (!reply.get("ok")->as_bool()) {
      // Signed or certified files and pages the reader refuses are answered with an error, and so
      // are a damaged file whose edited output does not read back with its pages and one whose
      // last revision freed an object it still uses.
      ++refused;
      const std::string& message = reply.get("message")->as_string();
      if (!message.starts_with("Edited PDF") && message != "This PDF needs repair before its pages can be changed safely.") {
        EXPECT_EQ(reply.get("code")->as_string(), "UNSUPPORTED") << json::write_compact(reply);
      }
      continue;
    }
    ++checked;
    const std::string stem = work + "/" + std::to_string(checked);
    const std::string edited = stem + "-edited.pdf";
    testing::write_file(edited, testing::reply_bytes(reply));
    // Damaged originals (qpdf repairs them, perhaps otherwise than the engine) are only
    // checked for being answered.
    if (run_command({"qpdf", "--check", file}).exit_code != 0) continue;
    const auto check = run_command({"qpdf", "--check", edited});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    // Every warning about the edited file was one about the original (repairs of a damaged
    // original may vanish: the file is written whole again).
    const std::string original_warnings = mutool_warnings(file);
    std::istringstream edited_warnings(mutool_warnings(edited));
    for (std::string warning; std::getline(edited_warnings, warning);) {
      EXPECT_NE(original_warnings.find(warning), std::string::npos) << "new: " << warning;
    }

    const auto before = render_flattened(file, stem + "-a");
    if (!before) continue;  // a file that cannot be drawn as it is
    const auto after = render_flattened(edited, stem + "-b");
    ASSERT_TRUE(after);
    ++drawn;
    ASSERT_EQ(before->width, after->width);
    ASSERT_EQ(before->height, after->height);
    // Where each record may draw: its cell; the comment icon is 16 × 16 at its point.
    std::vector<Region> allowed = cells;
    allowed[4] = {cells[4].left, cells[4].top, cells[4].left + 16, cells[4].top + 16};
    std::vector<bool> changed(allowed.size(), false), dark(allowed.size(), true);
    size_t stray = 0;
    for (int y = 0; y < after->height; ++y) {
      for (int x = 0; x < after->width; ++x) {
        const size_t at = (size_t(y) * after->width + x) * 3;
        const bool differs = !std::equal(before->rgb.begin() + at, before->rgb.begin() + at + 3, after->rgb.begin() + at);
        bool inside = false;
        for (size_t k = 0; k < allowed.size(); ++k) {
          const Region& r = allowed[k];
          if (x >= r.left - kSlack && x <= r.right + kSlack && y >= r.top - kSlack && y <= r.bottom + kSlack) {
            inside = true;
            changed[k] = changed[k] || differs;
            for (int c = 0; c < 3; ++c) dark[k] = dark[k] && before->rgb[at + c] <= kDarkLevel;
          }
        }
        if (differs && !inside) ++stray;
      }
    }
    EXPECT_EQ(stray, 0u) << "pixels changed outside the new boxes of " << file << " (" << stem << ")";
    for (size_t k = 0; k < allowed.size(); ++k) EXPECT_TRUE(changed[k] || dark[k]) << "record " << k << " drew nothing";
  }
  EXPECT_GT(checked, 0u);
  EXPECT_GT(drawn, 0u);
  std::cout << "edited " << checked << " corpus files (" << refused << " refused), " << drawn
            << " compared pixel by pixel\n";
}

// The corpus's signed and certified files are refused with the edit guard's sentences.
TEST(WriteAnnotationsOracle, SignedAndCertifiedCorpusFiles) {
  auto corpus = testing::corpus_dir();
  if (!corpus) GTEST_SKIP() << "no corpus beside the checkout";
  const std::pair<const char*, const char*> cases[] = {
      {"qpdf_qtest_qpdf_digitally-signed.pdf", "Editing a signed PDF is not supported."},
      {"qpdf_qtest_qpdf_minimal-signed-restricted.pdf", "Editing a certified PDF is not supported."},
  };
  for (const auto& [name, message] : cases) {
    const json::Value reply = testing::run_job("writeAnnotations", testing::read_file(*corpus + "/qpdf/" + name), "{}");
    EXPECT_EQ(reply.get("code")->as_string(), "UNSUPPORTED") << name;
    EXPECT_EQ(reply.get("message")->as_string(), message) << name;
  }
}

// Files encrypted by qpdf (AES-128 with R4, AES-256 with R6) come back encrypted the same way.
TEST(WriteAnnotationsOracle, QpdfEncryptedInputKeepsItsEncryption) {
  if (!testing::tool_available("qpdf")) GTEST_SKIP() << "qpdf is missing";
  const std::string plain = testing::temp_path("-plain.pdf");
  testing::write_file(plain, testing::form_pdf({""}, {}));
  for (const char* bits : {"128", "256"}) {
    SCOPED_TRACE(bits);
    const std::string locked = testing::temp_path("-locked.pdf");
    std::vector<std::string> argv{"qpdf", "--encrypt", "u", "o", bits};
    if (std::string(bits) == "128") argv.push_back("--use-aes=y");
    argv.insert(argv.end(), {"--", plain, locked});
    ASSERT_EQ(run_command(argv).exit_code, 0);
    const json::Value reply = testing::run_job(
        "writeAnnotations", testing::read_file(locked),
        R"({"password":"u","add":[{"id":"n","pageNumber":1,"colour":"#000000","kind":"comment","at":[5,5],"note":"x"}]})");
    ASSERT_TRUE(reply.get("ok")->as_bool()) << json::write_compact(reply);
    const std::string out = testing::temp_path("-out.pdf");
    testing::write_file(out, testing::reply_bytes(reply));
    const auto check = run_command({"qpdf", "--check", "--password=u", out});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    const auto before = run_command({"qpdf", "--show-encryption", "--password=u", locked});
    const auto after = run_command({"qpdf", "--show-encryption", "--password=u", out});
    EXPECT_EQ(after.out, before.out);
    EXPECT_NE(after.out.find(std::string(bits) == "128" ? "R = 4" : "R = 6"), std::string::npos) << after.out;
  }
}

}  // namespace
}  // namespace tesk::pdf
