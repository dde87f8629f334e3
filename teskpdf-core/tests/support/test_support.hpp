// Helpers shared by the engine's tests: reading fixture files and running outside
// checking tools (qpdf, pdftotext, mutool) as oracles.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tesk/json.hpp>

namespace tesk::testing {

// Bytes of teskpdf-core/tests/fixtures/<name>; fails the test when missing.
std::vector<uint8_t> read_fixture(const std::string& name);
std::string fixture_path(const std::string& name);
std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// How classic_table_pdf lays out its file.
enum class TableLayout {
  // One subsection from 0 to the highest number; numbers not given are free rows.
  kWholeRange,
  // A binary comment line after the header, then the free row of object 0 and one subsection
  // of one row per object; numbers not given are left out of the table.
  kSectionPerObject,
};

// A PDF of the objects (number -> body) with one classic cross-reference table and the given
// trailer dictionary.
std::string classic_table_pdf(const std::map<uint32_t, std::string>& objects, const std::string& trailer,
                              TableLayout layout = TableLayout::kWholeRange);
// The same with the objects written in the given order (the table still runs 0 to the highest
// number; free rows have generation 0).
std::string classic_table_pdf_in_order(const std::vector<std::pair<int, std::string>>& objects,
                                       const std::string& trailer);

// `base` (a whole file, as classic_table_pdf writes it) followed by one incremental update: the
// objects given are appended, and a classic table lists them in use and the numbers of `freed`
// as free (generation 1); its trailer is `trailer_entries` plus /Prev to the base's table.
std::string append_update(const std::string& base, const std::map<uint32_t, std::string>& objects,
                          const std::vector<uint32_t>& freed, const std::string& trailer_entries);

// The platform zlib's deflate of `in` in one call with room for all output; `window_bits` as
// deflateInit2 reads them (15 a zlib stream, -15 raw deflate data).
std::vector<uint8_t> platform_deflate(const std::vector<uint8_t>& in, int level, int window_bits);

// Catalog 1, Pages 2 (Letter size), n pages from 10 sharing the content stream 3 and the
// Helvetica font 4; the catalog gets `catalog_extra`, the Pages node `count` as its Count (n when
// empty).
std::map<uint32_t, std::string> shared_content_pages(uint32_t n, const std::string& content,
                                                     const std::string& catalog_extra = "",
                                                     const std::string& count = "");

// The members of a reply named in `keys`, in that order, as compact JSON (absent ones left
// out): a test compares the members it means, and a member added later does not break it.
std::string members_of(const json::Value& reply, std::initializer_list<std::string_view> keys);

// The JSON value of `text` (options, replies written by hand); a text that does not parse fails
// the test and gives null.
json::Value parse_json(std::string_view text);

// A fresh temporary file path under the build tree, unique per call.
std::string temp_path(const std::string& suffix);

struct CommandResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Runs an argument vector (no shell) and captures its output.
CommandResult run_command(const std::vector<std::string>& argv);
bool tool_available(const std::string& name);

// The shared corpus folder, when it exists beside the checkout.
std::optional<std::string> corpus_dir();
// The unpacked texlive documentation PDFs (TESK_TEXLIVE_DIR, else /tmp/texlive/x), when present.
std::optional<std::string> texlive_dir();

}  // namespace tesk::testing
