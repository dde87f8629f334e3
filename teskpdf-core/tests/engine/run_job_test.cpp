// The reply of one job request: kind matching, refused kinds, options parsing, key order.
#include <gtest/gtest.h>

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
