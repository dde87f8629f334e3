// Padded base64 with a strict decoder.
#include "platform/webapp/base64.hpp"

#include <array>

#include <tesk/memory_hint.hpp>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TESK_BASE64_AVX2 1
#endif

namespace tesk::webapp {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

// Bit 31 of a decoding table entry marks a character outside the alphabet.
constexpr uint32_t kInvalid = uint32_t{1} << 31;

// For each of the four places in a group, every character's six bits already shifted to their
// place in the group's 24 bits, so a group decodes with four look-ups and three ORs.
constexpr std::array<std::array<uint32_t, 256>, 4> make_shifted() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (int place = 0; place < 4; ++place) {
    for (int c = 0; c < 256; ++c) {
      const int d = kTable[static_cast<size_t>(c)];
      t[static_cast<size_t>(place)][static_cast<size_t>(c)] =
          d < 0 ? kInvalid : static_cast<uint32_t>(d) << (18 - 6 * place);
    }
  }
  return t;
}
constexpr auto kShifted = make_shifted();

#if defined(TESK_BASE64_AVX2)
constexpr size_t kBlockChars = 32;  // one register of text gives 24 bytes
constexpr size_t kBlockStore = 32;  // but the store writes a whole register

// Decodes blocks of 32 characters while every one is in the alphabet and returns how many
// characters it took; it stops before a block with anything else (padding included), which
// the table loop then judges. The character classes come from two nibble tables: a byte is in
// the alphabet when the tables of its low and high nibble share no bit.
__attribute__((target("avx2"))) size_t decode_blocks_avx2(const uint8_t* in, size_t chars, uint8_t* out,
                                                           size_t out_room) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // Added to a character by its high nibble ('/' moved to its own row) gives its six bits.
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                            -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                         10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  size_t done = 0, written = 0;
  while (chars - done >= kBlockChars && out_room - written >= kBlockStore) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(x, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(x, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i is_slash = _mm256_cmpeq_epi8(x, mask_2f);
    x = _mm256_add_epi8(x, _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(is_slash, hi_nibbles)));
    // Four 6-bit values to 24 bits per 32-bit lane, then the three bytes of each lane in order.
    x = _mm256_madd_epi16(_mm256_maddubs_epi16(x, pack_pairs), pack_quads);
    x = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(x, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + written), x);
    done += kBlockChars;
    written += kBlockChars / 4 * 3;
  }
  return done;
}

bool has_avx2() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}
#endif
}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  std::vector<uint8_t> out;
  if (!base64_decode_into(text, out)) return std::nullopt;
  return out;
}

bool base64_decode_into(std::string_view text, std::vector<uint8_t>& out) {
  if (text.size() % 4 != 0) return false;
  if (text.empty()) {
    out.clear();
    return true;
  }
  // Only the last group may end in padding: "x===" never decodes, "xx==" gives one byte and
  // "xxx=" two. The pad characters then stand for zero bits.
  size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t groups = text.size() / 4;
  const size_t size = groups * 3 - pad;
  if (out.capacity() < size) {
    std::vector<uint8_t>().swap(out);
    out.reserve(size);
    json::advise_huge_pages(out.data(), size);
  }
  out.resize(size);  // every byte is written below
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  uint8_t* to = out.data();
  size_t g = 0;
#if defined(TESK_BASE64_AVX2)
  // All but the last group, which may hold padding.
  if (has_avx2()) {
    g = decode_blocks_avx2(in, (groups - 1) * 4, to, size) / 4;
    in += g * 4;
    to += g * 3;
  }
#endif
  uint32_t bad = 0;  // the high bit is set once any character was outside the alphabet
  for (; g + 1 < groups; ++g, in += 4, to += 3) {
    const uint32_t v = kShifted[0][in[0]] | kShifted[1][in[1]] | kShifted[2][in[2]] | kShifted[3][in[3]];
    bad |= v;
    to[0] = static_cast<uint8_t>(v >> 16);
    to[1] = static_cast<uint8_t>(v >> 8);
    to[2] = static_cast<uint8_t>(v);
  }
  uint32_t v = kShifted[0][in[0]] | kShifted[1][in[1]];
  if (pad < 2) v |= kShifted[2][in[2]];
  if (pad < 1) v |= kShifted[3][in[3]];
  bad |= v;
  if (bad & kInvalid) return false;
  to[0] = static_cast<uint8_t>(v >> 16);
  if (pad < 2) to[1] = static_cast<uint8_t>(v >> 8);
  if (pad < 1) to[2] = static_cast<uint8_t>(v);
  return true;
}

}  // namespace tesk::webapp
