// The `tesk` executable driven through --headless-stdio: start files, exit codes, replies of
// concurrent jobs, unknown names and raw bodies, drops. Skips when the executable is not built.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include <tesk/json.hpp>

#include "shell/app_data.hpp"
#include "platform/webapp/base64.hpp"
#include "tests/support/headless_driver.hpp"
#include "tests/support/process_util.hpp"

namespace tesk::app {
namespace {

namespace fs = std::filesystem;

using testing::json_lines;

// Runs the real executable as a child process, feeds it operations as JSON lines on standard input
// and checks its exit code, error output and reply lines. A normal run prints a ready line first
// and an exit line last, and ends on an exit operation or when the input ends. of_type picks out
// the lines of one type in their original order and passes over lines without a text type. Replies
// carry the id of their request, and tests with several requests look them up by it, since jobs
// run side by side. Files go into dir_, which the base class provides.
std::vector<json::Value> of_type(const std::vector<json::Value>& lines, std::string_view type) {
  std::vector<json::Value> out;
  for (const auto& l : lines) {
    if (const auto* t = l.get("type"); t && t->is_string() && t->as_string() == type) out.push_back(l);
  }
  return out;
}

class HeadlessProcess : public testing::HeadlessRun {
 protected:
  HeadlessProcess() : HeadlessRun("tesk-headless-") {}
};

TEST_F(HeadlessProcess, StartFilesReachTheQueue) {
  const std::string d = dir_.string();
  for (const char* name : {"a.pdf", "B.PDF", "notes.txt", ".pdf"}) std::ofstream(dir_ / name) << "%PDF-1.7\n";
  // A folder with the right ending, to show that the name alone is not enough.
  fs::create_directories(dir_ / "folder.pdf");
  auto r = run({d + "/a.pdf", "file://" + d + "/B.PDF", "file://file://" + d + "/a.pdf", d + "//a.pdf", "-" + d + "/a.pdf",
                d + "/notes.txt", d + "/.pdf", d + "/folder.pdf", d + "/missing.pdf", ""},
               "{\"op\":\"query\",\"what\":\"opened_files\"}\n");
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = json_lines(r.out);
  auto q = of_type(lines, "query");
  ASSERT_EQ(q.size(), 1u) << r.out;
  EXPECT_EQ(*q[0].get("value"), json::Value(json::Array{json::Value(d + "/a.pdf"), json::Value(d + "/B.PDF")}));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), json::Value(json::Object{{"type", "ready"}}));
  // The input has no exit operation, so its end alone closes the program with code 0.
  EXPECT_EQ(lines.back(), json::Value(json::Object{{"type", "exit"}, {"code", 0}}));
}

// --help and --version need no display; start files that will not open are named on stderr.
TEST_F(HeadlessProcess, HelpVersionAndBadStartFiles) {
  const std::string tesk = testing::tesk_binary().string();
  // env -u removes both display variables from the child, so the result is the same on a desktop
  // and on a machine without a screen.
  auto help = testing::run_process({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", tesk, "--help"}, "");
  EXPECT_EQ(help.exit_code, 0) << help.err;
  // rfind with position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(help.out.rfind("Usage: tesk", 0), 0u) << help.out;
  auto version = testing::run_process({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", tesk, "--version"}, "");
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, "tesk " + std::string(kAppVersion) + "\n");

  const std::string d = dir_.string();
  std::ofstream(dir_ / "good.pdf") << "%PDF-1.7\n";
  // Has the right ending but not the PDF marker, so the complaint must come from reading the
  // content.
  std::ofstream(dir_ / "text.pdf") << "just words\n";
  std::ofstream(dir_ / "locked.pdf") << "%PDF-1.7\n";
  fs::permissions(dir_ / "locked.pdf", fs::perms::none);
  const bool root = ::geteuid() == 0;  // root reads it anyway
  // Files that will not open are reported but do not stop the start: the exit code is still the
  // one asked for.
  auto r = run({d + "/good.pdf", d + "/missing.pdf", d + "/text.pdf", d + "/locked.pdf"}, "{\"op\":\"exit\",\"code\":0}\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("good.pdf"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("missing.pdf: no such file"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("text.pdf: not a PDF file"), std::string::npos) << r.err;
  if (!root) {
    EXPECT_NE(r.err.find("locked.pdf: cannot be read"), std::string::npos) << r.err;
  }
}

TEST_F(HeadlessProcess, ExitCodes) {
  auto ok = run({}, "{\"op\":\"exit\",\"code\":0}\n");
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(json_lines(ok.out).back(), json::Value(json::Object{{"type", "exit"}, {"code", 0}}));

  // The variable makes configuration fail during the start. Standard output stays empty, so not
  // even the ready line is printed, and the code is 101.
  auto fault = run({}, "", {"TESK_TEST_CONFIG_FAULT=1"});
  EXPECT_EQ(fault.exit_code, 101);
  EXPECT_NE(fault.err.find("configuration failed"), std::string::npos) << fault.err;
  EXPECT_TRUE(fault.out.empty());
}

TEST_F(HeadlessProcess, TwoConcurrentJobsBothAnswer) {
  std::ifstream in(fs::path(TESK_SOURCE_DIR) / "samples" / "sample.pdf", std::ios::binary);
  std::vector<uint8_t> pdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(pdf.empty());
  json::Value args(json::Object{{"job", "compress"}, {"bytes", json::Value(json::Array::from_bytes(pdf))}, {"optionsJson", "{}"}});
  std::string input;
  // Both requests are in the input from the start, so the second does not wait for the first
  // reply.
  for (const char* id : {"first", "second"}) {
    input += json::write_compact(json::Value(json::Object{{"op", "invoke"}, {"id", id}, {"cmd", "tesk_run_pdf_job"}, {"args", args}})) + "\n";
  }
  auto r = run({}, input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, json::Value> replies;
  // Keyed by id because either job may finish first. Two replies with the same id would collapse
  // into one entry and fail the count below.
  for (const auto& l : of_type(json_lines(r.out), "reply")) replies[l.get("id")->as_string()] = l;
  ASSERT_EQ(replies.size(), 2u) << r.out;
  for (auto& [id, reply] : replies) {
    // This ok belongs to the reply line and says that the command was answered. The job's own
    // result is JSON text inside value and is parsed separately.
    EXPECT_EQ(*reply.get("ok"), json::Value(true)) << id;
    ASSERT_TRUE(reply.get("value")->is_string()) << id;
    auto job = json::parse(reply.get("value")->as_string(), 200);
    ASSERT_TRUE(job.has_value()) << id;
    ASSERT_TRUE(job->is_object());
    // Success replies carry the job's own keys; failures start with "ok": false.
    EXPECT_TRUE(job->get("ok") != nullptr) << reply.get("value")->as_string();
  }
}

TEST_F(HeadlessProcess, UnknownNamesRawBodiesAndBadLines) {
  // The bytes 0 and 255 cannot travel as plain text in JSON, so the body is sent as base64.
  std::string body = webapp::base64_encode(std::vector<uint8_t>{'%', 'P', 'D', 'F', 0, 255});
  // Six lines in one run: an unknown name, a raw body for a command that takes one, a raw body for
  // a command that wants named arguments, a line that is not JSON, a window command and a state
  // request. The bad line stands in the middle, so the later answers prove that the run goes on
  // after it.
  std::string input =
      "{\"op\":\"invoke\",\"id\":1,\"cmd\":\"tesk_app\",\"args\":{}}\n"
      "{\"op\":\"invoke\",\"id\":2,\"cmd\":\"tesk_zotero_save\",\"body_b64\":\"" + body +
      "\",\"headers\":{\"x-tesk-options\":\"%7B%7D\"}}\n"
      "{\"op\":\"invoke\",\"id\":3,\"cmd\":\"tesk_run_pdf_job\",\"body_b64\":\"" + body + "\"}\n"
      "not json\n"
      "{\"op\":\"invoke\",\"id\":4,\"cmd\":\"tesk_toggle_maximize\"}\n"
      "{\"op\":\"state\"}\n";
  auto r = run({}, input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = json_lines(r.out);
  std::map<uint64_t, json::Value> replies;
  for (const auto& l : of_type(lines, "reply")) replies[l.get("id")->as_uint()] = l;
  ASSERT_EQ(replies.size(), 4u) << r.out;
  EXPECT_EQ(*replies[1].get("error"), json::Value("Command tesk_app not found"));
  // The raw body reached the command, which looked for the PDF marker in it.
  EXPECT_EQ(*replies[2].get("error"), json::Value("Only PDFs can be saved to Zotero."));
  EXPECT_EQ(*replies[3].get("error"),
            json::Value("invalid args `job` for command `tesk_run_pdf_job`: command tesk_run_pdf_job missing required key job"));
  EXPECT_EQ(*replies[4].get("value"), json::Value(true));
  // Only the line that is not JSON gives an error line; commands that fail answer with a reply
  // that has an error key.
  EXPECT_EQ(of_type(lines, "error").size(), 1u);
  auto state = of_type(lines, "state");
  ASSERT_EQ(state.size(), 1u);
  // The state request sees what the toggle did, so both work on the same window, which starts out
  // not maximised.
  EXPECT_EQ(*state[0].get("value")->get("maximized"), json::Value(true));
}

// Input lines arrive whole whatever their size and ending: a body of several read sizes, CR LF,
// an empty line, and a last line without its newline.
TEST_F(HeadlessProcess, LinesOfAnySizeAndEnding) {
  std::vector<uint8_t> document{'%', 'P', 'D', 'F', '-', '1', '.', '7', '\n'};
  uint32_t x = 12345;
  // Adds 3145728 generated bytes to the 9 of the header: 3145737 bytes, or 4194316 base64
  // characters on one line. The start value is fixed, so runs are repeatable. The top byte of x is
  // used because the low bits of such a generator repeat after a few steps.
  for (size_t i = 0; i < (size_t{3} << 20); ++i) {
    x = x * 1103515245 + 12345;
    document.push_back(static_cast<uint8_t>(x >> 24));
  }
  const fs::path saved = dir_ / "big.pdf";
  // The dialog line sets the path that the save will get, so it has to come before the invoke.
  std::string input = "{\"op\":\"dialog\",\"path\":\"" + saved.string() + "\"}\r\n" +
                      "{\"op\":\"invoke\",\"id\":1,\"cmd\":\"tesk_save_file\",\"body_b64\":\"" +
                      webapp::base64_encode(document) + "\"}\n\n{\"op\":\"state\"}";
  auto r = run({}, input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = json_lines(r.out);
  auto replies = of_type(lines, "reply");
  ASSERT_EQ(replies.size(), 1u) << r.out.substr(0, 2000);
  EXPECT_EQ(*replies[0].get("ok"), json::Value(true)) << r.out.substr(0, 2000);
  EXPECT_EQ(of_type(lines, "state").size(), 1u);
  // The empty line must be skipped silently, not reported as bad JSON.
  EXPECT_TRUE(of_type(lines, "error").empty()) << r.out.substr(0, 2000);
  std::ifstream in(saved, std::ios::binary);
  std::vector<uint8_t> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compared inside EXPECT_TRUE so that a mismatch prints only the size, not millions of bytes.
  EXPECT_TRUE(written == document) << written.size();
}

// Bodies one after another reuse the room of earlier ones (line buffers, decoded bytes) and
// keep nothing of them; a body with escaped characters is decoded from its copied text.
TEST_F(HeadlessProcess, BodiesOneAfterAnotherKeepNothingOfEarlierOnes) {
  // size counts the bytes after the 9-byte header. Different seeds give different contents, so
  // bytes left over from another body would be noticed.
  auto document = [](size_t size, uint32_t seed) {
    std::vector<uint8_t> out{'%', 'P', 'D', 'F', '-', '1', '.', '7', '\n'};
    for (size_t i = 0; i < size; ++i) {
      seed = seed * 1103515245 + 12345;
      out.push_back(static_cast<uint8_t>(seed >> 24));
    }
    return out;
  };
  // Sizes go down, up and down again: a short body after a long one would show an old tail that
  // was not cut off.
  const std::vector<std::vector<uint8_t>> documents = {document(3u << 20, 1), document(1u << 20, 2),
                                                       document(2u << 20, 3), document(100, 4)};
  std::string input;
  for (size_t i = 0; i < documents.size(); ++i) {
    std::string text = webapp::base64_encode(documents[i]);
    // One body has its slashes written as \/, which JSON defines as the same character, so the
    // decoded bytes must not change.
    if (i == 1) {
      std::string escaped;
      for (char c : text) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
      text = escaped;
    }
    // One dialog answer is supplied for each save, so that none is left without a path.
    input += "{\"op\":\"dialog\",\"path\":\"" + (dir_ / ("doc" + std::to_string(i) + ".pdf")).string() + "\"}\n";
    input += "{\"op\":\"invoke\",\"id\":" + std::to_string(i) + ",\"cmd\":\"tesk_save_file\",\"body_b64\":\"" + text +
             "\"}\n";
  }
  auto r = run({}, input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = json_lines(r.out);
  EXPECT_TRUE(of_type(lines, "error").empty()) << r.out.substr(0, 2000);
  ASSERT_EQ(of_type(lines, "reply").size(), documents.size()) << r.out.substr(0, 2000);
  // The saves run side by side and take the scripted dialog answers in the order they ask,
  // so which path a body lands in is not fixed: every body must land whole in one of them.
  std::vector<std::vector<uint8_t>> written_files;
  for (size_t i = 0; i < documents.size(); ++i) {
    std::ifstream in(dir_ / ("doc" + std::to_string(i) + ".pdf"), std::ios::binary);
    // A file that is missing reads as an empty vector, which matches no document and so fails the
    // count below.
    written_files.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  for (size_t i = 0; i < documents.size(); ++i) {
    // Zero would mean a damaged or lost body, two that one was saved in another's place.
    EXPECT_EQ(std::count(written_files.begin(), written_files.end(), documents[i]), 1) << "body " << i;
  }
}

TEST_F(HeadlessProcess, DropsQueueFilesWithoutTellingAPageThatNeverDrained) {
  std::ofstream(dir_ / "dropped.pdf") << "%PDF-1.7\n";
  std::string d = dir_.string();
  // One path exists and one does not. Only the existing one may be queued, and the missing one
  // must not spoil the drop.
  std::string input = "{\"op\":\"drop\",\"paths\":[\"" + d + "/dropped.pdf\",\"" + d + "/none.pdf\"]}\n"
                      "{\"op\":\"query\",\"what\":\"opened_files\"}\n";
  auto r = run({}, input);
  EXPECT_EQ(r.exit_code, 0);
  auto lines = json_lines(r.out);
  auto q = of_type(lines, "query");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(*q[0].get("value"), json::Value(json::Array{json::Value(d + "/dropped.pdf")}));
  // The only script is the close hook that the end of input brings (it closes the window).
  for (const auto& e : of_type(lines, "eval")) EXPECT_EQ(*e.get("script"), json::Value("window.__teskPrepareClose?.(1)"));
}

}  // namespace
}  // namespace tesk::app
