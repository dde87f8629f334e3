// Protect and unprotect: option reading, the refusals in their order, the permission value,
// the password rules, and outputs that our own reader opens with the new passwords.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/crypto_handler.hpp"
#include "core/crypto_write.hpp"
#include "core/filters.hpp"
#include "core/pages.hpp"
#include "core/parser.hpp"
#include "core/parser_load.hpp"
#include "jobs/protect.hpp"
#include "engine/run_job.hpp"
#include "core/writer.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

// A PDF of the objects (gaps allowed) with one subsection per object and a binary comment line.
std::string build_pdf(const std::map<uint32_t, std::string>& objects) {
  // The table size is the highest object number plus one, so gaps count: objects 1 to 4 and 20
  // give /Size 21. An empty map gives 1.
  const uint32_t size = objects.empty() ? 1 : objects.rbegin()->first + 1;
  return testing::classic_table_pdf(objects, "<< /Size " + std::to_string(size) + " /Root 1 0 R >>",
                                    testing::TableLayout::kSectionPerObject);
}

const std::string kContent = "BT /F1 12 Tf 72 700 Td (Hello protect) Tj ET\n";

std::map<uint32_t, std::string> pages_doc(uint32_t n, const std::string& catalog_extra = "") {
  return testing::shared_content_pages(n, kContent, catalog_extra);
}

// One page and a form whose field 20 starts a chain of `levels` Kids (fields 21 on), each Kids
// array also holding `extra_kid`.
std::map<uint32_t, std::string> deep_form_doc(uint32_t levels, const std::string& extra_kid = "") {
  std::map<uint32_t, std::string> o = pages_doc(1, " /AcroForm << /Fields [20 0 R] >>");
  // Field 20 + d points at 21 + d, and the last field has no Kids. With levels = 2 the chain is
  // 20, 21, 22, so the deepest field lies `levels` steps below the root.
  for (uint32_t d = 0; d <= levels; ++d) {
    o[20 + d] = "<< /T (f)" + (d < levels ? " /Kids [" + std::to_string(21 + d) + " 0 R" + extra_kid + "]" : std::string()) +
                " >>";
  }
  return o;
}

// One page and a form whose root field has `kids` direct kids.
std::map<uint32_t, std::string> wide_form_doc(int kids) {
  std::map<uint32_t, std::string> o = pages_doc(1, " /AcroForm << /Fields [20 0 R] >>");
  std::string list;
  // The kids are written inside the array and not as objects of their own, so a wide form adds
  // just one object to the file.
  for (int i = 0; i < kids; ++i) list += "<< /T (k) >> ";
  // A walk visits the root as well as its kids, so the number of visits is kids + 1.
  o[20] = "<< /T (root) /Kids [" + list + "] >>";
  return o;
}

// Both overloads copy their argument, so a test can pass the same input to several jobs.
SharedBytes shared(const std::string& s) { return std::make_shared<const Bytes>(s.begin(), s.end()); }
SharedBytes shared(const Bytes& b) { return std::make_shared<const Bytes>(b); }

// The text must be valid JSON, because the parse result is dereferenced without a check.
json::Value options(std::string_view text) { return *json::parse(text, json::kCommandMaxDepth); }

// This goes straight to the writer and does not run protect_document, so the password rules are
// not applied. That is how a test can get a file with an empty user password, which
// validate_password refuses.
std::string encrypted_pdf(const std::string& user, const std::string& owner) {
  auto doc = load_document(shared(build_pdf(pages_doc(1))));
  EXPECT_TRUE(doc);
  Bytes out = write_document(*doc, WriteOptions{false, true, false, std::nullopt},
                             WriteAes256{build_r6_key_material(user, owner, -4)});
  return std::string(out.begin(), out.end());
}

// The details are compared as compact JSON text, so the order of the members is part of what the
// tests check.
std::string details(const EngineError& e) { return json::write_compact(json::Value(e.details)); }

// The message is pasted in without JSON escaping, so it must not contain quotes or backslashes.
std::string flagged(std::string_view message, bool pp) {
  return R"({"job":"protect","reason":")" + std::string(message) + R"(","passwordProvided":)" + (pp ? "true" : "false") +
         "}";
}

TEST(Protect, PermissionValues) {
  struct Case {
    bool printing, copying, editing;
    int32_t p;
  };
  // The value starts at -4 and each refused permission subtracts its own bits: 2052 for printing,
  // 16 for copying, 1320 for editing. The last row is their sum, -4 - 3388 = -3392.
  const Case cases[] = {{true, true, true, -4},     {false, true, true, -2056}, {true, false, true, -20},
                        {true, true, false, -1324}, {false, false, false, -3392}};
  for (const Case& c : cases) EXPECT_EQ(permission_value(c.printing, c.copying, c.editing), c.p);
}

TEST(Protect, PasswordRules) {
  const std::string control = "Enter a non-empty password without control characters.";
  const std::string too_long = "The password must be at most 127 UTF-8 bytes.";
  // 127 and 128 bytes made of two-byte characters plus one ASCII letter.
  std::string utf8_127 = "a";
  while (utf8_127.size() < 127) utf8_127 += "\xC3\xA9";
  struct Case {
    std::string password;
    // No message means that the password is accepted.
    std::optional<std::string> message;
  };
  // The embedded NUL needs the explicit length 3, or the string would end after "a". The U+0085
  // literal is split before "b" because a hex escape would otherwise take that letter as another
  // digit. Spaces are refused only when nothing else is there, so " pass word " is accepted.
  const Case cases[] = {
      {"", control},
      {"   ", control},
      {"\xE2\x80\x83", control},  // an em space only
      {"a\tb", control},
      {"ab\x7F", control},
      {std::string("a\0b", 3), control},
      {std::string(200, 'x') + "\n", control},  // the control check comes first
      {"a\xC2\x85" "b", std::nullopt},            // U+0085 between other characters
      {" pass word ", std::nullopt},
      {utf8_127, std::nullopt},
      {utf8_127 + "b", too_long},
      {std::string(127, 'x'), std::nullopt},
      {std::string(128, 'x'), too_long},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_password(c.password), c.message) << c.password.size();
}

// The messages built from their limits keep the words the page shows.
TEST(Protect, LimitMessagesKeepTheirWords) {
  // The expected texts are spelled out here, so a change to a limit that alters the wording fails
  // this test.
  EXPECT_EQ(kProtectTooLarge, "Choose a valid PDF no larger than 300 MB.");
  EXPECT_EQ(kProtectPasswordTooLong, "The password must be at most 127 UTF-8 bytes.");
}

TEST(Protect, RefusalsInOrder) {
  const std::string plain = build_pdf(pages_doc(1));
  std::map<uint32_t, std::string> signed_doc = pages_doc(1, " /AcroForm << /Fields [20 0 R] >>");
  // The field type sits on the parent and the value on the kid, so the signature is only found if
  // the walk hands /FT down from field 20 to field 21.
  signed_doc[20] = "<< /FT /Sig /T (s) /Kids [21 0 R] >>";
  signed_doc[21] = "<< /Parent 20 0 R /V 22 0 R >>";
  signed_doc[22] = "<< /Type /Sig >>";
  // 65 levels is one more than FieldWalkBoundaries lets through.
  const std::map<uint32_t, std::string> deep_form = deep_form_doc(65);
  // 20,000 kids and their root make 20,001 visits, one more than FieldWalkBoundaries lets through.
  const std::map<uint32_t, std::string> wide_form = wide_form_doc(20'000);
  std::map<uint32_t, std::string> high = pages_doc(1, " /Extra 100000 0 R");
  // Object 100000 is in use, so the next free number is 100,001, just above the limit. The file
  // itself holds few objects.
  high[100000] = "<< /X 1 >>";
  std::string needs_repair = build_pdf(pages_doc(1, " /Missing 77 0 R"));
  // The 10 skips "startxref" and its newline, so `at` is the first digit of the offset. The digits
  // up to the line end become "9", which is not where the table starts, and the loader cannot find
  // the table by that offset.
  const size_t at = needs_repair.rfind("startxref\n") + 10;
  needs_repair.replace(at, needs_repair.find('\n', at) - at, "9");
  JobLimits tiny_output;
  tiny_output.max_output_bytes = 100;

  // The closing brace is left off so that each case can add members before it closes the object.
  const std::string ok_opts = R"({"openPassword":"u","ownerPassword":"o")";
  struct Case {
    const char* what;
    std::string input;
    std::string options;
    ErrorCode code;
    std::string message;
    // The passwordProvided value expected in the details. It is true when the options name a
    // password for the input, even if the input is not encrypted, as in the signed field case. The
    // new open and owner passwords do not count.
    bool pp = false;
    JobLimits limits = {};
  };
  const std::string signed_message =
      "Changing this digitally signed PDF would invalidate its signature. Allow signature removal to redact an "
      "unsigned copy.";
  // Several rows break more than one rule, and the expected message shows which check comes first.
  // {"permissions":5} also lacks an open password, yet the permissions are what is reported. In
  // the opened encrypted row, "cu" is right and "bad" is wrong, so the refusal also shows that
  // currentPassword was the one used.
  const Case cases[] = {
      {"no open password", plain, "{}", ErrorCode::DAMAGED, "Enter a non-empty password without control characters."},
      {"permissions not an object", plain, R"({"openPassword":"u","permissions":[]})", ErrorCode::DAMAGED,
       "Choose valid PDF permissions."},
      {"permission as text", plain, R"({"openPassword":"u","permissions":{"printing":"no"}})", ErrorCode::DAMAGED,
       "Choose valid PDF permissions."},
      {"unknown permission", plain, R"({"openPassword":"u","permissions":{"printing":true,"saving":true}})",
       ErrorCode::DAMAGED, "Choose valid PDF permissions."},
      // The permissions are read before the open password.
      {"permissions before password", plain, R"({"permissions":5})", ErrorCode::DAMAGED,
       "Choose valid PDF permissions."},
      {"tab in open password", plain, R"({"openPassword":"a\tb"})", ErrorCode::DAMAGED,
       "Enter a non-empty password without control characters."},
      {"tab in owner password", plain, R"({"openPassword":"u","ownerPassword":"o\t"})", ErrorCode::DAMAGED,
       "Enter a non-empty password without control characters."},
      {"restricted without owner password", plain, R"({"openPassword":"u","permissions":{"printing":false}})",
       ErrorCode::DAMAGED, "Use a different permissions password when limiting printing, copying or editing."},
      {"restricted with the same owner password", plain,
       R"({"userPassword":"u","ownerPassword":"u","permissions":{"editing":false}})", ErrorCode::DAMAGED,
       "Use a different permissions password when limiting printing, copying or editing."},
      {"encrypted input opened", encrypted_pdf("cu", "co"), ok_opts + R"(,"currentPassword":"cu","password":"bad"})",
       ErrorCode::DAMAGED, "Open an unprotected original PDF to use this tool.", true},
      {"encrypted input, empty user password", encrypted_pdf("", "co"), ok_opts + "}", ErrorCode::DAMAGED,
       "Open an unprotected original PDF to use this tool."},
      {"needs repair", needs_repair, ok_opts + "}", ErrorCode::UNSUPPORTED,
       "This PDF needs repair before it can be changed safely."},
      {"2,001 pages", build_pdf(pages_doc(2001)), ok_opts + "}", ErrorCode::UNSUPPORTED,
       "This PDF is too complex for this tool."},
      {"next object number above 100,000", build_pdf(high), ok_opts + "}", ErrorCode::UNSUPPORTED,
       "This PDF is too complex for this tool."},
      {"certified", build_pdf(pages_doc(1, " /Perms << /DocMDP 3 0 R >>")), ok_opts + "}", ErrorCode::DAMAGED,
       signed_message},
      {"signed field", build_pdf(signed_doc), ok_opts + R"(,"password":"x"})", ErrorCode::DAMAGED, signed_message, true},
      {"form depth 65", build_pdf(deep_form), ok_opts + "}", ErrorCode::UNSUPPORTED,
       "This PDF has an unsupported form structure."},
      {"20,001 field visits", build_pdf(wide_form), ok_opts + "}", ErrorCode::UNSUPPORTED,
       "This PDF has an unsupported form structure."},
      {"output limit", plain, ok_opts + "}", ErrorCode::LIMIT_EXCEEDED, "", false, tiny_output},
  };
  for (const Case& c : cases) {
    auto r = protect_document(shared(c.input), options(c.options), c.limits);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what;
    // None of these refusals may be marked retryable, since the same input and options would be
    // refused again.
    EXPECT_FALSE(r.error().retryable) << c.what;
    // An empty message marks the output limit row. Its text holds sizes, so only the start is
    // compared, and the limit is checked by name in the details.
    if (c.message.empty()) {
      EXPECT_EQ(r.error().message.rfind("Output PDF size (", 0), 0u) << c.what;
      EXPECT_EQ(r.error().details.find("limit")->as_string(), "maxOutputBytes");
    } else {
      EXPECT_EQ(r.error().message, c.message) << c.what;
      EXPECT_EQ(details(r.error()), flagged(c.message, c.pp)) << c.what;
    }
  }
}

TEST(Protect, FieldWalkBoundaries) {
  // Depth 64 passes; a Kids cycle back to an ancestor is visited once; 20,000 visits pass.
  const std::map<uint32_t, std::string> deep = deep_form_doc(64, " 20 0 R");
  // The root and 19,999 kids make exactly 20,000 visits.
  const std::map<uint32_t, std::string> wide = wide_form_doc(19'999);
  // A Sig field without a value is not signed; a value on a non-Sig field is not either.
  std::map<uint32_t, std::string> unsigned_sig = pages_doc(1, " /AcroForm << /Fields [20 0 R 21 0 R] >>");
  unsigned_sig[20] = "<< /FT /Sig /T (s) >>";
  unsigned_sig[21] = "<< /FT /Tx /T (t) /V (text) >>";
  for (const auto& o : {deep, wide, unsigned_sig}) {
    auto doc = load_document(shared(build_pdf(o)));
    ASSERT_TRUE(doc);
    // The result has two layers: the first says whether the walk finished within its limits, the
    // second whether a signature was found. Both are checked, because a refused form is not the
    // same as an unsigned one.
    auto r = detect_signed_document(*doc);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r);
  }
}

TEST(Protect, OutputOpensWithBothPasswords) {
  const std::string input = build_pdf(pages_doc(2));
  // The open password is given as userPassword here, where the other tests use openPassword, so
  // this covers the second name.
  auto r = protect_document(
      shared(input), options(R"({"userPassword":"u","ownerPassword":"o","permissions":{"copying":false}})"), {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(tesk::testing::members_of(r->result, {"ok", "job", "changed", "dropped"}),
            R"({"ok":true,"job":"protect","changed":["encryption","permissions","trailer_id"],"dropped":[]})");
  auto doc = load_document(shared(*r->document));
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->encrypted);
  auto handler = read_security_handler(*doc);
  // The outer value says that reading the handler worked, the inner one that there is a handler.
  // Both must hold before it is used.
  ASSERT_TRUE(handler && *handler);
  EXPECT_EQ((*handler)->revision, 6);
  // Only copying is refused, so -4 - 16 = -20 must come back out of the written file.
  EXPECT_EQ((*handler)->permissions, -20);
  auto user = authenticate_password(**handler, "u");
  auto owner = authenticate_password(**handler, "o");
  ASSERT_TRUE(user && owner);
  // The access value tells which password matched: 2 for the open password and 4 for the owner
  // password. If the two were mixed up when writing, both would still open the file, but these
  // checks would fail.
  EXPECT_EQ(user->access, 2);
  EXPECT_EQ(owner->access, 4);
  // The empty password must fail, or viewers could open the file without asking for one.
  EXPECT_FALSE(authenticate_password(**handler, ""));

  // Unprotect with the open password gives back the pages.
  auto plain = unprotect_document(shared(*r->document), options(R"({"password":"u","currentPassword":"bad"})"), {});
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(tesk::testing::members_of(plain->result, {"ok", "job", "pageCount", "changed", "dropped"}),
            R"({"ok":true,"job":"unprotect","pageCount":2,"changed":["encryption_removed"],)"
            R"("dropped":["encryption_dictionary","permissions_restrictions"]})");
  auto reopened = load_document(shared(*plain->document));
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->encrypted);
  EXPECT_EQ(collect_pages(*reopened).size(), 2u);
}

TEST(Protect, NoOwnerPasswordMeansTheOpenPassword) {
  // An empty owner password counts as none given. That is allowed here because no permission is
  // limited; with a limit, protect asks for a different owner password.
  auto r = protect_document(shared(build_pdf(pages_doc(1))), options(R"({"openPassword":"same","ownerPassword":""})"), {});
  ASSERT_TRUE(r) << r.error().message;
  auto doc = load_document(shared(*r->document));
  ASSERT_TRUE(doc);
  auto handler = read_security_handler(*doc);
  ASSERT_TRUE(handler && *handler);
  EXPECT_EQ((*handler)->permissions, -4);
  EXPECT_TRUE(authenticate_password(**handler, "same"));
}

TEST(Unprotect, UnencryptedInputIsRewritten) {
  const std::string input = build_pdf(pages_doc(3));
  // The options are an array and not an object. The job takes that as no options and still
  // succeeds.
  auto r = unprotect_document(shared(input), json::Value(json::Array{}), {});
  ASSERT_TRUE(r) << r.error().message;
  // Nothing was encrypted, so both lists are empty, yet the job still returns a document with its
  // three pages.
  EXPECT_EQ(tesk::testing::members_of(r->result, {"ok", "job", "pageCount", "changed", "dropped"}),
            R"({"ok":true,"job":"unprotect","pageCount":3,"changed":[],"dropped":[]})");
  auto doc = load_document(shared(*r->document));
  ASSERT_TRUE(doc);
  EXPECT_EQ(collect_pages(*doc).size(), 3u);

  JobLimits limits;
  limits.max_output_bytes = 10;
  auto limited = unprotect_document(shared(input), options("{}"), limits);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code, ErrorCode::LIMIT_EXCEEDED);
  // Only the start of the details is compared, as more members follow the limit of 10.
  EXPECT_EQ(details(limited.error()).rfind(R"({"job":"unprotect","limit":"maxOutputBytes","maxOutputBytes":10,)", 0),
            0u);
}

TEST(ProtectReply, PasswordErrorsThroughTheRunJobCommand) {
  const SharedBytes locked = shared(encrypted_pdf("u", "o"));
  for (std::string_view kind : {"protect", "unprotect"}) {
    // The openPassword is the new password for protect and is not tried on the locked input. Both
    // jobs therefore answer that a password is required, not that it is wrong.
    json::Value required = run_pdf_job(kind, locked, R"({"openPassword":"n"})");
    const auto& keys = required.as_object().entries();
    // The sixth member is the encryption summary, which comes only with PASSWORD_REQUIRED. The
    // wrong password reply below has five members and no summary.
    ASSERT_EQ(keys.size(), 6u) << kind;
    EXPECT_EQ(required.get("code")->as_string(), "PASSWORD_REQUIRED");
    EXPECT_EQ(keys[5].first, "encryption");
    EXPECT_EQ(json::write_compact(keys[5].second),
              R"({"encrypted":true,"needsPassword":true,"authenticated":false,"cipher":"Standard V5 R6 256-bit AES"})");

    // Both names carry the same wrong password, so the answer does not depend on which one a job
    // reads first.
    json::Value wrong = run_pdf_job(kind, locked, R"({"currentPassword":"x","password":"x"})");
    EXPECT_EQ(wrong.as_object().size(), 5u);
    EXPECT_EQ(wrong.get("code")->as_string(), "WRONG_PASSWORD");
  }
  // protect reads currentPassword first, unprotect password first.
  EXPECT_EQ(run_pdf_job("protect", locked, R"({"currentPassword":"u","password":"x","openPassword":"n"})")
                .get("message")
                ->as_string(),
            "Open an unprotected original PDF to use this tool.");
  // The names are swapped against the protect call above: password holds the right value and
  // currentPassword the wrong one, so success shows that password was used.
  json::Value unlocked = run_pdf_job("unprotect", locked, R"({"currentPassword":"x","password":"u"})");
  EXPECT_TRUE(unlocked.get("ok")->as_bool());
  EXPECT_EQ(unlocked.as_object().entries().back().first, "bytes");
  // A number password is read as its text.
  const SharedBytes numeric = shared(encrypted_pdf("1234", "o"));
  // The file was locked with the text "1234", and the JSON number 1234 must open it.
  EXPECT_TRUE(run_pdf_job("unprotect", numeric, R"({"password":1234})").get("ok")->as_bool());
}

}  // namespace
}  // namespace tesk::pdf

namespace tesk::pdf {
namespace {

// A file whose only cross-reference data is one stream (number xref_number) with the given
// rows: "off" rows point at the object written here, others are (type, field 2, field 3).
struct XrefRow {
  uint32_t number;
  int type;  // 1 = at the written object's offset
  // Used as given for the other row types. For a type 1 row it is ignored and the real offset is
  // written in its place.
  uint64_t f2 = 0;
  uint64_t f3 = 0;
};
std::string xref_stream_pdf(const std::map<uint32_t, std::string>& objects, const std::vector<XrefRow>& rows,
                            uint32_t xref_number, const std::string& root) {
  std::string out = "%PDF-1.7\n";
  std::map<uint32_t, size_t> at;
  for (const auto& [n, body] : objects) {
    // The offset is taken before the object is appended, so it points at the object's number, as a
    // cross-reference entry must.
    at[n] = out.size();
    out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
  }
  std::string data, index;
  // The size covers the stream's own number and every row. With stream number 5 and a row for
  // object 6, it becomes 7.
  uint32_t size = xref_number + 1;
  for (const XrefRow& r : rows) {
    // A type 1 row must name an object in the map, since at() throws for any other number.
    const uint64_t f2 = r.type == 1 ? at.at(r.number) : r.f2;
    data += static_cast<char>(r.type);
    // Fields are written high byte first and must match /W [1 4 2] below: one byte of type, four
    // of field 2, two of field 3, so seven bytes per row. Offset 300 becomes 0, 0, 1, 44.
    for (int i = 3; i >= 0; --i) data += static_cast<char>((f2 >> (8 * i)) & 0xFF);
    data += static_cast<char>((r.f3 >> 8) & 0xFF);
    data += static_cast<char>(r.f3 & 0xFF);
    // Each row is its own /Index section of one entry, so the rows may have gaps and come in any
    // order. Rows for 3 and 4 give "3 1 4 1 ".
    index += std::to_string(r.number) + " 1 ";
    size = std::max(size, r.number + 1);
  }
  const size_t xref = out.size();
  // The data has no filter, so /Length is simply the number of bytes. The stream has no row for
  // itself and is found only through startxref.
  out += std::to_string(xref_number) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(size) + " /Root " + root +
         " /W [1 4 2] /Index [" + index + "] /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
         "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

TEST(ProtectAndUnprotect, OkOnlyWithADocumentThatReopensWithItsPages) {
  const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Contents 4 0 R >>";
  const std::string content = "<< /Length 3 >>\nstream\nq Q\nendstream";
  // Pairs of object number and offset: object 1 starts at 0 and object 2 at 40, counted from
  // /First, which is the length of this header.
  const std::string header = "1 0 2 40 ";
  std::string members = "<< /Type /Catalog /Pages 2 0 R >>";
  // The catalog text is 33 characters, so seven spaces bring the second object to the offset 40
  // named in the header. A catalog longer than 40 would be cut off here.
  members.resize(40, ' ');
  members += "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
  const std::string objstm = "<< /Type /ObjStm /N 2 /First " + std::to_string(header.size()) + " /Length " +
                             std::to_string(header.size() + members.size()) + " >>\nstream\n" + header + members +
                             "\nendstream";
  // The count is given apart from the kids, so that a case can claim more pages than it has: "null
  // 3 0 R" with a count of 2 holds one page.
  auto tree = [&](const std::string& kids, int count) {
    return std::map<uint32_t, std::string>{
        {1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >>"},
        {3, page},
        {4, content}};
  };
  struct Case {
    const char* what;
    std::string input;
    uint64_t pages;  // 0: refused as having no readable pages
  };
  // In the first case /Root names object 1, but neither it nor a page tree is in the file. In the
  // swapped case the rows for objects 1 and 2 hold (0, 6) and (1, 6), where the format wants the
  // object stream first and the index second: (6, 0) and (6, 1).
  const Case cases[] = {
      // The loader makes up a page tree and a catalog; neither may take the number of the
      // cross-reference stream, which is never written as an object.
      {"made-up tree beside the xref stream",
       xref_stream_pdf({{3, page}, {4, content}}, {{3, 1}, {4, 1}}, 5, "1 0 R"), 1},
      {"catalog in an object stream with swapped fields",
       xref_stream_pdf({{3, page}, {4, content}, {6, objstm}}, {{1, 2, 0, 6}, {2, 2, 1, 6}, {3, 1}, {4, 1}, {6, 1}}, 5,
                       "1 0 R"),
       1},
      {"catalog numbered 0",
       testing::classic_table_pdf({{0, "<< /Type /Catalog /Pages 2 0 R >>"},
                    {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                    {3, page},
                    {4, content}},
                   "<< /Size 5 /Root 0 0 R >>"),
       1},
      {"null kid counted", testing::classic_table_pdf(tree("null 3 0 R", 2), "<< /Size 5 /Root 1 0 R >>"), 1},
      {"only null kids", testing::classic_table_pdf(tree("null null null null null", 5), "<< /Size 5 /Root 1 0 R >>"), 0},
  };
  for (const Case& c : cases) {
    for (std::string_view kind : {"unprotect", "protect"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::string(kind));
      json::Value reply = run_pdf_job(kind, shared(c.input), R"({"openPassword":"pw"})");
      // With only null kids there is no page to write, so both jobs must refuse the file and not
      // return an empty document.
      if (c.pages == 0) {
        EXPECT_EQ(reply.get("code")->as_string(), "DAMAGED");
        EXPECT_EQ(reply.get("message")->as_string(), "This PDF has no readable pages.");
        continue;
      }
      ASSERT_TRUE(reply.get("ok")->as_bool()) << json::write_compact(reply);
      // Only the unprotect reply is checked for a page count. For protect the pages are counted in
      // the reopened document below.
      if (kind == "unprotect") {
        EXPECT_EQ(reply.get("pageCount")->as_uint(), c.pages);
      }
      auto bytes = reply.get("bytes")->as_array().as_bytes();
      ASSERT_TRUE(bytes);
      auto doc = load_document(*bytes);
      ASSERT_TRUE(doc);
      // The output of protect has to be decrypted before its catalog and pages are read. The
      // output of unprotect skips this step.
      if (doc->encrypted) {
        auto handler = read_security_handler(*doc);
        ASSERT_TRUE(handler && *handler);
        auto key = authenticate_password(**handler, "pw");
        ASSERT_TRUE(key);
        decrypt_document(*doc, *key, (*handler)->encrypt_number);
      }
      EXPECT_TRUE(catalog_dict(*doc));
      EXPECT_EQ(collect_pages(*doc).size(), c.pages);
    }
  }
  // Compress's own check refused the first file; it now writes it.
  json::Value compressed = run_pdf_job("compress", shared(cases[0].input), "{}");
  EXPECT_TRUE(compressed.get("ok")->as_bool()) << json::write_compact(compressed);
}

// What a writing job hands back for damage the loader meets: a /Length no number stands for,
// a page tree whose Kids loop, a page whose Contents is not a stream, content that does not
// decode. None answers ok with a page's content gone, and none writes the loop.
TEST(WritingJobs, DamagedInputNeverLosesContentSilently) {
  const std::string text = "BT /F1 12 Tf 72 700 Td (Kept text) Tj ET";
  // Objects 6 and 7 are in every file but are reached only when kids names 6. Node 6 lists node 2,
  // its own parent, which makes the loop. Page 7 shares content object 4 with page 3.
  auto doc_with = [&](const std::string& content_object, const std::string& kids = "3 0 R") {
    return std::map<uint32_t, std::string>{
        {1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [" + kids + "] /Count " + (kids == "3 0 R" ? "1" : "2") +
                " /MediaBox [0 0 612 792] >>"},
        {3, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>"},
        {4, content_object},
        {5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
        {6, "<< /Type /Pages /Parent 2 0 R /Kids [7 0 R 2 0 R] /Count 1 >>"},
        {7, "<< /Type /Page /Parent 6 0 R /Contents 4 0 R >>"}};
  };
  const std::string sound = "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream";
  const std::string huge_length = "<< /Length 1e300 >>\nstream\n" + text + "\nendstream";
  // Broken Flate data; a reference in DecodeParms makes the verification decode it.
  const std::string bad_flate = "<< /Filter /FlateDecode /DecodeParms << /Columns 5 0 R >> /Length 8 >>\nstream\n" +
                                std::string("x\x9c\x00\x00\xff\xff\x12\x34", 8) + "\nendstream";
  struct Case {
    const char* what;
    std::string input;
    // The lookup is a substring search, so naming unprotect covers protect too. An empty list
    // means that all three jobs must write the file.
    const char* damaged_in;  // the jobs that answer DAMAGED "DAMAGED_PDF", the others write it
  };
  const Case cases[] = {
      {"huge real length", testing::classic_table_pdf(doc_with(huge_length), "<< /Size 8 /Root 1 0 R >>"), ""},
      {"kids loop", testing::classic_table_pdf(doc_with(sound, "3 0 R 6 0 R"), "<< /Size 8 /Root 1 0 R >>"), ""},
      {"contents not a stream", testing::classic_table_pdf(doc_with("<< /Foo 1 >>"), "<< /Size 8 /Root 1 0 R >>"),
       "compress protect unprotect"},
      {"undecodable content", testing::classic_table_pdf(doc_with(bad_flate), "<< /Size 8 /Root 1 0 R >>"),
       "compress"},
  };
  for (const Case& c : cases) {
    for (std::string_view kind : {"compress", "protect", "unprotect"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::string(kind));
      json::Value reply = run_pdf_job(kind, shared(c.input), R"({"openPassword":"pw"})");
      if (std::string_view(c.damaged_in).find(kind) != std::string_view::npos) {
        ASSERT_FALSE(reply.get("ok")->as_bool());
        EXPECT_EQ(reply.get("code")->as_string(), "DAMAGED");
        EXPECT_EQ(reply.get("details")->get("reason")->as_string(), "DAMAGED_PDF");
        // The message must send the user to the repair job, as these inputs are refused and not
        // changed.
        EXPECT_NE(reply.get("message")->as_string().find("Run repairDocument"), std::string::npos);
        continue;
      }
      ASSERT_TRUE(reply.get("ok")->as_bool()) << json::write_compact(reply);
      auto bytes = reply.get("bytes")->as_array().as_bytes();
      ASSERT_TRUE(bytes);
      auto doc = load_document(*bytes);
      ASSERT_TRUE(doc);
      if (doc->encrypted) {
        auto handler = read_security_handler(*doc);
        ASSERT_TRUE(handler && *handler);
        auto key = authenticate_password(**handler, "pw");
        ASSERT_TRUE(key);
        decrypt_document(*doc, *key, (*handler)->encrypt_number);
      }
      // This is checked on the reopened output, after decryption if needed, so it shows that the
      // loop itself was cut and not just skipped while reading.
      EXPECT_FALSE(page_tree_has_cycle(*doc));
      const PageList pages = collect_pages(*doc);
      ASSERT_FALSE(pages.empty());
      // The name is compared as a string_view, because == on two char pointers would compare
      // addresses.
      if (std::string_view(c.what) == "kids loop") {
        EXPECT_EQ(pages.size(), 2u);
        // The second way of collecting pages must succeed as well and find the same two pages, 3
        // and 7.
        auto counted = collect_pages_counted(*doc);
        ASSERT_TRUE(counted);
        EXPECT_EQ(counted->size(), 2u);
      }
      // Protect and unprotect write this file although its content cannot be decoded, so there is
      // no text to compare. Compress has already left the loop body above.
      if (std::string_view(c.what) == "undecodable content") continue;
      const Dictionary* page = doc->objects.at(pages[0]).object.dict_or_stream_dict();
      ASSERT_TRUE(page);
      // dict_get follows the reference to the content object. If the job had replaced the content
      // with something other than a stream, the check below would fail.
      const Stream* content = dict_get(*doc, *page, "Contents").stream_if();
      ASSERT_TRUE(content);
      auto decoded = decode_stream_object(*doc, *content);
      ASSERT_TRUE(decoded);
      // The decoded bytes must equal the original text exactly. For the huge /Length this means
      // that the stream's real end was found without relying on that number.
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), text);
    }
  }
  // The text jobs read the stream with the odd /Length as well.
  json::Value extracted = run_pdf_job("extractText", shared(cases[0].input), "{}");
  ASSERT_TRUE(extracted.get("ok")->as_bool()) << json::write_compact(extracted);
  EXPECT_EQ(extracted.get("text")->as_string(), "Kept text");
}

}  // namespace
}  // namespace tesk::pdf
