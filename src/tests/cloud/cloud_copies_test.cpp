// Cloud copies in a temporary home with fake provider trees: save goldens, names, sidecars and
// metadata defaults; opening saved versions and listed PDFs into tokens; the list's passes,
// skips and cut; paths that leave the cloud root; the size cap; writes that never leave a
// half-written file.
#include "cloud/cloud_save_open.hpp"

#include <unistd.h>

#include <cerrno>
#include <regex>

#include <gtest/gtest.h>

#include "cloud/cloud_copies.hpp"
#include "files/file_handles.hpp"
#include "files/open_tokens.hpp"
#include "shell/request_helpers.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/faulty_file_system.hpp"
#include "tests/support/shell_sandbox.hpp"

namespace tesk::cloud {
namespace {

using testing::read_text;
using testing::save_leftovers;
using testing::write_text;
namespace fs = std::filesystem;
using testing::framed;

// The pattern accepts just random (version 4) UUIDs: the third group begins with 4 and the fourth
// with 8, 9, a or b.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

json::Value parsed(const std::string& text) { return json::parse(text, 64).value(); }

// Taking uses the token up, so a second call with the same token returns the error. Errors come
// back in angle brackets so that they cannot pass for file content.
std::string taken(const std::string& token) {
  auto b = files::take_bytes(token);
  return b ? std::string((*b)->begin(), (*b)->end()) : "<" + b.error() + ">";
}

// The two root helpers leave different states behind: the Google account is merely detected, the
// Dropbox one is connected. Saves and opens of saved versions accept both, while the list and
// "pdf:" ids need the connected one.
class CloudCopies : public testing::CloudTest {
 protected:
  // The Google Drive client folder with its "My Drive" root; detected, not connected.
  std::string google_root() { return client("GoogleDrive-a@b.com", 0, "My Drive"); }
  // The plain Dropbox folder, connected.
  std::string dropbox_root() {
    // The folder must exist before the connect, which is given no path and so depends on
    // detection.
    fs::create_directories(home_ / "Dropbox");
    EXPECT_TRUE(cloud_connect("dropbox", std::nullopt));
    return (home_ / "Dropbox").string();
  }
  // A failed save is recorded as a test failure and gives a null value.
  json::Value save(const std::string& header, const std::string& payload) {
    auto r = cloud_save(framed(header, payload));
    EXPECT_TRUE(r) << r.error();
    return r ? parsed(*r) : json::Value();
  }
  // The age counts backwards from now, so a larger number means an older file.
  static void set_mtime(const fs::path& p, int seconds_ago) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
  }
};

TEST_F(CloudCopies, SaveGolden) {
  std::string tesk = google_root() + "/Tesk";
  const std::string payload = testing::pdf_text("v1");
  json::Value doc = save("{}", payload);
  const std::string id = doc.get("id")->as_string(), version = doc.get("versionId")->as_string();
  EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
  EXPECT_TRUE(std::regex_match(version, kUuid)) << version;
  // The id stands for the document and stays the same over later saves; the version id is new with
  // each save and gives the files their names.
  EXPECT_NE(id, version);
  // The time cannot be known beforehand, so it is taken from the answer and put into the expected
  // text. All the rest is fixed, key order included.
  const std::string modified = json::write_compact(*doc.get("modifiedAt"));
  const std::string expected_doc = "{\"provider\":\"google\",\"id\":\"" + id + "\",\"versionId\":\"" + version +
                                   "\",\"metadataId\":\"" + version + ".teskpdf.json\",\"fileId\":\"" + version +
                                   "__Document.pdf\",\"name\":\"Document.pdf\",\"folder\":\"Tesk\",\"sourceKind\":"
                                   "\"tesk\",\"size\":" + std::to_string(payload.size()) +
                                   ",\"modifiedAt\":" + modified + ",\"baseVersionId\":null,\"conflict\":false}";
  EXPECT_EQ(json::write_compact(doc), expected_doc);
  // The sidecar repeats the answered document word for word and adds the metadata, which is the
  // default object here because the header brought none.
  EXPECT_EQ(read_text(tesk + "/" + version + ".teskpdf.json"),
            "{\"document\":" + expected_doc + ",\"metadata\":{\"version\":1}}");
  // A save writes the content twice: under the plain name, which a later save replaces, and under
  // a name that begins with the version id, which belongs to this version alone.
  EXPECT_EQ(read_text(tesk + "/Document.pdf"), payload);
  EXPECT_EQ(read_text(tesk + "/" + version + "__Document.pdf"), payload);
  EXPECT_TRUE(save_leftovers(tesk).empty());
  EXPECT_EQ(connections(), "") << "saving to a detected account does not connect it";
}

TEST_F(CloudCopies, SaveNamesAndHeaderKeys) {
  std::string tesk = google_root() + "/Tesk";
  struct Case {
    std::string header, name;
  };
  // Control characters arrive through JSON escapes; each becomes "_" like the separators.
  const std::vector<Case> names = {
      {"{\"name\":\"Report\"}", "Report.pdf"},
      {"{\"name\":\"a/b:c.PDF\"}", "a_b_c.PDF"},
      {"{\"name\":\"x\\\\y.pdf\"}", "x_y.pdf"},
      {"{\"name\":\"nul\\u0000x\\ny\\u007fz\\u0085.pdf\"}", "nul_x_y_z_.pdf"},
      {"{\"name\":\"caf\\u00e9 r\\u00e9sum\\u00e9.pdf\"}", "caf\xc3\xa9 r\xc3\xa9sum\xc3\xa9.pdf"},
      {"{\"name\":5}", "Document.pdf"},
      {"[\"name\",\"x.pdf\"]", "Document.pdf"},
  };
  // Each forbidden character becomes one underscore, so "a/b:c.PDF" turns into "a_b_c.PDF". Its
  // extension counts in capitals too, so no second one is added, while "Report" gets ".pdf". The
  // control character U+0085 takes two bytes in UTF-8 but still becomes a single underscore, and
  // accented letters stay. A name that is not text, or a header that is not an object, gives the
  // default name.
  for (const auto& c : names) {
    SCOPED_TRACE(c.header);
    json::Value doc = save(c.header, "%PDF-");
    EXPECT_EQ(doc.get("name")->as_string(), c.name);
    EXPECT_EQ(doc.get("fileId")->as_string(), doc.get("versionId")->as_string() + "__" + c.name);
    EXPECT_TRUE(fs::is_regular_file(tesk + "/" + c.name));
  }

  // The metadata is read back from the sidecar on disk, because the answer to a save holds only
  // the document.
  auto metadata_of = [&](const json::Value& doc) {
    return json::write_compact(
        *parsed(read_text(tesk + "/" + doc.get("metadataId")->as_string())).get("metadata"));
  };
  // Text that is not JSON is replaced by the default. Anything that parses is kept as it is, even
  // an array or null.
  EXPECT_EQ(metadata_of(save("{\"metadataJson\":\"not json\"}", "x")), "{\"version\":1}");
  EXPECT_EQ(metadata_of(save("{\"metadataJson\":\"[1,{\\\"a\\\":2}]\"}", "x")), "[1,{\"a\":2}]");
  EXPECT_EQ(metadata_of(save("{\"metadataJson\":\"null\"}", "x")), "null");

  // 255 characters is the longest id that is taken over. A longer or an empty one does not fail
  // the save: it is replaced by a new UUID.
  const std::string id255(255, 'd');
  EXPECT_EQ(save("{\"documentId\":\"" + id255 + "\"}", "x").get("id")->as_string(), id255);
  for (const std::string& bad : {std::string(256, 'd'), std::string()}) {
    std::string id = save("{\"documentId\":\"" + bad + "\"}", "x").get("id")->as_string();
    EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
  }
  EXPECT_EQ(*save("{\"baseVersionId\":\"b1\"}", "x").get("baseVersionId"), json::Value("b1"));

  EXPECT_EQ(cloud_save(framed("{\"provider\":\"Google\"}", "x")).error(), kUnknownProvider);
  // The provider is known here but has no account in this home, hence another error than for the
  // wrong spelling above.
  EXPECT_EQ(cloud_save(framed("{\"provider\":\"box\"}", "x")).error(), kNothingConnected);
  // Two bytes are too short for the four-byte header length that opens each body.
  EXPECT_EQ(cloud_save(std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{0, 0})).error(),
            app::kInvalidShareRequest);
  EXPECT_EQ(cloud_save(framed("{bad", "x")).error(), app::kInvalidShareRequest);
}

// A version that open could not read back is refused: a payload over 300 MB before anything
// is written, a sidecar over its cap before the sidecar is written.
TEST_F(CloudCopies, SaveRefusesWhatCouldNotOpen) {
  std::string tesk = google_root() + "/Tesk";
  // The body is built by hand: four bytes of header length, the two-byte header "{}", then a
  // payload one byte over the limit. The length has its highest byte first, so the 2 goes into the
  // fourth byte.
  std::vector<uint8_t> big(4 + 2 + files::kMaxFileSize + 1, 0);
  big[3] = 2;
  big[4] = '{';
  big[5] = '}';
  // The buffer is moved into the shared body, which spares a second copy of about 300 MB.
  EXPECT_EQ(cloud_save(std::make_shared<const std::vector<uint8_t>>(std::move(big))).error(), files::kFileTooLarge);
  // Even the "Tesk" folder is missing, so the size is checked before the save touches the disk.
  EXPECT_FALSE(fs::exists(tesk));

  // The metadata is a JSON string whose letters alone fill the sidecar's cap, so the document and
  // the punctuation around it push the sidecar over.
  std::string metadata = "{\"metadataJson\":\"\\\"" + std::string(kMaxSidecarBytes, 'm') + "\\\"\"}";
  EXPECT_EQ(cloud_save(framed(metadata, "%PDF-")).error(), kDetailsTooLarge);
  // The plain copy and the snapshot are written before the sidecar, so the folder may hold files
  // by now. No sidecar may be among them, as it is the sidecar that makes a version.
  for (const auto& e : fs::directory_iterator(tesk)) EXPECT_FALSE(is_sidecar_name(e.path().filename().string()));
}

TEST_F(CloudCopies, OpenSavedVersions) {
  std::string root = google_root();
  const std::string payload = testing::pdf_text("saved");
  json::Value doc = save("{\"name\":\"Q3.pdf\",\"metadataJson\":\"{\\\"pages\\\":3}\"}", payload);
  auto opened = cloud_open("google", doc.get("metadataId")->as_string());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->get("provider")->as_string(), "google");
  EXPECT_EQ(opened->get("name")->as_string(), "Q3.pdf");
  EXPECT_EQ(json::write_compact(*opened->get("metadata")), "{\"pages\":3}");
  EXPECT_EQ(*opened->get("document"), doc);
  const std::string token = opened->get("token")->as_string();
  EXPECT_EQ(taken(token), payload);
  // The first take used the token up.
  EXPECT_EQ(taken(token), "<" + std::string(files::kTokenGone) + ">");

  // The older folder and sidecar name are still read; the snapshot comes from beside it.
  fs::create_directories(root + "/TeskPDF");
  // This sidecar has no name and no metadata, so both answers below come from the defaults.
  write_text(root + "/TeskPDF/old.tesk.json", "{\"document\":{\"fileId\":\"old-snap.pdf\"}}");
  write_text(root + "/TeskPDF/old-snap.pdf", "old bytes");
  auto old = cloud_open("google", "old.tesk.json");
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(old->get("name")->as_string(), "Document.pdf");
  EXPECT_EQ(json::write_compact(*old->get("metadata")), "{\"version\":1}");
  EXPECT_EQ(taken(old->get("token")->as_string()), "old bytes");

  struct Case {
    std::string id, sidecar, error;
  };
  // The errors follow the order of the steps: the id and its sidecar, the JSON, the "document"
  // entry, a file id that is text, and last the snapshot. "[1]" is valid JSON and so gets as far
  // as the missing entry, and a file id with a folder part counts as a missing PDF.
  const std::vector<Case> cases = {
      {"a/b.teskpdf.json", "", std::string(kSavedCopyNotFound)},
      {"x.json", "", std::string(kSavedCopyNotFound)},
      {"x..teskpdf.json", "", std::string(kSavedCopyNotFound)},
      {"gone.teskpdf.json", "", std::string(kSavedCopyNotFound)},
      {"bad.teskpdf.json", "{not json", std::string(kInvalidSnapshot)},
      {"nodoc.teskpdf.json", "{\"metadata\":{}}", std::string(kMissingDocumentEntry)},
      {"array.teskpdf.json", "[1]", std::string(kMissingDocumentEntry)},
      {"nofile.teskpdf.json", "{\"document\":{\"fileId\":7}}", std::string(kMissingFileReference)},
      {"climb.teskpdf.json", "{\"document\":{\"fileId\":\"../Q3.pdf\"}}", std::string(kSavedPdfMissing)},
      {"nosnap.teskpdf.json", "{\"document\":{\"fileId\":\"none.pdf\"}}", std::string(kSavedPdfMissing)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // An empty sidecar text marks a case in which no file is written, so the id itself is refused
    // or not found.
    if (!c.sidecar.empty()) write_text(root + "/Tesk/" + c.id, c.sidecar);
    EXPECT_EQ(cloud_open("google", c.id).error(), c.error);
  }
  EXPECT_EQ(cloud_open("box", "x.teskpdf.json").error(), kNothingConnected);
}

// A NUL would cut a path or an id short where the system or the page reads it: refused, and
// nothing is written or registered.
TEST_F(CloudCopies, NulInIdsAndPathsIsRefused) {
  std::string root = dropbox_root();
  // The file has to exist: the id below names it up to the NUL, so a path cut short there would
  // open it.
  write_text(root + "/s.pdf", "%PDF- s");
  // The doubled backslash puts a JSON escape into the header. The NUL appears only when the header
  // is parsed, so the check has to look at the decoded ids.
  for (const char* key : {"documentId", "baseVersionId"}) {
    SCOPED_TRACE(key);
    auto r = cloud_save(framed("{\"provider\":\"dropbox\",\"" + std::string(key) + "\":\"doc\\u0000x\"}", "%PDF-"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kIdWithNul);
  }
  // The plain copy is the first file a save writes, so its absence shows that the refusal came
  // before any writing.
  EXPECT_FALSE(fs::exists(root + "/Tesk/Document.pdf"));
  const size_t tokens = files::open_tokens().size();
  // The NUL is added as a string of length one, because a plain literal would end at it and the id
  // would lose its tail.
  auto cut = cloud_open("dropbox", "pdf:s.pdf" + std::string(1, '\0') + "/../other.pdf");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), kInvalidCloudPath);
  EXPECT_EQ(files::open_tokens().size(), tokens);
  // For a sidecar id the answer is the same as for a version that does not exist.
  EXPECT_EQ(cloud_open("dropbox", "a" + std::string(1, '\0') + ".teskpdf.json").error(), kSavedCopyNotFound);
}

// Two dots inside a name are part of the name: only ".." as the whole name climbs.
TEST_F(CloudCopies, DotsInsideANameOpenAgain) {
  // The call is made for its effect: it creates the account folder that the save needs.
  google_root();
  const std::string payload = testing::pdf_text("final");
  json::Value doc = save("{\"name\":\"Q3..final.pdf\"}", payload);
  // A UUID in text form has 36 characters, so the rest is the separator and the name.
  EXPECT_EQ(doc.get("fileId")->as_string().substr(36), "__Q3..final.pdf");
  auto opened = cloud_open("google", doc.get("metadataId")->as_string());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->get("name")->as_string(), "Q3..final.pdf");
  EXPECT_EQ(taken(opened->get("token")->as_string()), payload);
  for (std::string_view name : {"Q3..final.pdf", "..pdf", "a..", "..."}) EXPECT_TRUE(is_plain_file_name(name)) << name;
  // Besides the climbing names, any name with a slash is refused, and so is the empty one.
  for (std::string_view name : {"..", "../a.pdf", "a/..", ""}) EXPECT_FALSE(is_plain_file_name(name)) << name;
}

// Links inside the own-copies folders that lead out of the cloud root are never followed,
// neither to a sidecar nor to a snapshot, neither by opening nor by the list.
TEST_F(CloudCopies, SidecarsOutsideTheRootAreNotFollowed) {
  std::string root = dropbox_root();
  fs::create_directories(root + "/Tesk");
  fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  write_text(outside / "far.teskpdf.json", "{\"document\":{\"fileId\":\"far.pdf\",\"name\":\"far.pdf\"}}");
  write_text(outside / "far.pdf", "secret");
  // This copy has the same name as the file outside but other content. It is the target of the
  // inner link below, and the list has to show it as an ordinary PDF.
  write_text(root + "/Tesk/far.pdf", "inside copy");
  fs::create_symlink(outside / "far.teskpdf.json", root + "/Tesk/far.teskpdf.json");
  // The link exists and its target is readable, yet the answer is the one for a missing version.
  EXPECT_EQ(cloud_open("dropbox", "far.teskpdf.json").error(), kSavedCopyNotFound);

  write_text(root + "/Tesk/near.teskpdf.json", "{\"document\":{\"fileId\":\"linked.pdf\"}}");
  // This time the sidecar is a real file inside the root and the snapshot it names leads out, so
  // the error is the one for a missing PDF.
  fs::create_symlink(outside / "far.pdf", root + "/Tesk/linked.pdf");
  EXPECT_EQ(cloud_open("dropbox", "near.teskpdf.json").error(), kSavedPdfMissing);

  // A link that stays inside the root is followed.
  write_text(root + "/Tesk/inner.teskpdf.json", "{\"document\":{\"fileId\":\"alias.pdf\"}}");
  fs::create_symlink(root + "/Tesk/far.pdf", root + "/Tesk/alias.pdf");
  auto inner = cloud_open("dropbox", "inner.teskpdf.json");
  ASSERT_TRUE(inner) << inner.error();
  EXPECT_EQ(taken(inner->get("token")->as_string()), "inside copy");

  std::string listed = list_cloud_copies("dropbox");
  // The search is for the sidecar's name and not for "far.pdf", which rightly appears as the copy
  // inside.
  EXPECT_EQ(listed.find("far.teskpdf"), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"fileId\":\"Tesk/far.pdf\""), std::string::npos) << listed;

  // An own-copies folder that is itself a link out of the root is not listed at all.
  fs::create_directories(outside / "old");
  write_text(outside / "old" / "x.teskpdf.json", "{\"document\":{\"fileId\":\"x.pdf\"}}");
  write_text(outside / "old" / "stray.pdf", "stray");
  // Both files in this folder would be candidates if it were read: the sidecar as a version and
  // the stray file as a plain copy.
  fs::create_symlink(outside / "old", root + "/TeskPDF");
  listed = list_cloud_copies("dropbox");
  EXPECT_EQ(listed.find("TeskPDF"), std::string::npos) << listed;
}

TEST_F(CloudCopies, OpenListedPdfEscapes) {
  std::string root = dropbox_root();
  // The root is the "Dropbox" folder in the home, so "../out.pdf" really does name this file, and
  // a missing check would open it instead of failing to find it.
  fs::path outside = home_ / "out.pdf";  // beside the root
  write_text(outside, "%PDF- outside");
  fs::create_directories(root + "/Sub");
  write_text(root + "/Sub/s.pdf", "%PDF- sub");
  write_text(root + "/notes.txt", "text");
  fs::create_symlink(outside, root + "/link.pdf");
  struct Case {
    std::string id, error;
  };
  // The check works on where a path ends up, so a climb, a link and an absolute path to the same
  // outside file get the same error. "Sub/../../out.pdf" goes down one folder and up two. Existing
  // things that are not PDF files are refused likewise; a good path with no file behind it gives a
  // read error.
  const std::vector<Case> cases = {
      {"pdf:../out.pdf", std::string(kInvalidCloudPath)},
      {"pdf:link.pdf", std::string(kInvalidCloudPath)},
      {"pdf:" + outside.string(), std::string(kInvalidCloudPath)},
      {"pdf:notes.txt", std::string(kInvalidCloudPath)},
      {"pdf:Sub", std::string(kInvalidCloudPath)},
      {"pdf:", std::string(kInvalidCloudPath)},
      {"pdf:missing.pdf", std::string(kCouldNotReadPdf)},
      {"pdf:Sub/../../out.pdf", std::string(kInvalidCloudPath)},
  };
  const size_t tokens = files::open_tokens().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(cloud_open("dropbox", c.id).error(), c.error);
  }
  EXPECT_EQ(files::open_tokens().size(), tokens) << "a failed open registers no token";

  // An absolute path is accepted as long as it lies inside the root. The id and the file id then
  // keep it as it was given.
  const std::string absolute = root + "/Sub/s.pdf";
  auto ok = cloud_open("dropbox", "pdf:" + absolute);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->get("name")->as_string(), "s.pdf");
  EXPECT_EQ(json::write_compact(*ok->get("metadata")), "{\"version\":1,\"name\":\"s.pdf\"}");
  const json::Value& d = *ok->get("document");
  const std::string m = json::write_compact(*d.get("modifiedAt"));
  // A drive file has no version of its own, so its modification time serves as the version id, as
  // text there and as a number in "modifiedAt". The size is 9: five characters for "%PDF-", a
  // space and "sub".
  EXPECT_EQ(json::write_compact(d), "{\"provider\":\"dropbox\",\"id\":\"pdf:" + absolute + "\",\"versionId\":\"" + m +
                                        "\",\"metadataId\":\"pdf:" + absolute + "\",\"fileId\":\"" + absolute +
                                        "\",\"name\":\"s.pdf\",\"size\":9,\"modifiedAt\":" + m + ",\"conflict\":false}");
  EXPECT_EQ(taken(ok->get("token")->as_string()), "%PDF- sub");

  ASSERT_TRUE(cloud_disconnect("dropbox").size());
  // The folder and the file are still there; removing the connection alone closes the drive to
  // "pdf:" ids.
  EXPECT_EQ(cloud_open("dropbox", "pdf:Sub/s.pdf").error(), kDriveNotConnected);
}

// The size cap, on sparse files: exactly 300 MiB opens, one byte more does not, and a file
// whose reported size is small cannot slip more than the cap past the read.
TEST_F(CloudCopies, ListedPdfSizeCap) {
  std::string root = dropbox_root();
  const std::string big = root + "/big.pdf";
  // The file must exist first, since truncate changes a size but creates nothing.
  write_text(big, "");
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(files::kMaxFileSize)), 0);
  auto exact = cloud_open("dropbox", "pdf:big.pdf");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->get("document")->get("size")->as_uint(), files::kMaxFileSize);
  auto bytes = files::take_bytes(exact->get("token")->as_string());
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)->size(), files::kMaxFileSize);
  // Drops the 300 MiB buffer before the next part of the test reads as much again.
  bytes = {};

  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(files::kMaxFileSize + 1)), 0);
  EXPECT_EQ(cloud_open("dropbox", "pdf:big.pdf").error(), files::kFileTooLarge);

  // The file's size as first seen says 1 byte (as if it grew after the check): the read itself
  // stops one byte past the cap.
  struct SmallSizes : testing::FaultyFileSystem {
    // Counts the bytes that the real reads return, so the test can see where reading stopped.
    uint64_t read_total = 0;
    Result<platform::FileStat> stat(const platform::File& f) override {
      auto st = FaultyFileSystem::stat(f);
      // Only regular files get the false size; folders and failed calls pass through unchanged.
      if (st && st->is_regular()) st->size = 1;
      return st;
    }
    Result<size_t> read(const platform::File& f, std::span<uint8_t> out) override {
      auto n = FaultyFileSystem::read(f, out);
      if (n) read_total += *n;
      return n;
    }
  } small;
  // From here to the end of the test, file access goes through the altered file system. The size
  // check sees 1 byte and lets the file pass, so the refusal has to come from the read.
  platform::ScopedFileSystem use(small);
  const size_t tokens = files::open_tokens().size();
  EXPECT_EQ(cloud_open("dropbox", "pdf:big.pdf").error(), files::kFileTooLarge);
  // One byte past the cap is enough to know that the file is too large, so nothing after it is
  // read.
  EXPECT_EQ(small.read_total, files::kMaxFileSize + 1);
  EXPECT_EQ(files::open_tokens().size(), tokens);
}

TEST_F(CloudCopies, ListPassesSkipsAndOrder) {
  std::string root = dropbox_root();
  EXPECT_EQ(list_cloud_copies("google"), "[]") << "unconnected providers list nothing";
  google_root();
  EXPECT_EQ(list_cloud_copies("google"), "[]") << "even with a detected account";

  auto file = [&](const std::string& rel, const std::string& text, int age) {
    fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    write_text(p, text);
    // The time is set after the text is written, because writing would set it to now.
    set_mtime(p, age);
  };
  file("Upper.PDF", "x", 50);
  // Each file with an age of 1 second is newer than the expected ones, so one that slipped past a
  // rule would show up near the front and not be cut off at the end.
  file(".hidden.pdf", "x", 1);
  file("empty.pdf", "", 1);
  file("notes.txt", "x", 1);
  file("node_modules/n.pdf", "x", 1);
  file(".git/g.pdf", "x", 1);
  file("Sub/s.pdf", "x", 40);
  file("Sub/.h.pdf", "x", 1);
  // The drive is searched one folder deep: "Sub/s.pdf" is found and this file is not.
  file("Sub/Deeper/d.pdf", "x", 1);
  // A leading dot hides a file in the drive but not in our own folder, so this one is expected in
  // the list.
  file("Tesk/.dot.pdf", "x", 30);
  // Our own folders are read without going into folders below them.
  file("Tesk/Inner/i.pdf", "x", 1);
  // The sidecar has no file id and names a wrong folder. It is still listed, with the folder put
  // right.
  file("Tesk/nofile.teskpdf.json", "{\"document\":{\"name\":\"n\",\"modifiedAt\":5,\"folder\":\"X\"}}", 1);
  file("Tesk/nodoc.teskpdf.json", "{\"metadata\":{}}", 1);
  file("Tesk/text.teskpdf.json", "{\"document\":\"plain\"}", 1);
  file("TeskPDF/legacy.tesk.json", "{\"document\":{\"fileId\":\"snap.pdf\",\"modifiedAt\":7}}", 1);
  // The legacy sidecar refers to this snapshot, so it must not appear a second time as a PDF of
  // its own.
  file("TeskPDF/snap.pdf", "x", 1);
  file("TeskPDF/other.pdf", "x", 20);
  // The link leads to a file that is listed already, and links in the drive add no entry.
  fs::create_symlink(root + "/Upper.PDF", root + "/link.pdf");
  json::Value a = save("{\"provider\":\"dropbox\",\"name\":\"Doc.pdf\"}", "v1");
  // Saving again under the first document's id gives a second version with that id. The plain
  // "Doc.pdf" is overwritten, so the two saves make three entries.
  json::Value b = save("{\"provider\":\"dropbox\",\"name\":\"Doc.pdf\",\"documentId\":\"" +
                           a.get("id")->as_string() + "\"}", "v2");

  json::Value list = parsed(list_cloud_copies("dropbox"));
  // A short name per entry: the id, the time and kind of a sidecar document without one, or
  // the JSON of a document that is not an object.
  std::vector<std::string> got;
  for (const auto& e : list.as_array().items()) {
    if (!e.is_object()) got.push_back(json::write_compact(e));
    else if (e.get("id")) got.push_back(e.get("id")->as_string());
    else got.push_back(std::to_string(e.get("modifiedAt")->as_uint()) + (e.get("fileId") ? "-legacy" : "-nofile"));
  }
  // Own copies first, newest first; then the drive's files, newest first, with an entry that
  // has no time last. The two saves and the plain copy written between them differ by
  // milliseconds at most (file times are coarser): compared as a set.
  ASSERT_EQ(got.size(), 10u) << json::write_compact(list);
  std::vector<std::string> head(got.begin(), got.begin() + 3);
  std::sort(head.begin(), head.end());
  std::vector<std::string> want_head = {a.get("id")->as_string(), a.get("id")->as_string(), "pdf:Tesk/Doc.pdf"};
  std::sort(want_head.begin(), want_head.end());
  EXPECT_EQ(head, want_head);
  // For our own copies, the ages of 20 and 30 seconds come before the times 7 and 5. Those two
  // stand in the sidecars and count from the distant past; the files themselves are just a second
  // old. The drive part follows with ages 40 and 50, then the text document that has no time.
  EXPECT_EQ(std::vector<std::string>(got.begin() + 3, got.end()),
            (std::vector<std::string>{"pdf:TeskPDF/other.pdf", "pdf:Tesk/.dot.pdf", "7-legacy", "5-nofile",
                                      "pdf:Sub/s.pdf", "pdf:Upper.PDF", "\"plain\""}));

  // Sidecar documents get their folder and source, in place or appended.
  EXPECT_EQ(json::write_compact(list.as_array().at(5)),
            "{\"fileId\":\"snap.pdf\",\"modifiedAt\":7,\"sourceKind\":\"tesk\",\"folder\":\"TeskPDF\"}");
  // The wrong folder "X" is replaced where it stood, while the missing source is added at the end.
  // In the legacy entry above, both keys were missing and both are added.
  EXPECT_EQ(json::write_compact(list.as_array().at(6)),
            "{\"name\":\"n\",\"modifiedAt\":5,\"folder\":\"Tesk\",\"sourceKind\":\"tesk\"}");
  // Positions 0 to 2 are the two saves and their plain copy and 3 to 6 the rest of our own
  // folders, so the drive's files begin at 7.
  json::Value sub = list.as_array().at(7);
  EXPECT_EQ(sub.get("folder")->as_string(), "Sub");
  EXPECT_EQ(sub.get("fileId")->as_string(), "Sub/s.pdf");
  json::Value upper = list.as_array().at(8);
  const std::string m = json::write_compact(*upper.get("modifiedAt"));
  // A file directly in the root has an empty folder, and its source is "drive", while plain files
  // in our own folders count as "tesk".
  EXPECT_EQ(json::write_compact(upper), "{\"provider\":\"dropbox\",\"id\":\"pdf:Upper.PDF\",\"versionId\":\"" + m +
                                            "\",\"metadataId\":\"pdf:Upper.PDF\",\"fileId\":\"Upper.PDF\",\"name\":"
                                            "\"Upper.PDF\",\"folder\":\"\",\"sourceKind\":\"drive\",\"size\":1,"
                                            "\"modifiedAt\":" + m + ",\"conflict\":false}");
  const json::Value other = list.as_array().at(3);
  EXPECT_EQ(other.get("folder")->as_string(), "TeskPDF");
  EXPECT_EQ(other.get("sourceKind")->as_string(), "tesk");
  EXPECT_NE(b.get("versionId")->as_string(), a.get("versionId")->as_string());
}

TEST_F(CloudCopies, ListKeepsTheNewest150) {
  std::string root = dropbox_root();
  for (int i = 0; i < 200; ++i) {
    fs::path p = fs::path(root) / ("f" + std::to_string(i) + ".pdf");
    write_text(p, "x");
    // Steps of ten seconds are far wider than the grain of file times, so no two files tie and the
    // order is certain.
    set_mtime(p, 1000 + i * 10);  // f0 newest
  }
  json::Value list = parsed(list_cloud_copies("dropbox"));
  ASSERT_EQ(list.as_array().size(), kMaxListEntries);
  // The entries must be f0, f1 and so on without a gap: the cut comes after sorting and takes the
  // oldest, not whichever files the folder happened to return last.
  for (size_t i = 0; i < kMaxListEntries; ++i) {
    EXPECT_EQ(list.as_array().at(i).get("name")->as_string(), "f" + std::to_string(i) + ".pdf");
  }
}

// Every file of a save goes through a temporary file and a rename: a failed write leaves the
// old content whole and no partial file, and a link at the plain name is replaced, not
// written through.
TEST_F(CloudCopies, SaveWritesWholeFilesOrNone) {
  std::string tesk = google_root() + "/Tesk";
  fs::create_directories(tesk);
  write_text(tesk + "/Document.pdf", "old content");
  {
    testing::FaultyFileSystem faulty;
    // The first write to a temporary file fails as if the disk were full. That is the plain
    // copy's, since a save writes it first.
    faulty.fail_op("write", ".tesk-save-", ENOSPC, 1);
    platform::ScopedFileSystem use(faulty);
    json::Value doc = save("{}", "new content");
    // The plain copy is a convenience; the version consists of the snapshot and the sidecar. So
    // the save succeeds, and the earlier file keeps its content because the rename never took
    // place.
    EXPECT_EQ(read_text(tesk + "/Document.pdf"), "old content") << "the plain copy's failure is ignored";
    EXPECT_EQ(read_text(tesk + "/" + doc.get("fileId")->as_string()), "new content");
  }
  EXPECT_TRUE(save_leftovers(tesk).empty());

  auto sidecars = [&] {
    size_t n = 0;
    // The name check gives true or false, which adds 1 or 0 to the count.
    for (const auto& e : fs::directory_iterator(tesk)) n += is_sidecar_name(e.path().filename().string());
    return n;
  };
  const size_t before = sidecars();
  {
    testing::FaultyFileSystem faulty;
    // The counter is shared by pointer, so any copy of the callback counts on with the same
    // number.
    auto writes = std::make_shared<int>(0);
    faulty.fault = [writes](const testing::FaultyFileSystem::Call& c, size_t) -> std::optional<int> {
      // These contents are small enough for one write per file, so the third write is the
      // sidecar's.
      if (c.op == "write" && ++*writes == 3) return ENOSPC;  // plain copy, snapshot, sidecar
      return std::nullopt;
    };
    platform::ScopedFileSystem use(faulty);
    auto r = cloud_save(framed("{}", "third"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No space left on device (os error 28)");
  }
  // Without a sidecar the snapshot already written is not a version that can be opened, so a save
  // that fails here adds none.
  EXPECT_EQ(sidecars(), before);
  EXPECT_TRUE(save_leftovers(tesk).empty());

  fs::path outside = dir_ / "target.pdf";
  write_text(outside, "outside");
  // The name has to be free first, because creating a link fails where a file exists.
  fs::remove(tesk + "/Document.pdf");
  fs::create_symlink(outside, tesk + "/Document.pdf");
  save("{}", "linked");
  // The rename puts a new file in the link's place, so the content behind the old link is
  // untouched.
  EXPECT_EQ(read_text(outside), "outside");
  EXPECT_FALSE(fs::is_symlink(tesk + "/Document.pdf"));
  EXPECT_EQ(read_text(tesk + "/Document.pdf"), "linked");
}

TEST_F(CloudCopies, Commands) {
  google_root();
  auto reply = [](const char* cmd, const char* args) {
    return testing::call_command(cmd, testing::json_args(args));
  };
  // A known provider with nothing to pick from is no error: the answer is null.
  EXPECT_EQ(reply("tesk_cloud_pick_pdf", R"({"provider":"box"})").value, json::Value());
  // An unknown provider is reported as a text value in an ordinary reply.
  EXPECT_EQ(reply("tesk_cloud_pick_pdf", R"({"provider":"Box"})").value, json::Value("Unknown cloud provider."));
  EXPECT_EQ(reply("tesk_cloud_list", R"({"provider":"drive"})").value, json::Value("Unknown cloud provider."));
  EXPECT_EQ(reply("tesk_cloud_list", R"({"provider":"google"})").value, json::Value("[]"));
  auto missing = reply("tesk_cloud_open", R"({"provider":"nope"})");
  // The provider is wrong here as well, but the missing argument is found first, and it rejects
  // the call instead of answering with a text value.
  EXPECT_EQ(missing.kind, webapp::Reply::Kind::Reject);
  EXPECT_NE(missing.value.as_string().find("metadataId"), std::string::npos) << "arguments are read first";
  EXPECT_EQ(reply("tesk_cloud_open", R"({"provider":"google","metadataId":"x.json"})").value,
            json::Value(std::string(kSavedCopyNotFound)));
  // An object that has a "bytes" key is not accepted as a body; the bytes must be the body itself.
  auto not_bytes = reply("tesk_cloud_save", R"({"bytes":[1]})");
  EXPECT_EQ(not_bytes.value, json::Value("Expected file bytes."));

  // A byte-array body works like a raw one; the answer is text holding the document.
  json::SharedBytes body = framed("{\"name\":\"arr\"}", "%PDF-");
  // The framed body is passed as a JSON array of byte values, the form that a call without a raw
  // body uses.
  auto saved = testing::call_command("tesk_cloud_save", json::Value(json::Array::from_bytes(*body)));
  ASSERT_EQ(saved.kind, webapp::Reply::Kind::Json) << json::write_compact(saved.value);
  json::Value doc = parsed(saved.value.as_string());
  auto opened = testing::call_command(
      "tesk_cloud_open", json::Value(json::Object{{"provider", "google"}, {"metadataId", *doc.get("metadataId")}}));
  ASSERT_EQ(opened.kind, webapp::Reply::Kind::Json) << json::write_compact(opened.value);
  EXPECT_EQ(opened.value.get("name")->as_string(), "arr.pdf");
  auto take = testing::call_command("tesk_take_bytes", json::Value(json::Object{{"token", *opened.value.get("token")}}));
  ASSERT_EQ(take.kind, webapp::Reply::Kind::Raw);
  // A raw reply shares its buffer and gives an offset into it, so the content begins at the offset
  // and not at the start of the buffer.
  EXPECT_EQ(std::string(take.bytes->begin() + static_cast<long>(take.offset), take.bytes->end()), "%PDF-");
}

}  // namespace
}  // namespace tesk::cloud
