// The Standard security handler: reading the Encrypt dictionary, checking passwords
// (revisions 2 to 6) and decrypting a whole document in memory with the key they give.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/model.hpp"

namespace tesk::pdf {

inline constexpr size_t kAes256PasswordMaxBytes = 127;
inline constexpr std::string_view kCryptFilterError = "Crypt Filter not Identity or StdCF";

struct SecurityHandler {
  Bytes o, u, oe, ue, perms, id0;
  // The crypt method the handler names ("V2", "AESV2", "Identity", ...), which the cipher
  // description reports. Strings and streams may use different filters: their own methods
  // decide how each is decrypted.
  std::string method = "V2";
  std::string stream_method = "V2";
  std::string string_method = "V2";
  int64_t revision = 0;
  int64_t version = 0;
  int64_t key_bits = 128;
  bool length_given = false;  // /Length was present and above 0
  int32_t permissions = -4;
  uint32_t encrypt_number = 0;
  bool encrypt_metadata = true;
};

struct LegacyKey {
  Bytes key;                  // 5 to 16 bytes
  std::string method;         // for streams
  std::string string_method;  // for strings
};
struct Aes256Key {
  Bytes key;  // 32 bytes
};

struct FileKey {
  std::variant<LegacyKey, Aes256Key> key;
  bool encrypt_metadata = true;
  int access = 2;  // 2 user password, 4 owner password
  int32_t permissions = -4;
};

// None when the trailer has no usable Encrypt dictionary; the error text for a crypt filter
// this handler cannot use.
tl::expected<std::optional<SecurityHandler>, std::string> read_security_handler(const Document& doc);
std::string cipher_description(const SecurityHandler& handler);
std::optional<FileKey> authenticate_password(const SecurityHandler& handler, std::string_view password_utf8);
std::optional<FileKey> authenticate_legacy_password(const SecurityHandler& handler, std::span<const uint8_t> password);

Bytes hash_r5(std::span<const uint8_t> password, std::span<const uint8_t> salt, std::span<const uint8_t> extra);
Bytes hash_r6(std::span<const uint8_t> password, std::span<const uint8_t> salt, std::span<const uint8_t> extra);
Bytes legacy_file_key(std::span<const uint8_t> padded, std::span<const uint8_t> o, int32_t p,
                      std::span<const uint8_t> id0, int64_t revision, size_t n, bool encrypt_metadata);
Bytes legacy_user_check(std::span<const uint8_t> key, std::span<const uint8_t> id0, int64_t revision);

// Decrypts every object but the Encrypt dictionary, expands object streams, drops Encrypt.
void decrypt_document(Document& doc, const FileKey& key, uint32_t encrypt_number);
void decrypt_object(PdfObject& object, const FileKey& key, uint32_t number, uint16_t generation,
                    bool encrypt_metadata);
// is_string selects the string method of a legacy key.
Bytes decrypt_bytes(const FileKey& key, std::span<const uint8_t> bytes, uint32_t number, uint16_t generation,
                    bool is_string = false);
Bytes object_decryption_key(std::span<const uint8_t> file_key, uint32_t number, uint16_t generation, bool aes);

// Password text to PDFDocEncoding bytes; nullopt when a character has no such byte.
std::optional<Bytes> pdfdoc_encode_password(std::string_view utf8);

}  // namespace tesk::pdf
