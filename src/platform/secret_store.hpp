// Secrets at rest: short texts sealed with AES-256-GCM under a per-user key. The key lives in
// the desktop's Secret Service when a session bus is there, else in a private key file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tesk::platform {

inline constexpr std::string_view kSealedPrefix = "tsb1:";
inline constexpr size_t kSecretKeyBytes = 32;
inline constexpr size_t kSealNonceBytes = 12;
inline constexpr size_t kSealTagBytes = 16;

class SecretBox {
 public:
  // The key file is used when no Secret Service answers; its folder is made 0700.
  explicit SecretBox(std::filesystem::path key_file);

  // "tsb1:" + base64(nonce | ciphertext | tag); the label is bound in as associated data, so a
  // sealed value cannot be moved to another field.
  tl::expected<std::string, std::string> seal(std::string_view plain, std::string_view label) const;
  tl::expected<std::string, std::string> open(std::string_view sealed, std::string_view label) const;

 private:
  tl::expected<std::string, std::string> key() const;
  std::filesystem::path key_file_;
};

bool is_sealed(std::string_view text);

}  // namespace tesk::platform
