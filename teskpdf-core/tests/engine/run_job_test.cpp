// The reply of one job request: kind matching, refused kinds, options parsing, key order.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "engine/dispatch.hpp"
#include "engine/run_job.hpp"
#include "test_support.hpp"
#include "text_pdf.hpp"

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

// The shipped sample is what a newcomer tries first: every kind that takes a document runs on
// it, and every document a job makes reads back with the pages it should have.
TEST(RunJob, EveryKindAnswersOkOnTheSample) {
  struct Case {
    const char* kind;
    const char* options;
    uint64_t pages;  // of the output document; 0 when the job makes none
    const char* read_back = "{}";
  };
  const Case cases[] = {
      {"inspect", "{}", 0},
      {"search", R"({"query":"sample"})", 0},
      {"extractText", "{}", 0},
      {"readForm", "{}", 0},
      {"fillForm", R"({"createFields":[{"name":"agree","type":"checkbox","rect":[72,200,88,216]}]})", 2},
      {"detectFormFields", "{}", 0},
      {"readAnnotations", "{}", 0},
      {"writeAnnotations",
       R"({"add":[{"id":"n","pageNumber":1,"colour":"#000000","kind":"comment","at":[5,5],"note":"hi"}]})", 2},
      {"readOutline", "{}", 0},
      {"editOutline", R"({"add":[{"title":"Start","pageNumber":1}]})", 2},
      {"organisePages", R"({"action":"reverse"})", 2},
      {"duplicatePages", R"({"pageNumbers":[1]})", 3},
      {"extractImages", "{}", 0},
      {"compressImages", "{}", 2},
      {"compress", "{}", 2},
      {"protect", R"({"openPassword":"open"})", 2, R"({"password":"open"})"},
      {"unprotect", "{}", 2},
      {"repairDocument", "{}", 2},
  };
  const auto sample = std::make_shared<const Bytes>(testing::read_file(std::string(TESK_SOURCE_DIR) + "/samples/sample.pdf"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const json::Value reply = run_pdf_job(c.kind, sample, c.options);
    ASSERT_TRUE(reply.get("ok")->as_bool()) << json::write_compact(reply);
    const json::Value* bytes = reply.get("bytes");
    ASSERT_EQ(bytes != nullptr, c.pages != 0);
    if (!bytes) continue;
    auto out = bytes->as_array().as_bytes();
    ASSERT_TRUE(out);
    const json::Value back = run_pdf_job("inspect", *out, c.read_back);
    ASSERT_TRUE(back.get("ok")->as_bool()) << json::write_compact(back);
    EXPECT_EQ(back.get("pageCount")->as_uint(), c.pages);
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

std::string deflated(const std::string& data) {
  const Bytes packed = zlib_compress(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  return std::string(packed.begin(), packed.end());
}
std::string packed_stream(const std::string& entries, const std::string& packed) {
  return "<< " + entries + " /Length " + std::to_string(packed.size()) + " /Filter /FlateDecode >>\nstream\n" + packed +
         "\nendstream";
}
std::string flate_stream(const std::string& entries, const std::string& data) {
  return packed_stream(entries, deflated(data));
}

// Pages 3.. in order after catalog 1 and tree 2; each page's own entries given.
std::string pages_pdf(const std::vector<std::string>& page_entries, std::map<uint32_t, std::string> more) {
  std::string kids;
  for (size_t i = 0; i < page_entries.size(); ++i) {
    const uint32_t n = static_cast<uint32_t>(3 + i);
    kids += std::to_string(n) + " 0 R ";
    more[n] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + page_entries[i] + " >>";
  }
  more[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  more[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(page_entries.size()) + " >>";
  return testing::classic_table_pdf(more, "<< /Size " + std::to_string(more.rbegin()->first + 1) + " /Root 1 0 R >>");
}

std::string code_of(const json::Value& reply) {
  const json::Value* code = reply.get("code");
  return code ? code->as_string() : "ok";
}

TEST(RunJob, DecodingPastTheJobBudgetFails) {
  // Six pages whose contents each inflate to 80 MiB, behind a /Filter reference (so compress
  // decodes both sides to compare them): each stream is within its own cap, and every page
  // read adds to what the job may decode, but not as much as these pages take.
  const std::string zeros(80u << 20, '\0');
  const Bytes packed = zlib_compress(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(zeros.data()), zeros.size()));
  const std::string bomb = "<< /Length " + std::to_string(packed.size()) + " /Filter 1000 0 R >>\nstream\n" +
                           std::string(packed.begin(), packed.end()) + "\nendstream";
  const std::vector<std::string> pages(6, "/Contents 1001 0 R");
  const std::string input = pages_pdf(pages, {{1000, "/FlateDecode"}, {1001, bomb}});
  json::Value reply = run_pdf_job("compress", bytes_of(input), R"({"password":"x"})");
  EXPECT_EQ(json::write_compact(reply),
            R"({"ok":false,"code":"LIMIT_EXCEEDED","message":"This PDF holds more compressed data than one job may decode.",)"
            R"("retryable":false,"details":{"job":"compress","reason":"DECODE_LIMIT_EXCEEDED","limit":"decodedBytes",)"
            R"("decodedBytes":)" +
                std::to_string(kJobMinDecodeBudget + 3 * kJobPageDecodeAllowance) + R"(,"passwordProvided":true}})");
}

TEST(RunJob, TheDecodingBudgetGrowsWithThePagesRead) {
  // Five pages of 60 MiB content each: more than the job's base, less than it may decode
  // once it has read them.
  const std::string spaces(60u << 20, ' ');
  const std::string packed = deflated(spaces);
  std::map<uint32_t, std::string> objects;
  std::vector<std::string> pages;
  for (uint32_t i = 0; i < 5; ++i) {
    objects[100 + i] = packed_stream("", packed);
    pages.push_back("/Contents " + std::to_string(100 + i) + " 0 R");
  }
  const std::string input = pages_pdf(pages, objects);
  ASSERT_GT(5 * spaces.size(), kJobMinDecodeBudget);
  json::Value reply = run_pdf_job("extractText", bytes_of(input), "{}");
  EXPECT_EQ(code_of(reply), "ok");
}

TEST(RunJob, OnePageCannotTakeWhatTheOthersLeft) {
  // Twenty empty pages, then one that draws seven forms of 80 MiB each: the job could decode
  // that much after twenty-one pages, one page may not.
  const std::string spaces(80u << 20, ' ');
  const std::string packed = deflated(spaces);
  std::map<uint32_t, std::string> objects;
  std::vector<std::string> pages(20, "");
  std::string forms, draws;
  for (uint32_t i = 0; i < 7; ++i) {
    objects[100 + i] = packed_stream("/Type /XObject /Subtype /Form /BBox [0 0 10 10]", packed);
    forms += "/F" + std::to_string(i) + " " + std::to_string(100 + i) + " 0 R ";
    draws += "/F" + std::to_string(i) + " Do ";
  }
  objects[99] = flate_stream("", draws);
  pages.push_back("/Contents 99 0 R /Resources << /XObject << " + forms + ">> >>");
  ASSERT_LT(7 * spaces.size(), kJobMinDecodeBudget + 21 * kJobPageDecodeAllowance);
  json::Value reply = run_pdf_job("extractText", bytes_of(pages_pdf(pages, objects)), "{}");
  EXPECT_EQ(reply.get("message")->as_string(), "A page of this PDF holds more compressed data than one page may decode.");
  EXPECT_EQ(json::write_compact(*reply.get("details")),
            R"({"job":"extractText","reason":"PAGE_DECODE_LIMIT_EXCEEDED","limit":"pageDecodedBytes",)"
            R"("pageDecodedBytes":)" + std::to_string(kJobMaxPageDecodedBytes) + R"(,"passwordProvided":false})");
}

TEST(RunJob, ImageJobsMayDecodeWhatTheirLimitsAdmit) {
  // Eleven pages of a 300-dpi letter scan (RGB, flat) for extractImages, and thirty flat
  // photos for compressImages: each image within the job's limits, together more than the
  // job's base.
  auto scan_pdf = [](uint32_t pages_count, uint32_t images_per_page, uint32_t w, uint32_t h) {
    std::map<uint32_t, std::string> objects;
    std::vector<std::string> pages;
    uint32_t next = 100;
    const std::string packed = deflated(std::string(static_cast<size_t>(w) * h * 3, '\x50'));
    for (uint32_t p = 0; p < pages_count; ++p) {
      std::string xobjects, draws;
      for (uint32_t i = 0; i < images_per_page; ++i) {
        objects[next] = packed_stream("/Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " +
                                          std::to_string(h) + " /ColorSpace /DeviceRGB /BitsPerComponent 8",
                                      packed);
        xobjects += "/Im" + std::to_string(i) + " " + std::to_string(next++) + " 0 R ";
        draws += "q 612 0 0 792 0 0 cm /Im" + std::to_string(i) + " Do Q ";
      }
      objects[next] = flate_stream("", draws + "BT /F1 12 Tf 72 72 Td (Page " + std::to_string(p + 1) + ") Tj ET");
      pages.push_back("/Contents " + std::to_string(next++) + " 0 R /Resources << /XObject << " + xobjects +
                      ">> /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>");
    }
    return pages_pdf(pages, objects);
  };
  const std::string scan = scan_pdf(11, 1, 2550, 3300);
  ASSERT_GT(11ull * 2550 * 3300 * 3, kJobMinDecodeBudget);
  EXPECT_EQ(code_of(run_pdf_job("extractImages", bytes_of(scan), R"({"maxDecodedPixels":100000000})")), "ok");
  const std::string photos = scan_pdf(3, 10, 1800, 1700);
  ASSERT_GT(30ull * 1800 * 1700 * 3, kJobMinDecodeBudget);
  EXPECT_EQ(code_of(run_pdf_job("compressImages", bytes_of(photos), "{}")), "ok");
}

TEST(RunJob, ObjectsPastTheJobBudgetFail) {
  // One unreferenced array of six million empty arrays (12 MB of text): building it would take
  // far more than the job may hold.
  std::string big = "[";
  big.reserve(12'000'010);
  for (int i = 0; i < 6'000'000; ++i) big += "[]";
  big += "]";
  const std::string input = classic_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>", big});
  for (std::string_view kind : {"unprotect", "compress"}) {
    json::Value reply = run_pdf_job(kind, bytes_of(input), "{}");
    EXPECT_EQ(reply.get("code")->as_string(), "LIMIT_EXCEEDED") << kind;
    EXPECT_EQ(reply.get("message")->as_string(), "This PDF holds more objects than one job may keep in memory.");
    EXPECT_EQ(json::write_compact(*reply.get("details")),
              R"({"job":")" + std::string(kind) + R"(","reason":"OBJECT_LIMIT_EXCEEDED","limit":"objectBytes","objectBytes":)" +
                  std::to_string(std::max<uint64_t>(kJobMinModelBudget, kJobModelBudgetFactor * input.size())) +
                  R"(,"passwordProvided":false})");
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


#if defined(__SANITIZE_ADDRESS__)
#define TESK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESK_ADDRESS_SANITIZER 1
#endif
#endif

// Virtual memory of this process in bytes (VmSize), 0 when unknown.
[[maybe_unused]] uint64_t virtual_memory_size() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// A job that runs out of memory answers with the out-of-memory error: the values it built are
// dropped while unwinding, which must not need memory of its own.
TEST(RunJob, OutOfMemoryIsAnAnswerNotAnAbort) {
#ifdef TESK_ADDRESS_SANITIZER
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#else
  std::string words;
  for (int i = 0; i < 150; ++i) words += "word" + std::to_string(i) + " ";
  std::vector<testing::TextPage> pages;
  for (int p = 0; p < 400; ++p) {
    std::string content = "BT /F1 6 Tf 20 780 Td";
    for (int row = 0; row < 80; ++row) content += " 0 -9 Td (" + words + ") Tj";
    pages.emplace_back(content + " ET");
  }
  const std::vector<uint8_t> file = testing::text_pdf(pages);
  const auto input = std::make_shared<const Bytes>(file.begin(), file.end());
  // The job's memory alone passes this limit many times over.
  constexpr uint64_t kHeadroom = 160ull << 20;
  const uint64_t base = virtual_memory_size();
  ASSERT_GT(base, 0u);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{base + kHeadroom, base + kHeadroom};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    // No output limit: the memory runs out first.
    json::Value reply = run_pdf_job("extractText", input, R"({"limits":{"maxOutputBytes":18000000000000000000}})");
    const json::Value* message = reply.get("message");
    const bool answered = message && message->string_if() && *message->string_if() == "The PDF job ran out of memory.";
    _exit(answered ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the job ended with signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: another answer; 3: no limit";
#endif
}

// A page whose content object the last revision lists as free: written out, the page would
// lose its content, so every job that writes a document refuses the file; the first revision
// alone is accepted by the same job and options.
TEST(RunJob, WritingJobsRefuseAPageWhoseContentTheLastSaveFreed) {
  const std::string base = pages_pdf({"/Contents 4 0 R /Resources << >>"},
                                     {{4, flate_stream("", "0 0 1 rg 10 10 50 50 re f")}});
  const std::string freed = testing::append_update(base, {}, {4}, "/Size 5 /Root 1 0 R");
  constexpr const char* kPages = "This PDF needs repair before its pages can be changed safely.";
  constexpr const char* kChange = "This PDF needs repair before it can be changed safely.";
  struct Case {
    const char* kind;
    const char* options;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"organisePages", R"({"action":"rotate"})", "DAMAGED", kPages},
      {"duplicatePages", R"({"pageNumbers":[1]})", "DAMAGED", kPages},
      {"writeAnnotations",
       R"({"add":[{"id":"c1","pageNumber":1,"colour":"#ff8000","kind":"comment","at":[20,20],"note":"n"}]})",
       "DAMAGED", kPages},
      {"editOutline", R"({"add":[{"title":"b","pageNumber":1}]})", "DAMAGED", kPages},
      {"fillForm", R"({"values":{}})", "DAMAGED", "This PDF needs repair or exceeds the safe form complexity limit."},
      {"compress", "{}", "UNSUPPORTED", "This PDF needs repair before it can be compressed safely."},
      {"compressImages", "{}", "DAMAGED",
       "This PDF has damaged cross-references or objects. Run repairDocument before compressing images."},
      {"protect", R"({"openPassword":"x"})", "UNSUPPORTED", kChange},
      {"unprotect", "{}", "UNSUPPORTED", kChange},
  };
  for (const Case& c : cases) {
    const json::Value refused = run_pdf_job(c.kind, bytes_of(freed), c.options);
    EXPECT_EQ(code_of(refused), c.code) << c.kind;
    const json::Value* message = refused.get("message");
    EXPECT_EQ(message && message->string_if() ? *message->string_if() : "", c.message) << c.kind;
    EXPECT_EQ(code_of(run_pdf_job(c.kind, bytes_of(base), c.options)), "ok") << c.kind;
  }
  // The repair keeps the content the table freed: it is the way out.
  EXPECT_EQ(code_of(run_pdf_job("repairDocument", bytes_of(freed), "{}")), "ok");
}

}  // namespace
}  // namespace tesk::pdf
