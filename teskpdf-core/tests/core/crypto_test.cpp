// Known-answer, padding-rule and differential tests of the crypto primitives, run over
// every code path the CPU can take (VAES, AES-NI, portable).
#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level RC4 calls, used only as a reference
#include <openssl/evp.h>
#include <openssl/rc4.h>

namespace tesk::pdf {
namespace {

using Bytes = std::vector<uint8_t>;

// Turns pairs of hex digits into bytes, accepting either letter case: the 0x20 bit folds 'F' to
// 'f', which gives 5 + 10 = 15. Nothing is validated, so callers must pass hex digits only; a
// space or separator would yield a wrong byte without an error.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  // Comparing i + 1 with the size drops an unpaired last digit and keeps the empty string from
  // underflowing, as size() - 1 would.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Writes lowercase only, so the expected strings in the tables below must be lowercase too.
std::string to_hex(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s.push_back(kDigits[v >> 4]);
    s.push_back(kDigits[v & 15]);
  }
  return s;
}

// Uses the low byte of one generator output per byte. The output of mt19937_64 is fixed by the C++
// standard, so a seed gives the same data on every platform; adding or removing a draw in a test
// shifts all the data that follows it.
Bytes random_bytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& v : b) v = uint8_t(rng());
  return b;
}

// ---- reference implementation (libcrypto) ----------------------------------------------

Bytes ref_digest(const EVP_MD* md, const Bytes& data) {
  // The buffer starts at the largest digest size libcrypto can write and is then cut to the length
  // it reports.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr), 1);
  out.resize(len);
  return out;
}

// Any length other than 16 or 24 selects AES-256, which reads 32 key bytes. Callers must therefore
// pass exactly 16, 24 or 32 bytes.
const EVP_CIPHER* ref_cbc(size_t key_len) {
  return key_len == 16 ? EVP_aes_128_cbc() : key_len == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
}

// Empty optional when the reference rejects the padding.
std::optional<Bytes> ref_cbc_try(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data, bool padding) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The output can exceed the input by one block of padding; 32 spare bytes cover that with room
  // to the next block boundary.
  Bytes out(data.size() + 32);
  int len = 0, tail = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx, ref_cbc(key.size()), nullptr, key.data(), iv.data(), encrypt ? 1 : 0), 1);
  // libcrypto pads by default. With padding off, the final call fails unless the total length is a
  // multiple of 16, so callers then pass whole blocks.
  EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &len, data.data(), int(data.size())), 1);
  // The result is kept instead of expected to be 1, because a rejected padding is a normal answer
  // here. The context is freed before the result is examined, so both exits release it.
  int ok = EVP_CipherFinal_ex(ctx, out.data() + len, &tail);
  EVP_CIPHER_CTX_free(ctx);
  if (ok != 1) return std::nullopt;
  // The output is split over two calls. Encrypting 20 bytes with padding gives len 16 from the
  // update and tail 16 from the final call, 32 in all.
  out.resize(size_t(len + tail));
  return out;
}

// For inputs the reference must accept. A refusal is recorded as a failure and an empty result is
// returned, so the calling test carries on to its own comparison instead of reading an empty
// optional.
Bytes ref_cbc_crypt(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data, bool padding) {
  auto out = ref_cbc_try(encrypt, key, iv, data, padding);
  EXPECT_TRUE(out.has_value());
  return out.value_or(Bytes{});
}

// RC4 is its own inverse, so one function serves for both directions. The random test passes keys
// of at least one byte, since the empty key follows a rule of its own that is tested separately.
Bytes ref_rc4(const Bytes& key, const Bytes& data) {
  RC4_KEY k;
  RC4_set_key(&k, int(key.size()), key.data());
  Bytes out(data.size());
  RC4(&k, data.size(), data.data(), out.data());
  return out;
}

// ---- the two paths ---------------------------------------------------------------------

class CryptoPaths : public ::testing::TestWithParam<CryptoPath> {
 protected:
  // Skipping in SetUp keeps gtest from running the test body, so a body in this suite may assume
  // that its path is available and already selected.
  void SetUp() override {
    if (!crypto_path_available(GetParam())) GTEST_SKIP() << "this CPU lacks the instructions of the path";
    path_.emplace(GetParam());
  }
  // Optional because the guard may only be built once the path is known to be available. gtest
  // creates a new fixture object for each test, so the guard lasts through the body and ends with
  // that fixture.
  std::optional<ScopedCryptoPath> path_;
};

// Each TEST_P of the suite runs once per path. The lambda supplies the suffix of the test name,
// which must be unique and consist of letters and digits. Portable leaves the switch and reaches
// the last return, so every value of the enum returns a name.
INSTANTIATE_TEST_SUITE_P(Paths, CryptoPaths,
                         ::testing::Values(CryptoPath::Widest, CryptoPath::Aes128, CryptoPath::Portable),
                         [](const auto& info) {
                           switch (info.param) {
                             case CryptoPath::Widest: return "Widest";
                             case CryptoPath::Aes128: return "Aes128";
                             case CryptoPath::Portable: break;
                           }
                           return "Portable";
                         });

// For tests that change the path inside one body instead of through the parameter. The concurrent
// test indexes it modulo 3, so that number must follow the length of the array.
const CryptoPath kAllPaths[] = {CryptoPath::Widest, CryptoPath::Aes128, CryptoPath::Portable};

// ---- digests ---------------------------------------------------------------------------

enum class Digest { Md5, Sha256, Sha384, Sha512 };

// Shares its enum with ref_md and incremental_digest. A new digest needs a case in all three
// switches, otherwise the lookup falls through to an empty result or a null pointer.
Bytes our_digest(Digest d, const Bytes& data) {
  switch (d) {
    case Digest::Md5: return md5_digest(data);
    case Digest::Sha256: return sha256_digest(data);
    case Digest::Sha384: return sha384_digest(data);
    case Digest::Sha512: return sha512_digest(data);
  }
  return {};
}

const EVP_MD* ref_md(Digest d) {
  switch (d) {
    case Digest::Md5: return EVP_md5();
    case Digest::Sha256: return EVP_sha256();
    case Digest::Sha384: return EVP_sha384();
    case Digest::Sha512: return EVP_sha512();
  }
  return nullptr;
}

// Feeds data in pieces of varying size, including empty ones.
Bytes incremental_digest(Digest d, const Bytes& data, std::mt19937_64& rng) {
  Md5 md5;
  Sha256 sha256;
  // SHA-384 and SHA-512 use the same class and differ only in the initial hash and the length of
  // the result.
  Sha512Family sha384(kSha384InitialHash, kSha384DigestSize), sha512(kSha512InitialHash, kSha512DigestSize);
  size_t pos = 0;
  // Empty data skips the loop altogether, so finish then runs on a context that was never updated
  // and must still give the digest of the empty message.
  while (pos < data.size()) {
    // Pieces have 0 to 299 bytes, capped by what is left: with 250 bytes left, a draw of 700 gives
    // 700 % 300 = 100 and leaves 150. A zero-length piece does not advance pos, and the next round
    // draws again.
    size_t n = std::min<size_t>(rng() % 300, data.size() - pos);
    std::span<const uint8_t> piece(data.data() + pos, n);
    md5.update(piece);
    sha256.update(piece);
    sha384.update(piece);
    sha512.update(piece);
    pos += n;
  }
  // All four contexts were fed the same pieces, but only the requested one is finished.
  switch (d) {
    case Digest::Md5: { auto r = md5.finish(); return {r.begin(), r.end()}; }
    case Digest::Sha256: { auto r = sha256.finish(); return {r.begin(), r.end()}; }
    case Digest::Sha384: return sha384.finish();
    case Digest::Sha512: return sha512.finish();
  }
  return {};
}

// 56 bytes, the shortest length whose SHA-256 padding needs a further block: 56 + 1 marker byte +
// 8 length bytes = 65, one more than a 64-byte block holds.
const std::string kNist448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, the same edge for SHA-384 and SHA-512: 112 + 1 + 16 length bytes = 129, one more than
// their 128-byte block.
const std::string kNist896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

struct DigestCase {
  Digest digest;
  std::string input;
  std::string hex;
};

// Each vector goes through the one-shot function and through the incremental contexts, so a fault
// in the buffering between updates shows up apart from one in the compression.
TEST_P(CryptoPaths, DigestsMatchPublishedVectors) {
  // One million bytes are exactly 15625 blocks of 64, so the SHA-256 padding takes up a block of
  // its own; with blocks of 128 bytes the message ends in the middle of one.
  const std::string million(1000000, 'a');
  const std::vector<DigestCase> cases = {
      // RFC 1321 appendix A.5
      {Digest::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {Digest::Md5, "a", "0cc175b9c0f1b6a831c399e269772661"},
      {Digest::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {Digest::Md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {Digest::Md5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {Digest::Md5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {Digest::Md5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // FIPS 180-4 examples
      {Digest::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Digest::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Digest::Sha256, kNist448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {Digest::Sha256, kNist896, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {Digest::Sha256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {Digest::Sha384, "",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {Digest::Sha384, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {Digest::Sha384, kNist448,
       "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c8452b"},
      {Digest::Sha384, kNist896,
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
      {Digest::Sha384, million,
       "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
      {Digest::Sha512, "",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
       "63b931bd47417a81a538327af927da3e"},
      {Digest::Sha512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
      {Digest::Sha512, kNist448,
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca0"
       "31ad85c7a71dd70354ec631238ca3445"},
      {Digest::Sha512, kNist896,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
       "c7d329eeb6dd26545e96e55b874be909"},
      {Digest::Sha512, million,
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31b"
       "eb009c5c2c49aa2e4eadb217ad8cc09b"},
  };
  std::mt19937_64 rng(7);
  for (const auto& c : cases) {
    Bytes input = text(c.input);
    // Cut to 40 characters so that a failure on the million-byte input does not print all of it.
    SCOPED_TRACE(c.input.substr(0, 40));
    EXPECT_EQ(to_hex(our_digest(c.digest, input)), c.hex);
    EXPECT_EQ(to_hex(incremental_digest(c.digest, input, rng)), c.hex);
  }
}

// The length argument only selects how many bytes of the 64-byte state are returned. A request
// above 64 is capped, so 500 gives 64 bytes.
TEST(CryptoDigest, FamilyRoutineTruncatesToRequestedLength) {
  Bytes abc = text("abc");
  EXPECT_EQ(sha512_family_digest(abc, kSha384InitialHash, 48), sha384_digest(abc));
  EXPECT_EQ(sha512_family_digest(abc, kSha512InitialHash, 64), sha512_digest(abc));
  EXPECT_EQ(sha512_family_digest(abc, kSha512InitialHash, 500).size(), 64u);
}

// finish must put the context back to its initial state. If the buffer, the byte count or the hash
// words survived, the second digest would also depend on the earlier message.
TEST(CryptoDigest, ContextIsReusableAfterFinish) {
  Sha256 sha;
  sha.update(text("some earlier message"));
  (void)sha.finish();
  sha.update(text("abc"));
  auto d = sha.finish();
  EXPECT_EQ(Bytes(d.begin(), d.end()), sha256_digest(text("abc")));
}

TEST_P(CryptoPaths, DigestsAgreeWithReferenceOnRandomInputs) {
  // The path is part of the seed, so each path is tested on its own series of inputs.
  std::mt19937_64 rng(11 + int(GetParam()));
  for (int i = 0; i < 3000; ++i) {
    // Mostly short lengths around the block and padding boundaries, some long ones.
    size_t len = i % 10 == 0 ? rng() % 20000 : rng() % 300;
    Bytes data = random_bytes(rng, len);
    for (Digest d : {Digest::Md5, Digest::Sha256, Digest::Sha384, Digest::Sha512}) {
      Bytes expected = ref_digest(ref_md(d), data);
      ASSERT_EQ(our_digest(d, data), expected) << "length " << len;
      // One round in ten is also fed in pieces. These are never the long rounds, which have i % 10
      // == 0, so the message has at most 299 bytes. The piece sizes come from the same generator
      // and thus shape the later inputs.
      if (i % 10 == 1) {
        ASSERT_EQ(incremental_digest(d, data, rng), expected) << "length " << len;
      }
    }
  }
}

// ---- RC4 -------------------------------------------------------------------------------

TEST(CryptoRc4, MatchesPublishedVectors) {
  struct Case {
    Bytes key, plain;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {text("Key"), text("Plaintext"), "bbf316e8d940af0ad3"},
      {text("Wiki"), text("pedia"), "1021bf0420"},
      {text("Secret"), text("Attack at dawn"), "4543cb48deea40ac797757fb1333"},
      // RFC 6229, 40-bit key: keystream at offset 0
      {from_hex("0102030405"), Bytes(16, 0), "b2396305f03dc027ccc3524a0a1118a8"},
  };
  // One function both encrypts and decrypts. With an all-zero plaintext, as in the last case, the
  // output is the bare keystream.
  for (const auto& c : cases) EXPECT_EQ(to_hex(rc4_apply(c.key, c.plain)), c.hex);
}

TEST(CryptoRc4, EmptyKeyLeavesDataAndTwiceRestores) {
  Bytes data = text("unchanged bytes");
  // An empty key is not an error: the data comes back as it was.
  EXPECT_EQ(rc4_apply({}, data), data);
  std::mt19937_64 rng(3);
  // The RC4 key schedule takes 256 steps, so 256 is the longest key that is used in full, and of
  // the 300-byte key only the first 256 bytes matter.
  for (size_t key_len : {1, 5, 16, 32, 256, 300}) {
    Bytes key = random_bytes(rng, key_len);
    Bytes plain = random_bytes(rng, 1000);
    Bytes once = rc4_apply(key, plain);
    // Rules out a cipher that returns its input, which would pass the round trip below. Over 1000
    // bytes an equal result by chance is not a practical concern.
    EXPECT_NE(once, plain);
    EXPECT_EQ(rc4_apply(key, once), plain);
  }
}

TEST(CryptoRc4, AgreesWithReferenceOnRandomInputs) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 2000; ++i) {
    // Key lengths run from 1 to 300, so short keys that repeat within the schedule and keys longer
    // than it are both covered. The data may be empty.
    Bytes key = random_bytes(rng, 1 + rng() % 300);
    Bytes data = random_bytes(rng, rng() % 1200);
    ASSERT_EQ(rc4_apply(key, data), ref_rc4(key, data)) << "key length " << key.size();
  }
}

// ---- AES -------------------------------------------------------------------------------

TEST_P(CryptoPaths, AesBlockMatchesFips197) {
  const Bytes plain = from_hex("00112233445566778899aabbccddeeff");
  struct Case {
    Bytes key;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {from_hex("000102030405060708090a0b0c0d0e0f"), "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {from_hex("000102030405060708090a0b0c0d0e0f1011121314151617"), "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto& c : cases) {
    AesKey key = aes_expand_key(c.key);
    // The round count follows from the key length in 32-bit words plus 6: 16 / 4 + 6 = 10, 24 / 4
    // + 6 = 12 and 32 / 4 + 6 = 14.
    EXPECT_EQ(key.rounds, int(c.key.size() / 4 + 6));
    Bytes out(16), back(16);
    aes_encrypt_block(key, plain.data(), out.data());
    EXPECT_EQ(to_hex(out), c.hex);
    // The same expanded key serves both directions.
    aes_decrypt_block(key, out.data(), back.data());
    EXPECT_EQ(back, plain);
    // In place.
    aes_encrypt_block(key, back.data(), back.data());
    // back held the plaintext and was overwritten by its own encryption, so it must now equal out.
    // This requires the block function to read its input before it writes the output.
    EXPECT_EQ(back, out);
  }
}

TEST_P(CryptoPaths, CbcMatchesSp800_38a) {
  const Bytes iv = from_hex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = from_hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  struct Case {
    Bytes key;
    std::string cipher_hex;
  };
  const std::vector<Case> cases = {
      {from_hex("2b7e151628aed2a6abf7158809cf4f3c"),
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {from_hex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b"),
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
       "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
      {from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"),
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  for (const auto& c : cases) {
    // The raw-key and expanded-key entry points must give the same four blocks. Padding is off
    // because the published ciphertext has none.
    EXPECT_EQ(to_hex(aes_cbc_encrypt(c.key, iv, plain, false)), c.cipher_hex);
    EXPECT_EQ(to_hex(aes_cbc_encrypt_blocks(aes_expand_key(c.key), iv, plain)), c.cipher_hex);
    EXPECT_EQ(aes_cbc_decrypt(c.key, iv, from_hex(c.cipher_hex), false), plain);
    // Valid padding is absent here (last byte 0x10 is not repeated), so unpadding keeps everything.
    EXPECT_EQ(aes_cbc_decrypt(c.key, iv, from_hex(c.cipher_hex), true), plain);
  }
}

TEST_P(CryptoPaths, CbcPaddingRules) {
  const Bytes key(32, 0x42), iv(16, 0x24);
  // Encryption always adds 1 to 16 bytes of padding.
  EXPECT_EQ(aes_cbc_encrypt(key, iv, {}, true).size(), 16u);
  EXPECT_EQ(aes_cbc_encrypt(key, iv, Bytes(15, 1), true).size(), 16u);
  // An input that already fills its last block gains a whole block of 16 bytes with value 16.
  // Without it, the decryptor could not tell padding from data.
  EXPECT_EQ(aes_cbc_encrypt(key, iv, Bytes(16, 1), true).size(), 32u);
  EXPECT_EQ(aes_cbc_encrypt(key, iv, Bytes(17, 1), true).size(), 32u);
  // Without padding only whole blocks are encrypted.
  EXPECT_EQ(aes_cbc_encrypt(key, iv, Bytes(15, 1), false).size(), 0u);
  // The 5 bytes after the second block are dropped without an error, 37 / 16 * 16 = 32, so a
  // caller that needs them must pad first.
  EXPECT_EQ(aes_cbc_encrypt(key, iv, Bytes(37, 1), false), aes_cbc_encrypt(key, iv, Bytes(32, 1), false));

  // Lengths that are not a positive multiple of 16 decrypt to nothing.
  for (size_t len : {0, 1, 15, 17, 31, 33}) {
    // The length rule comes before the padding rule, so both modes give an empty result and not an
    // error.
    EXPECT_TRUE(aes_cbc_decrypt(key, iv, Bytes(len, 7), true).empty()) << len;
    EXPECT_TRUE(aes_cbc_decrypt(key, iv, Bytes(len, 7), false).empty()) << len;
  }

  // A final plaintext block ending in the given bytes: which ones count as padding.
  struct Case {
    Bytes tail;        // last bytes of a 32-byte plaintext
    size_t kept;       // plaintext length after unpadding
  };
  const std::vector<Case> cases = {
      {{0x01}, 31},
      {Bytes(16, 0x10), 16},
      {{0x00}, 32},                    // pad byte 0: invalid
      {{0x11}, 32},                    // pad byte above 16: invalid
      {{0xff}, 32},
      {{0x02, 0x03, 0x03, 0x03}, 29},  // three 3s
      {{0x09, 0x04, 0x04, 0x04}, 32},  // only three of four bytes equal 4
  };
  for (const auto& c : cases) {
    // The filler 0xaa is above 16, so it can never count as padding itself, and only the tail
    // decides the result.
    Bytes plain(32, 0xaa);
    std::copy(c.tail.begin(), c.tail.end(), plain.end() - std::ptrdiff_t(c.tail.size()));
    // Encrypted without padding so that the tail stays at the very end, where the unpadding looks.
    // With {0x09, 0x04, 0x04, 0x04} the last byte asks for four 4s, the fourth byte from the end
    // is 9, and all 32 bytes are kept.
    Bytes cipher = aes_cbc_encrypt(key, iv, plain, false);
    Bytes back = aes_cbc_decrypt(key, iv, cipher, true);
    EXPECT_EQ(back.size(), c.kept) << to_hex(c.tail);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), plain.begin())) << to_hex(c.tail);
    EXPECT_EQ(aes_cbc_decrypt(key, iv, cipher, false), plain);
  }
  // One block whose pad byte is 16: the whole block is padding.
  Bytes all_pad(16, 0x10);
  // The result is empty just as for a bad length, so callers cannot tell the two cases apart by
  // the size.
  EXPECT_TRUE(aes_cbc_decrypt(key, iv, aes_cbc_encrypt(key, iv, all_pad, false), true).empty());
  // A round trip of every length up to three blocks.
  for (size_t len = 0; len <= 48; ++len) {
    // The fill byte equals the length, so the plaintext itself can look like padding. For length
    // 16 it is a block of sixteen 0x10 bytes followed by an identical block of real padding, and
    // only the second may be removed.
    Bytes plain(len, uint8_t(len));
    EXPECT_EQ(aes_cbc_decrypt(key, iv, aes_cbc_encrypt(key, iv, plain, true), true), plain) << len;
  }
}

TEST_P(CryptoPaths, CbcAgreesWithReferenceOnRandomInputs) {
  std::mt19937_64 rng(21 + int(GetParam()));
  for (int i = 0; i < 4000; ++i) {
    size_t key_len = size_t(16 + 8 * (rng() % 3));
    Bytes key = random_bytes(rng, key_len);
    Bytes iv = random_bytes(rng, 16);
    // Lengths crossing the eight-block pipeline in every phase, a few long inputs.
    size_t len = i % 50 == 0 ? rng() % 70000 : rng() % 400;
    Bytes plain = random_bytes(rng, len);
    // Odd rounds pad and even rounds do not. The long inputs come at multiples of 50, which are
    // even, so they all take the branch without padding.
    bool pad = (i & 1) != 0;

    Bytes ours = aes_cbc_encrypt(key, iv, plain, pad);
    if (pad) {
      ASSERT_EQ(ours, ref_cbc_crypt(true, key, iv, plain, true)) << "length " << len;
      ASSERT_EQ(aes_cbc_decrypt(key, iv, ours, true), plain);
    } else {
      // The reference refuses a partial block when padding is off, so it gets only the part that
      // our function encrypts: a length of 37 is cut to 32.
      Bytes whole(plain.begin(), plain.begin() + std::ptrdiff_t(len / 16 * 16));
      ASSERT_EQ(ours, ref_cbc_crypt(true, key, iv, whole, false)) << "length " << len;
      // Random ciphertext: compare the raw decryption, then the padding rule on top of it.
      if (!whole.empty()) {
        // The random plaintext is reused here as ciphertext. Its decryption is random too, so its
        // last block rarely ends in valid padding, most often a single 0x01, about once in 256.
        Bytes raw = ref_cbc_crypt(false, key, iv, whole, false);
        ASSERT_EQ(aes_cbc_decrypt(key, iv, whole, false), raw) << "length " << len;
        // Where the reference accepts the padding we strip the same; elsewhere we keep all.
        auto ref_unpadded = ref_cbc_try(false, key, iv, whole, true);
        // When the reference rejects the padding the optional is empty and value_or supplies the
        // raw bytes, which states the rule that invalid padding is kept as data.
        ASSERT_EQ(aes_cbc_decrypt(key, iv, whole, true), ref_unpadded.value_or(raw));
      }
    }
  }
}

TEST_P(CryptoPaths, CbcDecryptsLargeBufferLikeReference) {
  std::mt19937_64 rng(31);
  Bytes key = random_bytes(rng, 32), iv = random_bytes(rng, 16);
  // 1048629 bytes, which padding brings to 1048640 or 65540 blocks. That is 4 more than a multiple
  // of 8, so a pass in groups of eight leaves a remainder.
  Bytes plain = random_bytes(rng, (1 << 20) + 3 * 16 + 5);
  Bytes cipher = aes_cbc_encrypt(key, iv, plain, true);
  ASSERT_EQ(cipher, ref_cbc_crypt(true, key, iv, plain, true));
  EXPECT_EQ(aes_cbc_decrypt(key, iv, cipher, true), plain);
}

// Compares the paths with each other on the same input, while the parameterized tests give each
// path different random data.
TEST(CryptoAes, AllPathsAgree) {
  std::mt19937_64 rng(41);
  for (int i = 0; i < 300; ++i) {
    Bytes key = random_bytes(rng, size_t(16 + 8 * (i % 3))), iv = random_bytes(rng, 16);
    Bytes data = random_bytes(rng, 16 * (1 + rng() % 80));
    std::optional<Bytes> enc, dec;
    for (CryptoPath path : kAllPaths) {
      if (!crypto_path_available(path)) continue;
      // The guard lives for one pass of the loop, so it is gone before the next path is selected.
      ScopedCryptoPath limit(path);
      Bytes e = aes_cbc_encrypt(key, iv, data, true), d = aes_cbc_decrypt(key, iv, data, true);
      // The first available path supplies the expected values and the later ones are compared with
      // them, so no path is assumed to exist.
      if (!enc) {
        enc = e;
        dec = d;
      }
      ASSERT_EQ(e, *enc) << int(path);
      ASSERT_EQ(d, *dec) << int(path);
    }
  }
}

TEST(CryptoAes, OddKeyLengthsAreZeroExtended) {
  const Bytes iv(16, 0), data(32, 0x5a);
  Bytes short_key = from_hex("00112233445566778899");  // 10 bytes
  Bytes extended = short_key;
  extended.resize(16, 0);
  EXPECT_EQ(aes_cbc_encrypt(short_key, iv, data, true), aes_cbc_encrypt(extended, iv, data, true));
  // Lengths between the valid sizes count as the next larger one: 20 bytes act as a 24-byte key
  // with 12 rounds. 40 bytes give the 14 rounds of the largest size, and an empty key gives the 10
  // of the smallest. Only the round counts are checked here.
  EXPECT_EQ(aes_expand_key(Bytes(20, 1)).rounds, 12);
  EXPECT_EQ(aes_expand_key(Bytes(40, 1)).rounds, 14);
  EXPECT_EQ(aes_expand_key({}).rounds, 10);
}

TEST(CryptoAes, ShortIvIsZeroExtended) {
  const Bytes key(16, 3), data(16, 9);
  EXPECT_EQ(aes_cbc_encrypt(key, Bytes(4, 0), data, false), aes_cbc_encrypt(key, Bytes(16, 0), data, false));
}

TEST(CryptoAes, ConcurrentCallersGetTheSameResults) {
  std::mt19937_64 rng(51);
  Bytes key = random_bytes(rng, 32), iv = random_bytes(rng, 16), data = random_bytes(rng, 4096);
  // Computed by the reference before any thread starts, so the threads only read it.
  const Bytes expected = ref_cbc_crypt(false, key, iv, data, false);
  std::vector<std::thread> threads;
  // int and not bool, because vector<bool> packs several elements into one word, and threads
  // writing neighbouring elements would race.
  std::vector<int> ok(8, 0);
  for (size_t t = 0; t < ok.size(); ++t) {
    // t is captured by value since the loop changes it. The rest is captured by reference, which
    // holds because the threads are joined before these locals go away.
    threads.emplace_back([&, t] {
      // Each thread selects its own path while the others run, so the selection of one must not
      // disturb the results of another.
      ScopedCryptoPath limit(kAllPaths[t % 3]);
      bool good = true;
      for (int i = 0; i < 50; ++i) good = good && aes_cbc_decrypt(key, iv, data, false) == expected;
      ok[t] = good;
    });
  }
  // Joining first makes the writes to ok visible to the count below.
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), 8);
}

// ---- per-object key --------------------------------------------------------------------

TEST(CryptoObjectKey, LengthAndDerivation) {
  std::mt19937_64 rng(61);
  // The sizes surround the cap of 16: 5 gives 10, 10 gives 15, 11 reaches 16 exactly, and 16 stays
  // at 16 instead of growing to 21.
  for (size_t key_len : {5, 10, 11, 16}) {
    Bytes file_key = random_bytes(rng, key_len);
    for (bool aes : {false, true}) {
      uint32_t number = 0x12345678;  // only the low three bytes count
      Bytes key = object_key(file_key, number, aes);
      EXPECT_EQ(key.size(), std::min<size_t>(key_len + 5, 16));
      Bytes material = file_key;
      // The low three bytes of the object number, lowest first, then two zero bytes in the place
      // of the generation number, which object_key does not take.
      for (uint8_t b : {0x78, 0x56, 0x34, 0x00, 0x00}) material.push_back(b);
      if (aes) {
        // AES keys mix in these four extra bytes, so the same object gets a different key than
        // under RC4.
        for (char c : std::string("sAlT")) material.push_back(uint8_t(c));
      }
      Bytes digest = ref_digest(EVP_md5(), material);
      // MD5 gives 16 bytes, of which the key takes as many as its own length, from the front.
      EXPECT_EQ(key, Bytes(digest.begin(), digest.begin() + std::ptrdiff_t(key.size())));
      // 0x345678 is 0x12345678 without its top byte, so both numbers must lead to the same key.
      EXPECT_EQ(object_key(file_key, 0x345678, aes), key);
    }
  }
  EXPECT_EQ(object_key(Bytes(5, 1), 7, false).size(), 10u);
  EXPECT_EQ(object_key(Bytes(16, 1), 7, true).size(), 16u);
  EXPECT_NE(object_key(Bytes(16, 1), 7, true), object_key(Bytes(16, 1), 7, false));
}

}  // namespace
}  // namespace tesk::pdf
