// Checks the own deflate encoder byte for byte against the platform zlib linked into this test,
// and the zlib_compress switch between the two encoders.
#include "core/zlib_deflate.hpp"

#include <gtest/gtest.h>
#include <test_support.hpp>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using tesk::pdf::deflate_compress;
using tesk::pdf::own_deflate;
using tesk::pdf::OwnDeflateSetting;
using tesk::pdf::zlib_compress;

// The reference: the platform zlib's stream of the whole input.
Bytes reference_deflate(const Bytes& in, int level) { return tesk::testing::platform_deflate(in, level, 15); }

// Success takes three things: the decoder reached the end of the stream, no input was left behind
// it, and the output equals the expected bytes. Trailing garbage after a valid stream therefore
// fails too.
bool inflates_to(const Bytes& stream, const Bytes& expected) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  // The spare byte lets a stream that decodes to one byte too many show up as a size mismatch, and
  // it keeps the output buffer non-empty when the expected data is empty.
  Bytes out(expected.size() + 1);
  zs.next_in = const_cast<Bytef*>(stream.data());
  zs.avail_in = static_cast<uInt>(stream.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  size_t got = zs.total_out;
  bool consumed_all = zs.avail_in == 0;
  inflateEnd(&zs);
  out.resize(got);
  return rc == Z_STREAM_END && consumed_all && out == expected;
}

// First differing offset, for readable failures on megabyte outputs.
std::string first_difference(const Bytes& got, const Bytes& want) {
  size_t n = std::min(got.size(), want.size());
  size_t i = 0;
  while (i < n && got[i] == want[i]) i++;
  // If one buffer is a prefix of the other, the reported offset is the shorter length: sizes 3 and
  // 5 with equal starts give "first difference at byte 3".
  if (i == n && got.size() == want.size()) return "identical";
  return "sizes " + std::to_string(got.size()) + " vs " + std::to_string(want.size()) +
         ", first difference at byte " + std::to_string(i);
}

// Compares with the reference first, then decodes the result with the platform zlib as a check
// that does not depend on the reference stream. The ASSERT macros return from this helper alone,
// so a caller that wants to stop at the first failure has to test HasFatalFailure itself.
void expect_identical(const Bytes& in, int level, const std::string& what) {
  Bytes got = deflate_compress(in, level);
  Bytes want = reference_deflate(in, level);
  // Comparing a short summary string keeps gtest from printing two whole byte vectors on failure.
  ASSERT_EQ(first_difference(got, want), "identical") << what << " at level " << level;
  ASSERT_TRUE(inflates_to(got, in)) << what << " at level " << level;
}

// ---- corpus generators (deterministic) ----

using Rng = std::mt19937_64;

void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

void append_random(Bytes& out, Rng& rng, size_t n) {
  for (size_t i = 0; i < n; i++) out.push_back(static_cast<uint8_t>(rng() >> 56));
}

void append_text(Bytes& out, Rng& rng, size_t n) {
  static const char* const kWords[] = {"the",   "of",     "and",    "page",     "document", "reader",
                                       "a",     "to",     "in",     "is",       "that",     "with",
                                       "for",   "stream", "object", "compress", "window",   "table",
                                       "tree",  "match",  "length", "distance", "block",    "literal",
                                       "quick", "brown",  "fox",    "jumps",    "over",     "lazy"};
  size_t end = out.size() + n;
  while (out.size() < end) {
    append(out, kWords[rng() % std::size(kWords)]);
    out.push_back(rng() % 11 == 0 ? '\n' : ' ');
  }
  // The last word usually runs past the target, so the tail is cut to make the piece exactly n
  // bytes. mixed relies on this exact length.
  out.resize(end);
}

void append_content_stream(Bytes& out, Rng& rng, size_t n) {
  size_t end = out.size() + n;
  while (out.size() < end) {
    std::string line;
    switch (rng() % 4) {
      case 0:
        line = "BT /F" + std::to_string(1 + rng() % 3) + " " + std::to_string(8 + rng() % 10) + " Tf " +
               std::to_string(rng() % 600) + " " + std::to_string(rng() % 800) + " Td (Item " +
               std::to_string(rng() % 100000) + ") Tj ET\n";
        break;
      case 1:
        line = "q 1 0 0 1 " + std::to_string(rng() % 612) + "." + std::to_string(rng() % 100) + " " +
               std::to_string(rng() % 792) + " cm 0 0 " + std::to_string(rng() % 50) + " " +
               std::to_string(rng() % 50) + " re f Q\n";
        break;
      case 2:
        line = std::to_string(rng() % 1000) + " " + std::to_string(rng() % 1000) + " m " +
               std::to_string(rng() % 1000) + " " + std::to_string(rng() % 1000) + " l S\n";
        break;
      default:
        // The subtraction is done in unsigned arithmetic but cannot wrap, since rng() % 700 is at
        // most 699; the result lies between 1 and 700.
        line = "BT 72 " + std::to_string(700 - rng() % 700) + " Td [(Te) " + std::to_string(rng() % 120) +
               " (xt)] TJ ET\n";
        break;
    }
    append(out, line);
  }
  out.resize(end);
}

void append_runs(Bytes& out, Rng& rng, size_t n) {
  size_t end = out.size() + n;
  while (out.size() < end) {
    // Runs are 1 to 600 bytes long, so many exceed 258, the longest match deflate can express, and
    // must be split. Neighbouring runs can draw the same value and merge into a longer one.
    size_t run = 1 + rng() % 600;
    out.insert(out.end(), run, static_cast<uint8_t>(rng() % 4));
  }
  out.resize(end);
}

void append_gradient(Bytes& out, Rng& rng, size_t n) {
  unsigned v = static_cast<unsigned>(rng() % 256);
  for (size_t i = 0; i < n; i++) {
    // The step is -2 to +2. Unsigned wraparound makes the negative steps work: with v at 1 and a
    // draw of 0, v becomes 0xFFFFFFFF and the stored byte is 255.
    v += static_cast<unsigned>(rng() % 5) - 2;
    out.push_back(static_cast<uint8_t>(v));
  }
}

// Random bytes from a small alphabet: many candidates per chain, so the chain budget, the
// good-match quartering and the nice length all come into play.
void append_small_alphabet(Bytes& out, Rng& rng, size_t n) {
  // Gives 2 to 16 distinct letters, starting at 'a'.
  unsigned alphabet = 2 + static_cast<unsigned>(rng() % 15);
  for (size_t i = 0; i < n; i++) out.push_back(static_cast<uint8_t>('a' + rng() % alphabet));
}

// Random data where short strings recur at chosen distances: exercises the window limit,
// the 3-byte distance rule and chains crossing the window move.
void append_distance_repeats(Bytes& out, Rng& rng, size_t n, const std::vector<size_t>& distances,
                             size_t copy_len) {
  size_t end = out.size() + n;
  while (out.size() < end) {
    size_t d = distances[rng() % distances.size()];
    // A copy is possible once the output holds at least d bytes. Until then, and in about two of
    // three later rounds, random bytes are added instead.
    if (out.size() >= d && rng() % 3 == 0) {
      size_t from = out.size() - d;
      // Indexing byte by byte matters twice over: push_back may reallocate the vector, and a copy
      // longer than d reads bytes it has just written. With d = 2 and a tail of "ab", the copy
      // continues as "abab".
      for (size_t i = 0; i < copy_len; i++) out.push_back(out[from + i]);
    } else {
      append_random(out, rng, 1 + rng() % 16);
    }
  }
  out.resize(end);
}

// Joins pieces from randomly chosen generators into exactly n bytes. Both arguments shape the
// result, because the last piece is capped to the room left; n = 0 returns an empty vector without
// drawing a number.
Bytes mixed(uint64_t seed, size_t n) {
  Rng rng(seed);
  Bytes out;
  out.reserve(n);
  while (out.size() < n) {
    // A piece is 1 to 40000 bytes, so a large one can outgrow the 32768-byte window by itself. It
    // is never zero, which guarantees that the loop advances.
    size_t piece = std::min(n - out.size(), static_cast<size_t>(1 + rng() % 40000));
    switch (rng() % 7) {
      case 0: append_text(out, rng, piece); break;
      case 1: append_content_stream(out, rng, piece); break;
      case 2: append_random(out, rng, piece); break;
      case 3: append_runs(out, rng, piece); break;
      case 4: append_gradient(out, rng, piece); break;
      case 5: append_small_alphabet(out, rng, piece); break;
      // The copy length, 3 to 42, is drawn once and holds for the whole piece.
      default: append_distance_repeats(out, rng, piece, {1, 2, 7, 300, 4096, 4097, 20000}, 3 + rng() % 40); break;
    }
  }
  return out;
}

// Matches whose distance-code counts grow a little faster than the Fibonacci numbers, so the
// optimal distance tree is deeper than 15 bits and has to be rebalanced. Each 4-byte copy is
// followed by one fresh byte; no source is copied twice, and sources hold a fresh byte early on,
// so the intended distance is the only one where four bytes match.
Bytes skewed_distances(uint64_t seed) {
  // The smallest distance of each deflate distance code from 0 to 18. Codes 0 to 17 are used; the
  // last entry just closes the range of code 17, which makes 512 the largest distance drawn.
  static const unsigned kDistBase[] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513};
  constexpr size_t kCopy = 4;
  Rng rng(seed);
  std::vector<unsigned> counts = {1, 1};
  while (counts.size() + 1 < std::size(kDistBase)) {
    unsigned below = 0;
    for (size_t i = 0; i + 1 < counts.size(); i++) below += counts[i];
    // Each new count exceeds the sum of all counts before the previous one, so a Huffman build
    // over these counts merges one code at a time into a single chain. The sequence starts 1, 1,
    // 2, 3, 5, 8, 13, 21, 35, where the last comes from ceil(1.05 * 33). Eighteen codes in such a
    // chain reach a depth of 17.
    counts.push_back(static_cast<unsigned>(std::ceil(1.05 * below)));
  }
  std::vector<unsigned> slots;
  // One slot per planned match, holding its distance code; the shuffle spreads the rare codes over
  // the data.
  for (unsigned code = 0; code < counts.size(); code++) slots.insert(slots.end(), counts[code], code);
  std::shuffle(slots.begin(), slots.end(), rng);

  Bytes out;
  // The 600 starting bytes exceed the largest distance of 512, so out.size() - d cannot underflow
  // from the first slot on.
  append_random(out, rng, 600);
  // Runs parallel to out: a set flag means that a copy should not start at that offset.
  std::vector<bool> used(out.size());
  for (unsigned code : slots) {
    size_t d = kDistBase[code];
    // Looks for an unused source within the range of the code. Codes 0 to 3 cover a single
    // distance, so retries change nothing for them; after 50 tries the last draw stands.
    for (int attempt = 0; attempt < 50; attempt++) {
      d = kDistBase[code] + rng() % (kDistBase[code + 1] - kDistBase[code]);
      if (!used[out.size() - d]) break;
    }
    size_t from = out.size() - d;
    used[from] = true;
    // Flags the first two bytes of the copy about to be written. A source starting at its third
    // byte reads two copied bytes and then the fresh one, which is acceptable. This must happen
    // before the pushes, while used and out still have equal length.
    used.insert(used.end(), 2, true);  // sources need a fresh byte among their first three
    for (size_t k = 0; k < kCopy; k++) out.push_back(out[from + k]);
    append_random(out, rng, 1);
    // Brings used back to the length of out; the last two copied bytes and the fresh byte become
    // available as sources.
    used.resize(out.size());
  }
  return out;
}

struct Case {
  std::string name;
  Bytes data;
};

std::vector<Case> corpus() {
  std::vector<Case> cases;
  // This generator is shared by the runs, text, content stream and random cases, so adding or
  // reordering one of them changes the bytes of those that follow. The later cases have their own
  // seeds.
  Rng rng(12345);
  auto add = [&](std::string name, Bytes data) { cases.push_back({std::move(name), std::move(data)}); };
  add("empty", {});
  add("one byte", {'A'});
  add("two bytes", {'A', 'B'});
  add("three equal bytes", {'z', 'z', 'z'});
  add("four equal bytes", {'z', 'z', 'z', 'z'});
  add("run of 100000", Bytes(100000, 'a'));
  add("run of 262 zeros", Bytes(262, 0));
  {
    Bytes b;
    for (int i = 0; i < 3000; i++) append(b, "ab");
    add("two symbols alternating", b);
  }
  {
    Bytes b;
    append_runs(b, rng, 150000);
    add("runs", b);
  }
  {
    Bytes b;
    append_text(b, rng, 200000);
    add("text", b);
  }
  {
    Bytes b;
    append_content_stream(b, rng, 5000);
    add("small content stream", b);
  }
  {
    Bytes b;
    append_content_stream(b, rng, 400000);
    add("content stream", b);
  }
  // Random bytes are almost entirely literals, so these sizes sit near the point where zlib at its
  // default memory level closes a block, after 16383 symbols; 49149 is three times that.
  for (size_t n : {100, 16383, 16384, 16385, 49149, 100000}) {
    Bytes b;
    append_random(b, rng, n);
    add("random " + std::to_string(n), b);
  }
  // The sizes surround the 32768-byte window, twice the window, and twice the window less 262, the
  // lookahead zlib keeps in reserve (258 + 3 + 1).
  for (size_t n : {32767, 32768, 32769, 65536 - 263, 65536 - 262, 65536 - 261, 65535, 65536, 65537,
                   65536 + 262, 98304 + 5}) {
    add("window edge " + std::to_string(n), mixed(n, n));
  }
  {
    Rng r(7);
    Bytes b;
    // zlib searches back at most 32768 - 262 = 32506 bytes, so the distances lie on both sides of
    // that limit. A distance of 32768 is valid in the format but beyond what zlib looks for.
    append_distance_repeats(b, r, 300000, {32504, 32505, 32506, 32507, 32508, 32768}, 12);
    add("matches at the window limit", b);
  }
  {
    Rng r(8);
    Bytes b;
    // At its lazy-matching levels, 4 and up, zlib drops a match of length 3 that lies more than
    // 4096 bytes back, so copies of three bytes at 4096 and 4097 should be treated differently.
    append_distance_repeats(b, r, 200000, {4095, 4096, 4097, 4098, 9000}, 3);
    add("three-byte matches near 4096", b);
  }
  add("skewed distance codes", skewed_distances(99));
  add("mixed 1 MiB", mixed(2024, 1 << 20));
  return cases;
}

TEST(DeflateCompress, MatchesReferenceAtLevelsOneToSix) {
  for (const Case& c : corpus()) {
    // There is no stop after a failure here, so one run reports every case and level that differs.
    for (int level = 1; level <= 6; level++) expect_identical(c.data, level, c.name);
  }
}

TEST(DeflateCompress, MatchesReferenceOnTenMebibytes) {
  Bytes data = mixed(77, 10 << 20);
  for (int level = 1; level <= 6; level++) expect_identical(data, level, "mixed 10 MiB");
}

TEST(DeflateCompress, SmallAndMidSizeInputsMatchReferenceAfterOtherCalls) {
  // Small inputs leave most of the hash table unset; each call below reuses the memory the call
  // before it freed, so a stale entry read by mistake would change the output.
  struct Sized {
    std::string name;
    Bytes data;
  };
  std::vector<Sized> cases;
  auto add = [&](std::string name, auto fill, size_t n) {
    // Seeding with the size makes a case independent of its place in the list.
    Rng rng(n);
    Bytes b;
    fill(b, rng, n);
    b.resize(n);
    cases.push_back({std::move(name), std::move(b)});
  };
  cases.push_back({"empty", {}});
  cases.push_back({"one byte", {0x41}});
  cases.push_back({"two zero bytes", {0, 0}});
  cases.push_back({"three equal bytes", {7, 7, 7}});
  for (size_t n : {size_t{100}, size_t{200}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{40000}, size_t{70000}}) {
    add("random " + std::to_string(n), append_random, n);
    add("runs " + std::to_string(n), append_runs, n);
    add("content " + std::to_string(n), append_content_stream, n);
  }
  // Rows of a one-bit mask widened to bytes, each behind its filter byte.
  Bytes stencil;
  for (int y = 0; y < 40; y++) {
    stencil.push_back(0);
    // Forms a checkerboard with cells 3 bytes wide and 5 rows high: row 0 starts with three 0x00
    // and then three 0xFF, and row 5 starts with 0xFF. With the leading zero a row is 31 bytes.
    for (int x = 0; x < 30; x++) stencil.push_back(((x / 3 + y / 5) % 2) != 0 ? 0xFF : 0x00);
  }
  cases.push_back({"stencil rows", stencil});
  for (int pass = 0; pass < 2; pass++) {
    for (const Sized& c : cases) {
      for (int level = 1; level <= 6; level++) expect_identical(c.data, level, c.name);
      if (HasFatalFailure()) return;
    }
    // The second pass runs in reverse order, so an input follows a different neighbour, often of
    // another size, than in the first pass.
    std::reverse(cases.begin(), cases.end());
  }
}

TEST(DeflateCompress, EmptyInputPins) {
  // The three expected streams differ in their second byte alone, the header byte that carries the
  // level hint. The last four bytes are the Adler-32 of empty input, which is 1.
  EXPECT_EQ(deflate_compress({}, 6), (Bytes{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(deflate_compress({}, 1), (Bytes{0x78, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(deflate_compress({}, 3), (Bytes{0x78, 0x5E, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
}

TEST(DeflateCompress, IncompressibleDataIsStored) {
  Rng rng(5);
  Bytes data;
  append_random(data, rng, 1000);
  Bytes out = deflate_compress(data, 6);
  // Final stored block right after the header, its length and complement, then the bytes.
  ASSERT_EQ(out.size(), 2 + 5 + data.size() + 4);
  EXPECT_EQ(out[2], 0x01);
  // The length is stored low byte first, and its complement follows: 0xFFFF ^ 1000 is 64535. With
  // 2 header bytes and 5 block bytes ahead of it, the data starts at offset 7.
  EXPECT_EQ(out[3] | (out[4] << 8), 1000);
  EXPECT_EQ(out[5] | (out[6] << 8), 0xFFFF ^ 1000);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + 7));
}

TEST(DeflateCompress, HigherLevelsCarryTheSameDeflateData) {
  // Levels 7 to 9 keep the 0x9C header byte; the blocks and trailer are the reference's.
  Bytes data = mixed(31, 300000);
  for (int level = 7; level <= 9; level++) {
    Bytes got = deflate_compress(data, level);
    Bytes want = reference_deflate(data, level);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[1], 0x9C);
    // The reference has another level hint in this byte, so it is copied over before the
    // comparison. The decoding check below then runs on the patched stream.
    got[1] = want[1];
    EXPECT_EQ(first_difference(got, want), "identical") << "level " << level;
    EXPECT_TRUE(inflates_to(got, data));
  }
}

// In zlib, level 0 means no compression and negative values other than -1 are rejected; here
// anything below 1 acts as 1 and anything above 9 as 9.
TEST(DeflateCompress, LevelOutsideRangeIsClamped) {
  Bytes data = mixed(3, 5000);
  EXPECT_EQ(deflate_compress(data, 0), deflate_compress(data, 1));
  EXPECT_EQ(deflate_compress(data, -4), deflate_compress(data, 1));
  Bytes nine = deflate_compress(data, 9);
  EXPECT_EQ(deflate_compress(data, 12), nine);
}

TEST(DeflateCompress, RandomizedDifferential) {
  constexpr int kRounds = 250;
  constexpr size_t kMaxSize = 300000;
  Rng rng(20260101);
  for (int round = 0; round < kRounds; round++) {
    // Log-uniform sizes: many small streams, some past several window moves.
    double exp = std::uniform_real_distribution<double>(0.0, std::log2(static_cast<double>(kMaxSize)))(rng);
    // The exponent is uniform, so an exponent of 10 gives 1023 bytes and about half of the rounds
    // stay below 550. Subtracting 1 makes the empty input possible.
    size_t size = static_cast<size_t>(std::exp2(exp)) - 1;
    uint64_t seed = rng();
    int level = 1 + static_cast<int>(rng() % 6);
    Bytes data = mixed(seed, size);
    expect_identical(data, level, "round " + std::to_string(round) + " seed " + std::to_string(seed));
    if (HasFatalFailure()) return;
  }
}

// Real page content: the Flate streams of the shared corpus's PDF files, decoded, and the raw
// files themselves (mostly already-compressed data, so stored blocks).
TEST(DeflateCompress, MatchesReferenceOnCorpusFiles) {
  auto dir = tesk::testing::corpus_dir();
  if (!dir || !std::filesystem::is_directory(*dir + "/qpdf")) GTEST_SKIP() << "shared corpus not present";
  constexpr size_t kMaxStreamOutput = 1 << 20;
  constexpr size_t kMaxDecodedTotal = 6 << 20;
  constexpr size_t kMaxRawTotal = 3 << 20;
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(*dir + "/qpdf")) {
    if (entry.path().extension() == ".pdf") paths.push_back(entry.path().string());
  }
  // Directory iteration has no fixed order. Because the byte budgets cut the list short, sorting
  // is what keeps the selection of files the same between runs.
  std::sort(paths.begin(), paths.end());
  size_t decoded_total = 0;
  size_t raw_total = 0;
  size_t streams = 0;
  for (const std::string& path : paths) {
    Bytes file = tesk::testing::read_file(path);
    // The budget is tested before the file is added, so the last file taken may carry the total
    // past the limit.
    if (raw_total < kMaxRawTotal) {
      raw_total += file.size();
      for (int level : {1, 6}) expect_identical(file, level, path);
    }
    static constexpr std::string_view kKeyword = "stream";
    auto it = file.begin();
    while (decoded_total < kMaxDecodedTotal &&
           (it = std::search(it, file.end(), kKeyword.begin(), kKeyword.end())) != file.end()) {
      // Moving past the keyword first ensures progress on each continue below. The search also
      // hits the tail of "endstream"; what follows there normally fails to inflate and is dropped.
      it += kKeyword.size();
      auto start = it;
      // Skips the line ending between the keyword and the data, either CR LF or a single LF.
      if (start != file.end() && *start == '\r') ++start;
      if (start != file.end() && *start == '\n') ++start;
      z_stream zs{};
      if (inflateInit(&zs) != Z_OK) break;
      Bytes out(kMaxStreamOutput);
      zs.next_in = const_cast<Bytef*>(&*start);
      // The rest of the file is offered as input, since inflate finds the end of the stream by
      // itself and the length entry of the PDF object need not be parsed.
      zs.avail_in = static_cast<uInt>(file.end() - start);
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&zs, Z_FINISH);
      out.resize(zs.total_out);
      inflateEnd(&zs);
      // Drops data that is not a complete zlib stream, streams that decode to more than 1 MiB, and
      // results too short to be of interest.
      if (rc != Z_STREAM_END || out.size() < 64) continue;
      streams++;
      decoded_total += out.size();
      for (int level = 1; level <= 6; level++) expect_identical(out, level, path + " stream");
      if (HasFatalFailure()) return;
    }
    if (HasFatalFailure()) return;
  }
  // Without this check the test would pass even if no stream had been decoded.
  EXPECT_GT(streams, 0u);
}

// ---- the switch ----

TEST(ZlibCompress, SwitchIsOffByDefaultAndUsesPlatformLevelSix) {
  EXPECT_FALSE(own_deflate);
  // The length is above 262144, where the own encoder would work at level 1. A match with the
  // level 6 reference therefore also shows that the platform encoder ran.
  Bytes data = mixed(11, 400000);
  Bytes out = zlib_compress(data);
  EXPECT_EQ(out, reference_deflate(data, 6));
  EXPECT_TRUE(inflates_to(out, data));
  EXPECT_TRUE(inflates_to(zlib_compress({}), {}));
}

TEST(ZlibCompress, OwnEncoderLevelDependsOnInputLength) {
  OwnDeflateSetting on(true);
  // 262144 and 262145 pin the boundary: the first is the largest input still compressed at level
  // 6, the second the smallest at level 1.
  for (size_t n : {size_t{0}, size_t{1000}, size_t{262144}, size_t{262145}, size_t{500000}}) {
    Bytes data = mixed(n + 1, n);
    Bytes out = zlib_compress(data);
    int level = n <= 262144 ? 6 : 1;
    EXPECT_EQ(out, reference_deflate(data, level)) << n;
    EXPECT_EQ(out, deflate_compress(data, level)) << n;
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[1], level == 6 ? 0x9C : 0x01) << n;
  }
}

// Covers both ways of restoring, the explicit call and the end of the scope, and shows that the
// switch belongs to a thread.
TEST(ZlibCompress, SettingRestoresThePreviousValue) {
  EXPECT_FALSE(own_deflate);
  {
    OwnDeflateSetting outer(true);
    EXPECT_TRUE(own_deflate);
    {
      OwnDeflateSetting inner(false);
      EXPECT_FALSE(own_deflate);
      inner.restore();
      EXPECT_TRUE(own_deflate);
      inner.restore();  // a second restore changes nothing
      EXPECT_TRUE(own_deflate);
    }
    // The inner object has been destroyed after its explicit restore, and its destructor must not
    // have altered the value again.
    EXPECT_TRUE(own_deflate);
    // Starts as true so that the check passes only if the new thread really reads false, while
    // this thread still has the switch on.
    bool other_thread_value = true;
    std::thread([&] { other_thread_value = own_deflate; }).join();
    EXPECT_FALSE(other_thread_value);
  }
  // The outer object had no explicit restore, so this result comes from its destructor.
  EXPECT_FALSE(own_deflate);
}

}  // namespace
