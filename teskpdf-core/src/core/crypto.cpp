// Portable digests and ciphers, and the run-time choice between them and the instruction-set
// paths in crypto_aesni.cpp. AES tables are built at compile time, so no initialisation races.
#include "core/crypto.hpp"

#include <algorithm>
#include <cstring>

namespace tesk::pdf {

// Implemented in crypto_aesni.cpp; callable only when the matching cpu_has_* is true.
namespace crypto_hw {
// Computes MD5, SHA-2, RC4 and AES-CBC over byte spans and derives per-object keys from a file
// key. The digests share one flow: update() passes bytes to absorb(), which buffers partial blocks
// and gives whole ones to a compression function, while finish() pads through the same route and
// then resets the object. AES work starts in aes_expand_key(), whose two schedules serve either
// the hardware routines or the table code. The choice between those reads a per-thread limit
// together with a cached CPU check, and ScopedCryptoPath lowers that limit for the length of a
// scope.
bool cpu_has_aes();
bool cpu_has_wide_aes();
bool cpu_has_sha();
void aes_encrypt_block(const AesKey& key, const uint8_t* in, uint8_t* out);
void aes_decrypt_block(const AesKey& key, const uint8_t* in, uint8_t* out);
void aes_cbc_encrypt(const AesKey& key, const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks);
void aes_cbc_decrypt(const AesKey& key, const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks);
void aes_cbc_decrypt_wide(const AesKey& key, const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks);
void sha256_blocks(uint32_t* state, const uint8_t* data, size_t blocks);
}  // namespace crypto_hw

namespace {

// Per thread, so a limit lowered on one thread leaves the choice on the others alone. The starting
// value restricts nothing.
thread_local CryptoPath t_path_limit = CryptoPath::Widest;

bool use_aes_hardware() { return t_path_limit != CryptoPath::Portable && aes_hardware_available(); }
// The wide path needs the limit to be exactly Widest, while the plain AES and SHA checks accept
// anything but Portable. A limit of Aes128 therefore still allows hardware SHA-256.
bool use_wide_aes() { return t_path_limit == CryptoPath::Widest && aes_wide_hardware_available(); }
bool use_sha_hardware() { return t_path_limit != CryptoPath::Portable && sha256_hardware_available(); }

// The rotate helpers need n strictly between 0 and the word width. With n = 0 the second shift
// would be by the full width, which is undefined.
constexpr uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
constexpr uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
constexpr uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// The load and store helpers work byte by byte, so neither the alignment of p nor the byte order
// of the host matters.
uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t load_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint64_t load_be64(const uint8_t* p) { return uint64_t(load_be32(p)) << 32 | load_be32(p + 4); }
void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void store_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
void store_be64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}

// Feeds data into a block buffer, handing whole blocks to compress(ptr, count).
template <size_t Block, class Compress>
void absorb(std::array<uint8_t, Block>& buffer, uint64_t& length, std::span<const uint8_t> data,
            Compress&& compress) {
  // length counts every byte taken since the last reset, so its remainder is also the fill level
  // of the buffer. It has to be read before length grows on the next line.
  size_t used = size_t(length % Block);
  length += data.size();
  const uint8_t* p = data.data();
  size_t n = data.size();
  // An empty span may carry a null pointer, which must not reach memcpy.
  if (n == 0) return;
  if (used != 0) {
    // Tops up the partial block first. With 64-byte blocks, 60 bytes held and 10 arriving, 4
    // complete the block, it is compressed, and the other 6 go to the start of the buffer.
    size_t take = std::min(Block - used, n);
    std::memcpy(buffer.data() + used, p, take);
    p += take;
    n -= take;
    // The block is still not full, so its bytes wait in the buffer for the next call.
    if (used + take < Block) return;
    compress(buffer.data(), 1);
  }
  if (n >= Block) {
    // Whole blocks are compressed straight from the caller's memory without passing through the
    // buffer.
    compress(p, n / Block);
    p += n / Block * Block;
    n %= Block;
  }
  if (n != 0) std::memcpy(buffer.data(), p, n);
}

// The standard message padding: 0x80, zeros, then the bit length in a field of field_size bytes
// (little-endian for MD5, big-endian for SHA-2; only its low 64 bits can be non-zero).
template <size_t Block, class Compress>
void pad_message(std::array<uint8_t, Block>& buffer, uint64_t& length, size_t field_size, bool big_endian,
                 Compress&& compress) {
  // Taken before the padding is absorbed, because absorb() adds the pad bytes to length too.
  uint64_t bits = length * 8;
  // Two blocks are enough: the longest padding is Block + field_size bytes, reached when the
  // length field just fails to fit.
  std::array<uint8_t, 2 * Block> pad{};
  size_t used = size_t(length % Block);
  // Uses the current block if 0x80 and the length field still fit, otherwise runs on into the
  // next. With 64-byte blocks and an 8-byte field, 55 bytes held need 64 - 55 = 9 pad bytes, but
  // 56 held need 128 - 56 = 72.
  size_t pad_len = (used < Block - field_size ? Block : 2 * Block) - used;
  pad[0] = 0x80;
  uint8_t* field = pad.data() + pad_len - field_size;
  for (size_t i = 0; i < 8; ++i) {
    if (big_endian) {
      // Fills the field from its last byte backwards. In a 16-byte field the upper eight bytes
      // keep the zeros that pad started with.
      field[field_size - 1 - i] = uint8_t(bits >> (8 * i));
    } else {
      field[i] = uint8_t(bits >> (8 * i));
    }
  }
  // The padded total is a multiple of Block, so this call compresses everything and the state is
  // final when it returns.
  absorb(buffer, length, std::span<const uint8_t>(pad.data(), pad_len), compress);
}

// ---- MD5 -------------------------------------------------------------------------------

constexpr uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// One row for each group of 16 steps, and the four shifts of a row repeat within the group.
constexpr int kMd5Shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Runs 64 steps on a copy of the state for each block and adds the result back, so each block's
// output is the next one's input. All sums wrap modulo 2^32.
void md5_blocks(std::array<uint32_t, 4>& state, const uint8_t* data, size_t blocks) {
  for (; blocks != 0; --blocks, data += 64) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load_le32(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      switch (i / 16) {
        case 0: f = (b & c) | (~b & d); g = i; break;
        // g picks the message word for the step, and each group visits all 16 words in its own
        // order. Here step 16 takes word (5 * 16 + 1) % 16 = 1 and step 17 takes word 6.
        case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
        case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
      }
      // Has to read a before the shift below overwrites it.
      f += a + kMd5K[i] + m[g];
      a = d;
      d = c;
      c = b;
      // b changes last, after c has taken its old value. The rotation applies to the sum f alone,
      // and the old b is added afterwards.
      b += rotl32(f, kMd5Shift[i / 16][i % 4]);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
  }
}

// ---- SHA-256 ---------------------------------------------------------------------------

constexpr std::array<uint32_t, 8> kSha256Initial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Expands each 64-byte block to 64 words, mixes them into a copy of the state and adds that copy
// back. It takes a bare pointer to eight words, like the hardware routine it stands in for.
void sha256_blocks_portable(uint32_t* state, const uint8_t* data, size_t blocks) {
  for (; blocks != 0; --blocks, data += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr32(w[i - 15], 7) ^ rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr32(w[i - 2], 17) ^ rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
      // Each new word depends on earlier ones only, so the schedule must be filled in rising
      // order. For example, w[16] is built from w[0], w[1], w[9] and w[14].
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = h + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + ((e & f) ^ (~e & g)) + kSha256RoundConstants[i] + w[i];
      uint32_t t2 = (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // t1 and t2 already hold all that is needed from the old values, so the variables can move
      // down one place. The moves run from h to a, since the other direction would copy one value
      // through them all.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

// The path is chosen on each call, not once per digest. Both routines must therefore keep the same
// word order in state, as one message may be hashed partly under one limit and partly under
// another.
void sha256_blocks(std::array<uint32_t, 8>& state, const uint8_t* data, size_t blocks) {
  if (use_sha_hardware()) {
    crypto_hw::sha256_blocks(state.data(), data, blocks);
  } else {
    sha256_blocks_portable(state.data(), data, blocks);
  }
}

// ---- SHA-384 / SHA-512 -----------------------------------------------------------------

constexpr uint64_t kSha512K[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

// Follows the same flow as SHA-256 with 64-bit words, 128-byte blocks and 80 rounds, and its own
// rotation and shift amounts. There is no hardware branch, so the path limit has no effect here.
void sha512_blocks(std::array<uint64_t, 8>& state, const uint8_t* data, size_t blocks) {
  for (; blocks != 0; --blocks, data += 128) {
    uint64_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = load_be64(data + 8 * i);
    for (int i = 16; i < 80; ++i) {
      uint64_t s0 = rotr64(w[i - 15], 1) ^ rotr64(w[i - 15], 8) ^ (w[i - 15] >> 7);
      uint64_t s1 = rotr64(w[i - 2], 19) ^ rotr64(w[i - 2], 61) ^ (w[i - 2] >> 6);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 80; ++i) {
      uint64_t t1 = h + (rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41)) + ((e & f) ^ (~e & g)) + kSha512K[i] + w[i];
      uint64_t t2 = (rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

// ---- AES tables ------------------------------------------------------------------------

constexpr uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }
// Multiplies in the AES field by doubling a for each bit of b and xoring in the doublings whose
// bit is set. For gf_mul(0x63, 3) that is 0x63 ^ 0xc6 = 0xa5.
constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  while (b != 0) {
    if (b & 1) p ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return p;
}
constexpr uint8_t rotl8(uint8_t x, int n) { return uint8_t((x << n) | (x >> (8 - n))); }

// te[k] and td[k] are te[0] and td[0] rotated right by 8k bits, so a byte's contribution comes out
// already in place and a column costs four lookups. The members take 512 + 8192 = 8704 bytes.
struct AesTables {
  uint8_t sbox[256]{};
  uint8_t inv_sbox[256]{};
  uint32_t te[4][256]{};  // SubBytes + MixColumns, one table per byte position
  uint32_t td[4][256]{};  // InvSubBytes + InvMixColumns
};

// The order of the stages matters: inv_sbox is read off the finished sbox, and the round tables
// need both.
constexpr AesTables make_aes_tables() {
  AesTables t;
  // Walk the multiplicative group with generator 3 (p) and its inverse (q) together, so each
  // step yields the inverse of p; then apply the affine map.
  uint8_t p = 1, q = 1;
  // The loop tests at the end because p starts at the value that stops it. The first pass gives p
  // = 0x03 and q = 0xf6, its inverse, so x is 0x18 and sbox[3] becomes 0x18 ^ 0x63 = 0x7b. The
  // walk covers all 255 non-zero values before p returns to 1.
  do {
    p = uint8_t(p ^ (p << 1) ^ ((p & 0x80) ? 0x1b : 0));
    q ^= uint8_t(q << 1);
    q ^= uint8_t(q << 2);
    q ^= uint8_t(q << 4);
    if (q & 0x80) q ^= 0x09;
    uint8_t x = uint8_t(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4));
    t.sbox[p] = uint8_t(x ^ 0x63);
  } while (p != 1);
  // Zero has no inverse and the walk never reaches it, so its entry is set by hand to the affine
  // constant.
  t.sbox[0] = 0x63;
  for (int i = 0; i < 256; ++i) t.inv_sbox[t.sbox[i]] = uint8_t(i);
  for (int i = 0; i < 256; ++i) {
    uint8_t s = t.sbox[i];
    // Packs one MixColumns column, top byte first, with the factors 2, 1, 1, 3. For i = 0, s is
    // 0x63 and the word is 0xc66363a5.
    uint32_t e = uint32_t(gf_mul(s, 2)) << 24 | uint32_t(s) << 16 | uint32_t(s) << 8 | gf_mul(s, 3);
    uint8_t si = t.inv_sbox[i];
    uint32_t d = uint32_t(gf_mul(si, 14)) << 24 | uint32_t(gf_mul(si, 9)) << 16 |
                 uint32_t(gf_mul(si, 13)) << 8 | gf_mul(si, 11);
    for (int k = 0; k < 4; ++k) {
      // k = 0 bypasses rotr32, whose shift by 32 would not be allowed in a constant expression.
      // For i = 0, te[1] holds 0xa5c66363.
      t.te[k][i] = k == 0 ? e : rotr32(e, 8 * k);
      t.td[k][i] = k == 0 ? d : rotr32(d, 8 * k);
    }
  }
  return t;
}

constexpr AesTables kAes = make_aes_tables();
// Stops the build if a change to the generator breaks these known S-box entries.
static_assert(kAes.sbox[0x00] == 0x63 && kAes.sbox[0x53] == 0xed && kAes.inv_sbox[0x63] == 0x00);

// Substitutes the four bytes of a word independently and keeps their positions, as key expansion
// needs.
uint32_t sub_word(uint32_t w) {
  return uint32_t(kAes.sbox[w >> 24]) << 24 | uint32_t(kAes.sbox[(w >> 16) & 0xff]) << 16 |
         uint32_t(kAes.sbox[(w >> 8) & 0xff]) << 8 | kAes.sbox[w & 0xff];
}

// Round keys as words for the table code, read once per call rather than once per block.
struct RoundWords {
  // Only rows 0 to rounds hold keys, and the rest stay zero. Each word is loaded big-endian to
  // match the way the block functions load their state columns.
  uint32_t w[kAesMaxRounds + 1][4];
  int rounds;
};

// Works on either schedule of an AesKey. The caller must pass the encrypt one for encryption and
// the decrypt one for decryption, since nothing in the result tells them apart.
RoundWords round_words(const std::array<std::array<uint8_t, kAesBlockSize>, kAesMaxRounds + 1>& keys, int rounds) {
  RoundWords out{};
  out.rounds = rounds;
  for (int r = 0; r <= rounds; ++r) {
    for (int c = 0; c < 4; ++c) out.w[r][c] = load_be32(keys[size_t(r)].data() + 4 * c);
  }
  return out;
}

// Keeps the block as four column words: one key xor, then rounds - 1 table rounds, then a last
// round without MixColumns. The input is read in full before anything is stored, so in and out may
// be the same block.
void aes_encrypt_block_portable(const RoundWords& key, const uint8_t* in, uint8_t* out) {
  const auto& te = kAes.te;
  auto rk = [&](int r, int c) { return key.w[r][c]; };
  uint32_t s0 = load_be32(in) ^ rk(0, 0), s1 = load_be32(in + 4) ^ rk(0, 1);
  uint32_t s2 = load_be32(in + 8) ^ rk(0, 2), s3 = load_be32(in + 12) ^ rk(0, 3);
  for (int r = 1; r < key.rounds; ++r) {
    // ShiftRows is done by the choice of columns: the bytes come from s0, s1, s2 and s3 in turn,
    // and each following line starts one column later.
    uint32_t t0 = te[0][s0 >> 24] ^ te[1][(s1 >> 16) & 0xff] ^ te[2][(s2 >> 8) & 0xff] ^ te[3][s3 & 0xff] ^ rk(r, 0);
    uint32_t t1 = te[0][s1 >> 24] ^ te[1][(s2 >> 16) & 0xff] ^ te[2][(s3 >> 8) & 0xff] ^ te[3][s0 & 0xff] ^ rk(r, 1);
    uint32_t t2 = te[0][s2 >> 24] ^ te[1][(s3 >> 16) & 0xff] ^ te[2][(s0 >> 8) & 0xff] ^ te[3][s1 & 0xff] ^ rk(r, 2);
    uint32_t t3 = te[0][s3 >> 24] ^ te[1][(s0 >> 16) & 0xff] ^ te[2][(s1 >> 8) & 0xff] ^ te[3][s2 & 0xff] ^ rk(r, 3);
    // All four results must exist before any column is replaced, because each of them reads all
    // four old columns.
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  const uint8_t* sb = kAes.sbox;
  // The tables have MixColumns built in, so the final round uses the plain S-box and puts the
  // bytes together itself.
  auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, int col) {
    return (uint32_t(sb[a >> 24]) << 24 | uint32_t(sb[(b >> 16) & 0xff]) << 16 |
            uint32_t(sb[(c >> 8) & 0xff]) << 8 | sb[d & 0xff]) ^
           rk(key.rounds, col);
  };
  uint32_t o0 = last(s0, s1, s2, s3, 0), o1 = last(s1, s2, s3, s0, 1);
  uint32_t o2 = last(s2, s3, s0, s1, 2), o3 = last(s3, s0, s1, s2, 3);
  store_be32(out, o0);
  store_be32(out + 4, o1);
  store_be32(out + 8, o2);
  store_be32(out + 12, o3);
}

// Mirrors the encryption with the td tables, and the columns step the other way (s0, s3, s2, s1)
// to undo ShiftRows. The key words must come from the decrypt schedule, whose inner keys have been
// through InvMixColumns to suit this order of steps.
void aes_decrypt_block_portable(const RoundWords& key, const uint8_t* in, uint8_t* out) {
  const auto& td = kAes.td;
  auto rk = [&](int r, int c) { return key.w[r][c]; };
  uint32_t s0 = load_be32(in) ^ rk(0, 0), s1 = load_be32(in + 4) ^ rk(0, 1);
  uint32_t s2 = load_be32(in + 8) ^ rk(0, 2), s3 = load_be32(in + 12) ^ rk(0, 3);
  for (int r = 1; r < key.rounds; ++r) {
    uint32_t t0 = td[0][s0 >> 24] ^ td[1][(s3 >> 16) & 0xff] ^ td[2][(s2 >> 8) & 0xff] ^ td[3][s1 & 0xff] ^ rk(r, 0);
    uint32_t t1 = td[0][s1 >> 24] ^ td[1][(s0 >> 16) & 0xff] ^ td[2][(s3 >> 8) & 0xff] ^ td[3][s2 & 0xff] ^ rk(r, 1);
    uint32_t t2 = td[0][s2 >> 24] ^ td[1][(s1 >> 16) & 0xff] ^ td[2][(s0 >> 8) & 0xff] ^ td[3][s3 & 0xff] ^ rk(r, 2);
    uint32_t t3 = td[0][s3 >> 24] ^ td[1][(s2 >> 16) & 0xff] ^ td[2][(s1 >> 8) & 0xff] ^ td[3][s0 & 0xff] ^ rk(r, 3);
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  // As in encryption, the last round leaves out the column mixing and needs only the inverse
  // S-box.
  const uint8_t* sb = kAes.inv_sbox;
  auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, int col) {
    return (uint32_t(sb[a >> 24]) << 24 | uint32_t(sb[(b >> 16) & 0xff]) << 16 |
            uint32_t(sb[(c >> 8) & 0xff]) << 8 | sb[d & 0xff]) ^
           rk(key.rounds, col);
  };
  uint32_t o0 = last(s0, s3, s2, s1, 0), o1 = last(s1, s0, s3, s2, 1);
  uint32_t o2 = last(s2, s1, s0, s3, 2), o3 = last(s3, s2, s1, s0, 3);
  store_be32(out, o0);
  store_be32(out + 4, o1);
  store_be32(out + 8, o2);
  store_be32(out + 12, o3);
}

void xor_block(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
  for (size_t i = 0; i < kAesBlockSize; ++i) dst[i] = a[i] ^ b[i];
}

// Chains strictly in order, because each block is xored with the ciphertext of the one before it.
// iv must point to 16 readable bytes and out must have room for all the blocks.
void cbc_encrypt_raw(const AesKey& key, const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks) {
  // With no blocks the pointers may be null, so nothing below may touch them.
  if (blocks == 0) return;
  if (use_aes_hardware()) {
    crypto_hw::aes_cbc_encrypt(key, iv, in, out, blocks);
    return;
  }
  const RoundWords words = round_words(key.encrypt, key.rounds);
  const uint8_t* prev = iv;
  for (size_t b = 0; b < blocks; ++b) {
    uint8_t x[kAesBlockSize];
    xor_block(x, in + b * kAesBlockSize, prev);
    aes_encrypt_block_portable(words, x, out + b * kAesBlockSize);
    // Points into the output instead of copying it, as a finished ciphertext block is not written
    // again.
    prev = out + b * kAesBlockSize;
  }
}

// in and out must not overlap.
void cbc_decrypt_raw(const AesKey& key, const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks) {
  if (blocks == 0) return;
  // The wide path has to be tested first, since the plain hardware check can also be true under
  // the Widest limit and would hide it. Decryption can work on several blocks at once because each
  // needs only ciphertext, which is all present at the start.
  if (use_wide_aes()) {
    crypto_hw::aes_cbc_decrypt_wide(key, iv, in, out, blocks);
    return;
  }
  if (use_aes_hardware()) {
    crypto_hw::aes_cbc_decrypt(key, iv, in, out, blocks);
    return;
  }
  const RoundWords words = round_words(key.decrypt, key.rounds);
  const uint8_t* prev = iv;
  for (size_t b = 0; b < blocks; ++b) {
    uint8_t x[kAesBlockSize];
    aes_decrypt_block_portable(words, in + b * kAesBlockSize, x);
    xor_block(out + b * kAesBlockSize, x, prev);
    // The next block is xored with this ciphertext block, read from in. If out overlapped in, the
    // plaintext written above could already have replaced it.
    prev = in + b * kAesBlockSize;
  }
}

// Gives the raw routines a full block whatever the caller passed: a 12-byte iv gets four zero
// bytes at the end, and anything beyond 16 bytes is ignored.
std::array<uint8_t, kAesBlockSize> iv_block(std::span<const uint8_t> iv) {
  std::array<uint8_t, kAesBlockSize> block{};
  std::copy_n(iv.begin(), std::min(iv.size(), kAesBlockSize), block.begin());
  return block;
}

}  // namespace

// ---- digests ---------------------------------------------------------------------------

void Md5::reset() {
  // The buffer needs no clearing, because with length_ at zero its old bytes count as free space.
  state_ = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  length_ = 0;
}

void Md5::update(std::span<const uint8_t> data) {
  absorb(buffer_, length_, data, [this](const uint8_t* p, size_t n) { md5_blocks(state_, p, n); });
}

// MD5 stores both the length field and the digest words little-endian, unlike the SHA-2 digests
// below. The closing reset() comes after the state is copied out and leaves the object ready for a
// new message.
std::array<uint8_t, kMd5DigestSize> Md5::finish() {
  pad_message(buffer_, length_, 8, false, [this](const uint8_t* p, size_t n) { md5_blocks(state_, p, n); });
  std::array<uint8_t, kMd5DigestSize> out{};
  for (size_t i = 0; i < 4; ++i) store_le32(out.data() + 4 * i, state_[i]);
  reset();
  return out;
}

void Sha256::reset() {
  state_ = kSha256Initial;
  length_ = 0;
}

void Sha256::update(std::span<const uint8_t> data) {
  absorb(buffer_, length_, data, [this](const uint8_t* p, size_t n) { sha256_blocks(state_, p, n); });
}

// Works like Md5::finish(), but with the length field and the digest words big-endian.
std::array<uint8_t, kSha256DigestSize> Sha256::finish() {
  pad_message(buffer_, length_, 8, true, [this](const uint8_t* p, size_t n) { sha256_blocks(state_, p, n); });
  std::array<uint8_t, kSha256DigestSize> out{};
  for (size_t i = 0; i < 8; ++i) store_be32(out.data() + 4 * i, state_[i]);
  reset();
  return out;
}

// Caps the output size at the full digest, so the range taken in finish() stays inside its array.
// The initial hash is kept as a member because each reset() starts from it again.
Sha512Family::Sha512Family(const std::array<uint64_t, 8>& initial_hash, size_t output_size)
    : initial_(initial_hash), output_size_(std::min(output_size, kSha512DigestSize)) {
  reset();
}

void Sha512Family::reset() {
  state_ = initial_;
  length_ = 0;
}

void Sha512Family::update(std::span<const uint8_t> data) {
  absorb(buffer_, length_, data, [this](const uint8_t* p, size_t n) { sha512_blocks(state_, p, n); });
}

// The 16-byte length field moves the padding limit to 128 - 16 = 112: with 111 bytes held the
// padding ends in the same block, with 112 it needs another. The full digest is computed first,
// and only its first output_size_ bytes are returned.
std::vector<uint8_t> Sha512Family::finish() {
  pad_message(buffer_, length_, 16, true, [this](const uint8_t* p, size_t n) { sha512_blocks(state_, p, n); });
  std::array<uint8_t, kSha512DigestSize> full{};
  for (size_t i = 0; i < 8; ++i) store_be64(full.data() + 8 * i, state_[i]);
  reset();
  return std::vector<uint8_t>(full.begin(), full.begin() + std::ptrdiff_t(output_size_));
}

std::vector<uint8_t> md5_digest(std::span<const uint8_t> data) {
  Md5 md5;
  md5.update(data);
  auto d = md5.finish();
  return {d.begin(), d.end()};
}

std::vector<uint8_t> sha256_digest(std::span<const uint8_t> data) {
  Sha256 sha;
  sha.update(data);
  auto d = sha.finish();
  return {d.begin(), d.end()};
}

// SHA-384 and SHA-512 share this whole computation and differ only in the initial hash and in how
// much of the result is kept.
std::vector<uint8_t> sha512_family_digest(std::span<const uint8_t> data,
                                          const std::array<uint64_t, 8>& initial_hash, size_t output_size) {
  Sha512Family sha(initial_hash, output_size);
  sha.update(data);
  return sha.finish();
}

std::vector<uint8_t> sha384_digest(std::span<const uint8_t> data) {
  return sha512_family_digest(data, kSha384InitialHash, kSha384DigestSize);
}

std::vector<uint8_t> sha512_digest(std::span<const uint8_t> data) {
  return sha512_family_digest(data, kSha512InitialHash, kSha512DigestSize);
}

// ---- RC4 -------------------------------------------------------------------------------

void rc4_apply_in_place(std::span<const uint8_t> key, std::span<uint8_t> data) {
  // An empty key leaves the data as it is. Without this return, key.size() would be a zero divisor
  // in the key setup.
  if (key.empty()) return;
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = uint8_t(i);
  uint8_t j = 0;
  for (size_t i = 0; i < 256; ++i) {
    // The cast wraps the sum modulo 256, which keeps j a valid index. A key shorter than 256 bytes
    // is repeated.
    j = uint8_t(j + s[i] + key[i % key.size()]);
    std::swap(s[i], s[j]);
  }
  uint8_t x = 0, y = 0;
  for (uint8_t& byte : data) {
    x = uint8_t(x + 1);
    y = uint8_t(y + s[x]);
    std::swap(s[x], s[y]);
    // The index uses both entries after the swap. The keystream does not depend on the data, so
    // running the same key over the result gives the input back.
    byte ^= s[uint8_t(s[x] + s[y])];
  }
}

// Leaves the input alone and works on a copy, which is returned unchanged if the key is empty.
std::vector<uint8_t> rc4_apply(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(data.begin(), data.end());
  rc4_apply_in_place(key, out);
  return out;
}

// ---- AES -------------------------------------------------------------------------------

AesKey aes_expand_key(std::span<const uint8_t> key_bytes) {
  constexpr size_t kMaxKeyBytes = 32;
  // Rounds the key up to the next AES size, fills the gap with zeros and cuts anything past 32
  // bytes: 5 bytes become 16, 20 become 24, and 40 are cut to 32.
  size_t key_len = key_bytes.size() <= 16 ? 16 : key_bytes.size() <= 24 ? 24 : kMaxKeyBytes;
  std::array<uint8_t, kMaxKeyBytes> material{};
  std::copy_n(key_bytes.begin(), std::min(key_bytes.size(), key_len), material.begin());

  const int nk = int(key_len / 4);
  AesKey key;
  // Key sizes of 4, 6 and 8 words give 10, 12 and 14 rounds. The schedule needs one more round key
  // than there are rounds, so 44, 52 or 60 words.
  key.rounds = nk + 6;
  const int total = 4 * (key.rounds + 1);
  uint32_t w[4 * (kAesMaxRounds + 1)];
  for (int i = 0; i < nk; ++i) w[i] = load_be32(material.data() + 4 * i);
  uint32_t rcon = 0x01;
  for (int i = nk, pos = 0; i < total; ++i, pos = pos + 1 == nk ? 0 : pos + 1) {  // pos = i mod nk
    uint32_t t = w[i - 1];
    if (pos == 0) {
      t = sub_word(rotl32(t, 8)) ^ (rcon << 24);
      // Doubling in the field keeps the constant within one byte: after 0x80 comes 0x1b, which the
      // tenth use in a 16-byte key relies on.
      rcon = xtime(uint8_t(rcon));
    } else if (nk > 6 && pos == 4) {
      // Reached only with 32-byte keys, which get an extra substitution halfway through each group
      // of eight words.
      t = sub_word(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  for (int r = 0; r <= key.rounds; ++r) {
    for (int c = 0; c < 4; ++c) store_be32(key.encrypt[size_t(r)].data() + 4 * c, w[4 * r + c]);
  }
  // Equivalent inverse cipher: reversed order, InvMixColumns on the inner round keys. The
  // decryption tables include InvSubBytes, so each byte goes through the S-box first.
  key.decrypt[0] = key.encrypt[size_t(key.rounds)];
  // The outermost keys only change places, since they are xored in with no column mixing next to
  // them.
  key.decrypt[size_t(key.rounds)] = key.encrypt[0];
  for (int r = 1; r < key.rounds; ++r) {
    // With 10 rounds, decrypt[1] is built from encrypt[9] and decrypt[9] from encrypt[1].
    const auto& src = key.encrypt[size_t(key.rounds - r)];
    for (int c = 0; c < 4; ++c) {
      const uint8_t* a = src.data() + 4 * c;
      uint32_t v = kAes.td[0][kAes.sbox[a[0]]] ^ kAes.td[1][kAes.sbox[a[1]]] ^ kAes.td[2][kAes.sbox[a[2]]] ^
                   kAes.td[3][kAes.sbox[a[3]]];
      store_be32(key.decrypt[size_t(r)].data() + 4 * c, v);
    }
  }
  return key;
}

// The table path converts the whole key schedule on each call, so the CBC functions, which convert
// it once, suit longer data better.
void aes_encrypt_block(const AesKey& key, const uint8_t* in, uint8_t* out) {
  if (use_aes_hardware()) {
    crypto_hw::aes_encrypt_block(key, in, out);
  } else {
    aes_encrypt_block_portable(round_words(key.encrypt, key.rounds), in, out);
  }
}

// Uses the decrypt schedule on the table path, so the key must come complete from
// aes_expand_key().
void aes_decrypt_block(const AesKey& key, const uint8_t* in, uint8_t* out) {
  if (use_aes_hardware()) {
    crypto_hw::aes_decrypt_block(key, in, out);
  } else {
    aes_decrypt_block_portable(round_words(key.decrypt, key.rounds), in, out);
  }
}

std::vector<uint8_t> aes_cbc_encrypt_blocks(const AesKey& key, std::span<const uint8_t> iv,
                                            std::span<const uint8_t> blocks) {
  // Only whole blocks are encrypted and a shorter tail is dropped: 40 bytes in give 32 bytes out.
  size_t count = blocks.size() / kAesBlockSize;
  std::vector<uint8_t> out(count * kAesBlockSize);
  auto ivb = iv_block(iv);
  cbc_encrypt_raw(key, ivb.data(), blocks.data(), out.data(), count);
  return out;
}

std::vector<uint8_t> aes_cbc_encrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                     std::span<const uint8_t> data, bool pad) {
  AesKey expanded = aes_expand_key(key);
  // Without padding, the data should already be a multiple of 16 bytes, as any tail is left out of
  // the result.
  if (!pad) return aes_cbc_encrypt_blocks(expanded, iv, data);
  size_t whole = data.size() / kAesBlockSize;
  size_t tail = data.size() % kAesBlockSize;
  // Padding adds between 1 and 16 bytes, so there is one block beyond the whole ones even when the
  // data fits exactly: 16 bytes become 32, and so do 20.
  std::vector<uint8_t> out((whole + 1) * kAesBlockSize);
  auto ivb = iv_block(iv);
  cbc_encrypt_raw(expanded, ivb.data(), data.data(), out.data(), whole);
  // The last block: the data's tail followed by the pad bytes, chained to what came before.
  std::array<uint8_t, kAesBlockSize> last{};
  if (tail != 0) std::memcpy(last.data(), data.data() + whole * kAesBlockSize, tail);
  // Each pad byte holds the number of pad bytes. For 20 bytes of data the tail is 4 and twelve
  // bytes of 12 follow; with no tail the block is sixteen bytes of 16.
  std::fill(last.begin() + std::ptrdiff_t(tail), last.end(), uint8_t(kAesBlockSize - tail));
  // Continues the chain from the last ciphertext block, or from the iv if the data had no whole
  // block.
  const uint8_t* prev = whole == 0 ? ivb.data() : out.data() + (whole - 1) * kAesBlockSize;
  cbc_encrypt_raw(expanded, prev, last.data(), out.data() + whole * kAesBlockSize, 1);
  return out;
}

std::vector<uint8_t> aes_cbc_decrypt(const AesKey& key, std::span<const uint8_t> iv,
                                     std::span<const uint8_t> data, bool unpad) {
  // Ciphertext must be one or more whole blocks, and anything else gives an empty result. This
  // also makes out.back() below valid.
  if (data.size() < kAesBlockSize || data.size() % kAesBlockSize != 0) return {};
  std::vector<uint8_t> out(data.size());
  auto ivb = iv_block(iv);
  cbc_decrypt_raw(key, ivb.data(), data.data(), out.data(), data.size() / kAesBlockSize);
  if (unpad) {
    size_t n = out.back();
    // The last byte gives the pad length n, accepted only from 1 to 16 and only if the last n
    // bytes all equal n. Otherwise the plaintext is returned at full length.
    bool valid = n >= 1 && n <= kAesBlockSize && n <= out.size() &&
                 std::all_of(out.end() - std::ptrdiff_t(n), out.end(), [n](uint8_t b) { return b == n; });
    if (valid) out.resize(out.size() - n);
  }
  return out;
}

std::vector<uint8_t> aes_cbc_decrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                     std::span<const uint8_t> data, bool unpad) {
  // Checks the length here as well, so no key is expanded for input that the other overload would
  // turn down.
  if (data.size() < kAesBlockSize || data.size() % kAesBlockSize != 0) return {};
  return aes_cbc_decrypt(aes_expand_key(key), iv, data, unpad);
}

// ---- per-object key --------------------------------------------------------------------

std::vector<uint8_t> object_key(std::span<const uint8_t> file_key, uint32_t object_number, bool aes,
                                uint16_t generation) {
  static constexpr uint8_t kAesSalt[4] = {'s', 'A', 'l', 'T'};
  Md5 md5;
  md5.update(file_key);
  // The low three bytes of the object number and both bytes of the generation, each low byte
  // first. Object 0x012345 with generation 0 adds 45 23 01 00 00.
  const uint8_t suffix[5] = {uint8_t(object_number), uint8_t(object_number >> 8), uint8_t(object_number >> 16),
                             uint8_t(generation), uint8_t(generation >> 8)};
  md5.update(suffix);
  // Hashed last and only for AES, so one object gets different keys for its AES and RC4 data.
  if (aes) md5.update(kAesSalt);
  auto digest = md5.finish();
  // The key grows with the file key up to a fixed cap. That cap must not exceed the 16 bytes of
  // the digest, or the range below would run past its end.
  size_t len = std::min(file_key.size() + kObjectKeyExtraBytes, kObjectKeyMaxSize);
  return {digest.begin(), digest.begin() + std::ptrdiff_t(len)};
}

// ---- run-time choice -------------------------------------------------------------------

bool aes_hardware_available() {
  // The static is initialised on the first call, and the language makes that happen once even with
  // several threads. Later calls return the stored answer.
  static const bool available = crypto_hw::cpu_has_aes();
  return available;
}

bool aes_wide_hardware_available() {
  static const bool available = crypto_hw::cpu_has_wide_aes();
  return available;
}

bool sha256_hardware_available() {
  static const bool available = crypto_hw::cpu_has_sha();
  return available;
}

// Reports what the processor can do and ignores the thread's limit, so a path can be available
// here and still not be in use.
bool crypto_path_available(CryptoPath path) {
  switch (path) {
    case CryptoPath::Portable: return true;
    case CryptoPath::Aes128: return aes_hardware_available();
    case CryptoPath::Widest: return aes_wide_hardware_available();
  }
  return false;
}

// Taking the minimum means a nested scope can tighten the limit but not loosen it: Widest asked
// for inside a Portable scope stays Portable. This relies on the enumerators being ordered from
// Portable up to Widest.
ScopedCryptoPath::ScopedCryptoPath(CryptoPath limit) : previous_(t_path_limit) {
  t_path_limit = std::min(limit, previous_);
}
// Puts back the limit seen at construction, so scopes must end in reverse order and on the thread
// that opened them.
ScopedCryptoPath::~ScopedCryptoPath() { t_path_limit = previous_; }

}  // namespace tesk::pdf
