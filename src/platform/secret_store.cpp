// The sealing box. The key is made once from the system's random source and never written
// anywhere but the Secret Service or the owner-only key file.
#include "platform/secret_store.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <vector>

#include <libsecret/secret.h>
#include <openssl/evp.h>

#include "platform/process.hpp"
#include "platform/webapp/base64.hpp"

namespace tesk::platform {

namespace fs = std::filesystem;

namespace {

// Seals short texts with AES-256-GCM under one 32-byte key and opens them again. Both directions
// first call key(), which looks in a process-wide cache, then the Secret Service, then the key
// file, making a fresh random key where none is stored yet. A failure at the service falls through
// to the file, while a failure at the file is returned to the caller. Sealing and opening must
// agree on the byte layout and on the label, or authentication fails.
constexpr const char* kSchemaName = "app.tesk.reader.SealingKey";
constexpr const char* kKeyAttribute = "purpose";
constexpr const char* kKeyPurpose = "sealing-key";
constexpr const char* kKeyLabel = "Tesk sealing key";
constexpr std::string_view kSealFailed = "The secret could not be sealed.";
constexpr std::string_view kOpenFailed = "The stored secret could not be read.";

const SecretSchema* schema() {
  static const SecretSchema s = {kSchemaName,
                                 SECRET_SCHEMA_NONE,
                                 {{kKeyAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Fills kSecretKeyBytes from getrandom, which may deliver fewer bytes than asked or be interrupted
// by a signal, so it loops until the buffer is full. seal() also draws its nonce from here.
tl::expected<std::string, std::string> random_key() {
  std::string k(kSecretKeyBytes, '\0');
  size_t got = 0;
  while (got < k.size()) {
    ssize_t n = ::getrandom(k.data() + got, k.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return tl::unexpected(os_error_text(errno));
    got += static_cast<size_t>(n);
  }
  return k;
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The key from the Secret Service: none when no service answers.
std::optional<std::string> service_key() {
  // With no session bus address there is no service to ask, so the caller goes straight to the key
  // file.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return std::nullopt;
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, kKeyAttribute, kKeyPurpose, nullptr);
  // A null result has two meanings: with an error the lookup failed, and without one no key is
  // stored yet. Only the second may go on to create a key, since a failed lookup says nothing
  // about whether one exists.
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  if (found) {
    auto decoded = webapp::base64_decode(found);
    secret_password_free(found);
    // The key is stored as base64 text because a libsecret password is a C string and raw key
    // bytes may contain NUL. An entry that doesn't decode to 32 bytes is left in place, not
    // overwritten.
    if (decoded && decoded->size() == kSecretKeyBytes) return std::string(decoded->begin(), decoded->end());
    return std::nullopt;
  }
  auto fresh = random_key();
  if (!fresh) return std::nullopt;
  std::string text = webapp::base64_encode(as_bytes(*fresh));
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, kKeyLabel, text.c_str(), nullptr,
                                           &error, kKeyAttribute, kKeyPurpose, nullptr);
  if (error) g_error_free(error);
  // A key that wasn't stored must not be used: values sealed with it could not be opened after a
  // restart.
  if (!ok) return std::nullopt;
  return *fresh;
}

tl::expected<std::string, std::string> file_key(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  ::chmod(path.parent_path().c_str(), 0700);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    // One byte more than a key is requested so that an overlong file shows: a 33-byte file reads
    // as 33 and is refused, where a 32-byte buffer would silently accept its start.
    std::string k(kSecretKeyBytes + 1, '\0');
    ssize_t n = ::read(fd, k.data(), k.size());
    ::close(fd);
    if (n == static_cast<ssize_t>(kSecretKeyBytes)) {
      k.resize(kSecretKeyBytes);
      return k;
    }
    // A file of the wrong length is an error and is not replaced, because a new key would make
    // everything sealed under the old one unreadable.
    return tl::unexpected(std::string(kOpenFailed));
  }
  auto fresh = random_key();
  if (!fresh) return tl::unexpected(fresh.error());
  // A new file only: when another thread or process won the race, its key is the key.
  fs::path tmp = path;
  tmp += ".new";
  fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return tl::unexpected(os_error_text(errno));
  bool wrote = ::write(fd, fresh->data(), fresh->size()) == static_cast<ssize_t>(fresh->size());
  // The key is flushed to disk before link() gives it its final name. Unlike rename(), link()
  // fails when that name exists, so an established key is never replaced.
  wrote = ::fsync(fd) == 0 && wrote;
  ::close(fd);
  if (!wrote || ::link(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved first because unlink() may change it. On EEXIST the call starts over and
    // reads the key that is already there.
    int e = errno;
    ::unlink(tmp.c_str());
    if (e == EEXIST) return file_key(path);
    return tl::unexpected(os_error_text(e));
  }
  ::unlink(tmp.c_str());
  return fresh;
}

// Frees the context on every return path. A failed allocation leaves ctx null, which callers check
// and EVP_CIPHER_CTX_free accepts.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

// substr clamps to the text's length, so a text shorter than the prefix compares unequal.
bool is_sealed(std::string_view text) { return text.substr(0, kSealedPrefix.size()) == kSealedPrefix; }

SecretBox::SecretBox(fs::path key_file) : key_file_(std::move(key_file)) {}

tl::expected<std::string, std::string> SecretBox::key() const {
  // Found once per key file and kept for the process: the Secret Service is asked once.
  static std::mutex lock;
  // Allocated once and never deleted, so the cache stays usable while other static objects are
  // being destroyed.
  static std::map<fs::path, std::string>* found = new std::map<fs::path, std::string>;
  // Held through the lookup and any key creation, so two threads calling for the first time can't
  // each make a key. Failures aren't cached, and the next call tries again.
  std::lock_guard g(lock);
  if (auto it = found->find(key_file_); it != found->end()) return it->second;
  auto k = service_key();
  if (!k) {
    auto from_file = file_key(key_file_);
    if (!from_file) return from_file;
    k = std::move(*from_file);
  }
  (*found)[key_file_] = *k;
  return *k;
}

tl::expected<std::string, std::string> SecretBox::seal(std::string_view plain, std::string_view label) const {
  auto k = key();
  if (!k) return tl::unexpected(k.error());
  auto nonce = random_key();
  if (!nonce) return tl::unexpected(nonce.error());
  // Keeps 12 of the 32 random bytes, GCM's default nonce length, so no length has to be set on the
  // context. Each call needs a new nonce, as reusing one under the same key breaks GCM.
  nonce->resize(kSealNonceBytes);
  // GCM ciphertext is as long as the plaintext. A 5-byte text takes 12 + 5 + 16 = 33 bytes, with
  // ciphertext at offset 12 and the tag at 17.
  std::vector<uint8_t> out(kSealNonceBytes + plain.size() + kSealTagBytes);
  std::copy(nonce->begin(), nonce->end(), out.begin());
  CipherCtx c;
  int len = 0;
  auto u8 = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  // The order is fixed: key and nonce, then the label (a null output marks it as associated data),
  // then the text, and the tag only after the final step.
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, u8(*k), u8(*nonce)) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                        static_cast<int>(label.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, out.data() + kSealNonceBytes, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, out.data() + kSealNonceBytes + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagBytes),
                          out.data() + kSealNonceBytes + plain.size()) != 1) {
    return tl::unexpected(std::string(kSealFailed));
  }
  return std::string(kSealedPrefix) + webapp::base64_encode(out);
}

tl::expected<std::string, std::string> SecretBox::open(std::string_view sealed, std::string_view label) const {
  if (!is_sealed(sealed)) return tl::unexpected(std::string(kOpenFailed));
  auto bytes = webapp::base64_decode(sealed.substr(kSealedPrefix.size()));
  // At least 28 bytes are needed, which also keeps the subtraction for n from wrapping. Exactly 28
  // is a sealed empty text.
  if (!bytes || bytes->size() < kSealNonceBytes + kSealTagBytes) return tl::unexpected(std::string(kOpenFailed));
  auto k = key();
  if (!k) return tl::unexpected(k.error());
  size_t n = bytes->size() - kSealNonceBytes - kSealTagBytes;
  std::string plain(n, '\0');
  CipherCtx c;
  int len = 0;
  unsigned char* data = bytes->data();
  // DecryptUpdate writes plaintext before it has been authenticated. Only DecryptFinal compares
  // the tag, which must be set beforehand, so plain is returned only once the whole chain
  // succeeds. A wrong key, a different label and altered bytes all end in the same error.
  if (!c.ctx ||
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(k->data()), data) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                        static_cast<int>(label.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, data + kSealNonceBytes,
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagBytes), data + kSealNonceBytes + n) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1) {
    return tl::unexpected(std::string(kOpenFailed));
  }
  return plain;
}

}  // namespace tesk::platform
