// Font programs read by us and by fontTools agree: glyph ids per code, advances, units per em,
// glyph counts and post names of Debian's fonts and of the TrueType programs embedded in the
// texlive documentation; CFF built-in encodings of its Type1C programs; and Debian's CMaps
// parse with the range counts they declare.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/filters.hpp"
#include "core/parser_load.hpp"
#include "test_support.hpp"
#include "text/fonts.hpp"
#include "text/pdffont_cmap.hpp"

namespace tesk::pdf {
namespace {

namespace fs = std::filesystem;
using tesk::testing::read_file;
using tesk::testing::run_command;

constexpr const char* kPython = "/usr/bin/python3";
// Unique embedded programs compared from the corpus, at most.
constexpr size_t kMaxCorpusPrograms = 600;

std::string dump_script() { return std::string(TESK_SOURCE_DIR) + "/teskpdf-core/tests/text/fonttools_dump.py"; }

// The path check comes first so that a missing interpreter is not launched; exit code 0 of the
// bare import then shows that the module loads.
bool have_fonttools() {
  return fs::exists(kPython) && run_command({kPython, "-c", "import fontTools"}).exit_code == 0;
}

// One program's output lines in the order the script printed them, without the "file" line that
// opens them and the "end" line that closes them.
struct Dump {
  std::vector<std::string> lines;
};

// fontTools' view of each program, by path.
std::map<std::string, Dump> fonttools_dump(const std::vector<std::pair<std::string, std::string>>& programs) {
  // The script takes its programs as kind and path pairs in one argument list, so a single Python
  // process serves them all.
  std::vector<std::string> argv = {kPython, dump_script()};
  for (const auto& [kind, path] : programs) {
    argv.push_back(kind);
    argv.push_back(path);
  }
  const auto r = run_command(argv);
  // EXPECT, since ASSERT cannot be used in a function that returns a value. After a failed run the
  // map holds only what was printed, and a caller's at() throws for a path that is not there.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, Dump> out;
  std::istringstream in(r.out);
  std::string line;
  // Points into the map, whose elements stay in place while others are added. As long as it is
  // null, output before the first "file" line is dropped.
  Dump* current = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("file ", 0) == 0) {
      current = &out[line.substr(5)];
    } else if (current && line != "end") {
      current->lines.push_back(line);
    }
  }
  return out;
}

std::vector<std::string> split(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Our view of an sfnt program in the dump's own line format.
std::vector<std::string> our_sfnt_lines(const SfntFont& f) {
  // The order of these lines matters, since compare_sfnt pairs both sides by position: upem,
  // glyphs, cmap, then one map line per code.
  std::vector<std::string> out;
  out.push_back("upem " + std::to_string(static_cast<int>(f.units_per_em)));
  out.push_back("glyphs " + std::to_string(f.num_glyphs));
  if (!f.cmap) {
    out.push_back("cmap none");
  } else {
    out.push_back("cmap " + std::to_string(f.cmap_platform) + " " + std::to_string(f.cmap_encoding));
    for (const auto& [code, gid] : f.cmap->entries()) {
      // Codes from 0xFFFF up and glyph ids outside the font are left out, so our side lists no
      // mappings beyond the Basic Multilingual Plane.
      if (code < 0xFFFF && gid < f.num_glyphs) out.push_back("map " + std::to_string(code) + " " + std::to_string(gid));
    }
  }
  return out;
}

// Compares the lines that both sides give; fontTools renames duplicate or missing post names
// (a "#" suffix or a generated name), so those glyphs are passed over.
void compare_sfnt(const std::string& what, const SfntFont& ours, const Dump& theirs) {
  // A failed ASSERT returns from this helper only; the calling test goes on to its next program.
  ASSERT_FALSE(theirs.lines.empty()) << what;
  if (theirs.lines[0].rfind("error", 0) == 0) return;
  std::vector<std::string> expected;
  std::string adv_line, names_line;
  // Advances and names are single long lines with their own checks below; the lines left over must
  // match ours one by one.
  for (const auto& l : theirs.lines) {
    if (l.rfind("adv", 0) == 0) {
      adv_line = l;
    } else if (l.rfind("names", 0) == 0) {
      names_line = l;
    } else {
      expected.push_back(l);
    }
  }
  const std::vector<std::string> got = our_sfnt_lines(ours);
  EXPECT_EQ(got.size(), expected.size()) << what;
  size_t mismatches = 0;
  // One extra or missing line shifts all that follow, so the listing stops after five mismatches
  // instead of flooding the log.
  for (size_t i = 0; i < std::min(got.size(), expected.size()) && mismatches < 5; ++i) {
    if (got[i] != expected[i]) {
      ADD_FAILURE() << what << ": ours " << got[i] << ", fontTools " << expected[i];
      ++mismatches;
    }
  }
  if (!adv_line.empty()) {
    const auto adv = split(adv_line);
    // The first word is the tag, so glyph i stands at word i + 1: "adv 500 600" has three words
    // and two advances. This check must abort on a difference, or adv[i + 1] could run past the
    // end.
    ASSERT_EQ(ours.advances.size(), adv.size() - 1) << what;
    for (size_t i = 0; i < ours.advances.size(); ++i) {
      ASSERT_EQ(std::to_string(ours.advances[i]), adv[i + 1]) << what << " glyph " << i;
    }
  }
  const auto names = split(names_line);
  if (names.size() > 1 && names[1] != "none") {
    ASSERT_TRUE(ours.glyph_names) << what;
    // Stops at the shorter list, so a difference in the number of names alone is not reported.
    for (size_t g = 0; g + 1 < names.size() && g < ours.glyph_names->size(); ++g) {
      const auto& mine = (*ours.glyph_names)[g];
      if (names[g + 1].find('#') != std::string::npos || !mine) continue;
      // A name starting with "glyph" may be one that fontTools generated, so a difference there
      // proves nothing.
      if (*mine != names[g + 1] && names[g + 1].rfind("glyph", 0) == 0) continue;
      ASSERT_EQ(*mine, names[g + 1]) << what << " glyph " << g;
    }
  } else {
    // "names none" demands that we found no names either; without any names line the split is
    // empty and nothing is checked.
    EXPECT_FALSE(ours.glyph_names && !names.empty()) << what;
  }
}

TEST(FontsOracle, DebianFonts) {
  if (!have_fonttools()) GTEST_SKIP() << "fontTools for /usr/bin/python3 not installed";
  std::vector<std::pair<std::string, std::string>> programs;
  for (const char* path : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                           "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf",
                           "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf"}) {
    if (fs::exists(path)) programs.emplace_back("sfnt", path);
  }
  if (programs.empty()) GTEST_SKIP() << "Debian fonts not installed";
  const auto dumps = fonttools_dump(programs);
  for (const auto& [kind, path] : programs) {
    const auto bytes = read_file(path);
    const auto font = read_sfnt_font(bytes);
    ASSERT_TRUE(font) << path;
    ASSERT_TRUE(font->cmap) << path;
    // at() relies on the script having echoed the path exactly as it was passed.
    compare_sfnt(path, *font, dumps.at(path));
  }
}

TEST(FontsOracle, EmbeddedCorpusPrograms) {
  if (!have_fonttools()) GTEST_SKIP() << "fontTools for /usr/bin/python3 not installed";
  const auto dir = tesk::testing::texlive_dir();
  if (!dir) GTEST_SKIP() << "texlive documentation corpus not unpacked (TESK_TEXLIVE_DIR)";
  std::vector<fs::path> pdfs;
  for (const auto& e : fs::recursive_directory_iterator(*dir)) {
    if (e.is_regular_file() && e.path().extension() == ".pdf") pdfs.push_back(e.path());
  }
  // Directory iteration has no fixed order. Sorting makes the programs chosen under the cap the
  // same from run to run.
  std::sort(pdfs.begin(), pdfs.end());
  const fs::path out_dir = tesk::testing::temp_path("_fonts");
  fs::create_directories(out_dir);
  std::vector<std::pair<std::string, std::string>> programs;
  std::map<std::string, Bytes> contents;
  std::set<Bytes> seen;
  for (const auto& pdf : pdfs) {
    // The cap is tested once per document, so the last one read may carry the total above it.
    if (programs.size() >= kMaxCorpusPrograms) break;
    auto doc = load_document(read_file(pdf.string()));
    if (!doc) continue;
    for (const auto& [number, entry] : doc->objects) {
      const Dictionary* d = entry.object.dict_or_stream_dict();
      if (!d || dict_get_name(*doc, *d, "Type") != std::optional<std::string_view>("FontDescriptor")) continue;
      for (const char* key : {"FontFile2", "FontFile3"}) {
        const Stream* s = dict_get(*doc, *d, key).stream_if();
        if (!s) continue;
        const auto sub = dict_get_name(*doc, s->dict, "Subtype");
        // FontFile2 is taken as sfnt without looking at its Subtype. FontFile3 depends on it:
        // OpenType is sfnt, Type1C is bare CFF, and other values are skipped.
        const bool sfnt = std::string_view(key) == "FontFile2" || sub == std::optional<std::string_view>("OpenType");
        if (!sfnt && sub != std::optional<std::string_view>("Type1C")) continue;
        auto bytes = decode_stream_object(*doc, *s);
        // Duplicates are found by decoded content, so a font embedded in many documents is
        // compared once. The insert runs only after a successful decode.
        if (!bytes || !seen.insert(*bytes).second) continue;
        // The name is built before the program is added, so the files are p0, p1 and so on without
        // a clash.
        const std::string path = (out_dir / ("p" + std::to_string(programs.size()))).string();
        tesk::testing::write_file(path, *bytes);
        programs.emplace_back(sfnt ? "sfnt" : "cff", path);
        // The move must come last: the set has its own copy and the file is written by now.
        contents[path] = std::move(*bytes);
      }
    }
  }
  ASSERT_FALSE(programs.empty());
  const auto dumps = fonttools_dump(programs);
  size_t compared = 0;
  for (const auto& [kind, path] : programs) {
    const Dump& theirs = dumps.at(path);
    ASSERT_FALSE(theirs.lines.empty()) << path;
    if (theirs.lines[0].rfind("error", 0) == 0) continue;
    ++compared;
    const Bytes& bytes = contents.at(path);
    if (kind == "sfnt") {
      const auto font = read_sfnt_font(bytes);
      ASSERT_TRUE(font) << path;
      compare_sfnt(path, *font, theirs);
      continue;
    }
    // For a CFF program the first dump line names the kind of encoding, and any further lines give
    // one code and name each.
    const auto table = read_compact_encoding(bytes);
    const std::string& enc = theirs.lines[0];
    // The reader reports no table for the standard encoding or for a CID-keyed font, so an empty
    // result is the right answer here.
    if (enc == "enc standard" || enc == "enc ros") {
      EXPECT_FALSE(table) << path << " " << enc;
    } else if (enc == "enc expert") {
      ASSERT_TRUE(table) << path;
      EXPECT_EQ(*table, compact_expert_encoding()) << path;
    } else {
      ASSERT_TRUE(table) << path;
      // Codes that the dump does not list stay at the table's default, so the comparison also
      // catches names that only we found. The first word of each line is a tag, the second the
      // code, the third the name.
      EncodingTable want;
      for (size_t i = 1; i < theirs.lines.size(); ++i) {
        const auto w = split(theirs.lines[i]);
        want[std::stoi(w[1])] = w[2];
      }
      // fontTools drops code 0 from custom encodings; we keep it (CMSY puts minus there).
      want[0] = (*table)[0];
      EXPECT_EQ(*table, want) << path;
    }
  }
  // Programs that fontTools rejects are skipped above; this keeps the test from passing when that
  // happens to half of them or more.
  EXPECT_GT(compared, programs.size() / 2);
}

// "N begin<kind>" counts summed over a CMap file.
size_t declared(const std::string& text, const std::string& kind) {
  size_t total = 0;
  const std::string kw = "begin" + kind;
  for (size_t at = text.find(kw); at != std::string::npos; at = text.find(kw, at + 1)) {
    // Walks back from the keyword over spaces to p, then over digits to q: "12 begincidrange" adds
    // 12. A keyword with no number before it adds nothing.
    size_t p = at;
    while (p > 0 && text[p - 1] == ' ') --p;
    size_t q = p;
    while (q > 0 && std::isdigit(static_cast<unsigned char>(text[q - 1]))) --q;
    if (q < p) total += std::stoul(text.substr(q, p - q));
  }
  return total;
}

TEST(FontsOracle, DebianCmapsParse) {
  const fs::path dir = "/usr/share/poppler/cMap";
  if (!fs::exists(dir)) GTEST_SKIP() << "poppler-data not installed";
  size_t parsed = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const auto bytes = read_file(e.path().string());
    const std::string text(bytes.begin(), bytes.end());
    const auto map = parse_cmap(bytes);
    // The parent's name stands before the operator, as in "/Identity-H usecmap", so the name is
    // searched backwards from it. Any other parent must be refused with the fixed message checked
    // below.
    const size_t use = text.find("usecmap");
    const bool foreign_parent = use != std::string::npos && text.rfind("/Identity-H", use) == std::string::npos &&
                                text.rfind("/Identity-V", use) == std::string::npos;
    if (foreign_parent) {
      ASSERT_FALSE(map) << e.path();
      EXPECT_EQ(map.error(), "This PDF uses a character map that is not available.") << e.path();
      continue;
    }
    ASSERT_TRUE(map) << e.path() << ": " << map.error();
    ++parsed;
    // An identity parent brings its one codespace range and one CID range.
    const size_t inherited = use != std::string::npos ? 1 : 0;
    EXPECT_EQ(map->codespace_ranges.size(), declared(text, "codespacerange") + inherited) << e.path();
    EXPECT_EQ(map->cid_ranges.size(), declared(text, "cidrange") + inherited) << e.path();
    EXPECT_EQ(map->cid_chars.size(), declared(text, "cidchar")) << e.path();
    // Single-code bfranges before any range are stored as chars, so only maps without
    // bfrange sections have as many chars as they declare.
    if (declared(text, "bfrange") == 0) {
      EXPECT_EQ(map->bf_chars.size(), declared(text, "bfchar")) << e.path();
    }
    // Horizontal writing, mode 0, is expected whenever the file does not set mode 1.
    EXPECT_EQ(map->writing_mode, text.find("/WMode 1") != std::string::npos ? 1 : 0) << e.path();
  }
  // Guards against a nearly empty directory, where the loop would check little and still pass.
  EXPECT_GT(parsed, 100u);
}

}  // namespace
}  // namespace tesk::pdf
