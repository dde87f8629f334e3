// Raw-body input helpers: header text, form decoding, body bytes, framed bodies, encoding.
#include <gtest/gtest.h>

#include "shell/request_helpers.hpp"

namespace tesk::app {
namespace {

// Tests the steps that turn a request's headers and body into usable values. Header text is
// checked for permitted characters and then percent-decoded, a body is accepted as raw bytes or as
// a JSON array of byte values, and a framed body is split into a JSON header and the payload
// behind it. The small builders at the top make those inputs, so each test can state bytes or JSON
// text directly.
std::vector<uint8_t> bytes_of(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

webapp::Payload raw(std::vector<uint8_t> b) {
  return webapp::RawBody{std::make_shared<const std::vector<uint8_t>>(std::move(b))};
}

webapp::Payload json_payload(std::string_view text) {
  auto v = json::parse(text, json::kCommandMaxDepth);
  // A typing error in a test's JSON is reported here, and the null returned instead lets the test
  // run on.
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(RequestHeaderText, DecodesVisibleAsciiAndRefusesRawBytes) {
  struct Case {
    std::string value;
    std::optional<std::string> expected;
  };
  // Characters are checked before decoding: a tab is allowed, but a newline, DEL or a byte above
  // 0x7F gives no value at all. Decoding is lenient: a % without two hex digits stays as it is, so
  // "%%41" keeps its first % and turns "%41" into "A". Decoded bytes that are not UTF-8, such as
  // %FF, become U+FFFD.
  const Case cases[] = {
      {"Q3%20report+final.pdf", "Q3 report final.pdf"},
      {"100%", "100%"},
      {"%zz", "%zz"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"", ""},
      {"tab\there", "tab\there"},
      {"\xC3\xA9", std::nullopt},  // raw UTF-8 has to travel percent-encoded
      {"line\nbreak", std::nullopt},
      {"del\x7F", std::nullopt},
      {"%4", "%4"},
      {"%%41", "%A"},
  };
  for (const auto& c : cases) {
    webapp::HeaderMap h;
    h.add("X-Tesk-Name", c.value);
    EXPECT_EQ(request_header_text(h, "x-tesk-name"), c.expected) << "value: " << c.value;
  }
}

TEST(RequestHeaderText, MissingHeaderAndFirstValueWins) {
  webapp::HeaderMap h;
  EXPECT_EQ(request_header_text(h, "x-tesk-name"), std::nullopt);
  h.add("x-tesk-name", "first");
  h.add("X-TESK-NAME", "second");
  EXPECT_EQ(request_header_text(h, "X-Tesk-Name"), "first");
}

TEST(PercentDecode, InvalidUtf8BecomesReplacement) {
  EXPECT_EQ(percent_decode("a%E2%82"), "a\xEF\xBF\xBD");       // truncated sequence: one U+FFFD
  // A0 cannot follow ED in UTF-8, so no byte joins another and each of the three is replaced; E2
  // 82 above is a valid beginning and counts as one.
  EXPECT_EQ(percent_decode("%ED%A0%80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(percent_decode("%F0%9F%98%80"), "\xF0\x9F\x98\x80");
}

TEST(RequestBodyBytes, AcceptsRawAndByteArraysOnly) {
  auto four = request_body_bytes(json_payload("[37, 80, 68, 70]"));
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(**four, bytes_of({37, 80, 68, 70}));
  auto empty = request_body_bytes(json_payload("[]"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE((*empty)->empty());
  auto r = request_body_bytes(raw(bytes_of({0, 255, 10})));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, bytes_of({0, 255, 10}));
  // One unsuitable element refuses the whole array, and "[1.0]" fails because the number has to be
  // written as an integer.
  for (const char* bad : {"[1.5]", "[-1]", "[256]", "[1.0]", "{}", "\"abc\"", "5", "null", "[1, \"2\"]"}) {
    auto b = request_body_bytes(json_payload(bad));
    ASSERT_FALSE(b.has_value()) << bad;
    EXPECT_EQ(b.error(), "Expected file bytes.") << bad;
  }
}

TEST(SplitFramedRequest, FramingRules) {
  auto frame = [](std::vector<uint8_t> b) { return split_framed_request(std::make_shared<const std::vector<uint8_t>>(std::move(b))); };
  // The first four bytes give the header length, highest byte first. The frames fail in turn for a
  // short prefix, an empty header, a length beyond the end, broken JSON, a huge length, text after
  // the JSON value and invalid UTF-8. The huge one matters for the bounds check: in 32 bits, 4 +
  // 0xFFFFFFFF wraps round to 3.
  for (auto bad : {bytes_of({0, 0, 0}), bytes_of({0, 0, 0, 0}), bytes_of({0, 0, 0, 3, '{', '}'}),
                   bytes_of({0, 0, 0, 2, '{', 'x'}), bytes_of({0xFF, 0xFF, 0xFF, 0xFF, '{', '}'}),
                   bytes_of({0, 0, 0, 4, '{', '}', ' ', 'x'}), bytes_of({0, 0, 0, 3, '"', 0xFF, '"'})}) {
    auto r = frame(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Invalid share request.");
  }
  auto empty = frame(bytes_of({0, 0, 0, 2, 0x7B, 0x7D}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->header, json::Value(json::Object{}));
  EXPECT_TRUE(empty->payload().empty());

  // The header is the five bytes " [1] ", so blanks around the JSON are accepted, as is a value
  // that is not an object. The payload starts at offset 4 + 5 = 9.
  std::vector<uint8_t> big = bytes_of({0, 0, 0, 5, ' ', '[', '1', ']', ' '});
  big.resize(big.size() + 1000, 0xAB);
  auto with_payload = frame(big);
  ASSERT_TRUE(with_payload.has_value());
  EXPECT_TRUE(with_payload->header.is_array());
  EXPECT_EQ(with_payload->payload().size(), 1000u);
  EXPECT_EQ(with_payload->payload()[999], 0xAB);
}

TEST(PercentEncode, KeepsOnlyUnreserved) {
  // Encoding works byte by byte with upper-case hex digits, so the two-byte é below becomes
  // %C3%A9.
  EXPECT_EQ(percent_encode(std::string_view("a b/c~")), "a%20b%2Fc~");
  EXPECT_EQ(percent_encode(std::string_view("\xC3\xA9+")), "%C3%A9%2B");
  EXPECT_EQ(percent_encode(std::string_view("AZaz09-._")), "AZaz09-._");
}

}  // namespace
}  // namespace tesk::app
