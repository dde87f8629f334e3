// The compress job: each refusal in its order, the page-tree rebuild, the output choice and
// the result, through the job body and through the run-job reply.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "jobs/compress.hpp"
#include "core/crypto_write.hpp"
#include "core/pages.hpp"
#include "core/parser.hpp"
#include "core/parser_load.hpp"
#include "engine/run_job.hpp"
#include "core/writer.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

// A PDF of the objects (gaps allowed) with one subsection per object and a binary comment line;
// whether a rewrite comes out smaller than its input, and so the results below, depends on it.
std::string build_pdf(const std::map<uint32_t, std::string>& objects, const std::string& trailer_extra = "") {
  const uint32_t size = objects.empty() ? 1 : objects.rbegin()->first + 1;
  return testing::classic_table_pdf(objects, "<< /Size " + std::to_string(size) + " /Root 1 0 R" + trailer_extra + " >>",
                                    testing::TableLayout::kSectionPerObject);
}

std::string stream_body(const std::string& data, const std::string& extra = "") {
  return "<< /Length " + std::to_string(data.size()) + extra + " >>\nstream\n" + data + "\nendstream";
}

// The members of a compress result the tests below compare.
const std::initializer_list<std::string_view> kSuccessKeys = {
    "ok", "job", "originalSize", "compressedSize", "savedBytes", "savedPercent", "changed", "changedItems", "dropped"};

const std::string kContent = "BT /F1 12 Tf 72 700 Td (Hello compress) Tj ET\n"
                             "BT /F1 12 Tf 72 680 Td (Hello compress) Tj ET\n"
                             "BT /F1 12 Tf 72 660 Td (Hello compress) Tj ET\n";

// Catalog 1, Pages 2, n pages from 10 sharing the content stream 3 and font 4.
std::map<uint32_t, std::string> pages_doc(uint32_t n, const std::string& catalog_extra = "",
                                          const std::string& count_override = "") {
  return testing::shared_content_pages(n, kContent, catalog_extra, count_override);
}

// A document whose catalog entry /A starts a chain of `length` objects, each an array holding
// a reference to the next, the last an integer: the integer sits at graph depth length + 1.
std::string chain_pdf(uint32_t length) {
  auto o = pages_doc(1, " /A 100 0 R");
  for (uint32_t i = 0; i < length; ++i) {
    o[100 + i] = i + 1 < length ? "[" + std::to_string(101 + i) + " 0 R]" : "1";
  }
  return build_pdf(o);
}

SharedBytes shared(const std::string& s) { return std::make_shared<const Bytes>(s.begin(), s.end()); }
SharedBytes shared(const Bytes& b) { return std::make_shared<const Bytes>(b); }

std::string details(const EngineError& e) { return json::write_compact(json::Value(e.details)); }

tl::expected<JobOutcome, EngineError> compress(const std::string& input, std::optional<std::string> password = {},
                                               JobLimits limits = {}) {
  return compress_document(shared(input), password, limits);
}

// The sample document written again with AES-256 under the given passwords.
std::string encrypted_pdf(const std::string& user, const std::string& owner) {
  auto doc = load_document(shared(build_pdf(pages_doc(1))));
  EXPECT_TRUE(doc);
  Bytes out = write_document(*doc, WriteOptions{false, true, false, std::nullopt},
                             WriteAes256{build_r6_key_material(user, owner, -4)});
  return std::string(out.begin(), out.end());
}

std::string flagged(std::string_view message, bool pp) {
  return R"({"job":"compress","reason":")" + std::string(message) + R"(","passwordProvided":)" + (pp ? "true" : "false") +
         "}";
}

TEST(Compress, TheSizeMessageKeepsItsWords) {
  EXPECT_EQ(kCompressTooLarge, "Files up to 300 MB can be compressed locally.");
}

TEST(Compress, RefusalsInOrder) {
  const std::string deep_form = [] {
    auto o = pages_doc(1, " /AcroForm << /Fields [20 0 R] >>");
    // Fields at depth 0 to 65 along Kids.
    for (uint32_t d = 0; d <= 65; ++d) {
      o[20 + d] = "<< /T (f" + std::to_string(d) + ")" + (d < 65 ? " /Kids [" + std::to_string(21 + d) + " 0 R]" : "") +
                  " >>";
    }
    return build_pdf(o);
  }();
  const std::string long_array = [] {
    std::string a = " /A [";
    for (int i = 0; i < 200'001; ++i) a += "0 ";
    return build_pdf(pages_doc(1, a + "]"));
  }();
  // 257 levels of intermediate nodes above one page: each level is an object of its own, so
  // the graph walk takes it (the page-tree walk has its own limits).
  const std::string deep_tree = [] {
    std::map<uint32_t, std::string> o;
    o[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    const uint32_t levels = 257;
    for (uint32_t i = 0; i < levels; ++i) {
      const uint32_t n = 2 + i;
      const std::string parent = i == 0 ? "" : " /Parent " + std::to_string(n - 1) + " 0 R";
      o[n] = "<< /Type /Pages /Kids [" + std::to_string(n + 1) + " 0 R] /Count 1" + parent +
             (i == 0 ? " /MediaBox [0 0 612 792]" : "") + " >>";
    }
    o[2 + levels] = "<< /Type /Page /Parent " + std::to_string(1 + levels) + " 0 R /Contents " +
                    std::to_string(3 + levels) + " 0 R >>";
    o[3 + levels] = stream_body(kContent);
    return build_pdf(o);
  }();
  const std::string no_pages = build_pdf({{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {2, "<< /Type /Pages /Kids [] /Count 0 >>"}});
  std::map<uint32_t, std::string> high = pages_doc(1, " /Extra 100001 0 R");
  high[100001] = "<< /X 1 >>";
  std::map<uint32_t, std::string> signed_kid = pages_doc(1, " /AcroForm << /Fields [20 0 R] >>");
  signed_kid[20] = "<< /FT /Sig /T (s) /Kids [21 0 R] >>";
  signed_kid[21] = "<< /Parent 20 0 R /V << /Type /Sig >> >>";
  // A signed field, then a field tree deeper than the limit: the walk meets fields in document
  // order, as protect's does, so the signature is what it reports.
  std::map<uint32_t, std::string> signed_then_deep = pages_doc(1, " /AcroForm << /Fields [20 0 R 30 0 R] >>");
  signed_then_deep[20] = "<< /FT /Sig /T (s) /V << /Type /Sig >> >>";
  for (uint32_t d = 0; d <= 65; ++d) {
    signed_then_deep[30 + d] = "<< /T (f)" + (d < 65 ? " /Kids [" + std::to_string(31 + d) + " 0 R]" : std::string()) + " >>";
  }
  JobLimits one_page;
  one_page.max_pages = 1;
  JobLimits tiny_input;
  tiny_input.max_input_bytes = 100;

  struct Case {
    const char* what;
    std::string input;
    std::optional<std::string> password;
    JobLimits limits;
    ErrorCode code;
    std::string message;
    std::string details;
    bool retryable = false;
  };
  const std::string empty_details = R"({"job":"compress","byteLength":0})";
  const Case cases[] = {
      {"empty", "", {}, {}, ErrorCode::DAMAGED, "The PDF file is empty (0 bytes).", empty_details},
      {"7 bytes", "%PDF-1.", {}, {}, ErrorCode::DAMAGED, "The PDF file is empty (0 bytes).", empty_details},
      {"8 bytes without header", "abcdefgh", {}, {}, ErrorCode::DAMAGED, "Missing %PDF- header",
       flagged("Missing %PDF- header", false)},
      {"no catalog", "%PDF-1.7\n1 0 obj\n<< /A 1 >>\nendobj\n%%EOF\n", "pw", {}, ErrorCode::DAMAGED,
       "Invalid PDF: missing Root catalog", flagged("Invalid PDF: missing Root catalog", true)},
      {"input limit", build_pdf(pages_doc(1)), {}, tiny_input, ErrorCode::LIMIT_EXCEEDED, "",
       R"({"job":"compress","limit":"maxInputBytes","maxInputBytes":100,"actualBytes":)" +
           std::to_string(build_pdf(pages_doc(1)).size()) + "}"},
      {"empty user password opens", encrypted_pdf("", "o"), {}, {}, ErrorCode::DAMAGED,
       "Choose an unprotected PDF for compression.", flagged("Choose an unprotected PDF for compression.", false)},
      {"right password opens", encrypted_pdf("u", "o"), "u", {}, ErrorCode::DAMAGED,
       "Choose an unprotected PDF for compression.", flagged("Choose an unprotected PDF for compression.", true)},
      {"wrong password", encrypted_pdf("", "o"), "nope", {}, ErrorCode::WRONG_PASSWORD,
       "The password is incorrect for this PDF.",
       R"({"job":"compress","encrypted":true,"needsPassword":true,"cipher":"Standard V5 R6 256-bit AES"})", true},
      {"password required", encrypted_pdf("u", "o"), "", {}, ErrorCode::PASSWORD_REQUIRED,
       "This PDF requires a password to open.",
       R"({"job":"compress","encrypted":true,"needsPassword":true,"authenticated":false,"cipher":"Standard V5 R6 256-bit AES"})",
       true},
      {"no pages", no_pages, {}, {}, ErrorCode::DAMAGED, "This PDF has no readable pages.",
       R"({"job":"compress","pageCount":0})"},
      {"page limit", build_pdf(pages_doc(2)), {}, one_page, ErrorCode::LIMIT_EXCEEDED,
       "PDF page count (2) exceeds the limit of 1 pages.",
       R"({"job":"compress","limit":"maxPages","maxPages":1,"actualPages":2})"},
      {"2,001 pages", build_pdf(pages_doc(2001)), {}, {}, ErrorCode::UNSUPPORTED,
       "This PDF is too complex for local compression.", flagged("This PDF is too complex for local compression.", false)},
      {"object 100,001", build_pdf(high), {}, {}, ErrorCode::UNSUPPORTED, "This PDF is too complex for local compression.",
       flagged("This PDF is too complex for local compression.", false)},
      {"certified", build_pdf(pages_doc(1, " /Perms << /DocMDP 5 0 R >>")), "x", {}, ErrorCode::DAMAGED,
       "Compressing this digitally signed PDF would invalidate its signature.",
       flagged("Compressing this digitally signed PDF would invalidate its signature.", true)},
      {"signed kid inherits Sig", build_pdf(signed_kid), {}, {}, ErrorCode::DAMAGED,
       "Compressing this digitally signed PDF would invalidate its signature.",
       flagged("Compressing this digitally signed PDF would invalidate its signature.", false)},
      {"form depth 65", deep_form, {}, {}, ErrorCode::UNSUPPORTED, "This PDF has an unsupported form structure.",
       flagged("This PDF has an unsupported form structure.", false)},
      {"signed field before a deep tree", build_pdf(signed_then_deep), {}, {}, ErrorCode::DAMAGED,
       "Compressing this digitally signed PDF would invalidate its signature.",
       flagged("Compressing this digitally signed PDF would invalidate its signature.", false)},
      {"array longer than 200,000 elements", long_array, {}, {}, ErrorCode::UNSUPPORTED,
       "This PDF could not be compressed while preserving its document structures.",
       flagged("This PDF could not be compressed while preserving its document structures.", false)},
  };
  for (const Case& c : cases) {
    auto r = compress(c.input, c.password, c.limits);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.what;
    }
    EXPECT_EQ(details(r.error()), c.details) << c.what;
    EXPECT_EQ(r.error().retryable, c.retryable) << c.what;
    EXPECT_FALSE(r.error().extra) << c.what;
  }
  auto tall = compress(deep_tree);
  ASSERT_TRUE(tall) << tall.error().message;
  auto reopened = load_document(shared(*tall->document));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(collect_pages(*reopened).size(), 1u);
}

TEST(Compress, LimitsPassAtTheirBoundaries) {
  std::map<uint32_t, std::string> high = pages_doc(1, " /Extra 100000 0 R");
  high[100000] = "<< /X 1 >>";
  std::string form_depth_64 = [] {
    auto o = pages_doc(1, " /AcroForm << /Fields [20 0 R] >>");
    for (uint32_t d = 0; d <= 64; ++d) {
      o[20 + d] = "<< /T (f)" + (d < 64 ? " /Kids [" + std::to_string(21 + d) + " 0 R]" : std::string()) + " >>";
    }
    return build_pdf(o);
  }();
  // A Sig field without a value, and a Kids cycle back to the parent: not signed.
  std::map<uint32_t, std::string> unsigned_sig = pages_doc(1, " /AcroForm << /Fields [20 0 R] >>");
  unsigned_sig[20] = "<< /FT /Sig /T (s) /Kids [21 0 R] >>";
  unsigned_sig[21] = "<< /Parent 20 0 R /Kids [20 0 R] >>";
  for (const std::string& input :
       {build_pdf(pages_doc(2000)), build_pdf(high), form_depth_64, build_pdf(unsigned_sig)}) {
    auto r = compress(input);
    ASSERT_TRUE(r) << r.error().message;
  }
}

TEST(Compress, RewriteIsReturnedWhenShorter) {
  const std::string input = build_pdf(pages_doc(3), " /Info 5 0 R");
  auto r = compress(input);
  ASSERT_TRUE(r) << r.error().message;
  const json::Object& res = r->result.as_object();
  const uint64_t out = r->document->size();
  ASSERT_LT(out, input.size());
  const uint64_t saved = input.size() - out;
  EXPECT_EQ(tesk::testing::members_of(r->result, kSuccessKeys),
            R"({"ok":true,"job":"compress","originalSize":)" + std::to_string(input.size()) +
                R"(,"compressedSize":)" + std::to_string(out) + R"(,"savedBytes":)" + std::to_string(saved) +
                R"(,"savedPercent":)" + json::write_compact(json::Value(saved_percent(saved, input.size()))) +
                R"(,"changed":true,"changedItems":["compressed_streams","compacted_xref","deduplicated_objects"],)"
                R"("dropped":["unreferenced_objects","duplicate_objects","metadata_pieceinfo"]})");
  EXPECT_TRUE(res.find("savedPercent")->is_float());
  auto reopened = load_document(shared(*r->document));
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->recovered || reopened->xref_rebuilt);
  EXPECT_EQ(collect_pages(*reopened).size(), 3u);
}

TEST(Compress, RewriteNotShorterReturnsTheInput) {
  // Our own rewrite of a file is already dense: rewriting it again does not make it shorter.
  auto first = compress(build_pdf(pages_doc(3)));
  ASSERT_TRUE(first);
  const std::string input(first->document->begin(), first->document->end());
  auto r = compress(input);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r->document, Bytes(input.begin(), input.end()));
  EXPECT_EQ(tesk::testing::members_of(r->result, kSuccessKeys),
            R"({"ok":true,"job":"compress","originalSize":)" + std::to_string(input.size()) +
                R"(,"compressedSize":)" + std::to_string(input.size()) +
                R"(,"savedBytes":0,"savedPercent":0.0,"changed":false,"changedItems":[],"dropped":[]})");

  // The output limit applies to the returned input as well.
  JobLimits limits;
  limits.max_output_bytes = input.size() - 1;
  auto limited = compress(input, std::nullopt, limits);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code, ErrorCode::LIMIT_EXCEEDED);
  EXPECT_EQ(limited.error().message, "Output PDF size (" + std::to_string(input.size()) +
                                         " bytes) exceeds the limit of " + std::to_string(input.size() - 1) +
                                         " bytes.");
}

TEST(Compress, BrokenPageTreesAreRebuiltFlat) {
  // A Count promising more pages than the tree holds.
  const std::string broken_count = build_pdf(pages_doc(3, "", "7"));
  // Pages under an intermediate node, with the root's Count too high.
  const std::string bad_kid_count = [] {
    auto o = pages_doc(0);
    o[2] = "<< /Type /Pages /Kids [5 0 R 10 0 R] /Count 5 /MediaBox [0 0 612 792] >>";
    o[5] = "<< /Type /Pages /Parent 2 0 R /Kids [11 0 R] /Count 1 >>";
    o[10] = "<< /Type /Page /Parent 2 0 R /Contents 3 0 R >>";
    o[11] = "<< /Type /Page /Parent 5 0 R /Contents 3 0 R >>";
    return build_pdf(o);
  }();
  // A root without Kids but with a MediaBox is itself the only page, and its Count is wrong:
  // the rebuilt tree needs a new root above it, not the page as its own kid.
  const std::string root_is_page = [] {
    auto o = pages_doc(0);
    o[2] = "<< /Count 2 /MediaBox [0 0 612 792] /Contents 3 0 R >>";
    return build_pdf(o);
  }();
  for (const auto& [input, pages] :
       {std::pair{broken_count, 3u}, std::pair{bad_kid_count, 2u}, std::pair{root_is_page, 1u}}) {
    auto before = load_document(shared(input));
    ASSERT_TRUE(before);
    ASSERT_FALSE(collect_pages_counted(*before));
    auto r = compress(input);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->result.get("changed")->as_bool());
    auto after = load_document(shared(*r->document));
    ASSERT_TRUE(after);
    auto counted = collect_pages_counted(*after);
    ASSERT_TRUE(counted) << counted.error();
    EXPECT_EQ(counted->size(), pages);
    const Dictionary* catalog = catalog_dict(*after);
    ASSERT_TRUE(catalog);
    const Dictionary* root = dict_get(*after, *catalog, "Pages").dict_if();
    ASSERT_TRUE(root);
    EXPECT_EQ(dict_get(*after, *root, "Count").as_integer(), static_cast<int64_t>(pages));
    EXPECT_EQ(dict_get(*after, *root, "Kids").as_array().size(), pages);
  }
}

TEST(Compress, RecoveredFileThatPassesTheChecksIsRewritten) {
  std::string input = build_pdf(pages_doc(1));
  // Point startxref nowhere: the table is rebuilt by scanning, the objects are sound.
  const size_t at = input.rfind("startxref\n") + 10;
  input.replace(at, input.find('\n', at) - at, "9");
  auto loaded = load_document(shared(input));
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->recovered || loaded->xref_rebuilt);
  auto r = compress(input);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->result.get("changed")->as_bool());
  const uint64_t out = r->document->size();
  EXPECT_EQ(r->result.get("savedBytes")->as_uint(), out < input.size() ? input.size() - out : 0);
}

TEST(Compress, RecoveredFileFailingTheChecksNeedsRepair) {
  std::string input = build_pdf(pages_doc(1, " /Missing 77 0 R"));
  const size_t at = input.rfind("startxref\n") + 10;
  input.replace(at, input.find('\n', at) - at, "9");
  auto r = compress(input, "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::UNSUPPORTED);
  EXPECT_EQ(details(r.error()), flagged("This PDF needs repair before it can be compressed safely.", true));
}

TEST(Compress, SavedPercentRounding) {
  EXPECT_EQ(saved_percent(333, 1000), 33.3);
  EXPECT_EQ(saved_percent(0, 1000), 0.0);
  EXPECT_EQ(saved_percent(1, 3), 33.33);
  EXPECT_EQ(saved_percent(2, 3), 66.67);
  EXPECT_EQ(saved_percent(1, 20000), 0.01);  // 0.5 hundredths rounds away from zero
  EXPECT_EQ(saved_percent(1, 40000), 0.0);   // 0.25 hundredths
  EXPECT_EQ(saved_percent(1000, 1000), 100.0);
  // Exact halves that binary floating point would round down.
  EXPECT_EQ(saved_percent(57, 800), 7.13);    // 7.125
  EXPECT_EQ(saved_percent(201, 800), 25.13);  // 25.125
  EXPECT_EQ(saved_percent(631, 800), 78.88);  // 78.875
  EXPECT_EQ(saved_percent(1, 32), 3.13);      // 3.125
  EXPECT_EQ(saved_percent(300'000'000, 300'000'001), 100.0);
  EXPECT_EQ(json::write_compact(json::Value(saved_percent(333, 1000))), "33.3");
}

TEST(Compress, VerificationCatchesAMismatchedRewrite) {
  auto doc = load_document(shared(build_pdf(pages_doc(2))));
  ASSERT_TRUE(doc);
  struct Case {
    std::string written;
    ErrorCode code;
    std::string message;
  };
  std::string other_content = build_pdf(pages_doc(2));
  other_content.replace(other_content.find("Hello compress"), 5, "Jello");
  const Case cases[] = {
      {"%PDF-1.7 garbage", ErrorCode::DAMAGED, "Compressed PDF could not be reopened."},
      {build_pdf(pages_doc(1)), ErrorCode::INTERNAL, "Compressed PDF failed structural verification (pages 2 vs 1)."},
      {other_content, ErrorCode::INTERNAL, "Compressed PDF failed structural verification."},
  };
  for (const Case& c : cases) {
    auto e = verify_compressed_output(*doc, shared(c.written));
    ASSERT_TRUE(e) << c.message;
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->message, c.message);
    EXPECT_EQ(details(*e), R"({"job":"compress"})");
  }
  EXPECT_FALSE(verify_compressed_output(*doc, shared(build_pdf(pages_doc(2)))));
}

TEST(Compress, GraphLimits) {
  auto check = [](const std::string& extra) {
    auto doc = load_document(shared(build_pdf(pages_doc(1, extra))));
    EXPECT_TRUE(doc);
    return trailer_graph_within_limits(*doc);
  };
  EXPECT_TRUE(check(" /A [[1]]"));
  std::string big = " /A [";
  for (int i = 0; i < 200'001; ++i) big += "0 ";
  EXPECT_FALSE(check(big + "]"));
  EXPECT_EQ(json::write_compact(json::Value(json::Array{})), "[]");
  // Depth counts nesting inside one object: a long chain of objects is bounded by the visited
  // set and the visit count, not by the depth limit.
  for (uint32_t length : {255u, 256u, 5'000u}) {
    auto doc = load_document(shared(chain_pdf(length)));
    ASSERT_TRUE(doc);
    EXPECT_TRUE(trailer_graph_within_limits(*doc)) << length;
  }
  // Direct values nested deeper than the limit inside one object are still refused (the parser
  // stops earlier, so the object is built here).
  for (const auto& [levels, within] : {std::pair{250, true}, std::pair{300, false}}) {
    auto doc = load_document(shared(build_pdf(pages_doc(1, " /A 90 0 R"))));
    ASSERT_TRUE(doc);
    PdfObject nested = PdfObject::integer(1);
    for (int i = 0; i < levels; ++i) nested = PdfObject::array({std::move(nested)});
    set_object(*doc, 90, std::move(nested));
    EXPECT_EQ(trailer_graph_within_limits(*doc), within) << levels;
  }
  const PdfObject refs = reference_array({5, 3});
  ASSERT_EQ(refs.as_array().size(), 2u);
  EXPECT_EQ(refs.as_array()[0].as_reference(), (Reference{5, 0}));
  EXPECT_EQ(refs.as_array()[1].as_reference(), (Reference{3, 0}));
}

TEST(Compress, ManyBookmarksAreCompressed) {
  // 5,000 sibling bookmarks: every /Next hop reaches a new object, none nests deeper.
  constexpr uint32_t kItems = 5'000;
  auto o = pages_doc(1, " /Outlines 90 0 R");
  o[90] = "<< /Type /Outlines /First 100 0 R /Last " + std::to_string(99 + kItems) + " 0 R /Count " +
          std::to_string(kItems) + " >>";
  for (uint32_t i = 0; i < kItems; ++i) {
    std::string item = "<< /Title (Item " + std::to_string(i) + ") /Parent 90 0 R /Dest [10 0 R /Fit]";
    if (i > 0) item += " /Prev " + std::to_string(99 + i) + " 0 R";
    if (i + 1 < kItems) item += " /Next " + std::to_string(101 + i) + " 0 R";
    o[100 + i] = item + " >>";
  }
  auto r = compress(build_pdf(o));
  ASSERT_TRUE(r) << r.error().message;
  auto doc = load_document(shared(*r->document));
  ASSERT_TRUE(doc);
  EXPECT_EQ(collect_pages(*doc).size(), 1u);
}

TEST(Compress, CompressingAheadWritesTheSameBytes) {
  // Streams on both sides of the writer's size and saving thresholds, images, DecodeParms,
  // a stream with a filter, an unreachable stream, and enough data to use threads.
  auto o = pages_doc(2, " /Extra [20 0 R 21 0 R 22 0 R 23 0 R 24 0 R 25 0 R 26 0 R]");
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 3'000'000; ++i) {
    x = x * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(x >> 24));
  }
  o[20] = stream_body(std::string(32, 'a'));
  o[21] = stream_body(std::string(33, 'a'));
  o[22] = stream_body(noise.substr(0, 60));  // compresses to more than it saves
  o[23] = stream_body(std::string(2'000'000, 'b'), " /Subtype /Image /Width 1 /Height 1 /DecodeParms << /K 1 >>");
  o[24] = stream_body(noise, " /Filter null");
  o[25] = stream_body(std::string(100, 'c'), " /Filter /ASCIIHexDecode");
  o[26] = stream_body(std::string(500'000, 'd'), " /Type /ObjStm");
  o[30] = stream_body(std::string(100'000, 'e'));  // not reachable
  const std::string input = build_pdf(o);
  const WriteOptions options{false, true, false, std::nullopt};
  auto plain = load_document(shared(input));
  auto ahead = load_document(shared(input));
  ASSERT_TRUE(plain && ahead);
  compress_streams_ahead(*ahead, 4);
  EXPECT_TRUE(ahead->objects.at(23).object.as_stream().dict.contains("Filter"));
  EXPECT_EQ(write_document(*plain, options, WriteNone{}), write_document(*ahead, options, WriteNone{}));
}

TEST(Compress, VerificationOfStreamsCompressedAhead) {
  // Two pages whose contents are large enough to be compressed on threads.
  std::string big;
  while (big.size() < 1'200'000) big += kContent;
  auto o = pages_doc(2);
  o[11] = "<< /Type /Page /Parent 2 0 R /Contents 5 0 R >>";
  o[3] = stream_body(big);
  o[5] = stream_body(big + "BT (other) Tj ET\n");
  const std::string input = build_pdf(o);
  auto doc = load_document(shared(input));
  ASSERT_TRUE(doc);
  const OwnFlateStreams own = compress_streams_ahead(*doc, 4);
  ASSERT_EQ(own.size(), 2u);
  const Bytes written = write_document(*doc, WriteOptions{false, true, false, std::nullopt}, WriteNone{});
  EXPECT_FALSE(verify_compressed_output(*doc, shared(written)));
  // Other bytes on the second page: decoded and found different.
  auto swapped = o;
  swapped[5] = stream_body(big + "BT (changed) Tj ET\n");
  auto e = verify_compressed_output(*doc, shared(build_pdf(swapped)));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "Compressed PDF failed structural verification.");

  auto r = compress(input);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->result.get("changed")->as_bool());
  EXPECT_LT(r->document->size(), input.size() / 10);
}

TEST(Compress, ReplyThroughTheRunJobCommand) {
  const std::string input = build_pdf(pages_doc(2));
  json::Value reply = run_pdf_job("compress", shared(input), "{}");
  const auto& entries = reply.as_object().entries();
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries.back().first, "bytes");
  EXPECT_EQ(entries[8].first, "dropped");

  // The compress password-required error has no "encryption" extra.
  json::Value required = run_pdf_job("compress", shared(encrypted_pdf("u", "o")), "{}");
  EXPECT_EQ(required.as_object().size(), 5u);
  EXPECT_EQ(required.get("code")->as_string(), "PASSWORD_REQUIRED");

  // A password given for an unencrypted file is ignored, but sets the flag of later errors.
  json::Value flagged_reply =
      run_pdf_job("compress", shared(build_pdf(pages_doc(1, " /Perms << >>"))), R"({"password":"x"})");
  EXPECT_EQ(json::write_compact(*flagged_reply.get("details")),
            flagged("Compressing this digitally signed PDF would invalidate its signature.", true));
  json::Value number_password =
      run_pdf_job("compress", shared(build_pdf(pages_doc(1, " /Perms << >>"))), R"({"password":1234})");
  EXPECT_FALSE(number_password.get("details")->get("passwordProvided")->as_bool());
}

}  // namespace
}  // namespace tesk::pdf
