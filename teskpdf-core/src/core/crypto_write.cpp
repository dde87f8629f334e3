// AES-256 key material, per-object encryption for the writer, the random source.
#include "core/crypto_write.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "core/crypto.hpp"

namespace tesk::pdf {

namespace {

// Supplies randomness and AES-256 key material for encrypted output, and encrypts one string or
// stream at a time. Salts, keys and IVs are drawn through random_source(), which yields the kernel
// source unless a guard has installed another on the calling thread. For new protection,
// build_r6_key_material makes the file key that encrypt_for_write later uses. For an already
// encrypted document, keep_encryption saves the old entries and key, and must run before
// decryption drops Encrypt.
class KernelRandom final : public RandomSource {
 public:
  void fill(std::span<uint8_t> out) override {
    // getrandom may return fewer bytes than asked for, so the loop continues from done until the
    // span is full.
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Without a secure source nothing may be encrypted; there is no safe fallback.
        std::abort();
      }
      done += static_cast<size_t>(n);
    }
  }
};

thread_local RandomSource* t_source = nullptr;

Bytes take(std::span<const uint8_t> b, size_t n) {
  return Bytes(b.begin(), b.begin() + std::ptrdiff_t(std::min(n, b.size())));
}

}  // namespace

RandomSource& random_source() {
  static KernelRandom kernel;
  return t_source ? *t_source : kernel;
}

// Guards nest by restoring the earlier pointer, so they must end in reverse order on the thread
// that made them. Only the address is kept: the source must outlive the guard.
ScopedRandomSource::ScopedRandomSource(RandomSource& source) : previous_(t_source) { t_source = &source; }
ScopedRandomSource::~ScopedRandomSource() { t_source = previous_; }

Bytes random_bytes(size_t n) {
  Bytes out(n);
  random_source().fill(out);
  return out;
}

// The object number is unused because AES-256 applies the file key directly. The IV leads the
// result: 20 plain bytes give 16 + 32 = 48.
Bytes aes256_encrypt_for_write(std::span<const uint8_t> key, std::span<const uint8_t> plain, uint32_t) {
  Bytes iv = random_bytes(kAesBlockSize);
  Bytes cipher = aes_cbc_encrypt(key, iv, plain, true);
  iv.insert(iv.end(), cipher.begin(), cipher.end());
  return iv;
}

Bytes encrypt_for_write(const WriteEncryption& encryption, std::span<const uint8_t> plain, uint32_t number,
                        bool is_string) {
  if (const auto* a = std::get_if<WriteAes256>(&encryption)) {
    return aes256_encrypt_for_write(a->material.file_key, plain, number);
  }
  const auto* e = std::get_if<WriteExisting>(&encryption);
  if (!e) return Bytes(plain.begin(), plain.end());
  const FileKey& fk = e->kept.file_key;
  if (const auto* a = std::get_if<Aes256Key>(&fk.key)) return aes256_encrypt_for_write(a->key, plain, number);
  const LegacyKey& l = std::get<LegacyKey>(fk.key);
  const std::string& method = is_string ? l.string_method : l.method;
  if (method == "Identity") return Bytes(plain.begin(), plain.end());
  if (method == "AESV2") {
    Bytes iv = random_bytes(kAesBlockSize);
    Bytes cipher = aes_cbc_encrypt(object_key(l.key, number, true), iv, plain, true);
    iv.insert(iv.end(), cipher.begin(), cipher.end());
    return iv;
  }
  // Any method name other than Identity and AESV2 lands here; RC4 needs no IV and keeps the
  // length.
  return rc4_apply(object_key(l.key, number, false), plain);
}

R6KeyMaterial build_r6_key_material(std::string_view user_password, std::string_view owner_password, int32_t p) {
  auto bytes_of = [](std::string_view s) {
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    return take(b, kAes256PasswordMaxBytes);
  };
  const Bytes user = bytes_of(user_password);
  const Bytes owner = owner_password.empty() ? user : bytes_of(owner_password);
  R6KeyMaterial m;
  m.p = p;
  m.file_key = random_bytes(32);
  // One draw is cut into four 8-byte salts: a check salt and a key salt for each password.
  const Bytes salts = random_bytes(32);
  const std::span<const uint8_t> uvs(salts.data(), 8), uks(salts.data() + 8, 8), ovs(salts.data() + 16, 8),
      oks(salts.data() + 24, 8);
  const std::array<uint8_t, 16> zero_iv{};

  m.u = hash_r6(user, uvs, {});
  m.u.insert(m.u.end(), uvs.begin(), uvs.end());
  m.u.insert(m.u.end(), uks.begin(), uks.end());
  m.ue = aes_cbc_encrypt(hash_r6(user, uks, {}), zero_iv, m.file_key, false);

  // The owner hashes take in the full 48-byte u, so u must be complete, salts included, before
  // this point.
  m.o = hash_r6(owner, ovs, m.u);
  m.o.insert(m.o.end(), ovs.begin(), ovs.end());
  m.o.insert(m.o.end(), oks.begin(), oks.end());
  m.oe = aes_cbc_encrypt(hash_r6(owner, oks, m.u), zero_iv, m.file_key, false);

  // Stored low byte first: p = -4 becomes FC FF FF FF.
  const auto up = static_cast<uint32_t>(p);
  Bytes block = {uint8_t(up), uint8_t(up >> 8), uint8_t(up >> 16), uint8_t(up >> 24), 0xFF, 0xFF, 0xFF, 0xFF,
                 'T', 'a', 'd', 'b'};
  // Four random bytes fill the 12-byte block to 16, one whole AES block, so no padding is needed.
  Bytes tail = random_bytes(4);
  block.insert(block.end(), tail.begin(), tail.end());
  m.perms = aes_cbc_encrypt(m.file_key, zero_iv, block, false);
  return m;
}

KeptEncryption keep_encryption(const Document& doc, FileKey key) {
  KeptEncryption kept{Dictionary(), std::move(key), std::nullopt};
  if (const PdfObject* enc = doc.trailer.find("Encrypt")) {
    if (const Dictionary* d = resolve_reference(doc, *enc).dict_or_stream_dict()) kept.encrypt_entries = clone_dict(*d);
  }
  if (const PdfObject* id = doc.trailer.find("ID")) kept.id = clone_object(*id);
  return kept;
}

}  // namespace tesk::pdf
