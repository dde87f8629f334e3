// Decoded stream bytes against qpdf's --filtered-stream-data, on fixtures with every decoded
// filter, predictors, chains and a cross-reference stream written by qpdf (/Predictor 12).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filters.hpp"
#include "lexer.hpp"
#include "model.hpp"
#include "parser.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

using tesk::testing::fixture_path;
using tesk::testing::read_fixture;
using tesk::testing::run_command;

// Asks the qpdf command for one object's decoded stream and returns its standard output as bytes.
// A failing exit code is only an EXPECT, so the caller's comparison still runs and reports against
// whatever was printed.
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
  // The lexer starts at the byte offset from startxref, where a cross-reference stream begins as
  // an indirect object, such as "15 0 obj". The first token is the object number, kept for qpdf;
  // the next two calls step over the generation and the keyword so that parse_object starts at the
  // dictionary.
  Lexer lx(b, static_cast<size_t>(*at));
  Token n = next_token(lx);
  next_token(lx);
  next_token(lx);
  auto parsed = parse_object(lx, doc.source, doc, 0);
  // A classic table at this offset gives no stream, so the result is empty rather than a failure.
  if (!parsed || !parsed->object.is_stream()) return std::nullopt;
  return std::make_pair(static_cast<uint32_t>(n.number), parsed->object.as_stream());
}

class FilterOracle : public ::testing::TestWithParam<const char*> {};

TEST_P(FilterOracle, DecodedBytesMatchQpdf) {
  if (!tesk::testing::tool_available("qpdf")) GTEST_SKIP() << "qpdf not installed";
  const std::string name = std::string("filters/") + GetParam();
  auto doc = load_document(read_fixture(name));
  ASSERT_TRUE(doc.has_value());
  // The fixtures must load through their own cross-reference data, not through recovery.
  ASSERT_FALSE(doc->recovered);
  size_t compared = 0;
  for (const auto& [number, entry] : doc->objects) {
    const Stream* s = entry.object.stream_if();
    if (!s) continue;
    auto ours = decode_stream_object(*doc, *s);
    ASSERT_TRUE(ours.has_value()) << number;
    EXPECT_EQ(std::string(ours->begin(), ours->end()), qpdf_filtered(fixture_path(name), number)) << number;
    ++compared;
  }
  // Without a lower bound the loop would also pass on a document in which it found no streams.
  EXPECT_GE(compared, 11u);
  // The block below runs only if cross-reference streams were recorded, so this keeps the objstm
  // fixture from skipping it unnoticed.
  if (name.find("objstm") != std::string::npos) {
    EXPECT_FALSE(doc->xref_stream_numbers.empty());
  }
  if (!doc->xref_stream_numbers.empty()) {
    auto x = xref_stream(*doc);
    ASSERT_TRUE(x.has_value());
    auto parms = dict_get(*doc, x->second.dict, "DecodeParms").dict_if();
    ASSERT_NE(parms, nullptr);
    // Pins that the fixture really uses a row predictor here; without one the byte comparison
    // below would say nothing about undoing it.
    EXPECT_EQ(dict_get_integer(*doc, *parms, "Predictor"), 12);
    auto ours = decode_stream_object(*doc, x->second);
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(std::string(ours->begin(), ours->end()), qpdf_filtered(fixture_path(name), x->first));
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FilterOracle, ::testing::Values("filters_classic.pdf", "filters_objstm.pdf"));

}  // namespace
}  // namespace tesk::pdf
