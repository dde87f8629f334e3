// The annotation reader and readAnnotations: every readable subtype, the private keys, the
// geometry on rotated pages with an offset crop box, replies, every refusal with its details,
// the /DA font-size scan and the job frame (schema, pages, password).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "engine/run_job.hpp"
#include "forms/annotations.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

SharedBytes fixture(const std::string& name) {
  return std::make_shared<const Bytes>(testing::read_fixture("annotations/" + name));
}

json::Value read(const std::string& name, const std::string& options = "{}") {
  return run_pdf_job("readAnnotations", fixture(name), options);
}

// The records of an answer by id (the first with the id), as compact JSON.
std::string record_text(const json::Value& reply, std::string_view id) {
  const json::Value* list = reply.get("annotations");
  if (!list) return "no annotations in " + json::write_compact(reply);
  for (const json::Value& r : list->as_array().items()) {
    if (r.get("id")->as_string() == id) return json::write_compact(r);
  }
  return "no record " + std::string(id);
}

struct RecordCase {
  const char* id;
  const char* json;
};

TEST(ReadAnnotations, ReadsEveryReadableSubtype) {
  const json::Value reply = read("readable.pdf");
  ASSERT_TRUE(reply.get("ok")->as_bool()) << json::write_compact(reply);
  const RecordCase cases[] = {
      // State overrides BrimelStatus; the zone of /CreationDate is applied; replies threaded
      // (a private reply date is answered as it stands).
      {"note-1",
       R"({"id":"note-1","pageNumber":1,"colour":"#ff0000","kind":"comment","author":"Ann","note":"Hello",)"
       R"("status":"resolved","createdAt":"2024-01-01T22:04:05.000Z","modifiedAt":"2024-03-01T00:00:00.000Z",)"
       R"("at":[100,72],"replies":[{"id":"reply-1","text":"Reply","author":"Bob","createdAt":"2024-06-01T10:00:00.000Z"},)"
       R"({"id":"reply-2","text":"","createdAt":"2024-06-01T12:00:00.250+02:00"}]})"},
      {"6R", R"({"id":"6R","pageNumber":1,"colour":"#ffd933","kind":"comment","at":[10,762]})"},
      // No /Subtype, and an empty /NM.
      {"7R", R"({"id":"7R","pageNumber":1,"colour":"#ffd933","kind":"comment","at":[40,762]})"},
      {"8R", R"({"id":"8R","pageNumber":1,"colour":"#00ff00","kind":"mark","box":[50,642,150,742],"mark":"line"})"},
      {"square", R"({"id":"square","pageNumber":1,"colour":"#0000ff","kind":"mark","box":[200,552,260,592],"mark":"box"})"},
      {"circle", R"({"id":"circle","pageNumber":1,"colour":"#000000","kind":"mark","box":[300,462,340,492],"mark":"dot"})"},
      // An odd last number is dropped, an element that is not an array skipped.
      {"ink",
       R"({"id":"ink","pageNumber":1,"colour":"#ffd933","kind":"ink","paths":[[[10,782],[20,772]]],"width":2,"opacity":0.5})"},
      // /Contents is the text; the note moves out of its place and comes from BrimelNote.
      {"free-1",
       R"({"id":"free-1","pageNumber":1,"colour":"#ffd933","kind":"freeText","fontSize":9.5,"box":[100,342,300,392],)"
       R"("text":"Box text","note":"a note"})"},
      {"free-2",
       R"({"id":"free-2","pageNumber":1,"colour":"#808080","kind":"freeText","fontSize":12,"box":[100,292,300,332],"text":"x"})"},
      // Twelve numbers give one quad.
      {"hl",
       R"({"id":"hl","pageNumber":1,"colour":"#ffff00","kind":"highlight","quads":[[100,272,200,272,100,292,200,292]],)"
       R"("quotedText":"","opacity":0.4})"},
      {"ul",
       R"({"id":"ul","pageNumber":1,"colour":"#ffd933","kind":"underline","quads":[[100,242,200,242,100,262,200,262]],)"
       R"("quotedText":"quoted","opacity":1})"},
      {"so",
       R"({"id":"so","pageNumber":1,"colour":"#ffd933","kind":"strikeout","quads":[[100,212,200,212,100,232,200,232]],)"
       R"("quotedText":"","opacity":1})"},
      {"0R", R"({"id":"0R","pageNumber":1,"colour":"#ffd933","kind":"comment","note":"inline","at":[500,272]})"},
      // /IRT to an object that does not exist: a top-level annotation.
      {"lost-parent", R"({"id":"lost-parent","pageNumber":1,"colour":"#ffd933","kind":"comment","at":[450,762]})"},
  };
  for (const RecordCase& c : cases) EXPECT_EQ(record_text(reply, c.id), c.json);
  // Popup, Link, Widget, the number element and the replies are no records.
  EXPECT_EQ(reply.get("annotations")->as_array().size(), std::size(cases));
}

TEST(ReadAnnotations, ReadsThePrivateKeysOfEveryKind) {
  const json::Value reply = read("private.pdf");
  ASSERT_TRUE(reply.get("ok")->as_bool()) << json::write_compact(reply);
  const RecordCase cases[] = {
      {"p-hl",
       R"({"id":"p-hl","pageNumber":1,"colour":"#ffd933","kind":"highlight","quads":[[100,272,200,272,100,292,200,292]],)"
       R"("quotedText":"quote","opacity":0.3})"},
      {"p-ink", R"({"id":"p-ink","pageNumber":1,"colour":"#ffd933","kind":"ink","paths":[[[1,790],[3,788]]],"width":1.5,"opacity":1})"},
      // The private dates win in the same second as the PDF date, else the PDF date.
      {"p-comment",
       R"({"id":"p-comment","pageNumber":1,"colour":"#ffd933","kind":"comment","note":"the note",)"
       R"("createdAt":"2024-05-01T10:00:07.999+02:00","modifiedAt":"2024-05-02T00:00:00.000Z","at":[100,672],)"
       R"("replies":[{"id":"p-reply","text":"thanks"}]})"},
      {"p-free",
       R"({"id":"p-free","pageNumber":1,"colour":"#ffd933","kind":"freeText","fontSize":14,"box":[100,672,120,692],"text":"typed"})"},
      {"p-mark-text",
       R"({"id":"p-mark-text","pageNumber":1,"colour":"#ffd933","kind":"mark","text":"T","box":[100,672,120,692],"mark":"text"})"},
      {"p-mark-cross", R"({"id":"p-mark-cross","pageNumber":1,"colour":"#ffd933","kind":"mark","box":[100,672,120,692],"mark":"cross"})"},
      {"p-mark-check",
       R"({"id":"p-mark-check","pageNumber":1,"colour":"#ffd933","kind":"mark","box":[100,672,120,692],"mark":"check","text":"ok"})"},
      {"p-mark-dot", R"({"id":"p-mark-dot","pageNumber":1,"colour":"#ffd933","kind":"mark","box":[100,672,120,692],"mark":"dot"})"},
      {"p-mark-box",
       R"({"id":"p-mark-box","pageNumber":1,"colour":"#ffd933","kind":"mark","status":"open","box":[100,672,120,692],"mark":"box"})"},
      {"p-mark-line", R"({"id":"p-mark-line","pageNumber":1,"colour":"#ffd933","kind":"mark","box":[100,672,120,692],"mark":"line"})"},
  };
  for (const RecordCase& c : cases) EXPECT_EQ(record_text(reply, c.id), c.json);
  // The signature's image comes back decoded from its Flate stream: a PNG file.
  const json::Value* sig = nullptr;
  for (const json::Value& r : reply.get("annotations")->as_array().items()) {
    if (r.get("id")->as_string() == "p-signature") sig = &r;
  }
  ASSERT_NE(sig, nullptr);
  EXPECT_EQ(sig->get("kind")->as_string(), "signature");
  EXPECT_EQ(json::write_compact(*sig->get("box")), "[100,672,120,692]");
  auto png = sig->get("image")->get("$bytes")->as_array().as_bytes();
  ASSERT_TRUE(png);
  ASSERT_GE((*png)->size(), 8u);
  EXPECT_EQ(std::string((*png)->begin() + 1, (*png)->begin() + 4), "PNG");
  EXPECT_EQ(sig->get("imageType")->as_string(), "png");
}

// rotations.pdf: MediaBox [50 20 650 820], CropBox [100 50 400 250], pages rotated 0, 90, 180,
// 270. On each: a Square at the bottom-left corner [100 50 110 70], a Text at the top right
// [380 230 400 250], a highlight quad over [110 70 130 80], an ink stroke (110,70)–(390,240).
struct GeometryCase {
  int rotation;
  const char* corner;  // box
  const char* note;    // at
  const char* quad;
  const char* ink;
};

TEST(ReadAnnotations, GeometryInPageViewSpace) {
  const GeometryCase cases[] = {
      {0, "[0,180,10,200]", "[280,0]", "[[10,170,30,170,10,180,30,180]]", "[[[10,180],[290,10]]]"},
      {90, "[0,0,20,10]", "[180,280]", "[[30,10,30,30,20,10,20,30]]", "[[[20,10],[190,290]]]"},
      {180, "[290,0,300,20]", "[0,180]", "[[290,30,270,30,290,20,270,20]]", "[[[290,20],[10,190]]]"},
      {270, "[180,290,200,300]", "[0,0]", "[[170,290,170,270,180,290,180,270]]", "[[[180,290],[10,10]]]"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const GeometryCase& c = cases[i];
    SCOPED_TRACE(c.rotation);
    const json::Value reply = read("rotations.pdf", "{\"pages\":[" + std::to_string(i + 1) + "]}");
    ASSERT_TRUE(reply.get("ok")->as_bool()) << json::write_compact(reply);
    const auto& records = reply.get("annotations")->as_array().items();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(json::write_compact(*records[0].get("box")), c.corner);
    EXPECT_EQ(json::write_compact(*records[1].get("at")), c.note);
    EXPECT_EQ(json::write_compact(*records[2].get("quads")), c.quad);
    EXPECT_EQ(json::write_compact(*records[3].get("paths")), c.ink);
  }
}

struct ErrorCase {
  const char* pages;
  const char* message;
};

// cases.pdf: one page per case (see tools/fixtures/annotation_fixtures.py).
TEST(ReadAnnotations, RefusesWithTheReaderMessages) {
  const ErrorCase cases[] = {
      {"[1]", "Reading Stamp annotations is not supported."},
      {"[14]", "Reading Squiggly annotations is not supported."},
      {"[2]", "Free text without a readable font size is not supported."},
      {"[3]", "Signature image source is not available."},
      {"[4]", "Duplicate annotation id dup."},
      {"[15]", "Duplicate annotation id 0R."},
      {"[5]", "Nested or orphaned annotation replies are not supported."},
      {"[8,9]", "Nested or orphaned annotation replies are not supported."},
      {"[9,8]", "Nested or orphaned annotation replies are not supported."},
      {"[13]", "Nested or orphaned annotation replies are not supported."},
      // Records that fit no shape: seven quad numbers (no quad), ink of width 0, a size that
      // is no number, a private kind outside the kinds.
      {"[10]", "output.annotations[0]: does not match exactly one permitted shape"},
      {"[11]", "output.annotations[0]: does not match exactly one permitted shape"},
      {"[12]", "output.annotations[0]: does not match exactly one permitted shape"},
      {"[6,16]", "output.annotations[1]: does not match exactly one permitted shape"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.pages);
    const json::Value reply = read("cases.pdf", std::string("{\"pages\":") + c.pages + "}");
    EXPECT_EQ(json::write_compact(reply),
              std::string(R"({"ok":false,"code":"UNSUPPORTED","message":")") + c.message +
                  R"(","retryable":false,"details":{"job":"readAnnotations","reason":")" + c.message +
                  R"(","passwordProvided":false}})");
  }
}

TEST(ReadAnnotations, IdsRepeatOnlyAcrossPages) {
  // The same /NM on two pages, and the same page twice, are answered.
  const json::Value twins = read("cases.pdf", R"({"pages":[6,7]})");
  ASSERT_TRUE(twins.get("ok")->as_bool()) << json::write_compact(twins);
  EXPECT_EQ(record_text(twins, "twin"),
            R"({"id":"twin","pageNumber":6,"colour":"#ffd933","kind":"mark","box":[100,672,120,692],"mark":"box"})");
  EXPECT_EQ(twins.get("annotations")->as_array().size(), 2u);
  const json::Value again = read("rotations.pdf", R"({"pages":[2,2]})");
  ASSERT_TRUE(again.get("ok")->as_bool()) << json::write_compact(again);
  const auto& records = again.get("annotations")->as_array().items();
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[0], records[4]);
  EXPECT_EQ(read("cases.pdf", R"({"pages":[8]})").get("ok")->as_bool(), true);
}

TEST(ReadAnnotations, JobFrame) {
  // The schema runs before the document is opened.
  const json::Value zero = run_pdf_job("readAnnotations", std::make_shared<const Bytes>(), R"({"pages":[0]})");
  EXPECT_EQ(zero.get("code")->as_string(), "UNSUPPORTED");
  EXPECT_NE(zero.get("message")->as_string().find("pages"), std::string::npos) << zero.get("message")->as_string();
  EXPECT_EQ(read("rotations.pdf", R"({"flatten":true})").get("code")->as_string(), "UNSUPPORTED");
  EXPECT_EQ(run_pdf_job("readAnnotations", std::make_shared<const Bytes>(), "{}").get("message")->as_string(),
            "The PDF file is empty (0 bytes).");
  const json::Value out_of_range = read("rotations.pdf", R"({"pages":[5]})");
  EXPECT_EQ(out_of_range.get("code")->as_string(), "UNSUPPORTED");
  EXPECT_EQ(out_of_range.get("message")->as_string(), "Page 5 is out of range for a 4-page PDF.");
  // A page without /Annots answers nothing; the result has exactly its three keys.
  const json::Value none = read("cases.pdf", R"({"pages":[6]})");
  EXPECT_EQ(none.as_object().size(), 3u);
  const json::Value limited = read("rotations.pdf", R"({"limits":{"maxOutputChars":100}})");
  EXPECT_EQ(limited.get("code")->as_string(), "LIMIT_EXCEEDED");
  EXPECT_EQ(limited.get("message")->as_string(), "Job output exceeds its data limit.");
}

TEST(ReadAnnotations, EncryptedInput) {
  const json::Value locked = run_pdf_job("protect", fixture("cases.pdf"), R"({"openPassword":"pw"})");
  ASSERT_TRUE(locked.get("ok")->as_bool()) << json::write_compact(locked);
  auto bytes = locked.get("bytes")->as_array().as_bytes();
  ASSERT_TRUE(bytes);
  const SharedBytes input = *bytes;
  EXPECT_EQ(run_pdf_job("readAnnotations", input, "{}").get("code")->as_string(), "PASSWORD_REQUIRED");
  EXPECT_EQ(run_pdf_job("readAnnotations", input, R"({"password":"no"})").get("code")->as_string(),
            "WRONG_PASSWORD");
  const json::Value stamp = run_pdf_job("readAnnotations", input, R"({"password":"pw","pages":[1]})");
  EXPECT_EQ(json::write_compact(*stamp.get("details")),
            R"({"job":"readAnnotations","reason":"Reading Stamp annotations is not supported.","passwordProvided":true})");
  const json::Value twins = run_pdf_job("readAnnotations", input, R"({"password":"pw","pages":[6,7]})");
  EXPECT_EQ(record_text(twins, "twin"),
            R"({"id":"twin","pageNumber":6,"colour":"#ffd933","kind":"mark","box":[100,672,120,692],"mark":"box"})");
}

struct SizeCase {
  const char* da;
  std::optional<double> size;  // NaN: found but no number
};

TEST(ReadAnnotations, FontSizeFromTheDefaultAppearance) {
  const double nan = std::nan("");
  const SizeCase cases[] = {
      {"0 g /Helv 9.5 Tf", 9.5},
      {"/Helv 12 Tf 0 0 1 rg", 12},
      {"/Helv Tf", std::nullopt},
      {"/Helv -9 Tf", std::nullopt},
      {"/Helv 1e-7 Tf", std::nullopt},
      {"0 g/Helv 9 Tf", std::nullopt},  // the slash must follow white space
      {"/Helv 9Tf", std::nullopt},
      {"/Helv  \t 7.25 \n Tfx", 7.25},
      {"/Helv . Tf", nan},
      {"/Helv 1.2.3 Tf", nan},
      {"/Helv 5. Tf", 5},
      {"/Helv .5 Tf", 0.5},
      {"/A 1 Tf /B 2 Tf", 1},
      {"/Helv x Tf /Cour 8 Tf", 8},
      {"/F\u00e9 6 Tf", 6},
      {"/Helv\u00a011 Tf", 11},  // no-break space is white space too
      {"/Helv\u200911\u3000Tf", 11},         // Unicode white space between the parts
      {"", std::nullopt},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.da);
    const std::optional<double> size = default_appearance_font_size(c.da);
    ASSERT_EQ(size.has_value(), c.size.has_value());
    if (size && std::isnan(*c.size)) {
      EXPECT_TRUE(std::isnan(*size));
    } else if (size) {
      EXPECT_EQ(*size, *c.size);
    }
  }
}

// Every corpus file (the qpdf test files and the fuzz findings) answers with records or a coded
// error; locked files are tried again with qpdf's usual password.
TEST(ReadAnnotations, EveryCorpusFileAnswers) {
  auto corpus = testing::corpus_dir();
  if (!corpus) GTEST_SKIP() << "no corpus beside the checkout";
  size_t files = 0;
  for (const char* folder : {"/qpdf", "/qpdf-fuzz"}) {
    for (const auto& entry : std::filesystem::directory_iterator(*corpus + folder)) {
      if (!entry.is_regular_file()) continue;
      const SharedBytes bytes = std::make_shared<const Bytes>(testing::read_file(entry.path().string()));
      SCOPED_TRACE(entry.path().string());
      json::Value reply = run_pdf_job("readAnnotations", bytes, "{}");
      if (const json::Value* code = reply.get("code"); code && code->as_string() == "PASSWORD_REQUIRED") {
        reply = run_pdf_job("readAnnotations", bytes, R"({"password":"user"})");
      }
      ASSERT_TRUE(reply.is_object());
      const json::Value* ok = reply.get("ok");
      ASSERT_TRUE(ok && ok->is_bool());
      if (!ok->as_bool()) {
        ASSERT_TRUE(reply.get("code") && reply.get("code")->is_string());
        EXPECT_FALSE(reply.get("message")->as_string().empty());
      }
      ++files;
    }
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace tesk::pdf
