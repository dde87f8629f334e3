// Bookmarks against the outside tools: readOutline beside `mutool show FILE outline` over the
// texlive and qpdf corpora, editOutline round trips checked by qpdf and a pikepdf link check,
// and encrypted input written back with its own encryption.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

#include "core/parser_load.hpp"
#include "engine/dispatch.hpp"
#include "engine/run_job.hpp"
#include "organise/outline.hpp"
#include "outline_pdf.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

using testing::run_command;
using testing::tool_available;

// One bookmark in a shape both tools can be reduced to. Depth is 0 for a top-level item and page
// is one-based, empty when the item leads to no page. id is filled on our side only, because the
// mutool lines carry none; pageless_reason needs it to find the item's object again.
struct Entry {
  size_t depth = 0;
  std::string title;
  std::optional<uint64_t> page;
  std::string id;
};

// A directory that is not set up is skipped, so the list is empty when neither is there. Directory
// iteration has no fixed order, so the sort is what keeps runs comparable: the merge test pairs
// neighbours and stops at a fixed number of manuals.
std::vector<std::string> corpus_files() {
  std::vector<std::string> files;
  for (auto dir : {testing::texlive_dir(), testing::corpus_dir()}) {
    if (!dir) continue;
    for (const auto& e : std::filesystem::recursive_directory_iterator(*dir)) {
      if (e.is_regular_file() && e.path().extension() == ".pdf") files.push_back(e.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

json::Value run_file(std::string_view kind, const std::string& path, const std::string& options = "{}") {
  auto bytes = std::make_shared<const Bytes>(testing::read_file(path));
  return run_pdf_job(kind, bytes, options);
}

// Walks in pre-order, pushing an item before its children. That is the order in which mutool
// prints its lines, so the two lists can be compared index by index. title, id and children are
// read without a null check and must be in every item; pageNumber may be absent.
void flatten(const json::Array& items, size_t depth, std::vector<Entry>& out) {
  for (const json::Value& v : items.items()) {
    const json::Object& o = v.as_object();
    Entry e{depth, o.find("title")->as_string(), std::nullopt, o.find("id")->as_string()};
    if (const json::Value* p = o.find("pageNumber")) e.page = p->as_uint();
    out.push_back(std::move(e));
    flatten(o.find("children")->as_array(), depth + 1, out);
  }
}

// The exit code is not looked at. Lines that do not fit the pattern are passed over, so a failed
// run shows up as an empty or shorter list, which the caller notices by its size.
std::vector<Entry> mutool_outline(const std::string& path) {
  std::vector<Entry> out;
  const auto r = run_command({"mutool", "show", path, "outline"});
  // The tab just before the opening quote is matched outside the first group, so that group's
  // length is the depth: a plus sign, two tabs and a quoted title give depth 1. The title is
  // matched greedily, so quotes inside it stay part of it.
  static const std::regex line(R"re(^[|+-](\t*)\t"(.*)"\t(.*)$)re");
  static const std::regex page(R"(^#page=(\d+))");
  // Drops the backslash and keeps the character after it, so an escaped quote in a title turns
  // back into a plain quote.
  static const std::regex escape(R"(\\(.))");
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    // A last line without a newline ends at the end of the text; start then moves one past the
    // size and the loop stops.
    if (end == std::string::npos) end = r.out.size();
    const std::string text = r.out.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    Entry e{static_cast<size_t>(m[1].length()), std::regex_replace(m[2].str(), escape, "$1"), std::nullopt, ""};
    const std::string uri = m[3].str();
    std::smatch pm;
    // A target that does not begin with #page= and a number, such as a web link, leaves the page
    // empty.
    if (std::regex_search(uri, pm, page)) e.page = std::stoull(pm[1].str());
    out.push_back(std::move(e));
  }
  return out;
}

// A named destination by a plain search of the Names tree (last match) and the old Dests.
const PdfObject* find_name(const Document& doc, const PdfObject& node, const std::string& key, int depth) {
  // Bounds the recursion, so a Kids entry that leads back to one of its own ancestors comes to an
  // end instead of exhausting the stack.
  if (depth > 64) return nullptr;
  const Dictionary* d = resolve_reference(doc, node).dict_or_stream_dict();
  if (d == nullptr) return nullptr;
  const PdfObject* found = nullptr;
  if (const Array* names = dict_get(doc, *d, "Names").array_if()) {
    // Keys and values alternate, and the k + 1 bound leaves out a trailing key without a value.
    // There is no early exit, so a later pair replaces an earlier one: for the same key leading
    // first to page 1 and then to page 2, page 2 is kept.
    for (size_t k = 0; k + 1 < names->size(); k += 2) {
      const PdfString* s = resolve_reference(doc, (*names)[k]).string_if();
      if (s && s->bytes == key) found = &resolve_reference(doc, (*names)[k + 1]);
    }
  }
  // Kids are searched after the node's own pairs, so a match in a kid replaces one found here, and
  // a later kid replaces an earlier one. Every kid is visited and Limits is not consulted, so
  // wrong key ranges cannot hide a name.
  if (const Array* kids = dict_get(doc, *d, "Kids").array_if()) {
    for (const PdfObject& kid : *kids) {
      if (const PdfObject* f = find_name(doc, kid, key, depth + 1)) found = f;
    }
  }
  return found;
}

// Why our item has no page where mutool shows one, when the difference is by design: a
// Named action (only GoTo actions lead to pages), or a destination whose target is neither a
// page reference nor a page index, or names an object that is not a page (mutool falls back
// to its first page).
std::optional<std::string> pageless_reason(const Document& doc, const std::string& id) {
  // The item's id begins with its object number in decimal. A reference built from it lets the
  // entries be looked up in the document loaded by the caller.
  const uint32_t n = static_cast<uint32_t>(std::stoul(id));
  const PdfObject holder = PdfObject::reference(n);
  const PdfObject* dest = &dict_get_resolved(doc, holder, "Dest");
  // Dest comes first; the action is looked at only when Dest is absent or null.
  if (dest->is_null()) {
    const PdfObject& action = dict_get_resolved(doc, holder, "A");
    const PdfObject& kind = dict_get_resolved(doc, action, "S");
    if (kind.is_name("Named")) return "Named action";
    // Other kinds of action give no reason, so the caller reports the page difference as a
    // failure.
    if (!kind.is_name("GoTo")) return std::nullopt;
    dest = &dict_get_resolved(doc, action, "D");
  }
  // A destination can be named by a string or by a name object. Both end up as the same key, and
  // an explicit destination leaves it empty.
  std::optional<std::string> key;
  if (const PdfString* s = dest->string_if()) key = s->bytes;
  if (const std::string* name = dest->name_if()) key = *name;
  if (key) {
    const Dictionary* catalog = catalog_dict(doc);
    const PdfObject* found = nullptr;
    if (const Dictionary* names = catalog ? dict_get(doc, *catalog, "Names").dict_or_stream_dict() : nullptr) {
      if (const PdfObject* tree = names->find("Dests")) found = find_name(doc, *tree, *key, 0);
    }
    // The old Dests dictionary is asked only when the Names tree has no match, so a name held in
    // both is taken from the tree.
    if (found == nullptr && catalog != nullptr) {
      if (const Dictionary* old = dict_get(doc, *catalog, "Dests").dict_or_stream_dict()) {
        if (const PdfObject* e = old->find(*key)) found = &resolve_reference(doc, *e);
      }
    }
    // A name found nowhere is not an accepted reason for a missing page.
    if (found == nullptr) return std::nullopt;
    dest = found;
  }
  // A destination may be wrapped in a dictionary, with the real array under D.
  if (const Dictionary* d = dest->dict_or_stream_dict()) dest = &dict_get(doc, *d, "D");
  if (const Array* a = dest->array_if(); a && !a->empty()) {
    const PdfObject& target = (*a)[0];
    // An array starting with null or a name gets the reason here. One starting with a number, such
    // as [3 /Fit], gets none, because a page index should have led to a page.
    if (!target.is_reference() && !target.is_number()) return "target not a page (mutool: page 1)";
    if (const Reference* ref = target.reference_if()) {
      // A reference is excused only when the strict page walk succeeds and its list lacks that
      // object number. If the walk itself fails there is no list to judge by, and no reason is
      // given.
      const PageListResult pages = collect_pages_strict(doc);
      if (pages && std::find(pages->begin(), pages->end(), ref->number) == pages->end()) {
        return "target not a page (mutool: page 1)";
      }
    }
  }
  return std::nullopt;
}

// Files refused by our reader must carry one of four codes and are not compared further. For the
// rest, depth and title must agree on every item, while a page may differ only for a reason that
// pageless_reason can name. The tallies printed at the end mix two units: reasons count items, the
// other classes count files.
TEST(OutlineOracle, ReadOutlineMatchesMutool) {
  if (!tool_available("mutool")) GTEST_SKIP() << "mutool not installed";
  const auto files = corpus_files();
  if (files.empty()) GTEST_SKIP() << "no corpus";
  std::map<std::string, size_t> classes;
  for (const std::string& path : files) {
    const json::Value reply = run_file("readOutline", path);
    const json::Object& o = reply.as_object();
    const std::vector<Entry> theirs = mutool_outline(path);
    if (!o.find("ok")->as_bool()) {
      const std::string code = o.find("code")->as_string();
      // Encrypted without the password, or damaged beyond what opening accepts.
      EXPECT_TRUE(code == "PASSWORD_REQUIRED" || code == "DAMAGED" || code == "UNSUPPORTED" ||
                  code == "LIMIT_EXCEEDED")
          << path << " " << json::write_compact(reply);
      ++classes["refused " + code];
      continue;
    }
    std::vector<Entry> ours;
    flatten(o.find("outline")->as_array(), 0, ours);
    if (ours.empty() && theirs.empty()) continue;
    // With different lengths the indexes no longer line up, so item-by-item messages would only be
    // noise after the first gap.
    if (ours.size() != theirs.size()) {
      ADD_FAILURE() << path << ": " << ours.size() << " items, mutool " << theirs.size();
      continue;
    }
    // The reply holds no PDF objects, so the file is loaded again to look into the items. If that
    // load fails, no reason can be found and each page difference in the file is a failure.
    auto doc = load_document(std::span<const uint8_t>(testing::read_file(path)));
    // Follows pages only. A wrong depth or title already fails through its own expectation and
    // does not change the class.
    bool equal = true;
    for (size_t i = 0; i < ours.size(); ++i) {
      EXPECT_EQ(ours[i].depth, theirs[i].depth) << path << " item " << i;
      EXPECT_EQ(ours[i].title, theirs[i].title) << path << " item " << i;
      if (ours[i].page == theirs[i].page) continue;
      equal = false;
      std::optional<std::string> reason;
      if (!ours[i].page && doc) reason = pageless_reason(*doc, ours[i].id);
      // The excuse rests on mutool falling back to its first page, so it counts only if mutool did
      // show page 1. If it shows page 4 for such an item, the reason is dropped and the difference
      // is reported.
      if (reason && reason->find("mutool: page 1") != std::string::npos && theirs[i].page != 1u) reason.reset();
      if (reason) {
        ++classes[*reason];
      } else {
        ADD_FAILURE() << path << " item " << i << " (" << ours[i].title << "): page "
                      << (ours[i].page ? std::to_string(*ours[i].page) : "none") << ", mutool "
                      << (theirs[i].page ? std::to_string(*theirs[i].page) : "none");
      }
    }
    ++classes[equal ? "equal" : "equal but for the pages above"];
  }
  for (const auto& [name, count] : classes) std::cout << "  " << name << ": " << count << "\n";
}

// Each outline gets edits that touch different links. With three top-level items the first is
// removed, the last renamed and a new one added under the second. With two, the renamed item is
// also the new parent. With one, the removal leaves no bookmarks at all.
TEST(OutlineOracle, EditRoundTripsPassQpdfAndTheLinkCheck) {
  if (!tool_available("qpdf") || !std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "qpdf or python3 missing";
  const std::string links = std::string(TESK_SOURCE_DIR) + "/teskpdf-core/tests/organise/outline_links.py";
  size_t edited = 0;
  std::vector<std::string> outputs;
  for (const std::string& path : corpus_files()) {
    const json::Value read = run_file("readOutline", path);
    if (!read.as_object().find("ok")->as_bool()) continue;
    const json::Array& top = read.as_object().find("outline")->as_array();
    if (top.empty()) continue;
    // Returns a copy of the id, but reads through top, which points into read; that reply has to
    // outlive the lambda's use.
    const auto id_of = [&](size_t i) { return top.items()[i].as_object().find("id")->as_string(); };
    std::string options = R"({"remove":[")" + id_of(0) + R"("])";
    if (top.size() > 1) {
      options += R"(,"rename":[{"id":")" + id_of(top.size() - 1) + R"(","title":"Renamed é"}])";
      options += R"(,"add":[{"title":"Added","pageNumber":1,"parentId":")" + id_of(1) + R"("}])";
    }
    options += "}";
    json::Value reply = run_file("editOutline", path, options);
    const json::Object& o = reply.as_object();
    if (!o.find("ok")->as_bool()) {
      // Signed or certified documents are refused by the edit guard.
      EXPECT_EQ(o.find("code")->as_string(), "UNSUPPORTED") << path << " " << json::write_compact(reply);
      continue;
    }
    ++edited;
    const std::string out = testing::temp_path(".pdf");
    testing::write_file(out, **o.find("bytes")->as_array().as_bytes());
    // Clean, or no worse than the input (whose content streams may already draw warnings).
    const auto check = run_command({"qpdf", "--check", out});
    // The input is checked only when the output is not clean. The edit passes if qpdf gives both
    // the same exit code.
    if (check.exit_code != 0) {
      EXPECT_EQ(check.exit_code, run_command({"qpdf", "--check", path}).exit_code) << path << "\n" << check.out;
    }
    outputs.push_back(out);
  }
  // One Python process checks all outputs together, so the files are kept until it has finished
  // and are removed only below.
  if (!outputs.empty()) {
    std::vector<std::string> argv{"/usr/bin/python3", links};
    argv.insert(argv.end(), outputs.begin(), outputs.end());
    const auto faults = run_command(argv);
    EXPECT_EQ(faults.exit_code, 0) << faults.out << faults.err;
  }
  for (const std::string& out : outputs) std::filesystem::remove(out);
  std::cout << "  edited " << edited << " files\n";
}

// Locks the same two-page file with 128 and 256 bit keys, adds a bookmark using the user password,
// and then expects that same password to open the result with the encryption method unchanged.
TEST(OutlineOracle, EncryptedInputKeepsItsEncryption) {
  if (!tool_available("qpdf")) GTEST_SKIP() << "qpdf not installed";
  testing::OutlineFixture f = testing::outline_fixture(2, {testing::OutlineSpec("One", 0), testing::OutlineSpec("Two", 1)});
  const std::string plain = testing::temp_path(".pdf");
  testing::write_file(plain, testing::write_fixture(f.doc));
  for (const char* bits : {"128", "256"}) {
    const std::string locked = testing::temp_path(".pdf");
    std::vector<std::string> argv{"qpdf", "--encrypt", "user", "owner", bits};
    // qpdf uses RC4 for 128 bit keys unless AES is asked for; 256 bit encryption is AES without
    // the option.
    if (std::string_view(bits) == "128") argv.push_back("--use-aes=y");
    argv.insert(argv.end(), {"--", plain, locked});
    ASSERT_EQ(run_command(argv).exit_code, 0);
    json::Value reply = run_file("editOutline", locked,
                                 R"({"password":"user","add":[{"title":"Three","pageNumber":2}]})");
    ASSERT_TRUE(reply.as_object().find("ok")->as_bool()) << json::write_compact(reply);
    const std::string out = testing::temp_path(".pdf");
    testing::write_file(out, **reply.as_object().find("bytes")->as_array().as_bytes());
    EXPECT_EQ(run_command({"qpdf", "--password=user", "--check", out}).exit_code, 0) << bits;
    const auto before = run_command({"qpdf", "--password=user", "--show-encryption", locked});
    const auto after = run_command({"qpdf", "--password=user", "--show-encryption", out});
    // Cuts the report down to the revision and the stream method, for example "R = 4 stream
    // encryption method: AESv2". The two stand on different lines, hence a pattern that also
    // crosses newlines. If it finds nothing, the whole text is returned, so the comparison becomes
    // stricter rather than passing on two empty strings.
    auto method = [](const std::string& text) {
      std::smatch m;
      static const std::regex r(R"((R = \d+)[\s\S]*?(stream encryption method: \w+))");
      return std::regex_search(text, m, r) ? m[1].str() + " " + m[2].str() : text;
    };
    EXPECT_EQ(method(after.out), method(before.out)) << bits;
    const auto outline = run_command({"mutool", "show", "-p", "user", out, "outline"});
    // The test itself requires only qpdf, so the title is looked for just where mutool is
    // installed.
    if (tool_available("mutool")) {
      EXPECT_NE(outline.out.find("Three"), std::string::npos) << outline.out;
    }
    std::filesystem::remove(locked);
    std::filesystem::remove(out);
  }
  std::filesystem::remove(plain);
}

}  // namespace
}  // namespace tesk::pdf

namespace tesk::pdf {
namespace {

// Counts items at every depth: one top-level item with two children gives 3.
size_t count_items(const json::Array& items) {
  size_t n = 0;
  for (const json::Value& v : items.items()) n += 1 + count_items(v.as_object().find("children")->as_array());
  return n;
}

// Pairs of texlive manuals merged page for page: both outlines survive under their wrappers,
// item for item, and the merged file passes qpdf.
TEST(OutlineOracle, MergedManualsKeepBothOutlines) {
  const auto dir = testing::texlive_dir();
  if (!dir || !tool_available("qpdf")) GTEST_SKIP() << "no texlive set or qpdf";
  struct Manual {
    std::string path;
    size_t pages = 0;
    size_t items = 0;
  };
  std::vector<Manual> manuals;
  for (const std::string& path : corpus_files()) {
    // corpus_files lists both sets, so the path prefix keeps the texlive files, and the size cap
    // keeps large manuals out of the merges.
    if (path.rfind(*dir, 0) != 0 || std::filesystem::file_size(path) > 3'000'000) continue;
    const json::Value read = run_file("readOutline", path);
    if (!read.as_object().find("ok")->as_bool()) continue;
    const size_t items = count_items(read.as_object().find("outline")->as_array());
    // A manual without bookmarks could not show whether they survive a merge.
    if (items == 0) continue;
    const auto pages = run_command({"qpdf", "--show-npages", path});
    if (pages.exit_code != 0) continue;
    manuals.push_back({path, std::stoul(pages.out), items});
    // Forty manuals make at most twenty pairs.
    if (manuals.size() == 40) break;
  }
  size_t merged = 0;
  // Steps by two, pairing 0 with 1, 2 with 3 and so on; an odd manual at the end is left over.
  for (size_t i = 0; i + 1 < manuals.size(); i += 2) {
    const Manual& a = manuals[i];
    const Manual& b = manuals[i + 1];
    std::string plan = R"({"plan":[)";
    // An entry without sourceId takes its page from the request's input, and one with "b" from the
    // added source. For manuals of two and one pages the plan is page 1, page 2, then page 1 of b.
    for (size_t p = 1; p <= a.pages; ++p) plan += R"({"page":)" + std::to_string(p) + "},";
    for (size_t p = 1; p <= b.pages; ++p) plan += R"({"sourceId":"b","page":)" + std::to_string(p) + "},";
    // Overwrites the comma after the last entry with the closing bracket, which relies on the two
    // manuals having at least one page between them.
    plan.back() = ']';
    plan += "}";
    JobRequest request;
    request.kind = "organisePages";
    request.input = std::make_shared<const Bytes>(testing::read_file(a.path));
    request.sources.push_back({"b", std::make_shared<const Bytes>(testing::read_file(b.path))});
    request.options = *json::parse(plan, 64);
    auto outcome = dispatch_job(std::move(request));
    if (!outcome) {
      // The preservation check refuses some features with its own sentences.
      EXPECT_EQ(outcome.error().code, ErrorCode::UNSUPPORTED) << a.path << " + " << b.path << ": "
                                                              << outcome.error().message;
      continue;
    }
    ++merged;
    const json::Value read = run_pdf_job("readOutline", std::make_shared<const Bytes>(*outcome->document), "{}");
    const json::Array& top = read.as_object().find("outline")->as_array();
    ASSERT_EQ(top.size(), 2u) << a.path << " + " << b.path;
    // Counting starts at the wrapper's children, so the wrapper is not included and the number
    // must equal the manual's own count from before the merge.
    EXPECT_EQ(count_items(top.items()[0].as_object().find("children")->as_array()), a.items) << a.path;
    EXPECT_EQ(count_items(top.items()[1].as_object().find("children")->as_array()), b.items) << b.path;
    const std::string out = testing::temp_path(".pdf");
    testing::write_file(out, *outcome->document);
    const auto check = run_command({"qpdf", "--check", out});
    if (check.exit_code != 0) {
      EXPECT_EQ(check.exit_code, run_command({"qpdf", "--check", a.path}).exit_code) << a.path << "\n" << check.out;
    }
    std::filesystem::remove(out);
  }
  std::cout << "  merged " << merged << " pairs\n";
}

}  // namespace
}  // namespace tesk::pdf
