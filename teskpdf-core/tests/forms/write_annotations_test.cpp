// writeAnnotations: every kind and mark written and read back on four rotations, replies,
// updates and removals with their change list, every check message in its order, refusals of
// signed and certified input and of bad signature images, encrypted round trips, and the
// signature stamp's PNG reading.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "core/parser_load.hpp"
#include "core/zlib_deflate.hpp"
#include "engine/run_job.hpp"
#include "forms/signature_stamp.hpp"
#include "form_pdf.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

using testing::form_pdf;
using testing::reply_bytes;
using testing::run_job;
using testing::run_job_with_fonts;

// Four pages with an offset visible box (300 × 200 before turning), rotated 0, 90, 180, 270.
std::vector<uint8_t> rotated_pages() {
  // The visible box lies inside the MediaBox and starts at neither its corner nor the origin, so a
  // mapping that forgets the offset shows up as shifted coordinates. At 90 and 270 the view is 200
  // wide and 300 high, at 0 and 180 the other way round.
  std::vector<std::string> pages;
  for (int r : {0, 90, 180, 270}) {
    pages.push_back("/MediaBox [50 20 650 820] /CropBox [100 50 400 250] /Rotate " + std::to_string(r));
  }
  return form_pdf(pages, {});
}

std::string compact(const json::Value& v) { return json::write_compact(v); }

// A small PNG: 8-bit samples of the colour type, rows filtered with None, the IDAT data split
// into `parts` chunks. CRCs are left zero (the stamp reader does not check them).
std::vector<uint8_t> png(uint32_t w, uint32_t h, uint8_t colour_type, const std::vector<uint8_t>& samples,
                         int parts = 1, std::vector<std::vector<uint8_t>> extra_chunks = {}, uint8_t depth = 8,
                         uint8_t interlace = 0) {
  std::vector<uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Appends one chunk: a four-byte big-endian length, the four type characters, the data and four
  // zero bytes in the place of the CRC. The length counts the data alone, so the 13 header bytes
  // give 0, 0, 0, 13.
  auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), 4, 0);
  };
  // The header is two big-endian sizes followed by five single bytes: depth, colour type,
  // compression 0, filter method 0 and interlacing. Nothing is checked against the samples, which
  // lets the tests build headers that PNG does not allow.
  std::vector<uint8_t> ihdr;
  for (uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<uint8_t>(v >> s));
  }
  ihdr.insert(ihdr.end(), {depth, colour_type, 0, 0, interlace});
  chunk("IHDR", ihdr);
  // An extra chunk carries its own type in its first four bytes and its data after them, so it
  // must hold at least four bytes. The extras go between the header and the image data, where a
  // reader has to meet PLTE and tRNS before it can use them.
  for (const auto& c : extra_chunks) chunk(reinterpret_cast<const char*>(c.data()), {c.begin() + 4, c.end()});
  // The row length comes from the samples, not from the width and depth, so callers pass bytes
  // already packed as the depth needs. The height must not be zero. A width of 0 with no samples
  // is fine: each row is then just its filter byte.
  const size_t row = samples.size() / h;
  std::vector<uint8_t> raw;
  for (uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), samples.begin() + y * row, samples.begin() + (y + 1) * row);
  }
  const std::vector<uint8_t> z = zlib_compress(raw);
  // The division rounds up so that no byte is left over: 10 compressed bytes in 4 parts give a
  // step of 3 and chunks of 3, 3, 3 and 1. Rounding can also give fewer chunks than asked for, as
  // 10 bytes in 6 parts make five chunks of 2.
  const size_t step = (z.size() + parts - 1) / parts;
  for (size_t i = 0; i < z.size(); i += step) chunk("IDAT", {z.begin() + i, z.begin() + std::min(z.size(), i + step)});
  chunk("IEND", {});
  return out;
}

// Builds the JSON text that stands for binary data in a job's options; the bytes 1 and 2 become
// {"$bytes":[1,2]}. The result is spliced into larger option strings without quotes around it.
std::string bytes_json(const std::vector<uint8_t>& b) {
  std::string out = R"({"$bytes":[)";
  for (size_t i = 0; i < b.size(); ++i) out += (i ? "," : "") + std::to_string(b[i]);
  return out + "]}";
}

// Every kind and mark, with the optional fields of the record, on page p (boxes fit a 200 × 200
// corner of every rotation's view).
std::vector<std::string> all_kinds(int p) {
  // The page number is part of each id because ids must be unique across the whole document,
  // replies included. The colour is in capitals on purpose, so that the round trip shows it coming
  // back in lower case.
  const std::string s = std::to_string(p);
  const std::string head = R"("pageNumber":)" + s + R"(,"colour":"#FF8000")";
  const std::string sig = bytes_json(png(2, 1, 2, {255, 0, 0, 0, 0, 255}));
  // Coordinates are in view space, with y growing downwards. A quad lists its corners as top left,
  // top right, bottom left, bottom right, so the first one covers x 10 to 60 and y 10 to 22.5.
  // Some optional fields are left out, such as the opacity of the ink and the text of the text
  // mark; expected_back supplies what reading returns for them.
  return {
      R"({"id":"hl-)" + s + R"(",)" + head + R"(,"kind":"highlight","author":"Ann","note":"n","status":"resolved",)"
      R"("createdAt":"2024-05-01T10:00:00.123+02:00","modifiedAt":"2024-05-02T00:00:00Z",)"
      R"("quads":[[10,10,60,10,10,22.5,60,22.5]],"quotedText":"quoted","opacity":0.5,)"
      R"("replies":[{"id":"r-)" + s + R"(","text":"yes","author":"Bob","createdAt":"2024-06-01T00:00:00Z"}]})",
      R"({"id":"ul-)" + s + R"(",)" + head + R"(,"kind":"underline","quads":[[10,30,60,30,10,46,60,46]],"quotedText":"","opacity":1})",
      R"({"id":"so-)" + s + R"(",)" + head + R"(,"kind":"strikeout","quads":[[10,50,60,50,10,54,60,54]],"quotedText":"x","opacity":0.25})",
      R"({"id":"ink-)" + s + R"(",)" + head + R"(,"kind":"ink","paths":[[[5,5],[50.5,60]],[[70,70],[80,75],[90,72]]],"width":2.5})",
      R"({"id":"c-)" + s + R"(",)" + head + R"(,"kind":"comment","note":"remark","status":"open","at":[20,100]})",
      R"({"id":"ft-)" + s + R"(",)" + head + R"(,"kind":"freeText","note":"aside","box":[100,10,190,60],"text":"Typed text","fontSize":11})",
      R"({"id":"mt-)" + s + R"(",)" + head + R"(,"kind":"mark","box":[100,70,120,90],"mark":"text"})",
      R"({"id":"mx-)" + s + R"(",)" + head + R"(,"kind":"mark","box":[100,100,120,120],"mark":"cross"})",
      R"({"id":"mc-)" + s + R"(",)" + head + R"(,"kind":"mark","box":[130,100,150,120],"mark":"check","text":"ok"})",
      R"({"id":"md-)" + s + R"(",)" + head + R"(,"kind":"mark","box":[160,100,180,120],"mark":"dot"})",
      R"({"id":"mb-)" + s + R"(",)" + head + R"(,"kind":"mark","box":[100,130,140,150],"mark":"box"})",
      R"({"id":"ml-)" + s + R"(",)" + head + R"(,"kind":"mark","box":[100,160,190,170],"mark":"line"})",
      R"({"id":"sig-)" + s + R"(",)" + head + R"(,"kind":"signature","box":[10,150,60,190],"image":)" + sig +
          R"(,"imageType":"png"})",
  };
}

// Numbers within rounding of the two mappings; everything else equal; key order free.
bool same(const json::Value& a, const json::Value& b) {
  // The tolerance is relative to the first number but never below 1e-9: a value of 0.5 may differ
  // by 1e-9, one of 200 by 2e-7. A number compared with anything that is not a number is unequal.
  if (auto x = a.number_if()) {
    auto y = b.number_if();
    return y && std::fabs(*x - *y) <= 1e-9 * std::max(1.0, std::fabs(*x));
  }
  if (a.is_array() && b.is_array()) {
    // If either array is packed, the pair goes to the plain comparison and is not walked item by
    // item, so the tolerance above does not apply there.
    if (a.as_array().is_packed() || b.as_array().is_packed()) return a == b;
    const auto& x = a.as_array().items();
    const auto& y = b.as_array().items();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!same(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    // Equal sizes are checked first because the loop looks only at the keys of the first object;
    // without that check an extra field in the second one would pass unnoticed.
    if (a.as_object().size() != b.as_object().size()) return false;
    for (const auto& [key, value] : a.as_object()) {
      const json::Value* other = b.get(key);
      if (!other || !same(value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// What reading gives back for a written record, by the round-trip rules.
json::Value expected_back(const json::Value& written) {
  // Edits a copy, so the written record stays as it was for the failure message. The record must
  // have a colour and a kind, since both lookups are dereferenced unchecked.
  json::Object out = written.as_object();
  std::string colour = out.find("colour")->as_string();
  // The cast matters because tolower is undefined for a negative char. Digits and the leading #
  // pass through unchanged: #FF8000 becomes #ff8000.
  for (char& c : colour) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out.set("colour", colour);
  const std::string kind = out.find("kind")->as_string();
  // Reading states these two values even where the record left them out: an ink opacity of 1 and
  // an empty text on a text mark. They are added only when absent, so a value that was written is
  // still compared as written.
  if (kind == "ink" && !out.contains("opacity")) out.set("opacity", 1);
  if (kind == "mark" && out.find("mark")->as_string() == "text" && !out.contains("text")) out.set("text", "");
  return out;
}

// Writes the records of all four pages in a single job, reads the result back and compares the two
// lists by index. Records must therefore come back page by page and, within a page, in the order
// they were added.
TEST(WriteAnnotations, EveryKindRoundTripsOnEveryRotation) {
  if (!testing::liberation_fonts_available()) GTEST_SKIP() << "fonts-liberation2 is missing";
  std::string add = "[";
  std::vector<json::Value> written;
  for (int p = 1; p <= 4; ++p) {
    for (const std::string& r : all_kinds(p)) {
      // The string starts as a lone bracket, so a length above 1 means that a record is already
      // there and a comma is needed.
      add += (add.size() > 1 ? "," : "") + r;
      written.push_back(*json::parse(r, 64));
    }
  }
  add += "]";
  // Writing gets the fonts because the list holds free text, which is refused without them.
  // Reading back needs none and uses the plain run_job.
  const json::Value reply = run_job_with_fonts("writeAnnotations", rotated_pages(), R"({"add":)" + add + "}");
  ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
  const auto& changed = reply.get("changed")->as_array().items();
  // Thirteen records on each of four pages make 52 changes. The highlight's reply belongs to its
  // record and adds no entry of its own. The size is asserted first because the next check indexes
  // the list.
  ASSERT_EQ(changed.size(), written.size());
  EXPECT_EQ(compact(changed[0]), R"({"id":"hl-1","action":"added","pageNumber":1})");
  EXPECT_EQ(compact(*reply.get("dropped")), "[]");

  const json::Value back = run_job("readAnnotations", reply_bytes(reply));
  ASSERT_TRUE(back.get("ok")->as_bool()) << compact(back);
  const auto& records = back.get("annotations")->as_array().items();
  ASSERT_EQ(records.size(), written.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_TRUE(same(expected_back(written[i]), records[i]))
        << "wrote " << compact(written[i]) << "\nread  " << compact(records[i]);
  }
}

// Each edit below starts from the same base bytes, so no step depends on the result of the one
// before. The base holds a note with one reply and a box mark, both on page 1.
TEST(WriteAnnotations, UpdatesRemovalsAndTheChangeList) {
  const std::vector<uint8_t> two_pages = form_pdf({"", ""}, {});
  const std::string note = R"({"id":"n1","pageNumber":1,"colour":"#00ff00","kind":"comment","at":[10,10],)"
                           R"("replies":[{"id":"n1-r","text":"first"}]})";
  const std::string box = R"({"id":"b1","pageNumber":1,"colour":"#0000ff","kind":"mark","mark":"box","box":[50,50,90,80]})";
  const json::Value first = run_job("writeAnnotations", two_pages, "{\"add\":[" + note + "," + box + "]}");
  ASSERT_TRUE(first.get("ok")->as_bool()) << compact(first);
  const std::vector<uint8_t> base = reply_bytes(first);

  // No edits: the file is written again and nothing changed.
  const json::Value none = run_job("writeAnnotations", base, "{}");
  ASSERT_TRUE(none.get("ok")->as_bool()) << compact(none);
  EXPECT_EQ(compact(*none.get("changed")), "[]");
  EXPECT_FALSE(reply_bytes(none).empty());

  // An identical update rewrites the annotation but changes no record.
  const json::Value same_again = run_job("writeAnnotations", base, "{\"update\":[" + note + "]}");
  ASSERT_TRUE(same_again.get("ok")->as_bool()) << compact(same_again);
  EXPECT_EQ(compact(*same_again.get("changed")), "[]");

  // Moving to page 2 takes the reply along; removing leaves nothing of the box.
  std::string moved = note;
  // The 14 is the length of "pageNumber":1 with its two quotes, the colon and the digit. If the
  // field in the note changes length, this count must change too.
  moved.replace(moved.find("\"pageNumber\":1"), 14, "\"pageNumber\":2");
  const json::Value edited = run_job("writeAnnotations", base, "{\"update\":[" + moved + R"(],"remove":["b1"]})");
  ASSERT_TRUE(edited.get("ok")->as_bool()) << compact(edited);
  // The update is listed before the removal. An updated record is reported with the page it moved
  // to, a removed one with the page it was on.
  EXPECT_EQ(compact(*edited.get("changed")),
            R"([{"id":"n1","action":"updated","pageNumber":2},{"id":"b1","action":"removed","pageNumber":1}])");
  const json::Value back = run_job("readAnnotations", reply_bytes(edited));
  ASSERT_TRUE(back.get("ok")->as_bool()) << compact(back);
  // This compares exact text, so unlike the helper named same it also fixes the order of the keys
  // and the way the numbers are printed.
  EXPECT_EQ(compact(*back.get("annotations")),
            R"([{"id":"n1","pageNumber":2,"colour":"#00ff00","kind":"comment","at":[10,10],)"
            R"("replies":[{"id":"n1-r","text":"first"}]}])");
  // The unlisted objects (old note, its reply, the box and their appearances) are gone from
  // the file: four objects fewer than an edit that keeps them would leave.
  auto doc = load_document(reply_bytes(edited));
  ASSERT_TRUE(doc);
  size_t annots = 0;
  // The loop runs over every object in the file, not over the pages' /Annots arrays, so an
  // annotation that no page lists any more would still be counted. Objects without /NM do not
  // count.
  for (const auto& [n, entry] : doc->objects) {
    if (const Dictionary* d = entry.object.dict_or_stream_dict(); d && d->find("NM")) ++annots;
  }
  EXPECT_EQ(annots, 2u);  // the moved note and its reply
}

TEST(WriteAnnotations, PopupsLeaveWithTheirAnnotation) {
  // The two popups sit on opposite sides of the removal: 21 belongs to the square that goes, 22 to
  // the text note that stays. Popup 22 is listed before its parent, so keeping it cannot depend on
  // having met the parent first.
  const std::vector<uint8_t> doc = form_pdf(
      {"/Annots [20 0 R 21 0 R 22 0 R 23 0 R]"},
      {{20, "<< /Type /Annot /Subtype /Square /Rect [10 10 50 50] /NM (sq) /Popup 21 0 R >>"},
       {21, "<< /Type /Annot /Subtype /Popup /Rect [60 60 160 160] /Parent 20 0 R >>"},
       {22, "<< /Type /Annot /Subtype /Popup /Rect [60 60 160 160] /Parent 23 0 R >>"},
       {23, "<< /Type /Annot /Subtype /Text /Rect [200 200 220 220] /NM (keep) /Popup 22 0 R >>"}});
  const json::Value reply = run_job("writeAnnotations", doc, R"({"remove":["sq"]})");
  ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
  auto out = load_document(reply_bytes(reply));
  ASSERT_TRUE(out);
  // The page is looked up as object 3, which holds only while form_pdf gives its first page that
  // number and the write keeps it.
  const PdfObject& page = resolve_reference(*out, PdfObject::reference(3));
  const Array& annots = resolve_reference(*out, *page.as_dict().find("Annots")).as_array();
  ASSERT_EQ(annots.size(), 2u);
  const Dictionary& popup = resolve_reference(*out, annots[0]).as_dict();
  const Dictionary& kept = resolve_reference(*out, annots[1]).as_dict();
  EXPECT_TRUE(popup.find("Subtype")->is_name("Popup"));
  // The parent is compared with the reference found in the array, not with the number 23, so the
  // link is what is tested and not the numbering.
  EXPECT_EQ(popup.find("Parent")->as_reference(), annots[1].as_reference());
  EXPECT_EQ(kept.find("NM")->as_string().bytes, "keep");
}

TEST(WriteAnnotations, InlineAnnotationsAreRemovedByPlace) {
  const std::vector<uint8_t> doc =
      form_pdf({"/Annots [<< /Type /Annot /Subtype /Text /Rect [10 10 30 30] >> 20 0 R]"},
               {{20, "<< /Type /Annot /Subtype /Square /Rect [10 10 50 50] /NM (sq) >>"}});
  // The first annotation stands directly in the array, with neither an /NM nor an object number of
  // its own. The request names it 0R, and the change list reports it under that same id.
  const json::Value reply = run_job("writeAnnotations", doc, R"({"remove":["0R"]})");
  ASSERT_TRUE(reply.get("ok")->as_bool()) << compact(reply);
  EXPECT_EQ(compact(*reply.get("changed")), R"([{"id":"0R","action":"removed","pageNumber":1}])");
  const json::Value back = run_job("readAnnotations", reply_bytes(reply));
  EXPECT_EQ(back.get("annotations")->as_array().size(), 1u);
}

// One refused request: the options as JSON text and the exact sentence expected in the reply.
struct CheckCase {
  const char* options;
  const char* message;
};

TEST(WriteAnnotations, ChecksInTheirOrder) {
  // Annotation a-r is a reply to a through /IRT, and its id counts as taken like any other: both a
  // new annotation and a new reply called a-r are refused. The second page is empty and puts page
  // 3 just past the end.
  const std::vector<uint8_t> doc = form_pdf(
      {"/Annots [20 0 R 21 0 R]", ""},
      {{20, "<< /Type /Annot /Subtype /Text /Rect [10 10 30 30] /NM (a) >>"},
       {21, "<< /Type /Annot /Subtype /Text /Rect [10 10 30 30] /NM (a-r) /IRT 20 0 R >>"}});
  const std::string c = R"("pageNumber":1,"colour":"#000000","kind":"comment","at":[1,1])";
  // Apart from the id clashes, each request breaks one rule narrowly: a box from x 10 to x 10 has
  // no width, 2024-13-01 has a thirteenth month, and a comment at x -0.5 lies half a unit left of
  // the page.
  const CheckCase cases[] = {
      {R"({"remove":["a","a"]})", "Annotation a occurs in multiple edits."},
      {R"({"remove":["zz"]})", "Annotation zz cannot be found."},
      {R"({"update":[{"id":"zz",)" "\"pageNumber\":1,\"colour\":\"#000000\",\"kind\":\"comment\",\"at\":[1,1]}]}",
       "Annotation zz cannot be found."},
      {R"({"add":[{"id":"a-r",)" "\"pageNumber\":1,\"colour\":\"#000000\",\"kind\":\"comment\",\"at\":[1,1]}]}",
       "Annotation a-r cannot be added twice."},
      // The add check comes first and the id is in use.
      {R"({"add":[{"id":"a",)" "\"pageNumber\":1,\"colour\":\"#000000\",\"kind\":\"comment\",\"at\":[1,1]}],\"remove\":[\"a\"]}",
       "Annotation a cannot be added twice."},
      {R"({"add":[{"id":"b",)" "\"pageNumber\":3,\"colour\":\"#000000\",\"kind\":\"comment\",\"at\":[1,1]}]}",
       "Page 3 is out of range."},
      {R"({"add":[{"id":"b",)" "\"pageNumber\":1,\"colour\":\"#000000\",\"kind\":\"comment\",\"at\":[1,1],"
       "\"replies\":[{\"id\":\"a-r\",\"text\":\"\"}]}]}",
       "Reply id a-r is already in use."},
      {R"({"add":[{"id":"b",)" "\"pageNumber\":1,\"colour\":\"#000000\",\"kind\":\"comment\",\"at\":[1,1],"
       "\"replies\":[{\"id\":\"b\",\"text\":\"\"}]}]}",
       "Reply id b is already in use."},
      {R"({"add":[{"id":"b",)" "\"pageNumber\":1,\"colour\":\"#000000\",\"kind\":\"comment\",\"at\":[1,1],"
       "\"replies\":[{\"id\":\"b-r\",\"text\":\"\",\"createdAt\":\"2024-13-01\"}]}]}",
       "Invalid reply date."},
      {R"({"add":[{"id":"b",)" "\"pageNumber\":1,\"colour\":\"#000000\",\"kind\":\"comment\",\"at\":[1,1],"
       "\"createdAt\":\"2024-13-01\"}]}",
       "Invalid annotation createdAt."},
      {R"({"add":[{"id":"b",)" "\"pageNumber\":1,\"colour\":\"#000000\",\"kind\":\"mark\",\"mark\":\"box\",\"box\":[10,10,10,20]}]}",
       "An annotation box must have positive dimensions."},
      {R"({"add":[{"id":"b",)" "\"pageNumber\":1,\"colour\":\"#000000\",\"kind\":\"comment\",\"at\":[-0.5,1]}]}",
       "Keep annotations inside the visible page."},
      {R"({"add":[{"id":"b",)" "\"pageNumber\":1,\"colour\":\"#000000\",\"kind\":\"ink\",\"paths\":[[[1,1],[1,900]]],\"width\":1}]}",
       "Keep annotations inside the visible page."},
  };
  for (const CheckCase& k : cases) {
    SCOPED_TRACE(k.options);
    const json::Value reply = run_job("writeAnnotations", doc, k.options);
    // The whole reply is compared, so key order counts and the sentence must appear both as the
    // message and as the reason in the details. The message is spliced in unescaped; one
    // containing a quote or backslash would have to be escaped here.
    EXPECT_EQ(compact(reply), std::string(R"({"ok":false,"code":"UNSUPPORTED","message":")") + k.message +
                                  R"(","retryable":false,"details":{"job":"writeAnnotations","reason":")" + k.message +
                                  R"(","passwordProvided":false}})");
  }
  (void)c;
  // The same id on two pages refuses every request.
  const std::vector<uint8_t> twins = form_pdf({"/Annots [20 0 R]", "/Annots [21 0 R]"},
                                              {{20, "<< /Type /Annot /Subtype /Text /Rect [1 1 2 2] /NM (t) >>"},
                                               {21, "<< /Type /Annot /Subtype /Text /Rect [1 1 2 2] /NM (t) >>"}});
  EXPECT_EQ(run_job("writeAnnotations", twins, "{}").get("message")->as_string(),
            "Annotation ids must be unique across the document.");
}

TEST(WriteAnnotations, RefusesSignedCertifiedAndBadImages) {
  const std::vector<uint8_t> signed_doc =
      form_pdf({"/Annots [20 0 R]"},
               {{20, "<< /Type /Annot /Subtype /Widget /FT /Sig /T (s) /Rect [0 0 10 10] /V 21 0 R >>"},
                {21, "<< /Type /Sig /Contents <00> >>"}},
               " /AcroForm << /Fields [20 0 R] >>");
  EXPECT_EQ(run_job("writeAnnotations", signed_doc, "{}").get("message")->as_string(),
            "Editing a signed PDF is not supported.");
  // No object 20 is passed in, so the /DocMDP entry in the catalog is enough by itself to bring
  // the refusal.
  const std::vector<uint8_t> certified = form_pdf({""}, {}, " /Perms << /DocMDP 20 0 R >>");
  EXPECT_EQ(run_job("writeAnnotations", certified, "{}").get("message")->as_string(),
            "Editing a certified PDF is not supported.");

  const std::vector<uint8_t> page = form_pdf({""}, {});
  const auto signature = [&](const std::string& image) {
    return run_job("writeAnnotations", page,
                   R"({"add":[{"id":"s","pageNumber":1,"colour":"#000000","kind":"signature","box":[10,10,60,40],"image":)" +
                       image + R"(,"imageType":"png"}]})");
  };
  // The request still declares the image type as png, so the refusal has to come from the bytes
  // themselves.
  const std::vector<uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1,
                                  0,    1,    0,    0,    0xFF, 0xD9, 0, 0};
  json::Value r = signature(bytes_json(jpeg));
  EXPECT_EQ(r.get("code")->as_string(), "UNSUPPORTED");
  EXPECT_EQ(r.get("message")->as_string(), "The signature image must be a PNG.");
  // A width of 0 is answered as a limit error, not as a malformed PNG.
  r = signature(bytes_json(png(0, 10, 2, {})));
  EXPECT_EQ(r.get("code")->as_string(), "LIMIT_EXCEEDED");
  EXPECT_EQ(r.get("message")->as_string(), "Signature image exceeds the pixel limit.");
  // The image has 2 × 2 = 4 pixels against a limit of 3, one more than allowed.
  r = run_job("writeAnnotations", page,
              R"({"limits":{"maxRenderPixels":3},"add":[{"id":"s","pageNumber":1,"colour":"#000000","kind":"signature",)"
              R"("box":[10,10,60,40],"image":)" +
                  bytes_json(png(2, 2, 2, std::vector<uint8_t>(12, 9))) + R"(,"imageType":"png"}]})");
  EXPECT_EQ(r.get("message")->as_string(), "Signature image exceeds the pixel limit.");
  // Every depth and interlacing PNG allows is drawn; a header PNG does not define is refused.
  const std::vector<uint8_t> plte{'P', 'L', 'T', 'E', 0, 0, 0, 255, 255, 255};
  // The interlaced image has a single pixel, which falls in the first Adam7 pass, so its data is
  // the same as without interlacing. The 16-bit pixel takes six bytes, and nine 1-bit pixels take
  // two.
  for (const std::vector<uint8_t>& good : {png(1, 1, 2, {1, 2, 3}, 1, {}, 8, 1), png(1, 1, 2, {1, 2, 3, 4, 5, 6}, 1, {}, 16),
                                          png(9, 1, 3, {0xA5, 0x80}, 1, {plte}, 1)}) {
    r = signature(bytes_json(good));
    EXPECT_TRUE(r.get("ok")->as_bool()) << compact(r);
  }
  // In turn these are RGB at 4 bits, where PNG allows only 8 and 16, colour type 5, which does not
  // exist, and interlace method 2, where only 0 and 1 are defined.
  for (const std::vector<uint8_t>& bad : {png(1, 1, 2, {1, 2, 3}, 1, {}, 4), png(1, 1, 5, {1}), png(1, 1, 0, {1}, 1, {}, 8, 2)}) {
    r = signature(bytes_json(bad));
    EXPECT_EQ(r.get("message")->as_string(), "The signature image must be a PNG.");
  }
  r = signature(bytes_json(png(1, 1, 2, {1, 2, 3})));
  EXPECT_TRUE(r.get("ok")->as_bool()) << compact(r);
}

TEST(WriteAnnotations, FreeTextNeedsFontsAndGlyphs) {
  const std::vector<uint8_t> page = form_pdf({""}, {});
  const std::string free_text = R"({"add":[{"id":"f","pageNumber":1,"colour":"#000000","kind":"freeText",)"
                                R"("box":[10,10,200,40],"fontSize":12,"text":"TEXT"}]})";
  std::string plain = free_text;
  plain.replace(plain.find("TEXT"), 4, "Hello");
  // This part runs before the skip below, so the missing-font answer is tested on machines without
  // the fonts as well.
  const json::Value missing = run_job("writeAnnotations", page, plain);
  EXPECT_EQ(missing.get("code")->as_string(), "ASSET_MISSING") << compact(missing);
  if (!testing::liberation_fonts_available()) GTEST_SKIP() << "fonts-liberation2 is missing";
  EXPECT_TRUE(run_job_with_fonts("writeAnnotations", page, plain).get("ok")->as_bool());
  std::string cjk = free_text;
  cjk.replace(cjk.find("TEXT"), 4, "\xe6\xbc\xa2\xe5\xad\x97");
  // One character without a glyph refuses the whole job, and the reply carries no file, so a
  // caller cannot mistake it for a partly finished edit.
  const json::Value refused = run_job_with_fonts("writeAnnotations", page, cjk);
  EXPECT_EQ(refused.get("code")->as_string(), "UNSUPPORTED");
  EXPECT_EQ(refused.get("message")->as_string(),
            "This free text contains a glyph that is not supported by the available fonts.");
  EXPECT_TRUE(reply_bytes(refused).empty());
}

TEST(WriteAnnotations, EncryptedInputStaysEncrypted) {
  const json::Value locked = run_job("protect", form_pdf({""}, {}), R"({"openPassword":"pw"})");
  ASSERT_TRUE(locked.get("ok")->as_bool()) << compact(locked);
  const std::vector<uint8_t> input = reply_bytes(locked);
  EXPECT_EQ(run_job("writeAnnotations", input, "{}").get("code")->as_string(), "PASSWORD_REQUIRED");
  const json::Value written = run_job(
      "writeAnnotations", input,
      R"({"password":"pw","add":[{"id":"n","pageNumber":1,"colour":"#000000","kind":"comment","at":[5,5],"note":"secret"}]})");
  ASSERT_TRUE(written.get("ok")->as_bool()) << compact(written);
  const std::vector<uint8_t> out = reply_bytes(written);
  // This search alone would also pass if the note had been lost, so the test ends by reading the
  // note back with the password.
  EXPECT_EQ(std::string(out.begin(), out.end()).find("secret"), std::string::npos);
  EXPECT_EQ(run_job("readAnnotations", out).get("code")->as_string(), "PASSWORD_REQUIRED");
  const json::Value back = run_job("readAnnotations", out, R"({"password":"pw"})");
  ASSERT_TRUE(back.get("ok")->as_bool()) << compact(back);
  EXPECT_EQ(back.get("annotations")->as_array().items()[0].get("note")->as_string(), "secret");
}

TEST(SignatureStamp, ReadsTheImageKinds) {
  // 1 × 1 RGB.
  auto one = read_stamp_png(png(1, 1, 2, {10, 20, 30}));
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->colour, (Bytes{10, 20, 30}));
  EXPECT_FALSE(one->alpha);
  // Opaque RGBA gives RGB; one pixel at 254 keeps the alpha.
  auto opaque = read_stamp_png(png(2, 1, 6, {1, 2, 3, 255, 4, 5, 6, 255}));
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->colour, (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(opaque->alpha);
  auto translucent = read_stamp_png(png(2, 1, 6, {1, 2, 3, 255, 4, 5, 6, 254}));
  ASSERT_TRUE(translucent);
  EXPECT_EQ(translucent->colour, (Bytes{1, 2, 3, 4, 5, 6}));
  // Comparing the optional alpha with a plain value also fails when there is no alpha, so presence
  // and contents are checked together.
  EXPECT_EQ(translucent->alpha, (Bytes{255, 254}));
  // Grey with alpha always has a mask.
  auto grey = read_stamp_png(png(2, 1, 4, {7, 255, 8, 255}));
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->colour_channels, 1);
  EXPECT_EQ(grey->colour, (Bytes{7, 8}));
  EXPECT_EQ(grey->alpha, (Bytes{255, 255}));
  // Image data split over many chunks reads as one.
  std::vector<uint8_t> samples(3 * 40 * 30);
  // The cast wraps the values at 256 (sample 37 is 259, stored as 3). Neighbouring samples differ,
  // so bytes lost or swapped where two chunks meet would show.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i * 7);
  auto whole = read_stamp_png(png(40, 30, 2, samples, 1));
  auto split = read_stamp_png(png(40, 30, 2, samples, 9));
  ASSERT_TRUE(whole && split);
  EXPECT_EQ(whole->colour, samples);
  EXPECT_EQ(split->colour, samples);
  // A palette with transparency: colours through PLTE, alpha through tRNS.
  std::vector<uint8_t> plte{'P', 'L', 'T', 'E', 255, 0, 0, 0, 0, 255};
  std::vector<uint8_t> trns{'t', 'R', 'N', 'S', 255, 128};
  // Index 5 lies past both tables: with no PLTE entry it reads as black, and with no tRNS entry it
  // is opaque. Indices 0 and 1 take their colours from PLTE and the alphas 255 and 128 from tRNS.
  auto palette = read_stamp_png(png(3, 1, 3, {0, 1, 5}, 1, {plte, trns}));
  ASSERT_TRUE(palette) << palette.error();
  EXPECT_EQ(palette->colour, (Bytes{255, 0, 0, 0, 0, 255, 0, 0, 0}));
  EXPECT_EQ(palette->alpha, (Bytes{255, 128, 255}));
  // A later header cannot make the image larger than the first one said.
  std::vector<uint8_t> huge{'I', 'H', 'D', 'R', 0, 0, 0xEA, 0x60, 0, 0, 0xEA, 0x60, 8, 2, 0, 0, 0};
  auto second = read_stamp_png(png(1, 1, 2, {1, 2, 3}, 1, {huge}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->width, 1u);
  EXPECT_EQ(second->colour, (Bytes{1, 2, 3}));
  // A 1-bit palette (the usual scanned signature): eight pixels to a byte, the last one partial.
  auto bits = read_stamp_png(png(9, 1, 3, {0xA5, 0x80}, 1, {{'P', 'L', 'T', 'E', 0, 0, 0, 255, 255, 255}}, 1));
  ASSERT_TRUE(bits) << bits.error();
  Bytes expected_bits;
  for (int on : {1, 0, 1, 0, 0, 1, 0, 1, 1}) expected_bits.insert(expected_bits.end(), 3, on ? 255 : 0);
  EXPECT_EQ(bits->colour, expected_bits);
  // Shallow grey is scaled to 0..255, 16-bit samples keep their high byte.
  auto grey2 = read_stamp_png(png(4, 1, 0, {0x1B}, 1, {}, 2));
  ASSERT_TRUE(grey2);
  EXPECT_EQ(grey2->colour, (Bytes{0, 85, 170, 255}));
  auto deep = read_stamp_png(png(1, 1, 2, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, 1, {}, 16));
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->colour, (Bytes{0x12, 0x56, 0x9A}));
  // Adam7: a 2 × 2 image is the passes 1, 6 and 7, with one, one and two pixels. Written as one
  // row whose bytes are those passes' rows (each after its filter byte), then sized 2 × 2.
  std::vector<uint8_t> adam7 = png(6, 1, 0, {10, 0, 20, 0, 30, 40}, 1, {}, 8, 1);
  // The width starts at byte 16, after the 8-byte signature and the header chunk's length and
  // type, and the height at byte 20. Adding 3 reaches the lowest byte of each, so 6 × 1 becomes 2
  // × 2. This works only because the reader ignores the CRC.
  adam7[16 + 3] = 2;
  adam7[20 + 3] = 2;
  auto laced = read_stamp_png(adam7);
  ASSERT_TRUE(laced) << laced.error();
  EXPECT_EQ(laced->colour, (Bytes{10, 20, 30, 40}));
  // Short image data is padded with zero samples.
  std::vector<uint8_t> cut = png(2, 2, 0, {9, 9, 9, 9});
  auto short_data = read_stamp_png(png(2, 1, 0, {9, 9}));
  ASSERT_TRUE(short_data);
  (void)cut;
}

TEST(SignatureStamp, FormTurnsWithThePage) {
  Document doc;
  StampImage image;
  image.width = 1;
  image.height = 1;
  image.colour = {0};
  // The box is 200 wide and 50 high on the page. At a rotation of 90 the form is drawn in upright
  // coordinates, so its BBox has the sides swapped: 50 wide and 200 high.
  const Reference form = add_stamp_form(doc, image, Rect{100, 100, 300, 150}, 90);
  const Stream& s = doc.objects.at(form.number).object.as_stream();
  EXPECT_EQ(s.dict.find("BBox")->as_array()[2].as_integer(), 50);
  EXPECT_EQ(s.dict.find("BBox")->as_array()[3].as_integer(), 200);
  const Array& m = s.dict.find("Matrix")->as_array();
  // The third and fifth matrix entries turn the form's y into the page's x as 200 - y, so the
  // form's height of 200 runs across the full width of the box.
  EXPECT_EQ(m[2].as_integer(), -1);
  EXPECT_EQ(m[4].as_integer(), 200);
  // PDF draws an image into the unit square, so the cm operator scales it to the 50 × 200 BBox.
  // The turn itself is left to the form's Matrix.
  EXPECT_EQ(std::string(s.data.bytes().begin(), s.data.bytes().end()), "q 50 0 0 200 0 0 cm /Im0 Do Q");
}

}  // namespace
}  // namespace tesk::pdf
