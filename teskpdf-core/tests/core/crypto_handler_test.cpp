// Security handler cases no common tool produces: mixed string and stream filters, missing
// filters, unknown filters, a non-dictionary Encrypt, V2 without /Length, signature
// contents, short AES strings. Documents are built in memory with our own primitives.
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/crypto_handler.hpp"
#include "core/crypto_write.hpp"

namespace tesk::pdf {
namespace {

// Builds small encrypted documents in memory and checks how the security handler treats unusual
// filter settings, missing lengths and short data. build puts an Encrypt dictionary at object 9
// and returns the file key; the tests add objects encrypted under that key, unlock the document
// and expect the plain text back. The key of each object depends on its number, so the number
// given to rc4_for or aes_for must be the one the object is stored under. The last tests call the
// write-side encryption and the password encoding directly.
const std::string kId0 = "0123456789abcdef";
// All bits set except the lowest two. The value goes into the key derivation and into the P entry,
// and the two must agree or no password opens the document.
constexpr int32_t kP = -4;

PdfObject str(std::string_view s, StringFormat f = StringFormat::Literal) { return PdfObject::string(std::string(s), f); }
std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Fills a password up to 32 bytes from the start of the pad: "u" becomes 0x75 and the first 31 pad
// bytes. Longer input is not cut, so callers pass at most 32 bytes.
Bytes padded(std::string_view pw) {
  static const uint8_t pad[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                  0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                  0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
  Bytes p(pw.begin(), pw.end());
  for (size_t i = 0; p.size() < 32; ++i) p.push_back(pad[i]);
  return p;
}

struct Built {
  Document doc;
  Bytes file_key;
};

// A document encrypted with a legacy handler for the user password "u". cf_method is the
// CFM of StdCF (V4 only); stmf/strf name the filters (empty: left out).
Built build(int v, int r, std::optional<int> length, std::string cf_method, std::string stmf, std::string strf,
            size_t key_bytes) {
  Built b;
  Document& doc = b.doc;
  // O takes part in the key derivation, so the same 32 bytes have to go into the dictionary below.
  const Bytes o(32, 0x11);
  // Comes first because the U entry is computed from this key. key_bytes is independent of the
  // Length entry, so a test can leave Length out and still choose the real key size.
  b.file_key = legacy_file_key(padded("u"), o, kP, as_bytes(kId0), r, key_bytes, true);
  Dictionary enc;
  dict_set(enc, "Filter", PdfObject::name("Standard"));
  dict_set(enc, "V", PdfObject::integer(v));
  dict_set(enc, "R", PdfObject::integer(r));
  if (length) dict_set(enc, "Length", PdfObject::integer(*length));
  dict_set(enc, "O", str(as_string(o)));
  dict_set(enc, "U", str(as_string(legacy_user_check(b.file_key, as_bytes(kId0), r))));
  dict_set(enc, "P", PdfObject::integer(kP));
  if (!cf_method.empty()) {
    Dictionary stdcf;
    dict_set(stdcf, "CFM", PdfObject::name(cf_method));
    Dictionary cf;
    dict_set(cf, "StdCF", PdfObject::dict(std::move(stdcf)));
    dict_set(enc, "CF", PdfObject::dict(std::move(cf)));
  }
  if (!stmf.empty()) dict_set(enc, "StmF", PdfObject::name(stmf));
  if (!strf.empty()) dict_set(enc, "StrF", PdfObject::name(strf));
  // The tests pass 9 to decrypt_document, which removes this object again.
  set_object(doc, 9, PdfObject::dict(std::move(enc)));
  dict_set(doc.trailer, "Encrypt", PdfObject::reference(9));
  dict_set(doc.trailer, "ID", PdfObject::array({str(kId0), str(kId0)}));
  // Set by hand, as no loader has run over this document.
  doc.encrypted = true;
  return b;
}

// RC4 is its own inverse, so the same operation encrypts here and decrypts in the handler; the
// length does not change.
Bytes rc4_for(const Bytes& file_key, uint32_t n, std::string_view plain) {
  return rc4_apply(object_decryption_key(file_key, n, 0, false), as_bytes(plain));
}

// Gives the layout the handler expects, the 16-byte IV followed by the cipher text. "BT ET"
// becomes 32 bytes: the IV and one padded block. The fixed IV keeps the test data the same on
// every run.
Bytes aes_for(const Bytes& file_key, uint32_t n, std::string_view plain) {
  Bytes iv(16, 0x42);
  Bytes c = aes_cbc_encrypt(object_decryption_key(file_key, n, 0, true), iv, as_bytes(plain), true);
  iv.insert(iv.end(), c.begin(), c.end());
  return iv;
}

// Works for documents from build, whose user password is "u".
FileKey unlock(const Document& doc) {
  auto h = read_security_handler(doc);
  EXPECT_TRUE(h && *h);
  auto k = authenticate_password(**h, "u");
  EXPECT_TRUE(k);
  return *k;
}

TEST(SecurityHandler, StreamsAndStringsKeepTheirOwnFilters) {
  // StmF StdCF (AESV2) with StrF Identity: streams decrypt, strings stay as written.
  Built b = build(4, 4, 128, "AESV2", "StdCF", "Identity", 16);
  // Stored in plain form: if the handler wrongly applied the stream filter to strings, the title
  // would not survive.
  set_object(b.doc, 3, PdfObject::dict({{"Title", str("plain title")}}));
  Dictionary sd;
  set_object(b.doc, 4, PdfObject::stream(std::move(sd), StreamData::owned(aes_for(b.file_key, 4, "BT ET"))));
  FileKey key = unlock(b.doc);
  decrypt_document(b.doc, key, 9);
  EXPECT_EQ(b.doc.objects[3].object.as_dict().find("Title")->as_string().bytes, "plain title");
  EXPECT_EQ(as_string(b.doc.objects[4].object.as_stream().data.to_bytes()), "BT ET");
  EXPECT_FALSE(b.doc.objects.count(9));
  EXPECT_FALSE(b.doc.trailer.contains("Encrypt"));

  // The reverse: strings through RC4, streams untouched.
  Built r = build(4, 4, 128, "V2", "Identity", "StdCF", 16);
  // Encrypted for object 3 and stored as object 3 in the next line; another number would give
  // another key.
  Bytes title = rc4_for(r.file_key, 3, "secret");
  set_object(r.doc, 3, PdfObject::dict({{"Title", str(as_string(title))}}));
  set_object(r.doc, 4, PdfObject::stream(Dictionary(), StreamData::owned(as_bytes("q Q"))));
  FileKey rk = unlock(r.doc);
  decrypt_document(r.doc, rk, 9);
  EXPECT_EQ(r.doc.objects[3].object.as_dict().find("Title")->as_string().bytes, "secret");
  EXPECT_EQ(as_string(r.doc.objects[4].object.as_stream().data.to_bytes()), "q Q");
}

TEST(SecurityHandler, FilterNamesAndDescriptions) {
  struct Case {
    int v, r;
    std::optional<int> length;
    std::string cfm, stmf, strf;
    bool error;
    std::string method, description;
  };
  // Without filter names a V4 handler falls back to Identity, and a CFM of None is read the same
  // way, yet the description still says RC4 for both. An unknown name is an error even if the
  // other filter is valid.
  const Case cases[] = {
      {4, 4, 128, "", "", "", false, "Identity", "Standard V4 R4 128-bit RC4"},
      {4, 4, 128, "AESV2", "StdCF", "StdCF", false, "AESV2", "Standard V4 R4 128-bit AES"},
      {4, 4, 128, "None", "StdCF", "StdCF", false, "Identity", "Standard V4 R4 128-bit RC4"},
      {4, 4, 128, "AESV2", "Other", "StdCF", true, "", ""},
      {2, 3, 128, "", "", "", false, "V2", "Standard V2 R3 128-bit RC4"},
      {1, 2, std::nullopt, "", "", "", false, "V2", "Standard V1 R2 40-bit RC4"},
  };
  for (const auto& c : cases) {
    // The key size is 16 even for the 40-bit row. That does no harm because this test reads the
    // handler but never tries a password.
    Built b = build(c.v, c.r, c.length, c.cfm, c.stmf, c.strf, 16);
    auto h = read_security_handler(b.doc);
    if (c.error) {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error(), "Crypt Filter not Identity or StdCF");
      continue;
    }
    ASSERT_TRUE(h && *h);
    EXPECT_EQ((*h)->method, c.method) << c.description;
    EXPECT_EQ(cipher_description(**h), c.description);
  }
  // Encrypt that is not a dictionary: no handler at all.
  Document d;
  set_object(d, 9, PdfObject::integer(5));
  dict_set(d.trailer, "Encrypt", PdfObject::reference(9));
  // Reading succeeds with an empty result: a wrong type counts as no handler, not as an error.
  auto none = read_security_handler(d);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(SecurityHandler, V2WithoutLengthTriesTheFortyBitDefault) {
  // The key has 5 bytes, 40 bits, and no Length entry says so; the handler has to find the size by
  // trying.
  Built b = build(2, 3, std::nullopt, "", "", "", 5);
  auto h = read_security_handler(b.doc);
  ASSERT_TRUE(h && *h);
  auto k = authenticate_password(**h, "u");
  ASSERT_TRUE(k);
  // Compares the key itself, since a successful check alone would not show which length was used.
  EXPECT_EQ(std::get<LegacyKey>(k->key).key, b.file_key);
  EXPECT_EQ(k->access, 2);
  EXPECT_FALSE(authenticate_password(**h, "x"));
  // With the length written out, 128 bits stays the only reading.
  Built full = build(2, 3, 128, "", "", "", 16);
  EXPECT_TRUE(authenticate_password(**read_security_handler(full.doc), "u"));
}

TEST(SecurityHandler, SignatureContentsAndShortAesStrings) {
  Built b = build(4, 4, 128, "AESV2", "StdCF", "StdCF", 16);
  // As long as one IV. If Contents were decrypted by mistake it would come out empty, so the
  // comparison below notices it.
  const std::string sig(16, '\x7f');
  for (const char* type : {"Sig", "DocTimeStamp"}) {
    Dictionary d;
    dict_set(d, "Type", PdfObject::name(type));
    dict_set(d, "Contents", str(sig, StringFormat::Hex));
    // Encrypted for object 5, to show that only Contents is exempt and the other strings of a
    // signature dictionary are decrypted.
    dict_set(d, "Name", str(as_string(aes_for(b.file_key, 5, "signer"))));
    set_object(b.doc, 5, PdfObject::dict(std::move(d)));
    set_object(b.doc, 6, PdfObject::dict({{"S", str(std::string(16, 'i'))}, {"T", str("short")}}));
    // A fresh document for each type, because decrypting removes the Encrypt entry. The same
    // arguments derive the same file key, so strings encrypted with b.file_key open here too.
    Built copy = build(4, 4, 128, "AESV2", "StdCF", "StdCF", 16);
    copy.doc.objects[5] = ObjectEntry{clone_object(b.doc.objects[5].object), std::nullopt, 0, false};
    copy.doc.objects[6] = ObjectEntry{clone_object(b.doc.objects[6].object), std::nullopt, 0, false};
    decrypt_document(copy.doc, unlock(copy.doc), 9);
    const Dictionary& out = copy.doc.objects[5].object.as_dict();
    EXPECT_EQ(out.find("Contents")->as_string().bytes, sig) << type;
    EXPECT_EQ(out.find("Name")->as_string().bytes, "signer") << type;
    // A 16-byte AESV2 string is only an IV; a shorter one cannot be AES at all.
    EXPECT_EQ(copy.doc.objects[6].object.as_dict().find("S")->as_string().bytes, "");
    EXPECT_EQ(copy.doc.objects[6].object.as_dict().find("T")->as_string().bytes, "");
  }
}

TEST(SecurityHandler, ShortAesv2KeyNeverReadsOutOfBounds) {
  // A 5-byte file key gives a 10-byte object key: AES still runs (key widened), no crash.
  FileKey k;
  k.key = LegacyKey{Bytes(5, 1), "AESV2", "AESV2"};
  Bytes data(48, 0x33);
  // 48 bytes are an IV and two cipher blocks, so the decryption really runs with the widened key.
  EXPECT_NO_FATAL_FAILURE(decrypt_bytes(k, data, 7, 0, false));
  WriteEncryption w = WriteExisting{KeptEncryption{Dictionary(), k, std::nullopt}};
  // 16 bytes of text fill a block exactly, and padding then adds a whole further block: 16 for the
  // IV, 16 for the data and 16 for the padding.
  EXPECT_EQ(encrypt_for_write(w, as_bytes("0123456789abcdef"), 7, false).size(), 48u);
}

TEST(EncryptForWrite, SizesAndFreshness) {
  R6KeyMaterial m = build_r6_key_material("user", "", -4);
  WriteEncryption aes = WriteAes256{m};
  // Even empty input takes 32 bytes: the IV and one block of padding.
  EXPECT_EQ(encrypt_for_write(aes, {}, 1, true).size(), 32u);
  // Each call draws a new IV, so equal strings in a file do not show up as equal cipher text.
  EXPECT_NE(encrypt_for_write(aes, as_bytes("same"), 1, true), encrypt_for_write(aes, as_bytes("same"), 1, true));
  FileKey rc4;
  rc4.key = LegacyKey{Bytes(16, 9), "V2", "V2"};
  WriteEncryption legacy = WriteExisting{KeptEncryption{Dictionary(), rc4, std::nullopt}};
  // RC4 adds neither IV nor padding, so five bytes stay five.
  EXPECT_EQ(encrypt_for_write(legacy, as_bytes("hello"), 3, true).size(), 5u);
  FileKey aesv2;
  aesv2.key = LegacyKey{Bytes(16, 9), "AESV2", "AESV2"};
  EXPECT_EQ(encrypt_for_write(WriteExisting{KeptEncryption{Dictionary(), aesv2, std::nullopt}}, Bytes(16, 1), 3, false)
                .size(),
            48u);
  // An empty owner password makes the user password the owner password.
  SecurityHandler h;
  h.version = 5;
  h.revision = 6;
  h.o = m.o;
  h.u = m.u;
  h.oe = m.oe;
  h.ue = m.ue;
  // The material was built with an empty owner password, and the user password still opens it.
  auto owner = authenticate_password(h, "user");
  ASSERT_TRUE(owner);
  EXPECT_EQ(std::get<Aes256Key>(owner->key).key, m.file_key);
  EXPECT_EQ(m.perms.size(), 16u);
  // Perms is a single block encrypted without chaining; CBC with a zero IV gives the same result
  // for one block.
  Bytes perms = aes_cbc_decrypt(m.file_key, Bytes(16, 0), m.perms, false);
  // Byte 8 is T when metadata is encrypted, which agrees with the EncryptMetadata value the writer
  // puts out for this material. The letters adb after it are a fixed mark that readers use to
  // check the decryption.
  EXPECT_EQ(as_string(Bytes(perms.begin() + 8, perms.begin() + 12)), "Tadb");
}

TEST(PasswordEncoding, PdfDocThenUtf8) {
  // PDFDocEncoding has the euro sign at 0xA0, which is why U+00A0 below cannot simply keep its own
  // value as the accented e does with 0xE9.
  EXPECT_EQ(pdfdoc_encode_password("\xE2\x82\xAC"), Bytes{0xA0});  // the euro sign
  EXPECT_EQ(pdfdoc_encode_password("caf\xC3\xA9"), (Bytes{'c', 'a', 'f', 0xE9}));
  EXPECT_FALSE(pdfdoc_encode_password("\xE4\xB8\xAD"));  // a Chinese character has no byte
  EXPECT_FALSE(pdfdoc_encode_password("\xC2\xA0"));      // U+00A0 is not in the table
}

}  // namespace
}  // namespace tesk::pdf
