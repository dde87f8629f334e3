// Encryption when writing: fresh AES-256 key material for new protection, the kept
// encryption of an opened document, and encrypting one string or stream for the writer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "core/crypto_handler.hpp"
#include "core/model.hpp"

namespace tesk::pdf {

// Where IVs, salts and keys come from. The process default reads the kernel's random
// source (getrandom); tests may install their own for the current thread.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<uint8_t> out) = 0;
};
RandomSource& random_source();
// Installs a source for the calling thread until the guard ends.
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomSource& source);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  RandomSource* previous_;
};
Bytes random_bytes(size_t n);

struct R6KeyMaterial {
  Bytes o;          // 48
  Bytes u;          // 48
  Bytes oe;         // 32
  Bytes ue;         // 32
  Bytes perms;      // 16
  Bytes file_key;   // 32
  int32_t p = -4;
};

struct KeptEncryption {
  Dictionary encrypt_entries;  // the source's Encrypt entries, taken before decryption
  FileKey file_key;
  std::optional<PdfObject> id;  // the trailer's ID as stored
};

struct WriteAes256 {
  R6KeyMaterial material;
};
struct WriteExisting {
  KeptEncryption kept;
};
struct WriteNone {};
using WriteEncryption = std::variant<WriteAes256, WriteExisting, WriteNone>;

// The bytes to write for one string (is_string) or stream of the object written as number.
Bytes encrypt_for_write(const WriteEncryption& encryption, std::span<const uint8_t> plain, uint32_t number,
                        bool is_string);
Bytes aes256_encrypt_for_write(std::span<const uint8_t> key, std::span<const uint8_t> plain, uint32_t number);
R6KeyMaterial build_r6_key_material(std::string_view user_password, std::string_view owner_password, int32_t p);

// The kept encryption of a document about to be decrypted: its Encrypt entries and ID.
KeptEncryption keep_encryption(const Document& doc, FileKey key);

}  // namespace tesk::pdf
