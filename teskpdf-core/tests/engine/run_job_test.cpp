// The reply of one job request: kind matching, refused kinds, options parsing, key order.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "engine/dispatch.hpp"
#include "engine/run_job.hpp"

namespace tesk::pdf {
namespace {

SharedBytes bytes_of(std::string_view s) { return std::make_shared<const Bytes>(s.begin(), s.end()); }

std::string reply_text(std::string_view kind, std::string_view input, std::string_view options) {
  return json::write_compact(run_pdf_job(kind, bytes_of(input), options));
}

TEST(RunJob, UnknownKindsAnswerWithFiveKeys) {
  struct Case {
    const char* kind;
    const char* reply;
  };
  const Case cases[] = {
      {"Search",
       R"({"ok":false,"code":"UNSUPPORTED","message":"Unsupported job \"Search\".","retryable":false,"details":{"job":"Search"}})"},
      {" search",
       R"({"ok":false,"code":"UNSUPPORTED","message":"Unsupported job \" search\".","retryable":false,"details":{"job":" search"}})"},
      {"",
       R"({"ok":false,"code":"UNSUPPORTED","message":"Unsupported job \"\".","retryable":false,"details":{"job":""}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_text(c.kind, "%PDF-1.7", "{}"), c.reply) << c.kind;
}

TEST(RunJob, RefusedKindsBeforeTheInputIsLookedAt) {
  for (std::string_view kind : kRefusedKinds) {
    for (std::string_view input : {std::string_view(), std::string_view("garbage")}) {
      json::Value r = run_pdf_job(kind, bytes_of(input), "");
      EXPECT_EQ(json::write_compact(r),
                R"({"ok":false,"code":"UNSUPPORTED","message":")" + std::string(kind) +
                    R"( is not available in the teskpdf engine.","retryable":false,"details":{"job":")" +
                    std::string(kind) + R"(","reason":"not_ported"}})");
    }
  }
}

TEST(RunJob, UnparsableOptionsBecomeEmptyObject) {
  // Whatever the options text, an unknown kind still answers the same way: nothing throws and
  // nothing is rejected.
  for (const char* options : {"", "{", "{} x", "[]", "null", "5", R"({"a":"\ud800"})"}) {
    EXPECT_EQ(json::write_compact(run_pdf_job("nope", bytes_of(""), options)),
              R"({"ok":false,"code":"UNSUPPORTED","message":"Unsupported job \"nope\".","retryable":false,"details":{"job":"nope"}})")
        << options;
  }
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_NO_THROW(run_pdf_job("nope", bytes_of(""), deep));
}

TEST(RunJob, ConcurrentRequestsAllAnswer) {
  std::vector<std::thread> threads;
  std::vector<std::string> replies(32);
  for (size_t i = 0; i < replies.size(); ++i) {
    threads.emplace_back([&, i] { replies[i] = reply_text("redact", "", "{}"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : replies) EXPECT_NE(r.find("not_ported"), std::string::npos);
}

}  // namespace
}  // namespace tesk::pdf

#include "core/zlib_deflate.hpp"
#include "jobs/jobopen.hpp"
#include "test_support.hpp"

namespace tesk::pdf {
namespace {

// Objects numbered from 1 in the order given, Root 1.
std::string classic_pdf(const std::vector<std::string>& bodies) {
  std::map<uint32_t, std::string> objects;
  for (size_t i = 0; i < bodies.size(); ++i) objects[static_cast<uint32_t>(i + 1)] = bodies[i];
  return testing::classic_table_pdf(objects, "<< /Size " + std::to_string(bodies.size() + 1) + " /Root 1 0 R >>");
}

TEST(RunJob, DecodingPastTheJobBudgetFails) {
  // Two pages whose contents each inflate to 80 MiB, behind a /Filter reference (so compress
  // decodes both sides to compare them): each stream is within its own cap, the job's
  // decoding is not.
  const std::string zeros(80u << 20, '\0');
  const Bytes packed = zlib_compress(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(zeros.data()), zeros.size()));
  const std::string bomb = "<< /Length " + std::to_string(packed.size()) + " /Filter 5 0 R >>\nstream\n" +
                           std::string(packed.begin(), packed.end()) + "\nendstream";
  const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Contents ";
  const std::string input = classic_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                         "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>", page + "6 0 R >>",
                                         page + "7 0 R >>", "/FlateDecode", bomb, bomb + " "});
  json::Value reply = run_pdf_job("compress", bytes_of(input), "{}");
  EXPECT_EQ(json::write_compact(reply),
            R"({"ok":false,"code":"LIMIT_EXCEEDED","message":"This PDF holds more compressed data than one job may decode.",)"
            R"("retryable":false,"details":{"job":"compress","limit":"decodedBytes","decodedBytes":268435456}})");
}

TEST(RunJob, ObjectsPastTheJobBudgetFail) {
  // One unreferenced array of five million elements (10 MB of text): building it would take
  // far more than the job may hold.
  std::string big = "[";
  big.reserve(10'000'010);
  for (int i = 0; i < 5'000'000; ++i) big += "0 ";
  big += "]";
  const std::string input = classic_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>", big});
  for (std::string_view kind : {"unprotect", "compress"}) {
    json::Value reply = run_pdf_job(kind, bytes_of(input), "{}");
    EXPECT_EQ(reply.get("code")->as_string(), "LIMIT_EXCEEDED") << kind;
    EXPECT_EQ(reply.get("message")->as_string(), "This PDF holds more objects than one job may keep in memory.");
    EXPECT_EQ(json::write_compact(*reply.get("details")),
              R"({"job":")" + std::string(kind) + R"(","limit":"objectBytes","objectBytes":)" +
                  std::to_string(std::max<uint64_t>(kJobMinModelBudget, kJobModelBudgetFactor * input.size())) + "}");
  }
  // The same file without the array is an ordinary job.
  EXPECT_TRUE(run_pdf_job("unprotect", bytes_of(classic_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                                              "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                                              "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>",
                                                              "[0 0]"})),
                          "{}")
                  .get("ok")
                  ->as_bool());
}

}  // namespace
}  // namespace tesk::pdf
