// The repairDocument job: every damaged fixture comes back verified with its report, sound
// files keep their own bytes when the rewrite is not smaller, refusals, verification failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>

#include <fmt/format.h>

#include "core/parser.hpp"
#include "core/parser_load.hpp"
#include "core/zlib_deflate.hpp"
#include "engine/run_job.hpp"
#include "jobs/repair_job.hpp"
#include "repair_reader.hpp"
#include "test_support.hpp"
#include "text_pdf.hpp"

namespace tesk::pdf {
namespace {

json::Value run(const std::vector<uint8_t>& pdf, std::string_view options = "{}") {
  return run_pdf_job("repairDocument", std::make_shared<const std::vector<uint8_t>>(pdf), options);
}

std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, x] : v.as_object()) out.push_back(k);
  return out;
}

std::vector<std::string> repair_fixtures() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(testing::fixture_path("repair"))) {
    if (e.path().extension() == ".pdf") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RepairJob, EveryFixtureComesBackVerified) {
  for (const std::string& name : repair_fixtures()) {
    const auto input = testing::read_fixture("repair/" + name);
    json::Value r = run(input);
    ASSERT_TRUE(r.get("ok")->as_bool()) << name << " " << json::write_compact(r);
    EXPECT_EQ(keys(r), (std::vector<std::string>{"ok", "job", "fileName", "mimeType", "pageCount", "changed",
                                                 "dropped", "report", "repaired", "lost", "recovered", "retained",
                                                 "knownLosses", "unknowns", "verification", "bytes"}))
        << name;
    EXPECT_EQ(r.get("fileName")->as_string(), "repaired.pdf");
    const json::Value* report = r.get("report");
    EXPECT_EQ(keys(*report), (std::vector<std::string>{"pageCount", "originalSize", "repairedSize", "changed",
                                                       "inputRepaired", "repaired", "lost", "recovered", "retained",
                                                       "knownLosses", "unknowns", "verification"}));
    EXPECT_EQ(*report->get("repaired"), *r.get("repaired")) << name;
    EXPECT_EQ(*report->get("lost"), *r.get("lost")) << name;
    EXPECT_EQ(keys(*r.get("verification")),
              (std::vector<std::string>{"verified", "reopened", "openedCleanly", "engineRenderedPages",
                                        "pageCountMatched", "textMatched", "extractedCharsBefore",
                                        "extractedCharsAfter", "extractedCharsInput"}));
    // Verified only when no page and no font was lost.
    const std::string lost = json::write_compact(*r.get("lost"));
    const bool lost_page_or_font =
        lost.find("\"lost-page\"") != std::string::npos || lost.find(" resource /Font /") != std::string::npos;
    EXPECT_EQ(r.get("verification")->get("verified")->as_bool(), !lost_page_or_font) << name << " " << lost;
    EXPECT_EQ(r.get("verification")->get("engineRenderedPages")->as_uint(), r.get("pageCount")->as_uint());
    // The answered file opens cleanly with the reported page count.
    auto bytes = r.get("bytes")->as_array().as_bytes();
    ASSERT_TRUE(bytes);
    auto reloaded = load_document(*bytes);
    ASSERT_TRUE(reloaded) << name;
    EXPECT_EQ(report->get("repairedSize")->as_uint(), (*bytes)->size());
    EXPECT_EQ(report->get("originalSize")->as_uint(), input.size());
    // A damaged input always comes back rewritten.
    if (report->get("inputRepaired")->as_bool()) {
      EXPECT_TRUE(report->get("changed")->as_bool()) << name;
    }
  }
}

TEST(RepairJob, SoundFilesAndTheirOwnBytes) {
  // A sound file whose rewrite is not smaller is answered with its own bytes.
  const auto sound = testing::text_pdf({testing::TextPage{"BT /F1 10 Tf 72 700 Td (Hello) Tj ET"}});
  json::Value r = run(sound);
  ASSERT_TRUE(r.get("ok")->as_bool()) << json::write_compact(r);
  const json::Value* report = r.get("report");
  // A sound input yields what was rebuilt from it: verified, its text counted once for both.
  const json::Value* v = r.get("verification");
  EXPECT_TRUE(v->get("verified")->as_bool());
  EXPECT_EQ(*v->get("extractedCharsInput"), *v->get("extractedCharsBefore"));
  if (!report->get("inputRepaired")->as_bool() &&
      report->get("repairedSize")->as_uint() == report->get("originalSize")->as_uint()) {
    EXPECT_FALSE(report->get("changed")->as_bool());
    EXPECT_EQ(*r.get("bytes")->as_array().as_bytes().value(), sound);
  }
  // Padding the sound file makes its rewrite smaller: the rewrite is answered.
  std::vector<uint8_t> padded = sound;
  const std::string comment = "%" + std::string(4000, 'x') + "\n";
  padded.insert(padded.begin() + 15, comment.begin(), comment.end());
  json::Value p = run(padded);
  ASSERT_TRUE(p.get("ok")->as_bool()) << json::write_compact(p);
  EXPECT_TRUE(p.get("report")->get("changed")->as_bool());
  EXPECT_LT(p.get("report")->get("repairedSize")->as_uint(), padded.size());
}

TEST(RepairJob, PasswordsAndEncryption) {
  const auto input = testing::read_fixture("repair/base.pdf");
  EXPECT_TRUE(run(input, R"({"password":""})").get("ok")->as_bool());
  json::Value refused = run(input, R"({"password":"x"})");
  EXPECT_EQ(refused.get("message")->as_string(), "Encrypted or password-protected PDFs cannot be repaired.");
  EXPECT_EQ(refused.get("details")->get("reason")->as_string(), "ENCRYPTED_PDF");
  // Other kinds of value fail the options schema first; either way nothing is repaired.
  for (const char* opt : {R"({"password":1})", R"({"password":{}})", R"({"password":null})"}) {
    json::Value r = run(input, opt);
    EXPECT_FALSE(r.get("ok")->as_bool()) << opt;
    EXPECT_EQ(r.get("code")->as_string(), "UNSUPPORTED") << opt;
  }
  json::Value enc = run(testing::read_fixture("load/encrypted.pdf"));
  EXPECT_EQ(enc.get("code")->as_string(), "UNSUPPORTED");
  EXPECT_EQ(enc.get("message")->as_string(),
            "Password-protected or encrypted PDFs cannot be repaired without unlocking them first.");
  json::Value empty = run({});
  EXPECT_EQ(empty.get("code")->as_string(), "DAMAGED");
}

// An object stream of the members, Flate-compressed, with one byte of its data flipped at
// `at` of its length (none when `at` is 0).
std::string flipped_object_stream(const std::vector<std::pair<uint32_t, std::string>>& members, double at) {
  std::string header, body;
  for (const auto& [n, text] : members) {
    header += std::to_string(n) + " " + std::to_string(body.size()) + " ";
    body += text + "\n";
  }
  const std::string data = header + body;
  Bytes z = zlib_compress(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  if (at > 0) z[static_cast<size_t>(static_cast<double>(z.size()) * at)] ^= 0x55;
  return "<< /Type /ObjStm /N " + std::to_string(members.size()) + " /First " + std::to_string(header.size()) +
         " /Filter /FlateDecode /Length " + std::to_string(z.size()) + " >>\nstream\n" +
         std::string(z.begin(), z.end()) + "\nendstream";
}

TEST(RepairJob, PagesLostInADamagedObjectStreamAreReportedAndUnverified) {
  // 40 pages: the tree and the first 20 pages in object stream 900, the others in 901; every
  // page shows its number through the font 3.
  constexpr uint32_t kPages = 40;
  std::vector<std::pair<uint32_t, std::string>> first, second;
  std::map<uint32_t, std::string> plain{{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                                        {3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}};
  std::string kids;
  for (uint32_t p = 0; p < kPages; ++p) {
    const uint32_t page = 10 + 2 * p, content = page + 1;
    kids += std::to_string(page) + " 0 R ";
    const std::string text = "BT /F1 12 Tf 72 700 Td (Page number " + std::to_string(p + 1) + " of forty) Tj ET";
    plain[content] = "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream";
    (p < kPages / 2 ? first : second)
        .emplace_back(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(content) +
                                " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
  }
  first.insert(first.begin(), {2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>"});
  plain[901] = flipped_object_stream(second, 0);
  for (const double at : {0.0, 0.8}) {
    SCOPED_TRACE(at);
    plain[900] = flipped_object_stream(first, at);
    const std::string pdf = testing::classic_table_pdf(plain, "<< /Size 902 /Root 1 0 R >>");
    json::Value r = run(std::vector<uint8_t>(pdf.begin(), pdf.end()));
    ASSERT_TRUE(r.get("ok")->as_bool()) << json::write_compact(r);
    const json::Value* v = r.get("verification");
    const std::string lost = json::write_compact(*r.get("lost"));
    if (at == 0) {
      EXPECT_EQ(r.get("pageCount")->as_uint(), kPages);
      EXPECT_TRUE(v->get("verified")->as_bool()) << lost;
      continue;
    }
    const uint64_t kept = r.get("pageCount")->as_uint();
    EXPECT_LT(kept, kPages);
    EXPECT_GE(kept, kPages / 2);  // the second stream's pages survive
    // The tree came back from what inflated before the damage: its Count tells how many are
    // missing.
    EXPECT_NE(lost.find(fmt::format("{} of the input's {} pages could not be recovered.", kPages - kept, kPages)),
              std::string::npos)
        << lost;
    EXPECT_FALSE(v->get("verified")->as_bool());
  }
}

TEST(RepairJob, TextThatChangesOnReloadIsUnverified) {
  // A reader that reads the reloaded document's second page differently, and a rewrite whose
  // second page shows the first page's content, so that reloaded page is read again (the
  // first one keeps its reading).
  int calls = 0;
  const RepairPageReader changing = testing::function_page_reader(
      [](const Document&, uint32_t) { return Bytes{}; },
      [&calls](const Document&, uint64_t i) {
        ++calls;
        return std::string(calls > 2 && i == 1 ? "after" : "before");
      });
  RepairJobSeams seams;
  seams.rewrite = [](Bytes& bytes) {
    std::string text(bytes.begin(), bytes.end());
    const std::regex contents("/Contents ([0-9]+) 0 R");
    auto first = std::sregex_iterator(text.begin(), text.end(), contents);
    ASSERT_NE(first, std::sregex_iterator());
    const auto second = std::next(first);
    ASSERT_NE(second, std::sregex_iterator());
    ASSERT_EQ((*first)[1].length(), (*second)[1].length());
    text.replace(static_cast<size_t>((*second).position(1)), static_cast<size_t>((*second)[1].length()),
                 (*first)[1].str());
    bytes.assign(text.begin(), text.end());
  };
  const auto input = testing::read_fixture("repair/base.pdf");
  auto r = repair_pdf_document(std::make_shared<const Bytes>(input), json::Object{}, JobLimits{}, changing, seams);
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(r.error().message, "Page 2 text or rendered pixels changed after rebuilding the PDF.");
  EXPECT_EQ(r.error().code, ErrorCode::DAMAGED);
  EXPECT_EQ(*r.error().details.find("reason"), json::Value("UNVERIFIED_REPAIR"));
}

TEST(RepairJob, AReloadWithTheSameObjectsIsNotReadAgain) {
  int calls = 0;
  const RepairPageReader counting = testing::function_page_reader(
      [](const Document&, uint32_t) { return Bytes{}; },
      [&calls](const Document&, uint64_t i) {
        ++calls;
        return "page " + std::to_string(i);
      });
  const auto input = testing::read_fixture("repair/base.pdf");
  auto r = repair_pdf_document(std::make_shared<const Bytes>(input), json::Object{}, JobLimits{}, counting);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(calls, 2);  // the rebuilt document's two pages; the reloaded ones keep that reading
  const json::Value* v = r->result.get("verification");
  EXPECT_EQ(v->get("extractedCharsAfter")->as_uint(), v->get("extractedCharsBefore")->as_uint());
  EXPECT_EQ(v->get("extractedCharsBefore")->as_uint(), 12u);
  EXPECT_TRUE(v->get("textMatched")->as_bool());

  // Without its cross-reference data the input reads as the loader recovers it, whose pages
  // inherit what the rebuilt pages hold themselves: the same pages, so not read a third time.
  calls = 0;
  const std::string text(input.begin(), input.end());
  const std::string cut = text.substr(0, text.rfind("xref"));
  auto damaged = repair_pdf_document(std::make_shared<const Bytes>(cut.begin(), cut.end()), json::Object{},
                                     JobLimits{}, counting);
  ASSERT_TRUE(damaged) << damaged.error().message;
  EXPECT_TRUE(damaged->result.get("report")->get("inputRepaired")->as_bool());
  EXPECT_EQ(calls, 2);
  const json::Value* dv = damaged->result.get("verification");
  EXPECT_EQ(dv->get("extractedCharsInput")->as_uint(), 12u);
  EXPECT_TRUE(dv->get("verified")->as_bool());
}

TEST(RepairJob, StreamsTheRepairInflatedAreNotInflatedAgainToBeCounted) {
  // One page showing a Flate image whose decoded size dominates everything else the job decodes.
  constexpr size_t kImageBytes = 4'000'000;
  const Bytes raw(kImageBytes, 7);
  const Bytes packed = zlib_compress(raw);
  const std::string image = "<< /Type /XObject /Subtype /Image /Width 2000 /Height 2000 /ColorSpace /DeviceGray"
                            " /BitsPerComponent 8 /Filter /FlateDecode /Length " +
                            std::to_string(packed.size()) + " >>\nstream\n" + std::string(packed.begin(), packed.end()) +
                            "\nendstream";
  const std::string content = "q 100 0 0 100 0 0 cm /Im Do Q";
  std::string pdf = testing::classic_table_pdf(
      {{1, "<< /Type /Catalog /Pages 2 0 R >>"},
       {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
       {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 5 0 R /Resources << /XObject << /Im 4 0 R >> >> >>"},
       {4, image},
       {5, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"}},
      "<< /Size 6 /Root 1 0 R >>");
  pdf.resize(pdf.size() - 8);  // cut into the trailer: the file needs repair
  const auto input = std::make_shared<const Bytes>(pdf.begin(), pdf.end());
  const RepairPageReader reader = testing::function_page_reader(
      [](const Document&, uint32_t) { return Bytes{}; }, [](const Document&, uint64_t) { return std::string(); });
  JobBudget budget;
  {
    JobBudgetScope scope(budget);
    auto r = repair_pdf_document(input, json::Object{}, JobLimits{}, reader);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->result.get("report")->get("inputRepaired")->as_bool());
    EXPECT_EQ(r->result.get("pageCount")->as_uint(), 1u);
  }
  // The repair inflates the image to keep it (outside the budget). Neither check inflates it
  // again only to count it: the rebuilt document's check takes the repair's length, and the
  // reloaded one's the same length for the same bytes, which the writer copied.
  EXPECT_LT(budget.decoded, kImageBytes / 2);
}

// base.pdf through the job with its rewrite edited before the reload; each edit keeps the
// length, so the offsets of the cross-reference table stay right unless the edit aims at them.
tl::expected<JobOutcome, EngineError> with_edited_rewrite(const std::function<void(std::string&)>& edit) {
  RepairJobSeams seams;
  seams.rewrite = [&edit](Bytes& bytes) {
    std::string text(bytes.begin(), bytes.end());
    edit(text);
    bytes.assign(text.begin(), text.end());
  };
  const RepairPageReader reader =
      testing::function_page_reader([](const Document&, uint32_t) { return Bytes{}; },
                                    [](const Document&, uint64_t i) { return "page " + std::to_string(i); });
  const auto input = testing::read_fixture("repair/base.pdf");
  return repair_pdf_document(std::make_shared<const Bytes>(input), json::Object{}, JobLimits{}, reader, seams);
}

// Replaces the first match of the pattern by the text the function makes of it, of equal length.
void replace_first(std::string& text, const std::string& pattern, const std::function<std::string(const std::smatch&)>& make) {
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(pattern))) << pattern;
  const std::string by = make(m);
  ASSERT_EQ(by.size(), static_cast<size_t>(m.length(0)));
  text.replace(static_cast<size_t>(m.position(0)), by.size(), by);
}

TEST(RepairJob, RewritesThatDisagreeWithTheRebuiltDocument) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> edit;
    ErrorCode code;
    const char* reason;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"startxref aimed at the header",
       [](std::string& s) {
         replace_first(s, "startxref\\n([0-9]+)", [](const std::smatch& m) {
           return "startxref\n" + std::string(static_cast<size_t>(m.length(1)), '0');
         });
       },
       ErrorCode::DAMAGED, "UNVERIFIED_REPAIR", "The rebuilt PDF still required cross-reference recovery on reopen."},
      {"second page dropped from the tree",
       [](std::string& s) {
         replace_first(s, "/Kids \\[([0-9]+ 0 R) ([0-9]+ 0 R)\\]", [](const std::smatch& m) {
           return "/Kids [" + m.str(1) + std::string(static_cast<size_t>(m.length(2)) + 1, ' ') + "]";
         });
         replace_first(s, "/Count 2", [](const std::smatch&) { return std::string("/Count 1"); });
       },
       ErrorCode::DAMAGED, "UNVERIFIED_REPAIR", "Page count changed after rebuilding the cross-reference table."},
      {"page size changed",
       [](std::string& s) {
         // Every copy: the rebuilt pages may carry the inherited box themselves.
         const std::string from = "/MediaBox [0 0 612 792]";
         ASSERT_NE(s.find(from), std::string::npos);
         for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at)) s[at + from.size() - 2] = '1';
       },
       ErrorCode::DAMAGED, "UNVERIFIED_REPAIR", "Page 1 text or rendered pixels changed after rebuilding the PDF."},
  };
  for (const Case& c : cases) {
    auto r = with_edited_rewrite(c.edit);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(*r.error().details.find("reason"), json::Value(c.reason)) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_FALSE(r.error().retryable) << c.name;
  }
  // An untouched rewrite passes, so each failure above comes from its edit alone.
  EXPECT_TRUE(with_edited_rewrite([](std::string&) {}));
  // A rewrite that does not load at all fails as the loader's error, classified for the job.
  auto unloadable = with_edited_rewrite([](std::string& s) { s = "not a PDF"; });
  ASSERT_FALSE(unloadable);
  EXPECT_EQ(unloadable.error().code, ErrorCode::DAMAGED);
  EXPECT_NE(unloadable.error().message.find("PDF"), std::string::npos) << unloadable.error().message;
}

}  // namespace
}  // namespace tesk::pdf
