// Digests and ciphers of the standard security handler: MD5, SHA-256/384/512, RC4, AES-CBC
// and the writer's per-object key. Portable code, with AES-NI and SHA extensions picked at run time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tesk::pdf {

inline constexpr size_t kMd5DigestSize = 16;
inline constexpr size_t kSha256DigestSize = 32;
inline constexpr size_t kSha384DigestSize = 48;
inline constexpr size_t kSha512DigestSize = 64;
inline constexpr size_t kAesBlockSize = 16;
inline constexpr int kAesMaxRounds = 14;
// The per-object key never exceeds one MD5 digest; a file key gains 5 bytes (number and generation).
inline constexpr size_t kObjectKeyMaxSize = 16;
inline constexpr size_t kObjectKeyExtraBytes = 5;

// SHA-256 round constants, for the portable rounds and the instruction-set ones (whose loads
// want them 16-byte aligned).
alignas(16) inline constexpr uint32_t kSha256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Standard initial hash values of the two variants of the 64-bit SHA-2 routine.
inline constexpr std::array<uint64_t, 8> kSha384InitialHash = {
    0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL, 0x152fecd8f70e5939ULL,
    0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL, 0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL};
inline constexpr std::array<uint64_t, 8> kSha512InitialHash = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// Incremental digests. finish() returns the digest and resets the context for a new message.
class Md5 {
 public:
  Md5() { reset(); }
  void reset();
  void update(std::span<const uint8_t> data);
  std::array<uint8_t, kMd5DigestSize> finish();

 private:
  std::array<uint32_t, 4> state_{};
  uint64_t length_ = 0;  // bytes seen
  std::array<uint8_t, 64> buffer_{};
};

class Sha256 {
 public:
  Sha256() { reset(); }
  void reset();
  void update(std::span<const uint8_t> data);
  std::array<uint8_t, kSha256DigestSize> finish();

 private:
  std::array<uint32_t, 8> state_{};
  uint64_t length_ = 0;
  std::array<uint8_t, 64> buffer_{};
};

// SHA-384 and SHA-512 share this routine; they differ in initial hash and output length.
class Sha512Family {
 public:
  // output_size is held to at most 64 (48 gives SHA-384, 64 SHA-512).
  Sha512Family(const std::array<uint64_t, 8>& initial_hash, size_t output_size);
  void reset();
  void update(std::span<const uint8_t> data);
  std::vector<uint8_t> finish();

 private:
  std::array<uint64_t, 8> initial_{};
  std::array<uint64_t, 8> state_{};
  size_t output_size_ = kSha512DigestSize;
  uint64_t length_ = 0;  // bytes seen; the upper half of the 128-bit length field stays zero
  std::array<uint8_t, 128> buffer_{};
};

std::vector<uint8_t> md5_digest(std::span<const uint8_t> data);
std::vector<uint8_t> sha256_digest(std::span<const uint8_t> data);
std::vector<uint8_t> sha512_family_digest(std::span<const uint8_t> data,
                                          const std::array<uint64_t, 8>& initial_hash, size_t output_size);
std::vector<uint8_t> sha384_digest(std::span<const uint8_t> data);
std::vector<uint8_t> sha512_digest(std::span<const uint8_t> data);

// Encrypts and decrypts alike. An empty key leaves the data unchanged.
std::vector<uint8_t> rc4_apply(std::span<const uint8_t> key, std::span<const uint8_t> data);
void rc4_apply_in_place(std::span<const uint8_t> key, std::span<uint8_t> data);

// An expanded AES key: encryption round keys and the decryption round keys of the equivalent
// inverse cipher, each as 16 bytes per round in state byte order.
struct AesKey {
  alignas(16) std::array<std::array<uint8_t, kAesBlockSize>, kAesMaxRounds + 1> encrypt{};
  alignas(16) std::array<std::array<uint8_t, kAesBlockSize>, kAesMaxRounds + 1> decrypt{};
  int rounds = 10;  // 10, 12 or 14
};

// Keys of 16, 24 or 32 bytes give AES-128/192/256. Other lengths (not valid in a PDF) never
// fail: a key is zero-extended to the next of 16, 24, 32 bytes, and cut after 32.
AesKey aes_expand_key(std::span<const uint8_t> key);

// One block each way (ECB); in and out may be the same 16 bytes.
void aes_encrypt_block(const AesKey& key, const uint8_t* in, uint8_t* out);
void aes_decrypt_block(const AesKey& key, const uint8_t* in, uint8_t* out);

// In every CBC call the IV's first 16 bytes are used; a shorter IV is zero-extended.
// Ciphertext excludes the IV. With padding, PKCS#7 (1 to 16 bytes) is appended first;
// without, only the whole 16-byte blocks of the data are encrypted.
std::vector<uint8_t> aes_cbc_encrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                     std::span<const uint8_t> data, bool pad);
// Whole blocks only (a trailing partial block is ignored), no padding.
std::vector<uint8_t> aes_cbc_encrypt_blocks(const AesKey& key, std::span<const uint8_t> iv,
                                            std::span<const uint8_t> blocks);
// Data shorter than 16 bytes or not a multiple of 16 give an empty result. With unpadding,
// valid PKCS#7 padding is removed; invalid padding leaves the plaintext whole.
std::vector<uint8_t> aes_cbc_decrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                     std::span<const uint8_t> data, bool unpad);
std::vector<uint8_t> aes_cbc_decrypt(const AesKey& key, std::span<const uint8_t> iv,
                                     std::span<const uint8_t> data, bool unpad);

// The key for one object: MD5 of the file key, the low three bytes of the number and the two
// bytes of the generation (least significant first) and, for AES, "sAlT"; the first
// min(file key length + 5, 16) bytes. The writer always uses generation 0.
std::vector<uint8_t> object_key(std::span<const uint8_t> file_key, uint32_t object_number, bool aes,
                                uint16_t generation = 0);

// Whether this CPU has the instructions the fast paths use: AES-NI, 256-bit VAES (CBC
// decryption), SHA extensions (SHA-256).
bool aes_hardware_available();
bool aes_wide_hardware_available();
bool sha256_hardware_available();

// The code paths, narrowest first. Widest is the default: the best the CPU has.
enum class CryptoPath : uint8_t {
  Portable,  // no special instructions
  Aes128,    // AES-NI and SHA extensions on 128-bit registers
  Widest,    // also 256-bit VAES
};
// Whether the CPU can run the path (the portable one always).
bool crypto_path_available(CryptoPath path);

// Tests and benchmarks: while one is alive, the calling thread uses at most the given path.
class ScopedCryptoPath {
 public:
  explicit ScopedCryptoPath(CryptoPath limit);
  ~ScopedCryptoPath();
  ScopedCryptoPath(const ScopedCryptoPath&) = delete;
  ScopedCryptoPath& operator=(const ScopedCryptoPath&) = delete;

 private:
  CryptoPath previous_;
};

}  // namespace tesk::pdf
