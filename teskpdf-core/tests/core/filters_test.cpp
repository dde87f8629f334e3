// Stream filter decoders and the Filter chain: exact vectors, lenient stops, the Flate retry
// and all-or-nothing rule, and the output caps that keep decompression bombs bounded.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "core/filters.hpp"
#include "core/model.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

// Copies exactly the view's length. A string literal passed here becomes a view that ends at its
// first NUL, so input with zero bytes goes through H or an explicit length.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The list holds int, so character literals such as 'a' and values such as 0xFE can stand side by
// side; each element keeps its low eight bits.
Bytes H(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// compressBound gives the worst-case size for the buffer. compress2 then reads n as the capacity
// and overwrites it with the length really written, so the resize must come after the call. The
// check is an EXPECT because gtest's ASSERT macros return void and cannot be used in a function
// that returns a value.
Bytes zlib_compress(const Bytes& in, int level = 6) {
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), level), Z_OK);
  out.resize(n);
  return out;
}

// By zlib's convention negative window bits mean bare deflate data, with neither the two-byte
// header nor the Adler-32 trailer; 15 is the full 32 KiB window.
Bytes raw_deflate(const Bytes& in) { return testing::platform_deflate(in, 6, -15); }

// Takes a by value, so the caller's stream stays unchanged and can be reused for the next case.
Bytes concat(Bytes a, std::string_view tail) {
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}

// The exact text matters: AcceptedForms needs its zlib form to end in 0x20. That byte is the low
// byte of the Adler-32 of this text, so an edit here will probably trip the assertion there.
const Bytes kText = B("BT /F1 12 Tf 72 712 Td (Hello, filters) Tj ET\n");

// ---- Flate ----

TEST(Flate, AcceptedForms) {
  struct Case {
    const char* what;
    Bytes input;
  } cases[] = {
      {"zlib stream", zlib_compress(kText)},
      {"raw deflate without header", raw_deflate(kText)},
      // This stream's checksum ends in 0x20: the trailing EOL must not take it along.
      {"zlib with trailing EOL", concat(zlib_compress(kText), "\r\n")},
      {"zlib with trailing NUL TAB LF CR SP", concat(zlib_compress(kText), std::string("\0\t\n\r ", 5))},
      {"raw deflate with trailing spaces", concat(raw_deflate(kText), "   ")},
  };
  // Guards the test data. 0x20 is also a white-space byte, so a decoder that stripped white space
  // before inflating would cut into the checksum and fail the trailing EOL case. With another last
  // byte that case would prove less.
  ASSERT_EQ(zlib_compress(kText).back(), 0x20);
  for (const auto& c : cases) {
    auto r = flate_decode(c.input);
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(*r, kText) << c.what;
  }
  // Empty input is a success with no output, not a Flate error.
  EXPECT_EQ(flate_decode({}).value(), Bytes{});
}

TEST(Flate, FailuresGiveTheOneErrorAndNoBytes) {
  Bytes good = zlib_compress(kText);
  // Dropping six bytes removes the four checksum bytes and the last two bytes of the deflate data,
  // so the stream itself is unfinished.
  Bytes truncated(good.begin(), good.end() - 6);
  Bytes bad_adler = good;
  ASSERT_GT(bad_adler.size(), 6u);
  // The second byte from the end lies inside the four-byte checksum. The deflate data stays whole,
  // so only the final comparison can reject it. XOR with a nonzero value is sure to change the
  // byte.
  bad_adler[bad_adler.size() - 2] ^= 0x55;
  // Bytes 0 and 1 are the zlib header, so index 2 is the first deflate byte. The low three bits of
  // 0xFF are the final-block flag and the two-bit block type.
  Bytes bad_block = good;
  bad_block[2] = 0xFF;  // block type 3 is invalid
  struct Case {
    const char* what;
    Bytes input;
  } cases[] = {
      {"truncated", truncated},
      {"checksum mismatch", bad_adler},
      {"invalid block", bad_block},
      {"trailing non-white bytes", concat(good, "xyz")},
      {"trailing form feed is not stripped", concat(good, "\f")},
      {"not deflate at all", B("hello world")},
  };
  for (const auto& c : cases) {
    auto r = flate_decode(c.input);
    ASSERT_FALSE(r.has_value()) << c.what;
    // The message is spelled out here, while other tests compare with kFlateError, so changing the
    // constant's wording shows up as a failure.
    EXPECT_EQ(r.error(), "Failed to decompress Flate stream") << c.what;
  }
}

TEST(Flate, OutputCapBoundary) {
  Bytes data(1000, 'q');
  Bytes z = zlib_compress(data);
  // The cap is inclusive: 1000 bytes fit a cap of 1000. At 999 the whole decode fails instead of
  // returning 999 bytes, unlike LZW and RunLength, which keep what fits.
  EXPECT_EQ(flate_decode(z, 1000).value(), data);
  EXPECT_FALSE(flate_decode(z, 999).has_value());
}

TEST(Flate, BombOverTheDefaultCapFails) {
  // One byte over the default cap is the smallest output that must fail.
  Bytes zeros(kMaxDecodedStreamBytes + 1, 0);
  Bytes z = zlib_compress(zeros, 1);
  // Assigning an empty value lets the large buffer go before decoding needs memory of its own;
  // clear() would normally keep the capacity.
  zeros = Bytes();
  auto r = flate_decode(z);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kFlateError);
  auto counted = flate_decoded_length(z);
  ASSERT_FALSE(counted.has_value());
  EXPECT_EQ(counted.error(), kFlateError);
}

// The counting inflate must pass and refuse exactly what the full one does, damaged streams
// above all: every cut and many single-byte changes of a stream whose output spans several of
// its windows (back-references across their edges), trailing bytes, both forms and the cap.
void expect_same_verdict(const Bytes& input, size_t max_out, const std::string& what) {
  auto full = flate_decode(input, max_out);
  auto counted = flate_decoded_length(input, max_out);
  // The ASSERT leaves only this helper, so the caller goes on with its next input. It must come
  // first, because the branches below read a value or an error from both results on the strength
  // of the first one.
  ASSERT_EQ(full.has_value(), counted.has_value()) << what;
  if (full) {
    EXPECT_EQ(full->size(), *counted) << what;
  } else {
    EXPECT_EQ(full.error(), counted.error()) << what;
  }
}

TEST(Flate, CountedLengthAgreesWithTheFullInflateOnDamagedStreams) {
  Bytes text;
  // The fixed seed gives the same text in each run, so a failing cut or byte position can be
  // reproduced. The uint32_t arithmetic wraps modulo 2^32, which is well defined for unsigned
  // types.
  uint32_t seed = 12345;
  // 140,000 bytes is more than four times the 32 KiB deflate history (131,072 bytes).
  while (text.size() < 140'000) {
    seed = seed * 1103515245 + 12345;
    // Repeated phrases far apart and near: distances up to the 32 KiB history.
    const std::string phrase = "q " + std::to_string(seed % 997) + " 0 0 " + std::to_string(seed % 61) + " cm ";
    text.insert(text.end(), phrase.begin(), phrase.end());
    // About one phrase in seven is followed by a stray byte from the top of the seed, which breaks
    // up the regular text.
    if (seed % 7 == 0) text.push_back(static_cast<uint8_t>(seed >> 24));
  }
  const Bytes zlib = zlib_compress(text);
  const Bytes raw = raw_deflate(text);
  const Bytes small = zlib_compress(kText);
  for (const Bytes* good : {&zlib, &raw, &small}) {
    const std::string form = good == &zlib ? "zlib" : good == &raw ? "raw" : "small";
    expect_same_verdict(*good, kMaxDecodedStreamBytes, form);
    // The cap checks need the decoded size, not the compressed one: at that size both functions
    // should accept, one below it both should refuse.
    const size_t size = good == &small ? kText.size() : text.size();
    expect_same_verdict(*good, size, form + " at the cap");
    expect_same_verdict(*good, size - 1, form + " one below the cap");
    // For the two long streams 70,000 falls about halfway through the output. For the small one it
    // lies far above the 46 bytes, so there it is simply another generous cap.
    expect_same_verdict(*good, 70'000, form + " cap inside the stream");
    expect_same_verdict(concat(*good, "\r\n"), kMaxDecodedStreamBytes, form + " EOL");
    expect_same_verdict(concat(*good, " x"), kMaxDecodedStreamBytes, form + " trailing text");
    expect_same_verdict(concat(*good, "\f"), kMaxDecodedStreamBytes, form + " form feed");
    // Samples roughly a hundred positions of a long stream. A stream shorter than 97 bytes, such
    // as the small one, would give a step of 0 and an endless loop without the max; with step 1
    // each of its bytes is tried.
    const size_t step = std::max<size_t>(1, good->size() / 97);
    // The first cut is at 0, so the empty prefix is compared too.
    for (size_t cut = 0; cut < good->size(); cut += step) {
      expect_same_verdict(Bytes(good->begin(), good->begin() + static_cast<std::ptrdiff_t>(cut)),
                          kMaxDecodedStreamBytes, form + " cut at " + std::to_string(cut));
    }
    for (size_t at = 0; at < good->size(); at += step) {
      // The three masks flip the lowest bit, the highest bit and all eight bits. Each change
      // starts from a fresh copy, so damage does not add up.
      for (uint8_t flip : {0x01, 0x80, 0xFF}) {
        Bytes damaged = *good;
        damaged[at] ^= flip;
        expect_same_verdict(damaged, kMaxDecodedStreamBytes,
                            form + " byte " + std::to_string(at) + " ^ " + std::to_string(flip));
      }
    }
  }
  expect_same_verdict(B("hello world"), kMaxDecodedStreamBytes, "not deflate");
  expect_same_verdict({}, kMaxDecodedStreamBytes, "empty");
}

// ---- LZW ----

// Encodes a code sequence with the decoder's width schedule (EarlyChange 1), no clear codes.
Bytes lzw_pack(const std::vector<uint32_t>& codes) {
  Bytes out;
  // Old bits are never masked off. Only the low nbits count: at most 7 are left over when a code
  // of up to 12 bits is added, and the cast to uint8_t drops whatever lies above.
  uint64_t acc = 0;
  int nbits = 0;
  // Codes 0 to 255 are literals, 256 is clear and 257 is end of data, so 258 is the first free
  // entry.
  size_t table = 258;
  int width = 9;
  bool have_prev = false;
  for (uint32_t code : codes) {
    acc = (acc << width) | code;
    nbits += width;
    while (nbits >= 8) {
      out.push_back(static_cast<uint8_t>(acc >> (nbits - 8)));
      nbits -= 8;
    }
    // The clear code itself has already been written at the old width; the reset applies from the
    // next code on.
    if (code == 256) {
      table = 258;
      width = 9;
      have_prev = false;
      continue;
    }
    // The first code after the start or a clear adds no entry, because the decoder has no previous
    // string to extend. This must stay in step with the decoder, or the two would disagree on
    // widths.
    if (have_prev && table < 4096) ++table;
    // Widens one entry early: at table 511, not 512, the next code takes 10 bits. Width stops at
    // 12 and the table at 4096.
    if (width < 12 && table >= (size_t{1} << width) - 1) ++width;
    have_prev = true;
  }
  // Pads the last partial byte with zero bits on the right.
  if (nbits > 0) out.push_back(static_cast<uint8_t>(acc << (8 - nbits)));
  return out;
}

// Each group of four bytes is read as one big-endian number and written as five base-85 digits. A
// short last group of n bytes is filled with zeros and only n + 1 digits are kept. "Man " is
// 1298230816, written 9jqo^, while "Man" gives 9jqo. Zero groups come out as !!!!!, not as the
// short form z.
Bytes ascii85_of(const Bytes& in) {
  Bytes out;
  for (size_t i = 0; i < in.size(); i += 4) {
    size_t n = std::min<size_t>(4, in.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = v << 8 | (k < n ? in[i + k] : 0);
    char g[5];
    for (int k = 4; k >= 0; --k) {
      // Digits come out lowest first, so the group is filled from the back.
      g[k] = static_cast<char>('!' + v % 85);
      v /= 85;
    }
    out.insert(out.end(), g, g + n + 1);
  }
  out.push_back('~');
  out.push_back('>');
  return out;
}

TEST(Lzw, Vectors) {
  // The first nine bits, 0x80 and the top bit of 0x0B, make 256, a clear code; the next nine make
  // 45, which is '-'.
  EXPECT_EQ(S(lzw_decode(H({0x80, 0x0B, 0x60, 0x50, 0x22, 0x0C, 0x0C, 0x85, 0x01}))), "-----A---B");
  // Eight bits are too few for a nine-bit code, so nothing is decoded.
  EXPECT_EQ(lzw_decode(H({0x80})), Bytes{});
  // Code 258 right after "a" is the previous string plus its own first byte.
  EXPECT_EQ(S(lzw_decode(lzw_pack({'a', 258, 259, 257}))), "aaaaaa");
  // A code beyond the table ends decoding quietly with the output so far.
  EXPECT_EQ(S(lzw_decode(lzw_pack({'x', 'y', 300, 'z'}))), "xy");
  // A clear code forgets the table and the previous string.
  EXPECT_EQ(S(lzw_decode(lzw_pack({'a', 'b', 256, 'c', 259}))), "abc");
}

TEST(Lzw, EarlyChangeZeroWidensOneCodeLater) {
  // With EarlyChange 1 the 253rd new entry (table 511) switches to 10 bits; with 0 it is
  // 512. A stream packed for one setting decodes differently under the other.
  std::vector<uint32_t> codes{'a'};
  // Each code names the entry that is being created by that very code, so each string is one byte
  // longer than the last. The range runs past entry 511, where the two settings part.
  for (uint32_t c = 258; c < 600; ++c) codes.push_back(c);
  codes.push_back(257);
  Bytes packed = lzw_pack(codes);
  Bytes ok = lzw_decode(packed, 1);
  size_t expected = 1;
  // Code c stands for c - 256 bytes, from 2 for code 258 to 343 for code 599, so the total is 1 +
  // 2 + ... + 343 = 58,996.
  for (uint32_t c = 258; c < 600; ++c) expected += c - 256;
  EXPECT_EQ(ok.size(), expected);
  // With 0 the decoder still reads nine bits where the packer already wrote ten, and loses its
  // place from there on.
  EXPECT_NE(lzw_decode(packed, 0), ok);
  // A negative EarlyChange behaves like 0.
  EXPECT_EQ(lzw_decode(packed, -5), lzw_decode(packed, 0));
}

TEST(Lzw, BombStopsQuietlyAtTheCap) {
  std::vector<uint32_t> codes{'a'};
  for (uint32_t c = 258; c < 4096; ++c) codes.push_back(c);
  // Entry 4095 is 3839 bytes long and the table is full by now, so each repeat costs 12 bits and
  // adds 3839 bytes, about 115 million in all.
  for (int i = 0; i < 30000; ++i) codes.push_back(4095);
  Bytes packed = lzw_pack(codes);
  ASSERT_LT(packed.size(), 64u * 1024);
  Bytes out = lzw_decode(packed);
  EXPECT_LE(out.size(), kMaxDecodedStreamBytes);
  // The output stops before a string that does not fit whole. The longest is 3839 bytes, so less
  // than 4096 bytes of the cap can stay unused.
  EXPECT_GT(out.size(), kMaxDecodedStreamBytes - 4096);
  EXPECT_EQ(out.front(), 'a');
  EXPECT_EQ(out.back(), 'a');
  // The next string has 100 bytes and would bring the total to 5050.
  EXPECT_EQ(lzw_decode(packed, 1, 5000).size(), 4950u);  // whole strings only: 1+2+...+99
}

// ---- ASCII85, ASCIIHex, RunLength ----

TEST(Ascii85, Vectors) {
  // Expected values are std::string with explicit lengths where they hold NUL bytes, since a plain
  // literal would end at the first one.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"9jqo^", "Man "},
      {"9jqo", "Man"},
      {"9jqo^~>BOGUS", "Man "},
      {"z", std::string(4, '\0')},
      {"9jqo^z", "Man " + std::string(4, '\0')},
      {"9jzqo^", "Man "},  // z inside a group is ignored
      {"9j q\no\t^", "Man "},
      {"9j~qo^", "Man "},  // a lone ~ is skipped
      {"9jqo^9", "Man "},  // a final single character is ignored
      {"9jqo^~", "Man "},
      {"s8W-!", "\xFF\xFF\xFF\xFF"},
      {"uuuuu", std::string("\x08\x78\x0E\xC4", 4)},  // 85^5-1 taken modulo 2^32
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(S(ascii85_decode(B(c.in))), c.out) << c.in;
}

TEST(Ascii85, ZerosAreCapped) {
  Bytes zs(1000, 'z');
  EXPECT_EQ(ascii85_decode(zs).size(), 4000u);
  // 250 groups fill 1000 bytes; another would reach 1004, so the last two bytes of the cap stay
  // unused.
  EXPECT_EQ(ascii85_decode(zs, 1002).size(), 1000u);
  // The short group would add three bytes to the eight from zz, making 11, so it is dropped whole.
  EXPECT_EQ(ascii85_decode(B("zz9jqo"), 9).size(), 8u);  // no partial group past the cap
}

TEST(AsciiHex, Vectors) {
  // An odd last digit counts as the high half of a byte, so C becomes 0xC0. White space and other
  // characters that are not hex digits are skipped, even between the two digits of a byte.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"48 65 6C 6c 6F>", "Hello"},
      {"ABC>", "\xAB\xC0"},
      {"41>42", "A"},
      {"4\n1 zz4 2", "AB"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(S(ascii_hex_decode(B(c.in))), c.out) << c.in;
}

TEST(RunLength, Vectors) {
  // A length byte below 128 copies that many bytes plus one, so 0x02 copies three. One above 128
  // repeats the next byte 257 minus length times: 257 - 254 = 3. 0x80 ends the data.
  EXPECT_EQ(S(run_length_decode(H({0x02, 'a', 'b', 'c', 0xFE, 'x', 0x80}))), "abcxxx");
  EXPECT_EQ(S(run_length_decode(H({0x02, 'a', 'b', 'c', 0x80, 0x00, 'z'}))), "abc");
  EXPECT_EQ(S(run_length_decode(H({0x05, 'a', 'b'}))), "ab");  // literal cut by the end
  EXPECT_EQ(S(run_length_decode(H({0x00, 'a', 0xFF}))), "a");   // repeat byte missing
  // 257 - 129 = 128 is the longest run one pair can give.
  EXPECT_EQ(run_length_decode(H({0x81, 'r'})).size(), 128u);
}

TEST(RunLength, BombStopsQuietlyAtTheCap) {
  Bytes bomb;
  for (size_t i = 0; i < kMaxDecodedStreamBytes / 128 + 10; ++i) {
    bomb.push_back(0x81);
    bomb.push_back('r');
  }
  // Only whole runs are kept, so exact equality relies on the cap being a multiple of 128. With a
  // cap of 300, two runs give 256 and a third would make 384.
  EXPECT_EQ(run_length_decode(bomb).size(), kMaxDecodedStreamBytes);
  EXPECT_EQ(run_length_decode(bomb, 300).size(), 256u);
}

// ---- Predictors ----

TEST(Predictor, PngFiltersAndRowDropping) {
  // A row is one type byte plus three data bytes, and the type byte picks the filter whatever PNG
  // predictor is named. Average over 2 3 4 gives (0+2)/2 = 1, (1+3)/2 = 2 and (2+4)/2 = 3. Paeth
  // over 1 2 3 gives 5+1 = 6, then twice takes the left value, 6.
  PredictorParams p{.predictor = 12, .colors = 1, .bits_per_component = 8, .columns = 3};
  Bytes in = H({0, 1, 2, 3,        // none
                1, 1, 1, 1,        // left
                2, 1, 1, 1,        // up
                3, 0, 0, 0,        // average
                4, 5, 0, 0,        // Paeth
                7, 9, 9, 9,        // unknown type: none
                1, 200, 100, 0,    // left, modulo 256
                0xEE, 0xEE});      // incomplete row: dropped
  Bytes want = H({1, 2, 3, 1, 2, 3, 2, 3, 4, 1, 2, 3, 6, 6, 6, 9, 9, 9, 200, 44, 44});
  EXPECT_EQ(undo_predictor_with(in, p), want);

  // Two bytes per pixel: "left" is one pixel back.
  PredictorParams two{.predictor = 10, .colors = 2, .bits_per_component = 8, .columns = 2};
  // The first pixel has no left neighbour and stays 1 2; the second becomes 3+1 = 4 and 4+2 = 6.
  EXPECT_EQ(undo_predictor_with(H({1, 1, 2, 3, 4}), two), H({1, 2, 4, 6}));

  // Columns 3, Colors 1: 10 bytes give 2 rows and drop 2.
  EXPECT_EQ(undo_predictor_with(H({0, 1, 2, 3, 0, 4, 5, 6, 7, 8}), p).size(), 6u);
  // No longer than one row: unchanged.
  EXPECT_EQ(undo_predictor_with(H({2, 2, 2}), p), H({2, 2, 2}));
  // Four bytes make one full row, so here the type byte is taken off.
  EXPECT_EQ(undo_predictor_with(H({0, 2, 2, 2}), p), H({2, 2, 2}));
  // BitsPerComponent below 2 counts as 1: eight one-bit columns are one byte per row.
  PredictorParams bits{.predictor = 15, .colors = 1, .bits_per_component = 0, .columns = 8};
  // Each row is a type byte and one data byte. In the second row "left" has nothing before it, so
  // 3 stays 3.
  EXPECT_EQ(undo_predictor_with(H({0, 5, 1, 3}), bits), H({5, 3}));
  // Geometry that overflows leaves the data alone.
  PredictorParams huge{.predictor = 12, .colors = int64_t{1} << 40, .bits_per_component = 16,
                       .columns = int64_t{1} << 40};
  // 2^40 columns times 2^40 colours times 16 bits is 2^84, far past 64 bits.
  EXPECT_EQ(undo_predictor_with(H({0, 1, 2, 3, 4}), huge), H({0, 1, 2, 3, 4}));
}

TEST(Predictor, TiffAndInactive) {
  // Two rows of three and one spare byte. TIFF rows carry no type byte, each row starts its sums
  // afresh, and the spare byte survives where PNG would drop it.
  Bytes in = H({1, 1, 1, 2, 2, 2, 5});
  PredictorParams tiff{.predictor = 2, .colors = 1, .bits_per_component = 8, .columns = 3};
  EXPECT_EQ(undo_predictor_with(in, tiff), H({1, 2, 3, 2, 4, 6, 5}));
  PredictorParams rgb{.predictor = 2, .colors = 3, .bits_per_component = 8, .columns = 2};
  // The left neighbour is one pixel back, here three bytes: 10+1, 20+2, 30+3.
  EXPECT_EQ(undo_predictor_with(H({10, 20, 30, 1, 2, 3}), rgb), H({10, 20, 30, 11, 22, 33}));
  // None of these values selects a predictor, so the data comes back unchanged.
  for (int64_t pred : {int64_t{-3}, int64_t{1}, int64_t{3}, int64_t{9}}) {
    PredictorParams p{.predictor = pred, .colors = 1, .bits_per_component = 8, .columns = 3};
    EXPECT_EQ(undo_predictor_with(in, p), in) << pred;
  }
  // TIFF prediction at 16 bits per component also leaves the data as it is.
  PredictorParams deep{.predictor = 2, .colors = 1, .bits_per_component = 16, .columns = 3};
  EXPECT_EQ(undo_predictor_with(in, deep), in);
}


// ---- The Filter chain ----

PdfObject N(std::string_view n) { return name_object(n); }
PdfObject I(int64_t v) { return PdfObject::integer(v); }

// Only Columns varies; Colors and BitsPerComponent are left out and fall back to PDF's defaults of
// 1 and 8.
Dictionary png_params(int64_t columns) {
  return Dictionary{{"Predictor", I(12)}, {"Columns", I(columns)}};
}

// Rows of filter type 0 (none) before each chunk of `columns` bytes.
Bytes png_none_rows(const Bytes& data, size_t columns) {
  // A last chunk shorter than columns gives a short row, which the decoder would drop. The tests
  // here pass 1, so each byte makes a full two-byte row.
  Bytes out;
  for (size_t i = 0; i < data.size(); i += columns) {
    out.push_back(0);
    for (size_t j = i; j < i + columns && j < data.size(); ++j) out.push_back(data[j]);
  }
  return out;
}

TEST(DecodeStream, FilterListRules) {
  Document doc;
  // Object 5 is the target of both indirect cases in the table.
  set_object(doc, 5, N("FlateDecode"));
  const Bytes z = zlib_compress(kText);
  struct Case {
    const char* what;
    PdfObject filter;
    bool inflated;
  } cases[] = {
      {"no filter", PdfObject(), false},
      {"image codec passes through", N("DCTDecode"), false},
      {"Flate then an image codec", PdfObject::array({N("FlateDecode"), N("DCTDecode")}), true},
      {"unknown name skipped", PdfObject::array({N("Foo"), N("FlateDecode")}), true},
      {"only numbers", PdfObject::array({I(1), I(2)}), false},
      {"empty array", PdfObject::array({}), false},
      {"short name", N("Fl"), true},
      {"other letter case is unknown", N("flatedecode"), false},
      {"indirect Filter", PdfObject::reference(5), true},
      {"indirect array element", PdfObject::array({PdfObject::reference(5)}), true},
      {"Filter of another kind", I(7), false},
  };
  for (const auto& c : cases) {
    Dictionary d;
    // A null filter means the key is left out, not stored with a null value.
    if (!c.filter.is_null()) d.set("Filter", c.filter);
    auto r = decode_stream(z, d, doc);
    ASSERT_TRUE(r.has_value()) << c.what;
    // Each case gets the same compressed bytes, so the result shows whether Flate ran. An image
    // codec leaves the data at that point as it is, and unknown names are skipped without an
    // error.
    EXPECT_EQ(*r, c.inflated ? kText : z) << c.what;
  }
}

TEST(DecodeStream, ParameterSlots) {
  Document doc;
  // Filter 0 with a predictor over a plain Flate layer: raw = zlib(png(zlib(text))).
  const Bytes inner = zlib_compress(kText);
  const Bytes raw = zlib_compress(png_none_rows(inner, 1));
  Dictionary lone{{"Filter", PdfObject::array({N("FlateDecode"), N("FlateDecode")})},
                  {"DecodeParms", PdfObject::dict(png_params(1))}};
  // Were the parameters also applied to filter 1, the plain text would be read as two-byte rows
  // and about half of it lost.
  EXPECT_EQ(decode_stream(raw, lone, doc).value(), kText) << "a lone dictionary is filter 0's only";

  // The same layers the other way round need the parameters in slot 1.
  const Bytes raw2 = zlib_compress(zlib_compress(png_none_rows(kText, 1)));
  // Storing the parameters as an object also checks that a reference inside the DecodeParms array
  // is followed; the null in slot 0 means no parameters for that filter.
  set_object(doc, 9, PdfObject::dict(png_params(1)));
  Dictionary slot1{{"Filter", PdfObject::array({N("FlateDecode"), N("FlateDecode")})},
                   {"DecodeParms", PdfObject::array({PdfObject(), PdfObject::reference(9)})}};
  EXPECT_EQ(decode_stream(raw2, slot1, doc).value(), kText);
  Dictionary slot0{{"Filter", PdfObject::array({N("FlateDecode"), N("FlateDecode")})},
                   {"DecodeParms", PdfObject::dict(png_params(1))}};
  auto wrong = decode_stream(raw2, slot0, doc);
  // Undoing a predictor on the inner zlib data spoils it. Whether that ends in an error or in
  // other bytes is left open; only the right text is ruled out.
  EXPECT_FALSE(wrong.has_value() && *wrong == kText);

  // LZW reads EarlyChange from its parameters (default 1).
  std::vector<uint32_t> codes{'a'};
  // No end code this time: decoding simply stops when the data runs out.
  for (uint32_t c = 258; c < 600; ++c) codes.push_back(c);
  const Bytes lzw = lzw_pack(codes);
  Dictionary lzw1{{"Filter", N("LZWDecode")}};
  Dictionary lzw0{{"Filter", N("LZW")}, {"DecodeParms", PdfObject::dict(Dictionary{{"EarlyChange", I(0)}})}};
  EXPECT_EQ(decode_stream(lzw, lzw1, doc).value(), lzw_decode(lzw, 1));
  EXPECT_EQ(decode_stream(lzw, lzw0, doc).value(), lzw_decode(lzw, 0));
}

TEST(DecodeStream, ChainsAndTheFlateError) {
  Document doc;
  const Bytes z = zlib_compress(kText);
  std::string hex;
  for (uint8_t b : z) {
    const char* digits = "0123456789ABCDEF";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  Dictionary ahx_fl{{"Filter", PdfObject::array({N("AHx"), N("Fl")})}};
  EXPECT_EQ(decode_stream(B(hex + ">"), ahx_fl, doc).value(), kText);
  // The hex stage succeeds and yields four bytes that are not deflate data, so the error comes
  // from the second filter and ends the chain without partial output.
  auto bad = decode_stream(B("00112233>"), ahx_fl, doc);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), kFlateError);
  Dictionary a85_rl{{"Filter", PdfObject::array({N("ASCII85Decode"), N("RunLengthDecode")})}};
  // Seven bytes make one full ASCII85 group and one short one, so the short-group path is covered
  // as well.
  EXPECT_EQ(S(decode_stream(ascii85_of(H({0x02, 'a', 'b', 'c', 0xFE, 'x', 0x80})), a85_rl, doc).value()),
            "abcxxx");
}

TEST(DecodeStream, ChainCannotMultiplyPastTheCap) {
  Document doc;
  // The pairs take only 2 MiB, so the Flate stage stays under its cap and the limit is met in the
  // RunLength stage.
  Bytes pairs;
  for (int i = 0; i < (1 << 20); ++i) {
    pairs.push_back(0x81);
    pairs.push_back('r');
  }
  // 1 Mi repeat runs of 128 bytes would be 128 MiB.
  Dictionary fl_rl{{"Filter", PdfObject::array({N("FlateDecode"), N("RunLengthDecode")})}};
  auto r = decode_stream(zlib_compress(pairs), fl_rl, doc);
  ASSERT_TRUE(r.has_value());
  // RunLength stops quietly, so the chain succeeds with cut output; a Flate stage over the cap
  // would fail instead.
  EXPECT_EQ(r->size(), kMaxDecodedStreamBytes);
}

TEST(DecodeStream, StreamObjectWindowIsClamped) {
  Document doc;
  Bytes file = concat(B("junk"), "");
  Bytes z = zlib_compress(kText);
  file.insert(file.end(), z.begin(), z.end());
  auto buf = std::make_shared<const Bytes>(file);
  // The window skips the four junk bytes and ends 100 bytes past the buffer, so the end must be
  // clamped to the buffer's size before reading.
  Stream s{Dictionary{{"Filter", N("FlateDecode")}}, StreamData::shared(buf, 4, file.size() + 100)};
  EXPECT_EQ(decode_stream_object(doc, s).value(), kText);
  // A start after the end counts as an empty window, not as an error.
  Stream reversed{Dictionary{}, StreamData::shared(buf, 10, 4)};
  EXPECT_EQ(decode_stream_object(doc, reversed).value(), Bytes{});
  // Owned data goes through the same filters without a window; the hex needs no closing >.
  Stream owned{Dictionary{{"Filter", N("AHx")}}, StreamData::owned(B("4142"))};
  EXPECT_EQ(S(decode_stream_object(doc, owned).value()), "AB");
}

}  // namespace
}  // namespace tesk::pdf
