// The security handler against files qpdf encrypts: the file key we derive equals qpdf's for
// the user and the owner password, and the decrypted pages hold the original text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/crypto_handler.hpp"
#include "core/crypto_write.hpp"
#include "core/filters.hpp"
#include "core/pages.hpp"
#include "core/parser.hpp"
#include "core/parser_load.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

using testing::run_command;

// Lets qpdf encrypt one sample file in many ways and checks that the security handler agrees with
// it. Each Cipher row supplies the qpdf arguments, the passwords and the expected description; the
// test loads the result, compares the derived file keys with the one qpdf prints, then decrypts in
// memory and compares the streams with qpdf's own decoding. Keys are checked before decryption
// because that step removes the Encrypt entry. A last test needs no qpdf and covers the cut of
// long passwords.
std::string sample() { return std::string(TESK_SOURCE_DIR) + "/samples/sample.pdf"; }

std::string hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// A file key holds either an AES-256 key or a legacy one; both become lower-case hex for
// comparison with qpdf's output.
std::string key_hex(const FileKey& k) {
  if (const auto* a = std::get_if<Aes256Key>(&k.key)) return hex(a->key);
  return hex(std::get<LegacyKey>(k.key).key);
}

// Returns an empty string if qpdf prints no key, for example after refusing the password. No
// derived key is empty in hex, so the comparison then fails instead of passing unnoticed.
std::string qpdf_key(const std::string& file, const std::string& password) {
  auto r = run_command({"qpdf", "--show-encryption", "--show-encryption-key", "--password=" + password, file});
  const std::string tag = "Encryption key = ";
  auto at = r.out.find(tag);
  if (at == std::string::npos) return "";
  auto end = r.out.find('\n', at);
  // Without a line end the count is still huge, and substr cuts it at the end of the output.
  return r.out.substr(at + tag.size(), end - at - tag.size());
}

// Reads only a Contents that is a single stream; an array of streams gives an empty string.
std::string first_page_text(const Document& doc) {
  PageList pages = collect_pages(doc);
  if (pages.empty()) return "";
  const PdfObject& page = doc.objects.at(pages[0]).object;
  const Stream* contents = dict_get(doc, page.as_dict(), "Contents").stream_if();
  if (!contents) return "";
  auto decoded = decode_stream_object(doc, *contents);
  return decoded ? std::string(decoded->begin(), decoded->end()) : "";
}

// The name goes into the temporary file name and the gtest case name, so it must be unique and use
// only letters, digits and underscores.
struct Cipher {
  const char* name;
  std::vector<std::string> args;  // qpdf arguments before the input
  std::string user, owner;
  const char* description;
};

class QpdfEncrypted : public ::testing::TestWithParam<Cipher> {};

TEST_P(QpdfEncrypted, KeysMatchAndPagesDecrypt) {
  if (!testing::tool_available("qpdf")) GTEST_SKIP() << "qpdf not installed";
  const Cipher& c = GetParam();
  const std::string out = testing::temp_path(std::string("_") + c.name + ".pdf");
  // The flag lets qpdf write the RC4 cases, which it regards as weak.
  std::vector<std::string> argv{"qpdf", "--allow-weak-crypto"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  argv.push_back(sample());
  argv.push_back(out);
  auto made = run_command(argv);
  ASSERT_EQ(made.exit_code, 0) << made.err;

  auto bytes = testing::read_file(out);
  auto loaded = load_document(std::span<const uint8_t>(bytes));
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->encrypted);
  auto handler = read_security_handler(*loaded);
  // Two levels: the outer one reports an error, the inner one is empty when the document has no
  // usable Encrypt dictionary.
  ASSERT_TRUE(handler && *handler);
  const SecurityHandler& h = **handler;
  EXPECT_EQ(cipher_description(h), c.description);

  // The second value is the expected access level: 2 for the user password, 4 for the owner
  // password.
  for (const auto& [password, access] : {std::pair{c.user, 2}, std::pair{c.owner, 4}}) {
    auto key = authenticate_password(h, password);
    ASSERT_TRUE(key) << "password " << password;
    // With equal passwords the user check answers first.
    if (c.user != c.owner) { EXPECT_EQ(key->access, access) << password; }
    // qpdf is asked again with the same password, so the owner's route to the file key is compared
    // on its own.
    EXPECT_EQ(key_hex(*key), qpdf_key(out, password)) << password;
  }
  EXPECT_FALSE(authenticate_password(h, "definitely wrong"));

  auto key = authenticate_password(h, c.user);
  Document doc = std::move(*loaded);
  decrypt_document(doc, *key, h.encrypt_number);
  EXPECT_FALSE(doc.encrypted);
  EXPECT_FALSE(doc.trailer.contains("Encrypt"));
  // A number of 0 means that Encrypt is not an object of its own, so there is nothing to look for.
  if (h.encrypt_number) { EXPECT_FALSE(doc.objects.count(h.encrypt_number)); }
  EXPECT_NE(first_page_text(doc).find("Tesk sample document"), std::string::npos);

  // Every stream we decrypted decodes to what qpdf decodes for the same object.
  int compared = 0;
  for (const auto& [number, entry] : doc.objects) {
    const Stream* s = entry.object.stream_if();
    // Cross-reference streams are never encrypted, so they say nothing about decryption.
    if (!s || doc.xref_stream_numbers.count(number)) continue;
    auto ours = decode_stream_object(doc, *s);
    ASSERT_TRUE(ours) << number;
    // qpdf reads the encrypted file on disk, while ours comes from the document decrypted in
    // memory. Object numbers match because loading and decrypting do not renumber.
    auto theirs = run_command({"qpdf", "--password=" + c.user, "--show-object=" + std::to_string(number),
                               "--filtered-stream-data", out});
    ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
    EXPECT_EQ(std::string(ours->begin(), ours->end()), theirs.out) << "object " << number;
    ++compared;
  }
  // Keeps the loop from passing without having compared anything.
  EXPECT_GE(compared, 2);
  // The document information is a string object qpdf shows in its own syntax.
  if (const PdfObject* info = doc.trailer.find("Info")) {
    const Dictionary* d = resolve_reference(doc, *info).dict_if();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->find("Title")->as_string().bytes, "Tesk sample");
  }
}

// The longest password that is used in full, one byte short of where a cut would begin.
const std::string kLong127(127, 'p');

// The rows with object streams cover objects whose strings are protected only by the encryption of
// the surrounding stream and must not be decrypted a second time. The row with equal passwords is
// the one for which the access check above is skipped.
INSTANTIATE_TEST_SUITE_P(
    Ciphers, QpdfEncrypted,
    ::testing::Values(
        Cipher{"rc4_40", {"--encrypt", "u", "o", "40", "--"}, "u", "o", "Standard V1 R2 40-bit RC4"},
        Cipher{"rc4_128", {"--encrypt", "u", "o", "128", "--use-aes=n", "--"}, "u", "o", "Standard V2 R3 128-bit RC4"},
        Cipher{"rc4_128_v4", {"--encrypt", "u", "o", "128", "--use-aes=n", "--force-V4", "--"}, "u", "o",
               "Standard V4 R4 128-bit RC4"},
        Cipher{"aesv2", {"--encrypt", "u", "o", "128", "--use-aes=y", "--"}, "u", "o", "Standard V4 R4 128-bit AES"},
        Cipher{"aesv2_cleartext_meta", {"--encrypt", "u", "o", "128", "--use-aes=y", "--cleartext-metadata", "--"},
               "u", "o", "Standard V4 R4 128-bit AES"},
        Cipher{"r5", {"--encrypt", "u", "o", "256", "--force-R5", "--"}, "u", "o", "Standard V5 R5 256-bit AES"},
        Cipher{"r6", {"--encrypt", "u", "o", "256", "--"}, "u", "o", "Standard V5 R6 256-bit AES"},
        Cipher{"r6_empty_user", {"--encrypt", "", "o", "256", "--"}, "", "o", "Standard V5 R6 256-bit AES"},
        Cipher{"r6_restricted", {"--encrypt", "u", "o", "256", "--print=none", "--modify=none", "--"}, "u", "o",
               "Standard V5 R6 256-bit AES"},
        Cipher{"r6_non_ascii", {"--encrypt", "pässwörd", "öwnér", "256", "--"}, "pässwörd", "öwnér",
               "Standard V5 R6 256-bit AES"},
        Cipher{"r6_127_bytes", {"--encrypt", kLong127, "o", "256", "--"}, kLong127, "o", "Standard V5 R6 256-bit AES"},
        Cipher{"r6_objstm", {"--object-streams=generate", "--encrypt", "u", "o", "256", "--"}, "u", "o",
               "Standard V5 R6 256-bit AES"},
        Cipher{"aesv2_objstm", {"--object-streams=generate", "--encrypt", "u", "o", "128", "--use-aes=y", "--"}, "u",
               "o", "Standard V4 R4 128-bit AES"},
        Cipher{"aesv2_same_passwords", {"--encrypt", "same", "same", "128", "--use-aes=y", "--"}, "same", "same",
               "Standard V4 R4 128-bit AES"}),
    [](const auto& info) { return std::string(info.param.name); });

// qpdf hashes passwords longer than 127 bytes whole, so it cannot serve as the oracle for
// the cut: our own key material (which cuts) must open with the first 127 bytes only.
TEST(R6Password, CutAt127Bytes) {
  const std::string long200(200, 'p');
  R6KeyMaterial m = build_r6_key_material(long200, "", -4);
  // Filled by hand with just the fields the password check needs, so no document has to be written
  // and loaded.
  SecurityHandler h;
  h.version = 5;
  h.revision = 6;
  h.o = m.o;
  h.u = m.u;
  h.oe = m.oe;
  h.ue = m.ue;
  // The first 127 bytes are right and the tail differs from the original, so this opens only if
  // the tail is ignored.
  auto user = authenticate_password(h, long200.substr(0, 127) + "anything");
  ASSERT_TRUE(user);
  EXPECT_EQ(std::get<Aes256Key>(user->key).key, m.file_key);
  // One byte fewer must fail, which shows that the cut is not made earlier.
  EXPECT_FALSE(authenticate_password(h, long200.substr(0, 126)));
  // U holds a 32-byte hash followed by an 8-byte validation salt and an 8-byte key salt. Hashing
  // all 200 bytes with the validation salt still gives the stored hash, so hash_r6 makes the cut
  // itself.
  EXPECT_EQ(hash_r6(std::span(reinterpret_cast<const uint8_t*>(long200.data()), 200), std::span(m.u).subspan(32, 8), {}),
            Bytes(m.u.begin(), m.u.begin() + 32));
}

}  // namespace
}  // namespace tesk::pdf
