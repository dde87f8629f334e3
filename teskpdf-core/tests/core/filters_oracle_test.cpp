// Decoded stream bytes against qpdf's --filtered-stream-data, on fixtures with every decoded
// filter, predictors, chains and a cross-reference stream written by qpdf (/Predictor 12).
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/filters.hpp"
#include "core/lexer.hpp"
#include "core/model.hpp"
#include "core/parser.hpp"
#include "core/parser_load.hpp"
#include "test_support.hpp"
#include <tesk/json.hpp>

namespace tesk::pdf {
namespace {

using tesk::testing::fixture_path;
using tesk::testing::read_fixture;
using tesk::testing::run_command;

// Returns the standard output of qpdf as raw bytes. qpdf also exits with a nonzero code when it
// only warns, so a fixture that causes warnings fails here.
std::string qpdf_filtered(const std::string& path, uint32_t number) {
  auto r = run_command({"qpdf", "--show-object=" + std::to_string(number), "--filtered-stream-data", path});
  EXPECT_EQ(r.exit_code, 0) << path << " object " << number << ": " << r.err;
  return r.out;
}

// The stream that startxref names: the cross-reference stream, never stored in objects.
std::optional<std::pair<uint32_t, Stream>> xref_stream(const Document& doc) {
  std::span<const uint8_t> b(*doc.source);
  auto at = find_startxref(b);
  if (!at) return std::nullopt;
  Lexer lx(b, static_cast<size_t>(*at));
  // An indirect object begins with its number, its generation and the word obj. The first token is
  // kept for the number and the next two are read only to move the lexer up to the object itself.
  Token n = next_token(lx);
  next_token(lx);
  next_token(lx);
  auto parsed = parse_object(lx, doc.source, doc, 0);
  if (!parsed || !parsed->object.is_stream()) return std::nullopt;
  // The pair holds its own Stream, so the result stays valid after the parsed object is gone.
  return std::make_pair(static_cast<uint32_t>(n.number), parsed->object.as_stream());
}

class FilterOracle : public ::testing::TestWithParam<const char*> {};

TEST_P(FilterOracle, DecodedBytesMatchQpdf) {
  if (!tesk::testing::tool_available("qpdf")) GTEST_SKIP() << "qpdf not installed";
  const std::string name = std::string("filters/") + GetParam();
  auto doc = load_document(read_fixture(name));
  ASSERT_TRUE(doc.has_value());
  ASSERT_FALSE(doc->recovered);
  size_t compared = 0;
  // Objects that are not streams are passed over, and each stream is decoded here and by qpdf
  // under the same object number.
  for (const auto& [number, entry] : doc->objects) {
    const Stream* s = entry.object.stream_if();
    if (!s) continue;
    auto ours = decode_stream_object(*doc, *s);
    ASSERT_TRUE(ours.has_value()) << number;
    EXPECT_EQ(std::string(ours->begin(), ours->end()), qpdf_filtered(fixture_path(name), number)) << number;
    ++compared;
  }
  // A floor on the count, so that a loader that lost the streams could not pass by comparing
  // nothing.
  EXPECT_GE(compared, 11u);
  // Without this check, a loader that failed to note the cross-reference stream would make the
  // block below be skipped unnoticed.
  if (name.find("objstm") != std::string::npos) {
    EXPECT_FALSE(doc->xref_stream_numbers.empty());
  }
  if (!doc->xref_stream_numbers.empty()) {
    auto x = xref_stream(*doc);
    ASSERT_TRUE(x.has_value());
    auto parms = dict_get(*doc, x->second.dict, "DecodeParms").dict_if();
    ASSERT_NE(parms, nullptr);
    // Makes sure that the stream really goes through the PNG predictor, so the comparison below
    // covers undoing it.
    EXPECT_EQ(dict_get_integer(*doc, *parms, "Predictor"), 12);
    auto ours = decode_stream_object(*doc, x->second);
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(std::string(ours->begin(), ours->end()), qpdf_filtered(fixture_path(name), x->first));
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FilterOracle, ::testing::Values("filters_classic.pdf", "filters_objstm.pdf"));

// Collects 6 bits per character and emits a byte once 8 are there. For "TW", 19 and 22 make 1238
// in 12 bits; shifting right by 4 gives 77, 'M', and 4 bits wait for the next character. Decoding
// stops at the first '='. Any other character outside the alphabet, white space included, gives an
// empty optional.
std::optional<Bytes> base64_decode(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The cast keeps the low 8 bits, so bits of earlier bytes still in acc do no harm, nor does
      // their running off its top.
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

// Every stream that qpdf decodes without a warning (its JSON then drops /Filter) decodes to
// the same bytes here, over the files of the shared corpus that load cleanly.
TEST(FilterOracleCorpus, DecodedStreamsMatchQpdf) {
  if (!tesk::testing::tool_available("qpdf")) GTEST_SKIP() << "qpdf not installed";
  std::optional<std::string> corpus = tesk::testing::corpus_dir();
  // The environment variable takes precedence over the default directory.
  if (const char* env = std::getenv("TESK_CORPUS_DIR")) corpus = env;
  if (!corpus || !std::filesystem::is_directory(*corpus + "/qpdf")) GTEST_SKIP() << "shared corpus absent";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(*corpus + "/qpdf")) {
    if (e.path().extension() == ".pdf") files.push_back(e.path());
  }
  // Directory order is unspecified; sorting makes failures appear in the same order on each run.
  std::sort(files.begin(), files.end());
  size_t compared = 0;
  for (const auto& f : files) {
    auto doc = load_document(tesk::testing::read_file(f.string()));
    if (!doc || doc->recovered || doc->encrypted) continue;
    // At this decode level qpdf leaves lossy filters such as DCTDecode in place. Those streams
    // keep their /Filter and are skipped below.
    auto r = run_command({"qpdf", "--json=2", "--json-key=qpdf", "--json-stream-data=inline",
                          "--decode-level=specialized", f.string()});
    if (r.exit_code != 0) continue;
    auto json = tesk::json::parse(r.out, tesk::json::kMaxDepthCeiling);
    if (!json) continue;
    const tesk::json::Value* qpdf = json->get("qpdf");
    if (!qpdf || !qpdf->array_if() || qpdf->array_if()->size() < 2) continue;
    // The first element of the array holds general data about the file, the second maps object
    // keys to objects.
    const tesk::json::Object* objects = qpdf->array_if()->items()[1].object_if();
    if (!objects) continue;
    for (const auto& entry : *objects) {
      const tesk::json::Value* stream = entry.second.get("stream");
      if (!stream) continue;
      const tesk::json::Value* dict = stream->get("dict");
      const tesk::json::Value* data = stream->get("data");
      // A stream that never had a filter passes this test as well and is compared like the decoded
      // ones.
      if (!dict || dict->get("/Filter") || !data || !data->string_if()) continue;
      uint32_t number = 0;
      std::string_view key = entry.first;
      if (key.substr(0, 4) != "obj:") continue;
      // For a key such as "obj:12 0 R" parsing starts after the colon and stops at the space,
      // which gives 12.
      std::from_chars(key.data() + 4, key.data() + key.size(), number);
      auto it = doc->objects.find(number);
      if (it == doc->objects.end() || !it->second.object.is_stream()) continue;
      auto want = base64_decode(*data->string_if());
      ASSERT_TRUE(want.has_value());
      auto ours = decode_stream_object(*doc, it->second.object.as_stream());
      ASSERT_TRUE(ours.has_value()) << f << " object " << number;
      // qpdf also decodes an incomplete last predictor row; that row is dropped here.
      const bool dropped_partial_row = it->second.object.as_stream().dict.contains("DecodeParms") &&
                                       ours->size() < want->size() && want->size() - ours->size() < 64 &&
                                       std::equal(ours->begin(), ours->end(), want->begin());
      // A shorter result passes only if the stream has /DecodeParms, lacks fewer than 64 bytes and
      // matches as far as it goes: 100 bytes against 130 can pass, 100 against 164 cannot.
      EXPECT_TRUE(*ours == *want || dropped_partial_row)
          << f << " object " << number << ": " << ours->size() << " vs " << want->size();
      ++compared;
    }
  }
  // Many conditions above skip a file or stream silently, so this minimum keeps the test from
  // passing on a nearly empty comparison.
  EXPECT_GT(compared, 500u);
}

}  // namespace
}  // namespace tesk::pdf
