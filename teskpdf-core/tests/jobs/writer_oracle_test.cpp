// Files the writer produces pass qpdf --check; encrypted outputs open with both passwords in
// qpdf and decrypt back to the same page text with our own reader.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/crypto_write.hpp"
#include "core/filters.hpp"
#include "core/pages.hpp"
#include "core/parser.hpp"
#include "core/parser_load.hpp"
#include "jobs/planned.hpp"
#include "test_support.hpp"
#include "core/writer.hpp"

namespace tesk::pdf {
namespace {

using testing::run_command;

// The path starts at the source directory supplied by the TESK_SOURCE_DIR macro, so the tests find
// the sample regardless of the working directory they are started from.
std::string sample() { return std::string(TESK_SOURCE_DIR) + "/samples/sample.pdf"; }

std::string write_temp(const Bytes& b, const char* tag) {
  std::string p = testing::temp_path(std::string("_") + tag + ".pdf");
  testing::write_file(p, b);
  return p;
}

// qpdf exits with 0 only when it finds neither errors nor warnings, so callers that expect 0 also
// refuse files that merely draw a warning. An empty password leaves the option out altogether.
int qpdf_check(const std::string& file, const std::string& password = "") {
  std::vector<std::string> argv{"qpdf", "--check"};
  if (!password.empty()) argv.push_back("--password=" + password);
  argv.push_back(file);
  auto r = run_command(argv);
  return r.exit_code;
}

// This joins decoded content streams in page order, so the result holds drawing operators as well
// as visible words. A page whose Contents is not a single stream, or whose stream cannot be
// decoded, adds nothing and raises no error here.
std::string page_text(const Document& doc) {
  std::string all;
  for (uint32_t n : collect_pages(doc)) {
    const Stream* s = dict_get(doc, doc.objects.at(n).object.as_dict(), "Contents").stream_if();
    if (!s) continue;
    auto d = decode_stream_object(doc, *s);
    if (d) all.append(d->begin(), d->end());
  }
  return all;
}

TEST(WriterOracle, EveryModePassesQpdfCheck) {
  if (!testing::tool_available("qpdf")) GTEST_SKIP() << "qpdf not installed";
  std::vector<std::string> inputs{sample()};
  const std::string made = testing::temp_path("_objstm.pdf");
  // qpdf rewrites the sample with its objects packed into object streams, so the loader and writer
  // are also exercised on input laid out differently from the sample. The assertion is fatal
  // because the loop below reads this file.
  ASSERT_EQ(run_command({"qpdf", "--object-streams=generate", sample(), made}).exit_code, 0);
  inputs.push_back(made);
  const WriteOptions modes[] = {{false, false, false, std::nullopt},
                                {true, true, true, std::nullopt},
                                {false, true, false, true},
                                {true, false, true, std::nullopt}};
  for (const auto& in : inputs) {
    auto bytes = std::make_shared<const Bytes>(testing::read_file(in));
    auto doc = load_document(bytes);
    ASSERT_TRUE(doc);
    // The text is taken once, before any write, so all four modes are compared with the same
    // baseline.
    const std::string text = page_text(*doc);
    for (const auto& mode : modes) {
      Bytes out = write_document(*doc, mode, WriteNone{});
      std::string path = write_temp(out, "mode");
      EXPECT_EQ(qpdf_check(path), 0) << in;
      auto again = load_document(std::span<const uint8_t>(out));
      ASSERT_TRUE(again);
      // Matching text alone is not enough: the written file must also reload with recovered false.
      EXPECT_FALSE(again->recovered);
      EXPECT_EQ(page_text(*again), text);
    }
  }
}

TEST(WriterOracle, ExistingEncryptionRoundTrips) {
  if (!testing::tool_available("qpdf")) GTEST_SKIP() << "qpdf not installed";
  // Each entry is a key length followed by its options, in the order qpdf expects. Together they
  // cover RC4 at 40 and 128 bits, AES at 128, both 256-bit revisions, and clear metadata with each
  // AES size.
  const std::vector<std::vector<std::string>> ciphers = {
      {"40"}, {"128", "--use-aes=n"}, {"128", "--use-aes=y"}, {"256", "--force-R5"}, {"256"},
      {"128", "--use-aes=y", "--cleartext-metadata"}, {"256", "--cleartext-metadata"}};
  for (const auto& c : ciphers) {
    const std::string enc = testing::temp_path("_enc.pdf");
    // Newer qpdf releases refuse to write RC4 files without --allow-weak-crypto. After --encrypt
    // come the user password, the owner password and the key length, and the later "--" closes
    // that group before the file names.
    std::vector<std::string> argv{"qpdf", "--allow-weak-crypto", "--encrypt", "u", "o"};
    argv.insert(argv.end(), c.begin(), c.end());
    argv.insert(argv.end(), {"--", sample(), enc});
    ASSERT_EQ(run_command(argv).exit_code, 0);
    auto opened = open_input_document(std::make_shared<const Bytes>(testing::read_file(enc)), std::string("u"),
                                      "duplicatePages", 100, true);
    ASSERT_TRUE(opened) << c[0];
    // This must be fatal, since kept_encryption is dereferenced for WriteExisting just below.
    ASSERT_TRUE(opened->kept_encryption);
    Bytes out = write_document(opened->document, WriteOptions{true, true, true, std::nullopt},
                               WriteExisting{*opened->kept_encryption});
    std::string path = write_temp(out, "existing");
    EXPECT_EQ(qpdf_check(path, "u"), 0) << c[0];
    // The document was opened with the user password alone, yet the owner password must still work
    // on the output. The writer therefore has to carry the existing encryption over instead of
    // building it anew from the one password it was given.
    EXPECT_EQ(qpdf_check(path, "o"), 0) << c[0];
    auto back = open_input_document(std::make_shared<const Bytes>(out), std::string("u"), "x", 100, true);
    ASSERT_TRUE(back) << c[0];
    EXPECT_NE(page_text(back->document).find("Tesk sample document"), std::string::npos) << c[0];
  }
}

TEST(WriterOracle, ClearTextMetadataStaysClear) {
  if (!testing::tool_available("qpdf")) GTEST_SKIP() << "qpdf not installed";
  const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">tesk metadata marker</x:xmpmeta>";
  auto doc = load_document(std::make_shared<const Bytes>(testing::read_file(sample())));
  ASSERT_TRUE(doc);
  const uint32_t meta = add_stream_object(*doc, Bytes(xmp.begin(), xmp.end()),
                                          {{"Type", PdfObject::name("Metadata")}, {"Subtype", PdfObject::name("XML")}});
  const uint32_t root = doc->trailer.find("Root")->as_reference().number;
  // qpdf drops unreferenced objects when it writes, so without this link from the catalog the
  // metadata stream would not reach the encrypted copies.
  set_object_entry(*doc, root, "Metadata", PdfObject::reference(meta));
  const std::string plain = write_temp(write_document(*doc, WriteOptions{}, WriteNone{}), "meta_plain");
  for (const char* bits : {"128", "256"}) {
    const std::string enc = testing::temp_path("_meta_enc.pdf");
    std::vector<std::string> argv{"qpdf", "--encrypt", "u", "o", bits};
    // At 128 bits qpdf must be told to use AES, while 256-bit encryption is AES already.
    if (std::string(bits) == "128") argv.push_back("--use-aes=y");
    argv.insert(argv.end(), {"--cleartext-metadata", "--", plain, enc});
    ASSERT_EQ(run_command(argv).exit_code, 0) << bits;
    auto opened = open_input_document(std::make_shared<const Bytes>(testing::read_file(enc)), std::string("u"),
                                      "duplicatePages", 100, true);
    ASSERT_TRUE(opened && opened->kept_encryption) << bits;
    Bytes out = write_document(opened->document, WriteOptions{true, false, false, std::nullopt},
                               WriteExisting{*opened->kept_encryption});
    // Searching the raw output finds the marker only if the stream was neither encrypted nor
    // compressed.
    EXPECT_NE(std::string(out.begin(), out.end()).find(xmp), std::string::npos) << bits;
    const std::string path = write_temp(out, "meta_existing");
    EXPECT_EQ(qpdf_check(path, "u"), 0) << bits;
    const std::string dec = testing::temp_path("_meta_dec.pdf");
    // This tests the other half: the file must also declare its metadata as clear. If it did not,
    // qpdf would try to decrypt the plain bytes and the marker would be lost. The --qdf form
    // leaves streams uncompressed, so the search can read them.
    ASSERT_EQ(run_command({"qpdf", "--password=u", "--decrypt", "--qdf", path, dec}).exit_code, 0) << bits;
    const Bytes d = testing::read_file(dec);
    EXPECT_NE(std::string(d.begin(), d.end()).find(xmp), std::string::npos) << bits;
    EXPECT_NE(page_text(opened->document).find("Tesk sample document"), std::string::npos) << bits;
  }
}

TEST(WriterOracle, NewAes256Encryption) {
  if (!testing::tool_available("qpdf")) GTEST_SKIP() << "qpdf not installed";
  auto doc = load_document(std::make_shared<const Bytes>(testing::read_file(sample())));
  ASSERT_TRUE(doc);
  R6KeyMaterial m = build_r6_key_material("user", "owner", -4);
  // Both outputs use the same key material and document, so any difference between them comes from
  // the write itself.
  Bytes a = write_with_key_material(*doc, m);
  Bytes b = write_with_key_material(*doc, m);
  EXPECT_NE(a, b);  // fresh IVs
  std::string path = write_temp(a, "aes256");
  EXPECT_EQ(qpdf_check(path, "user"), 0);
  EXPECT_EQ(qpdf_check(path, "owner"), 0);
  auto shown = run_command({"qpdf", "--show-encryption", "--password=user", path});
  EXPECT_NE(shown.out.find("R = 6"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("AESv3"), std::string::npos) << shown.out;
  for (const Bytes& out : {a, b}) {
    // Here our own reader opens both outputs with the owner password, complementing the qpdf
    // checks, which look at the first output only.
    auto back = open_input_document(std::make_shared<const Bytes>(out), std::string("owner"), "x", 100, true);
    ASSERT_TRUE(back);
    EXPECT_EQ(page_text(back->document), page_text(*doc));
  }
}

}  // namespace
}  // namespace tesk::pdf
