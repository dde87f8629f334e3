// The repairDocument job: every damaged fixture comes back verified with its report, sound
// files keep their own bytes when the rewrite is not smaller, refusals, verification failures.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/parser.hpp"
#include "core/parser_load.hpp"
#include "engine/run_job.hpp"
#include "jobs/repair_job.hpp"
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
                                        "extractedCharsAfter"}));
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

TEST(RepairJob, TextThatChangesOnReloadIsUnverified) {
  // A reader that reads the reloaded document's second page differently.
  int calls = 0;
  const RepairPageReader changing{[](const Document&, uint32_t) { return Bytes{}; },
                                  [&calls](const Document&, uint64_t i) {
                                    ++calls;
                                    return std::string(calls > 2 && i == 1 ? "after" : "before");
                                  }};
  const auto input = testing::read_fixture("repair/base.pdf");
  auto r = repair_pdf_document(std::make_shared<const Bytes>(input), json::Object{}, JobLimits{}, changing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Page 2 text or rendered pixels changed after rebuilding the PDF.");
  EXPECT_EQ(r.error().code, ErrorCode::DAMAGED);
  EXPECT_EQ(*r.error().details.find("reason"), json::Value("UNVERIFIED_REPAIR"));
}

}  // namespace
}  // namespace tesk::pdf
