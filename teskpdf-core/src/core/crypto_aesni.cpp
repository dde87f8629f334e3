// Instruction-set paths of the crypto module: AES-NI block and CBC routines, VAES CBC decryption,
// SHA-256 rounds. Each function enables its own instructions; callers check the CPU first.
#include "core/crypto.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TESK_HAVE_X86 1
#endif

namespace tesk::pdf::crypto_hw {

#if TESK_HAVE_X86

#define TESK_TARGET_AES __attribute__((target("aes,sse4.1")))
#define TESK_TARGET_SHA __attribute__((target("sha,sse4.1")))
#define TESK_TARGET_VAES __attribute__((target("aes,sse4.1,avx2,vaes")))

bool cpu_has_aes() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
}

bool cpu_has_sha() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned kShaBit = 1u << 29;  // CPUID.(EAX=7,ECX=0):EBX.SHA
  __builtin_cpu_init();
  return (ebx & kShaBit) != 0 && __builtin_cpu_supports("sse4.1");
}

bool cpu_has_wide_aes() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned kVaesBit = 1u << 9;  // CPUID.(EAX=7,ECX=0):ECX.VAES
  __builtin_cpu_init();
  // The avx2 check also covers the operating system saving the 256-bit registers.
  return (ecx & kVaesBit) != 0 && __builtin_cpu_supports("avx2") && cpu_has_aes();
}

namespace {

// Blocks decrypted side by side: the aesdec latency is hidden behind independent blocks.
constexpr size_t kDecryptLanes = 8;

struct RoundKeys {
  __m128i k[kAesMaxRounds + 1];
};

// All fifteen slots are loaded (unused ones are zero) so no register is read uninitialised.
TESK_TARGET_AES inline void load_keys(const std::array<std::array<uint8_t, kAesBlockSize>, kAesMaxRounds + 1>& src,
                                      RoundKeys& out) {
  for (int r = 0; r <= kAesMaxRounds; ++r) {
    out.k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[size_t(r)].data()));
  }
}

TESK_TARGET_AES inline __m128i encrypt_one(const RoundKeys& rk, int rounds, __m128i b) {
  b = _mm_xor_si128(b, rk.k[0]);
  for (int r = 1; r < rounds; ++r) b = _mm_aesenc_si128(b, rk.k[r]);
  return _mm_aesenclast_si128(b, rk.k[rounds]);
}

TESK_TARGET_AES inline __m128i decrypt_one(const RoundKeys& rk, int rounds, __m128i b) {
  b = _mm_xor_si128(b, rk.k[0]);
  for (int r = 1; r < rounds; ++r) b = _mm_aesdec_si128(b, rk.k[r]);
  return _mm_aesdeclast_si128(b, rk.k[rounds]);
}

}  // namespace

TESK_TARGET_AES void aes_encrypt_block(const AesKey& key, const uint8_t* in, uint8_t* out) {
  RoundKeys rk;
  load_keys(key.encrypt, rk);
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), encrypt_one(rk, key.rounds, b));
}

TESK_TARGET_AES void aes_decrypt_block(const AesKey& key, const uint8_t* in, uint8_t* out) {
  RoundKeys rk;
  load_keys(key.decrypt, rk);
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), decrypt_one(rk, key.rounds, b));
}

TESK_TARGET_AES void aes_cbc_encrypt(const AesKey& key, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                                     size_t blocks) {
  RoundKeys rk;
  load_keys(key.encrypt, rk);
  const int rounds = key.rounds;
  __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
  for (size_t b = 0; b < blocks; ++b) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * b));
    prev = encrypt_one(rk, rounds, _mm_xor_si128(x, prev));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), prev);
  }
}

namespace {

// The round count is a template argument so the rounds unroll with the keys in memory operands.
// The ciphertext needed for chaining is read again after the rounds (from cache) rather than
// held in registers; blocks are stored last to first, each after the ciphertext it chains to is
// read, so in == out still works.
template <int Rounds>
TESK_TARGET_AES void cbc_decrypt_rounds(const RoundKeys& rk, __m128i prev, const uint8_t* in, uint8_t* out,
                                        size_t blocks) {
  size_t b = 0;
  for (; b + kDecryptLanes <= blocks; b += kDecryptLanes) {
    const __m128i* src = reinterpret_cast<const __m128i*>(in + 16 * b);
    __m128i* dst = reinterpret_cast<__m128i*>(out + 16 * b);
    __m128i s[kDecryptLanes];
#pragma GCC unroll 16
    for (size_t j = 0; j < kDecryptLanes; ++j) s[j] = _mm_xor_si128(_mm_loadu_si128(src + j), rk.k[0]);
#pragma GCC unroll 16
    for (int r = 1; r < Rounds; ++r) {
#pragma GCC unroll 16
      for (size_t j = 0; j < kDecryptLanes; ++j) s[j] = _mm_aesdec_si128(s[j], rk.k[r]);
    }
#pragma GCC unroll 16
    for (size_t j = 0; j < kDecryptLanes; ++j) s[j] = _mm_aesdeclast_si128(s[j], rk.k[Rounds]);
    __m128i last = _mm_loadu_si128(src + kDecryptLanes - 1);
#pragma GCC unroll 16
    for (size_t j = kDecryptLanes - 1; j >= 1; --j) {
      _mm_storeu_si128(dst + j, _mm_xor_si128(s[j], _mm_loadu_si128(src + j - 1)));
    }
    _mm_storeu_si128(dst, _mm_xor_si128(s[0], prev));
    prev = last;
  }
  for (; b < blocks; ++b) {
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * b));
    __m128i p = _mm_xor_si128(decrypt_one(rk, Rounds, c), prev);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), p);
    prev = c;
  }
}

// Sixteen blocks at a time, two per 256-bit register. Returns the blocks done; prev becomes
// the last ciphertext block handled. Pairs are stored last to first, each after its own
// ciphertext operands are read, so in == out still works.
template <int Rounds>
TESK_TARGET_VAES size_t cbc_decrypt_wide(const RoundKeys& rk, __m128i& prev, const uint8_t* in, uint8_t* out,
                                         size_t blocks) {
  constexpr size_t kWideBlocks = 16;
  constexpr int kPairs = 8;
  __m256i k[Rounds + 1];
  for (int r = 0; r <= Rounds; ++r) k[r] = _mm256_broadcastsi128_si256(rk.k[r]);
  size_t b = 0;
  for (; b + kWideBlocks <= blocks; b += kWideBlocks) {
    const uint8_t* src = in + 16 * b;
    uint8_t* dst = out + 16 * b;
    __m256i s[kPairs];
#pragma GCC unroll 16
    for (int j = 0; j < kPairs; ++j) {
      s[j] = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32 * j)), k[0]);
    }
#pragma GCC unroll 16
    for (int r = 1; r < Rounds; ++r) {
#pragma GCC unroll 16
      for (int j = 0; j < kPairs; ++j) s[j] = _mm256_aesdec_epi128(s[j], k[r]);
    }
#pragma GCC unroll 16
    for (int j = 0; j < kPairs; ++j) s[j] = _mm256_aesdeclast_epi128(s[j], k[Rounds]);
    __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * (kWideBlocks - 1)));
#pragma GCC unroll 16
    for (int j = kPairs - 1; j >= 1; --j) {
      __m256i chain = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32 * j - 16));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * j), _mm256_xor_si256(s[j], chain));
    }
    __m256i chain0 = _mm256_inserti128_si256(_mm256_castsi128_si256(prev),
                                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)), 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_xor_si256(s[0], chain0));
    prev = last;
  }
  return b;
}

}  // namespace

TESK_TARGET_AES void aes_cbc_decrypt(const AesKey& key, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                                     size_t blocks) {
  RoundKeys rk;
  load_keys(key.decrypt, rk);
  __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
  switch (key.rounds) {
    case 10: cbc_decrypt_rounds<10>(rk, prev, in, out, blocks); break;
    case 12: cbc_decrypt_rounds<12>(rk, prev, in, out, blocks); break;
    default: cbc_decrypt_rounds<14>(rk, prev, in, out, blocks); break;
  }
}

TESK_TARGET_VAES void aes_cbc_decrypt_wide(const AesKey& key, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                                           size_t blocks) {
  RoundKeys rk;
  load_keys(key.decrypt, rk);
  __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
  size_t done;
  switch (key.rounds) {
    case 10: done = cbc_decrypt_wide<10>(rk, prev, in, out, blocks); break;
    case 12: done = cbc_decrypt_wide<12>(rk, prev, in, out, blocks); break;
    default: done = cbc_decrypt_wide<14>(rk, prev, in, out, blocks); break;
  }
  // The rest (fewer than sixteen blocks) on the 128-bit path, chained from the last block done.
  uint8_t chain[kAesBlockSize];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), prev);
  if (done < blocks) aes_cbc_decrypt(key, chain, in + 16 * done, out + 16 * done, blocks - done);
}

namespace {

// Four rounds: message words plus constants, two sha256rnds2 steps.
TESK_TARGET_SHA inline void four_rounds(__m128i& abef, __m128i& cdgh, __m128i w, int group) {
  __m128i m = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(&kSha256RoundConstants[4 * group])));
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, m);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(m, 0x0E));
}

// Next four schedule words from the previous sixteen (w0 oldest).
TESK_TARGET_SHA inline __m128i next_words(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
  __m128i t = _mm_sha256msg1_epu32(w0, w1);
  t = _mm_add_epi32(t, _mm_alignr_epi8(w3, w2, 4));
  return _mm_sha256msg2_epu32(t, w3);
}

}  // namespace

TESK_TARGET_SHA void sha256_blocks(uint32_t* state, const uint8_t* data, size_t blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  // The instructions keep the state as ABEF and CDGH.
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);
  cdgh = _mm_shuffle_epi32(cdgh, 0x1B);
  __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);
  cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);

  for (; blocks != 0; --blocks, data += 64) {
    const __m128i abef_saved = abef, cdgh_saved = cdgh;
    const __m128i* src = reinterpret_cast<const __m128i*>(data);
    __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(src + 0), byte_swap);
    __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(src + 1), byte_swap);
    __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(src + 2), byte_swap);
    __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(src + 3), byte_swap);
    four_rounds(abef, cdgh, w0, 0);
    four_rounds(abef, cdgh, w1, 1);
    four_rounds(abef, cdgh, w2, 2);
    four_rounds(abef, cdgh, w3, 3);
    for (int group = 4; group < 16; ++group) {
      __m128i w4 = next_words(w0, w1, w2, w3);
      four_rounds(abef, cdgh, w4, group);
      w0 = w1;
      w1 = w2;
      w2 = w3;
      w3 = w4;
    }
    abef = _mm_add_epi32(abef, abef_saved);
    cdgh = _mm_add_epi32(cdgh, cdgh_saved);
  }

  tmp = _mm_shuffle_epi32(abef, 0x1B);
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);
  abef = _mm_blend_epi16(tmp, cdgh, 0xF0);
  cdgh = _mm_alignr_epi8(cdgh, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abef);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), cdgh);
}

#else  // no x86: only the portable code exists

bool cpu_has_aes() { return false; }
bool cpu_has_wide_aes() { return false; }
bool cpu_has_sha() { return false; }
void aes_encrypt_block(const AesKey&, const uint8_t*, uint8_t*) {}
void aes_decrypt_block(const AesKey&, const uint8_t*, uint8_t*) {}
void aes_cbc_encrypt(const AesKey&, const uint8_t*, const uint8_t*, uint8_t*, size_t) {}
void aes_cbc_decrypt(const AesKey&, const uint8_t*, const uint8_t*, uint8_t*, size_t) {}
void aes_cbc_decrypt_wide(const AesKey&, const uint8_t*, const uint8_t*, uint8_t*, size_t) {}
void sha256_blocks(uint32_t*, const uint8_t*, size_t) {}

#endif

}  // namespace tesk::pdf::crypto_hw
