// Standard security handler: Encrypt dictionary, password checks, whole-document decryption.
#include "core/crypto_handler.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/model_text.hpp"
#include "core/parser_xref.hpp"

namespace tesk::pdf {

namespace {

// Fills short passwords up to 32 bytes, and is also the known plaintext from which
// legacy_user_check builds the value compared with /U. Changing one byte would make legacy
// passwords fail.
constexpr std::array<uint8_t, 32> kPasswordPadding = {
    0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
    0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
constexpr int kLegacyMd5Rounds = 50;
// Passes are numbered 0 to 19 and the number is XORed into every key byte, so pass 0 uses the key
// as it is.
constexpr int kRc4Passes = 20;
constexpr int kR6MinRounds = 64;
constexpr size_t kR6RepeatCount = 64;
constexpr size_t kLegacyDefaultKeyBytes = 5;  // 40 bits, the default when /Length is absent

// A missing entry or one that is not a string gives empty bytes, which the length checks during
// authentication then turn into a failed match.
Bytes string_bytes(const Document& doc, const Dictionary& dict, std::string_view key) {
  if (const PdfString* s = dict_get(doc, dict, key).string_if()) return Bytes(s->bytes.begin(), s->bytes.end());
  return {};
}

// Both ends are clamped to the data, so a short input gives a shorter or empty view instead of an
// out-of-range one: 32 to 40 of 36 bytes gives 4 bytes. The result is a view, so the bytes behind
// it must outlive it.
std::span<const uint8_t> sub(std::span<const uint8_t> b, size_t from, size_t to) {
  from = std::min(from, b.size());
  to = std::min(to, b.size());
  return b.subspan(from, to > from ? to - from : 0);
}

// The crypt method a named filter stands for; CFM /None means no encryption.
std::string filter_method(const Document& doc, const Dictionary& enc, std::string_view filter) {
  if (filter == "Identity") return "Identity";
  const PdfObject& cf = dict_get(doc, enc, "CF");
  const Dictionary* cfd = cf.dict_or_stream_dict();
  // A missing /CF, filter entry or /CFM falls back to V2, which decrypt_bytes treats as RC4.
  if (!cfd) return "V2";
  const Dictionary* entry = dict_get(doc, *cfd, filter).dict_or_stream_dict();
  if (!entry) return "V2";
  auto cfm = dict_get_name(doc, *entry, "CFM");
  if (!cfm) return "V2";
  if (*cfm == "None") return "Identity";
  return std::string(*cfm);
}

// The result is exactly 32 bytes. A 5-byte password is followed by the first 27 padding bytes, an
// empty one becomes the whole padding string, and a longer one is cut after 32.
Bytes padded_password(std::span<const uint8_t> password) {
  Bytes p(password.begin(), password.begin() + std::ptrdiff_t(std::min<size_t>(password.size(), 32)));
  for (size_t i = 0; p.size() < 32; ++i) p.push_back(kPasswordPadding[i]);
  return p;
}

// A zero version or revision counts as absent and does not rule AES-256 out; a nonzero value below
// 5 in either one does.
bool is_aes256_handler(const SecurityHandler& h) {
  return !((h.version != 0 && h.version < 5) || (h.revision != 0 && h.revision < 5));
}

// /U and /O hold a 32-byte hash, an 8-byte validation salt (32 to 40) and an 8-byte key salt (40
// to 48). The password is proved with the first salt; hashing it again with the second gives the
// key that unwraps the file key from /UE or /OE. The user entry is tried first, so a password that
// fits both gets user access.
std::optional<FileKey> authenticate_aes256(const SecurityHandler& h, std::span<const uint8_t> password) {
  if (h.u.size() < 48 || h.ue.size() < 32) return std::nullopt;
  password = password.first(std::min(password.size(), kAes256PasswordMaxBytes));
  auto hash = [&](std::span<const uint8_t> salt, std::span<const uint8_t> extra) {
    // Revision 6 and above use the hardened hash; lower ones use a single SHA-256.
    return h.revision < 6 ? hash_r5(password, salt, extra) : hash_r6(password, salt, extra);
  };
  const std::array<uint8_t, 16> zero_iv{};
  std::span<const uint8_t> u(h.u);
  auto make = [&](Bytes key, int access, int32_t permissions) {
    FileKey fk;
    fk.key = Aes256Key{std::move(key)};
    fk.encrypt_metadata = h.encrypt_metadata;
    fk.access = access;
    fk.permissions = permissions;
    return fk;
  };
  if (hash(sub(u, 32, 40), {}) == Bytes(u.begin(), u.begin() + 32)) {
    Bytes key = hash(sub(u, 40, 48), {});
    // The wrapped key is exactly two AES blocks, so it is decrypted with a zero IV and without
    // unpadding. Unpadding could mistake the last key bytes for padding and shorten the key.
    Bytes file_key = aes_cbc_decrypt(key, zero_iv, sub(h.ue, 0, 32), false);
    if (file_key.size() == 32) return make(std::move(file_key), 2, h.permissions);
  }
  if (h.o.size() >= 48 && h.oe.size() >= 32) {
    std::span<const uint8_t> o(h.o);
    // The owner hashes also take in the 48 bytes of /U, which ties the owner entry to this user
    // entry. Both owner hashes need the same extra bytes.
    if (hash(sub(o, 32, 40), sub(u, 0, 48)) == Bytes(o.begin(), o.begin() + 32)) {
      Bytes key = hash(sub(o, 40, 48), sub(u, 0, 48));
      Bytes file_key = aes_cbc_decrypt(key, zero_iv, sub(h.oe, 0, 32), false);
      // Owner access is reported as 4 with permissions -1, which sets all 32 permission bits; the
      // user branch reports 2 and the bits from /P.
      if (file_key.size() == 32) return make(std::move(file_key), 4, -1);
    }
  }
  return std::nullopt;
}

// Gives the key length in bytes. Values above 16 are read as bits and held to 5 to 16 bytes, so
// 128 gives 16 and 40 gives 5. Values from 1 to 16 are taken as bytes already, so 16 gives 16, not
// 2.
size_t legacy_key_length(const SecurityHandler& h) {
  if (h.revision == 2) return kLegacyDefaultKeyBytes;
  int64_t b = h.key_bits <= 0 ? 128 : h.key_bits;
  if (b > 16) return static_cast<size_t>(std::clamp<int64_t>(b / 8, 5, 16));
  return static_cast<size_t>(b);
}

std::optional<FileKey> try_legacy_key_length(const SecurityHandler& h, std::span<const uint8_t> password, size_t n) {
  // Above revision 2 just the first 16 bytes of the check value are computed; the rest is zero
  // fill and must not be compared.
  const size_t compared = h.revision == 2 ? 32 : 16;
  auto user_match = [&](std::span<const uint8_t> padded) -> std::optional<Bytes> {
    // The key is derived first and proved afterwards: it is accepted when the check value made
    // from it equals the start of /U.
    Bytes key = legacy_file_key(padded, h.o, h.permissions, h.id0, h.revision, n, h.encrypt_metadata);
    Bytes check = legacy_user_check(key, h.id0, h.revision);
    if (h.u.size() >= compared && std::equal(check.begin(), check.begin() + std::ptrdiff_t(compared), h.u.begin())) {
      return key;
    }
    return std::nullopt;
  };
  auto make = [&](Bytes key, int access, int32_t permissions) {
    FileKey fk;
    fk.key = LegacyKey{std::move(key), h.stream_method, h.string_method};
    fk.encrypt_metadata = h.encrypt_metadata;
    fk.access = access;
    fk.permissions = permissions;
    return fk;
  };
  Bytes padded = padded_password(password);
  if (auto key = user_match(padded)) return make(std::move(*key), 2, h.permissions);
  // The password did not match as the user password, so it is now tried as the owner password,
  // whose key decrypts /O into the padded user password.
  if (h.o.size() < 32) return std::nullopt;
  auto digest = md5_digest(padded);
  if (h.revision > 2) {
    // These rounds hash the full 16-byte digest, unlike those in legacy_file_key, which hash the
    // first n bytes. The two loops are not interchangeable.
    for (int i = 0; i < kLegacyMd5Rounds; ++i) digest = md5_digest(digest);
  }
  Bytes rc4_key(digest.begin(), digest.begin() + std::ptrdiff_t(std::min<size_t>(n, 16)));
  Bytes candidate(h.o.begin(), h.o.begin() + 32);
  if (h.revision == 2) {
    candidate = rc4_apply(rc4_key, candidate);
  } else {
    // The passes run from 19 down to 0 to undo an encryption that ran from 0 up to 19.
    for (int pass = kRc4Passes - 1; pass >= 0; --pass) {
      Bytes k = rc4_key;
      for (auto& b : k) b = static_cast<uint8_t>(b ^ pass);
      candidate = rc4_apply(k, candidate);
    }
  }
  // The candidate already has its 32 padded bytes, so it goes straight to the user check. A wrong
  // owner password yields noise here and fails that check.
  if (auto key = user_match(candidate)) return make(std::move(*key), 4, -1);
  return std::nullopt;
}

bool is_name(const Dictionary& d, std::string_view key, std::string_view name) {
  const PdfObject* v = d.find(key);
  return v && v->is_name(name);
}

// Declared ahead because values and dictionaries decrypt each other recursively.
void decrypt_value(PdfObject& object, const FileKey& key, uint32_t number, uint16_t generation,
                   bool encrypt_metadata);

void decrypt_dict_values(Dictionary& dict, const FileKey& key, uint32_t number, uint16_t generation,
                         bool encrypt_metadata) {
  // Signature and time-stamp dictionaries keep their /Contents as written: it is the
  // signature itself, never encrypted.
  const bool keep_contents = is_name(dict, "Type", "Sig") || is_name(dict, "Type", "DocTimeStamp");
  for (DictEntry& e : dict.entries_mut()) {
    if (keep_contents && e.key == "Contents") continue;
    decrypt_value(e.value, key, number, generation, encrypt_metadata);
  }
}

// Walks one indirect object in place. Nested strings use the number and generation of the object
// that contains them, since they have none of their own. References are not followed, so a target
// is not decrypted a second time through its referrer.
void decrypt_value(PdfObject& object, const FileKey& key, uint32_t number, uint16_t generation,
                   bool encrypt_metadata) {
  switch (object.kind()) {
    case ObjectKind::String: {
      PdfString& s = object.as_string_mut();
      Bytes plain = decrypt_bytes(key, std::span(reinterpret_cast<const uint8_t*>(s.bytes.data()), s.bytes.size()),
                                  number, generation, true);
      s.bytes.assign(plain.begin(), plain.end());
      break;
    }
    case ObjectKind::Array:
      for (PdfObject& e : object.as_array_mut()) decrypt_value(e, key, number, generation, encrypt_metadata);
      break;
    case ObjectKind::Dictionary: {
      Dictionary& d = object.as_dict_mut();
      // Cross-reference data is stored unencrypted, so decrypting it would destroy it.
      if (is_name(d, "Type", "XRef")) break;
      decrypt_dict_values(d, key, number, generation, encrypt_metadata);
      break;
    }
    case ObjectKind::Stream: {
      Stream& s = object.as_stream_mut();
      if (is_name(s.dict, "Type", "XRef")) break;
      // With metadata left in the clear, the whole stream is skipped, its dictionary strings
      // included.
      if (is_name(s.dict, "Type", "Metadata") && !encrypt_metadata) break;
      decrypt_dict_values(s.dict, key, number, generation, encrypt_metadata);
      s.data = StreamData::owned(decrypt_bytes(key, s.data.bytes(), number, generation, false));
      break;
    }
    default:
      break;
  }
}

// The first 16 bytes are the IV and the rest is padded ciphertext. A trailing partial block is
// dropped first, because aes_cbc_decrypt returns nothing for uneven lengths: 50 bytes become 48,
// an IV and 32 bytes of ciphertext. Input without a whole block after the IV gives an empty
// result.
Bytes aes_cbc_with_leading_iv(std::span<const uint8_t> key, std::span<const uint8_t> bytes) {
  const size_t c = bytes.size() / 16 * 16;
  if (c <= 16) return {};
  return aes_cbc_decrypt(key, bytes.first(16), bytes.subspan(16, c - 16), true);
}

}  // namespace

// There are three outcomes: an empty optional when no encryption dictionary is found, an error for
// a crypt filter name other than StdCF or Identity, and otherwise the filled handler. No password
// is checked here.
tl::expected<std::optional<SecurityHandler>, std::string> read_security_handler(const Document& doc) {
  const PdfObject* entry = doc.trailer.find("Encrypt");
  if (!entry || entry->is_null()) return std::optional<SecurityHandler>();
  SecurityHandler h;
  // Only an indirect dictionary has an object number, which decrypt_document needs to skip and
  // erase it.
  if (const Reference* r = entry->reference_if()) h.encrypt_number = r->number;
  const Dictionary* enc = resolve_reference(doc, *entry).dict_or_stream_dict();
  if (!enc) return std::optional<SecurityHandler>();
  h.version = dict_get_integer(doc, *enc, "V").value_or(0);
  h.revision = dict_get_integer(doc, *enc, "R").value_or(0);
  const int64_t length = dict_get_integer(doc, *enc, "Length").value_or(0);
  h.length_given = length > 0;
  // Version 1 means 40 bits whatever /Length says; other versions use /Length, or 128 when it is
  // absent or not positive. length_given records that case for the 40-bit retry in
  // authenticate_legacy_password.
  h.key_bits = h.version == 1 ? 40 : length > 0 ? length : 128;
  // /P may be written signed or unsigned; keeping the low 32 bits makes 4294967292 and -4 the same
  // value.
  if (auto p = dict_get_integer(doc, *enc, "P")) h.permissions = static_cast<int32_t>(static_cast<uint32_t>(*p));
  if (h.version == 4 || h.version == 5) {
    std::string stmf(dict_get_name(doc, *enc, "StmF").value_or("Identity"));
    std::string strf(dict_get_name(doc, *enc, "StrF").value_or("Identity"));
    for (const std::string& f : {stmf, strf}) {
      if (f != "StdCF" && f != "Identity") return tl::unexpected(std::string(kCryptFilterError));
    }
    h.stream_method = filter_method(doc, *enc, stmf);
    h.string_method = filter_method(doc, *enc, strf);
    if (h.version == 4) {
      // The single method name follows the stream filter, and the string filter when streams are
      // left unencrypted.
      const std::string& filter = stmf == "Identity" ? strf : stmf;
      h.method = filter == "Identity" ? "Identity" : filter_method(doc, *enc, filter);
    }
  }
  if (auto em = dict_get(doc, *enc, "EncryptMetadata").bool_if()) h.encrypt_metadata = *em;
  if (const Array* id = dict_get(doc, doc.trailer, "ID").array_if(); id && !id->empty()) {
    // The first /ID string is hashed into legacy keys. Without one, id0 stays empty and adds
    // nothing to the hash.
    if (const PdfString* s = resolve_reference(doc, id->front()).string_if()) h.id0.assign(s->bytes.begin(), s->bytes.end());
  }
  h.o = string_bytes(doc, *enc, "O");
  h.u = string_bytes(doc, *enc, "U");
  h.oe = string_bytes(doc, *enc, "OE");
  h.ue = string_bytes(doc, *enc, "UE");
  h.perms = string_bytes(doc, *enc, "Perms");
  return std::optional<SecurityHandler>(std::move(h));
}

std::string cipher_description(const SecurityHandler& h) {
  if (h.version >= 5) return fmt::format("Standard V{} R{} 256-bit AES", h.version, h.revision);
  const int64_t bits = h.version == 1 ? 40 : h.version == 4 ? 128 : h.key_bits > 0 ? h.key_bits : 128;
  return fmt::format("Standard V{} R{} {}-bit {}", h.version, h.revision, bits, h.method == "AESV2" ? "AES" : "RC4");
}

// ASCII and U+00A1 to U+00FF keep their value, and the table covers the rest, so the euro sign
// U+20AC becomes 0xA0. One character with no PDFDocEncoding byte fails the whole conversion, and
// authenticate_password then tries the raw UTF-8 bytes.
std::optional<Bytes> pdfdoc_encode_password(std::string_view utf8) {
  static constexpr std::pair<char32_t, uint8_t> kSpecial[] = {
      {0x2022, 0x80}, {0x2020, 0x81}, {0x2021, 0x82}, {0x2026, 0x83}, {0x2014, 0x84}, {0x2013, 0x85},
      {0x0192, 0x86}, {0x2044, 0x87}, {0x2039, 0x88}, {0x203A, 0x89}, {0x2212, 0x8A}, {0x2030, 0x8B},
      {0x201E, 0x8C}, {0x201C, 0x8D}, {0x201D, 0x8E}, {0x2018, 0x8F}, {0x2019, 0x90}, {0x201A, 0x91},
      {0x2122, 0x92}, {0xFB01, 0x93}, {0xFB02, 0x94}, {0x0141, 0x95}, {0x0152, 0x96}, {0x0160, 0x97},
      {0x0178, 0x98}, {0x017D, 0x99}, {0x0131, 0x9A}, {0x0142, 0x9B}, {0x0153, 0x9C}, {0x0161, 0x9D},
      {0x017E, 0x9E}, {0xFFFD, 0x9F}, {0x20AC, 0xA0}};
  Bytes out;
  for (char32_t cp : utf8_to_code_points(utf8)) {
    if (cp < 128 || (cp >= 161 && cp <= 255)) {
      out.push_back(static_cast<uint8_t>(cp));
      continue;
    }
    auto it = std::find_if(std::begin(kSpecial), std::end(kSpecial), [cp](const auto& p) { return p.first == cp; });
    if (it == std::end(kSpecial)) return std::nullopt;
    out.push_back(it->second);
  }
  return out;
}

// AES-256 handlers take the UTF-8 bytes directly. Legacy ones try PDFDocEncoding first, then the
// raw bytes if they differ: é is E9 in the first form and C3 A9 in the second. For plain ASCII
// both are equal and the second attempt is skipped.
std::optional<FileKey> authenticate_password(const SecurityHandler& h, std::string_view password_utf8) {
  std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(password_utf8.data()), password_utf8.size());
  if (is_aes256_handler(h)) return authenticate_aes256(h, raw);
  auto converted = pdfdoc_encode_password(password_utf8);
  if (!converted) return authenticate_legacy_password(h, raw);
  if (auto k = authenticate_legacy_password(h, *converted)) return k;
  if (!std::equal(converted->begin(), converted->end(), raw.begin(), raw.end())) {
    return authenticate_legacy_password(h, raw);
  }
  return std::nullopt;
}

// Tries the declared or default key length first. The retry with 5 bytes is skipped when that was
// already the length tried.
std::optional<FileKey> authenticate_legacy_password(const SecurityHandler& h, std::span<const uint8_t> password) {
  const size_t n = legacy_key_length(h);
  if (auto k = try_legacy_key_length(h, password, n)) return k;
  // Without /Length the PDF default is 40 bits; files written that way exist beside the
  // 128-bit reading.
  if (!h.length_given && h.revision > 2 && n != kLegacyDefaultKeyBytes) {
    return try_legacy_key_length(h, password, kLegacyDefaultKeyBytes);
  }
  return std::nullopt;
}

// SHA-256 over password, salt and extra, in that order. Extra is empty for the user entry and the
// 48 bytes of /U for the owner entry.
Bytes hash_r5(std::span<const uint8_t> password, std::span<const uint8_t> salt, std::span<const uint8_t> extra) {
  password = password.first(std::min(password.size(), kAes256PasswordMaxBytes));
  Sha256 sha;
  sha.update(password);
  sha.update(salt);
  sha.update(extra);
  auto d = sha.finish();
  return Bytes(d.begin(), d.end());
}

// Repeats an encrypt-and-hash round on k, which holds 32, 48 or 64 bytes depending on the last
// digest chosen. Its first 16 bytes are the AES key and the next 16 the IV, so the shortest digest
// is still enough.
Bytes hash_r6(std::span<const uint8_t> password, std::span<const uint8_t> salt, std::span<const uint8_t> extra) {
  password = password.first(std::min(password.size(), kAes256PasswordMaxBytes));
  Bytes k = hash_r5(password, salt, extra);
  Bytes k1;
  for (int round = 0;; ) {
    const size_t unit = password.size() + k.size() + extra.size();
    // Sixty-four copies make the length a multiple of 16 whatever the password length, so
    // whole-block encryption loses no bytes.
    k1.resize(unit * kR6RepeatCount);
    uint8_t* p = k1.data();
    for (size_t i = 0; i < kR6RepeatCount; ++i) {
      if (!password.empty()) { std::memcpy(p, password.data(), password.size()); p += password.size(); }
      std::memcpy(p, k.data(), k.size());
      p += k.size();
      if (!extra.empty()) { std::memcpy(p, extra.data(), extra.size()); p += extra.size(); }
    }
    AesKey aes = aes_expand_key(std::span(k).first(16));
    Bytes e = aes_cbc_encrypt_blocks(aes, std::span(k).subspan(16, 16), k1);
    unsigned sum = 0;
    // The digest is chosen by the first 16 bytes, read as one big number, modulo 3. Because 256
    // leaves remainder 1 when divided by 3, the plain sum of the bytes has the same remainder.
    for (size_t i = 0; i < 16; ++i) sum += e[i];
    switch (sum % 3) {
      case 0: k = sha256_digest(e); break;
      case 1: k = sha384_digest(e); break;
      default: k = sha512_digest(e); break;
    }
    ++round;
    // The count is raised before the test: after round 64 the loop ends if the last byte is at
    // most 32, after round 65 if it is at most 33. A byte cannot exceed 255, so round 287 is the
    // latest end.
    if (round >= kR6MinRounds && e.back() <= round - 32) break;
  }
  k.resize(32);
  return k;
}

// The order of the hashed pieces is fixed by the format: padded password, /O, permissions, file
// identifier and, for unencrypted metadata, four FF bytes.
Bytes legacy_file_key(std::span<const uint8_t> padded, std::span<const uint8_t> o, int32_t p,
                      std::span<const uint8_t> id0, int64_t revision, size_t n, bool encrypt_metadata) {
  Md5 md5;
  md5.update(padded);
  md5.update(o.first(std::min<size_t>(32, o.size())));
  const auto up = static_cast<uint32_t>(p);
  // The permissions go in least significant byte first on any platform, so -4 is hashed as FC FF
  // FF FF.
  const uint8_t pb[4] = {uint8_t(up), uint8_t(up >> 8), uint8_t(up >> 16), uint8_t(up >> 24)};
  md5.update(pb);
  md5.update(id0);
  if (revision >= 4 && !encrypt_metadata) {
    const uint8_t ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    md5.update(ff);
  }
  auto digest = md5.finish();
  n = std::min<size_t>(n, 16);
  if (revision > 2) {
    for (int i = 0; i < kLegacyMd5Rounds; ++i) {
      Md5 r;
      // Each round hashes just the n bytes that will form the key, so the key length affects every
      // round and a 5-byte key is not a prefix of the 16-byte one.
      r.update(std::span(digest).first(n));
      digest = r.finish();
    }
  }
  return Bytes(digest.begin(), digest.begin() + std::ptrdiff_t(n));
}

// Computes what /U should hold for this key. Revision 2 encrypts the padding string once; later
// ones encrypt an MD5 of the padding and identifier in 20 passes, then fill the 16 bytes up to 32
// with zeros.
Bytes legacy_user_check(std::span<const uint8_t> key, std::span<const uint8_t> id0, int64_t revision) {
  if (revision == 2) return rc4_apply(key, kPasswordPadding);
  Md5 md5;
  md5.update(kPasswordPadding);
  md5.update(id0);
  auto d = md5.finish();
  Bytes out(d.begin(), d.end());
  for (int pass = 0; pass < kRc4Passes; ++pass) {
    Bytes k(key.begin(), key.end());
    for (auto& b : k) b = static_cast<uint8_t>(b ^ pass);
    out = rc4_apply(k, out);
  }
  out.resize(32, 0);
  return out;
}

Bytes object_decryption_key(std::span<const uint8_t> file_key, uint32_t number, uint16_t generation, bool aes) {
  return object_key(file_key, number, aes, generation);
}

// An AES-256 key is used directly for every object, while a legacy key is first mixed with the
// object number and generation. Strings and streams can have different legacy methods; any name
// other than Identity and AESV2 is handled as RC4.
Bytes decrypt_bytes(const FileKey& key, std::span<const uint8_t> bytes, uint32_t number, uint16_t generation,
                    bool is_string) {
  if (bytes.empty()) return {};
  if (const Aes256Key* a = std::get_if<Aes256Key>(&key.key)) return aes_cbc_with_leading_iv(a->key, bytes);
  const LegacyKey& l = std::get<LegacyKey>(key.key);
  const std::string& method = is_string ? l.string_method : l.method;
  if (method == "Identity") return Bytes(bytes.begin(), bytes.end());
  if (method == "AESV2") {
    if (bytes.size() < 16) return {};
    return aes_cbc_with_leading_iv(object_decryption_key(l.key, number, generation, true), bytes);
  }
  return rc4_apply(object_decryption_key(l.key, number, generation, false), bytes);
}

void decrypt_object(PdfObject& object, const FileKey& key, uint32_t number, uint16_t generation,
                    bool encrypt_metadata) {
  decrypt_value(object, key, number, generation, encrypt_metadata);
}

// Must run once, with an authenticated key, since a second RC4 or AES pass would garble the
// plaintext.
void decrypt_document(Document& doc, const FileKey& key, uint32_t encrypt_number) {
  for (auto& [number, entry] : doc.objects) {
    // The strings of the encryption dictionary, such as /O and /U, are not encrypted themselves.
    if (number == encrypt_number) continue;
    decrypt_object(entry.object, key, number, entry.generation, key.encrypt_metadata);
    entry.raw.reset();
    entry.modified = true;
  }
  doc.encrypted = false;
  // Expansion must follow the loop: object streams have to be decrypted before they can be read,
  // and the objects inside are not encrypted individually, so the loop must not reach them.
  expand_object_streams(doc);
  dict_remove(doc.trailer, "Encrypt");
  // Zero means the dictionary was written directly in the trailer and has no object to erase.
  if (encrypt_number != 0) doc.objects.erase(encrypt_number);
}

}  // namespace tesk::pdf
