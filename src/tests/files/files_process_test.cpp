// The document-file commands through `tesk --headless-stdio`, one conversation per test: save
// as with a scripted dialog, save in place, read by handle, drain, read and take by token.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include <tesk/json.hpp>

#include "platform/webapp/base64.hpp"
#include "tests/support/files_fixture.hpp"
#include "tests/support/process_util.hpp"

extern char** environ;

namespace tesk::files {
namespace {

using testing::pdf_text;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

constexpr auto kLineWait = std::chrono::seconds(20);

// The driver as a conversation: write a line, read lines until the one wanted.
class Driver {
 public:
  Driver(const std::vector<std::string>& args, const std::string& appdata) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> env{"APPDATA=" + appdata};
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("APPDATA=", 0) != 0) env.emplace_back(*e);
    }
    std::vector<std::string> argv{testing::tesk_binary().string(), "--headless-stdio"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, ev;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) ev.push_back(s.data());
    ev.push_back(nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), ev.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Driver() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  void send(const json::Value& line) {
    std::string text = json::write_compact(line) + "\n";
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(in_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // The next line whose "type" is `type` (other lines are kept in `seen`).
  json::Value next(std::string_view type) {
    for (auto it = seen.begin(); it != seen.end(); ++it) {
      const json::Value* t = it->get("type");
      if (t && t->is_string() && t->as_string() == type) {
        json::Value v = *it;
        seen.erase(it);
        return v;
      }
    }
    auto deadline = std::chrono::steady_clock::now() + kLineWait;
    for (;;) {
      size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        auto v = json::parse(std::string_view(buffer_).substr(0, nl), 200);
        buffer_.erase(0, nl + 1);
        if (!v) continue;
        const json::Value* t = v->get("type");
        if (t && t->is_string() && t->as_string() == type) return *v;
        seen.push_back(*v);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return json::Value();
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return json::Value();
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  void start_invoke(uint64_t id, const std::string& cmd, json::Object extra = {}) {
    json::Object line{{"op", "invoke"}, {"id", id}, {"cmd", json::Value(cmd)}};
    for (const auto& [k, v] : extra) line.set(k, v);
    send(json::Value(std::move(line)));
  }
  json::Value invoke(uint64_t id, const std::string& cmd, json::Object extra = {}) {
    start_invoke(id, cmd, std::move(extra));
    return next("reply");
  }
  bool started() const { return pid_ > 0; }
  std::vector<json::Value> seen;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

std::string b64(const std::string& s) {
  return webapp::base64_encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

std::string frame_body(const json::Value& reply, json::Value* header) {
  auto raw = webapp::base64_decode(reply.get("bytes_b64")->as_string()).value_or(std::vector<uint8_t>{});
  if (raw.size() < 4) return {};
  uint32_t n = raw[0] | (raw[1] << 8) | (raw[2] << 16) | (uint32_t{raw[3]} << 24);
  std::string all(raw.begin(), raw.end());
  *header = json::parse(all.substr(4, n), 8).value_or(json::Value());
  return all.substr(4 + n);
}

class FilesProcess : public testing::FilesTest {
 protected:
  void SetUp() override {
    if (!fs::exists(testing::tesk_binary())) GTEST_SKIP() << "tesk is not built";
    FilesTest::SetUp();
  }
  std::string appdata() const { return (dir_ / "appdata").string(); }
};

TEST_F(FilesProcess, SaveAsSaveInPlaceAndReadBack) {
  Driver d({}, appdata());
  ASSERT_TRUE(d.started());
  const std::string first = pdf_text("first");
  // Protect "true" is not "1": an existing file would be replaced; here the name is new.
  d.start_invoke(1, "tesk_save_file",
                               json::Object{{"body_b64", json::Value(b64(first))},
                                            {"headers", json::Object{{"x-tesk-name", "Q3%20a/b.pdf"},
                                                                     {"x-tesk-protect-existing", "true"}}}});
  // The dialog opens (and reports the cleaned name) before any answer is given.
  json::Value dialog = d.next("dialog");
  EXPECT_EQ(json::write_compact(dialog), "{\"type\":\"dialog\",\"kind\":\"save\",\"name\":\"Q3 a-b.pdf\"}");
  d.send(json::Object{{"op", "dialog"}, {"path", json::Value(doc("out.pdf"))}});
  json::Value saved = d.next("reply");
  ASSERT_EQ(*saved.get("ok"), json::Value(true)) << json::write_compact(saved);
  const json::Value& result = *saved.get("value");
  EXPECT_EQ(result.get("name")->as_string(), "out.pdf");
  EXPECT_EQ(read_text(doc("out.pdf")), first);
  std::string handle = result.get("handle")->as_string();
  std::string version = result.get("version")->as_string();

  const std::string second = pdf_text("second");
  json::Value in_place = d.invoke(
      2, "tesk_save_in_place",
      json::Object{{"body_b64", json::Value(b64(second))},
                   {"headers", json::Object{{"x-tesk-handle", json::Value(handle)},
                                            {"x-tesk-expected-version", json::Value(version)}}}});
  ASSERT_EQ(*in_place.get("ok"), json::Value(true)) << json::write_compact(in_place);
  EXPECT_TRUE(in_place.get("value")->get("saved")->as_bool());
  std::string v2 = in_place.get("value")->get("version")->as_string();
  EXPECT_EQ(read_text(doc("out.pdf")), second);

  json::Value stale = d.invoke(
      3, "tesk_save_in_place",
      json::Object{{"body_b64", json::Value(b64(first))},
                   {"headers", json::Object{{"x-tesk-handle", json::Value(handle)},
                                            {"x-tesk-expected-version", json::Value(version)}}}});
  EXPECT_EQ(json::write_compact(*stale.get("value")),
            "{\"saved\":false,\"conflict\":true,\"version\":" + json::write_compact(json::Value(v2)) + "}");

  json::Value read = d.invoke(4, "tesk_read_file_handle", json::Object{{"args", json::Object{{"handle", json::Value(handle)}}}});
  json::Value header;
  EXPECT_EQ(frame_body(read, &header), second);
  EXPECT_EQ(header.get("version")->as_string(), v2);

  json::Value missing = d.invoke(5, "tesk_save_in_place", json::Object{{"body_b64", json::Value(b64(second))}});
  EXPECT_EQ(*missing.get("error"), json::Value("Missing file handle."));

  // A cancelled dialog answers nulls.
  d.send(json::Object{{"op", "dialog"}});
  json::Value cancelled = d.invoke(6, "tesk_save_file", json::Object{{"body_b64", json::Value(b64(first))}});
  EXPECT_EQ(json::write_compact(*cancelled.get("value")),
            "{\"saved\":false,\"name\":null,\"handle\":null,\"version\":null}");
}

TEST_F(FilesProcess, OpenedFilesByToken) {
  write_text(doc("start.pdf"), pdf_text("start"));
  write_text(doc("picked.pdf"), pdf_text("picked"));
  Driver d({doc("start.pdf")}, appdata());
  ASSERT_TRUE(d.started());
  json::Value drained = d.invoke(1, "tesk_drain_open_files");
  const json::Array* files = drained.get("value")->array_if();
  ASSERT_TRUE(files && files->size() == 1) << json::write_compact(drained);
  EXPECT_EQ(files->at(0).get("name")->as_string(), "start.pdf");
  EXPECT_EQ(files->at(0).get("size")->as_uint(), pdf_text("start").size());
  std::string token = files->at(0).get("token")->as_string();

  json::Value read = d.invoke(2, "tesk_read_opened_pdf", json::Object{{"args", json::Object{{"token", json::Value(token)}}}});
  json::Value header;
  EXPECT_EQ(frame_body(read, &header), pdf_text("start"));
  EXPECT_TRUE(header.get("handle")->is_string());
  json::Value again = d.invoke(3, "tesk_read_opened_pdf", json::Object{{"args", json::Object{{"token", json::Value(token)}}}});
  EXPECT_EQ(*again.get("error"), json::Value("This file is no longer available. Open it again."));

  d.send(json::Object{{"op", "dialog"}, {"path", json::Value(doc("picked.pdf"))}});
  json::Value picked = d.invoke(4, "tesk_pick_pdf_file");
  ASSERT_TRUE(picked.get("value") && picked.get("value")->is_object()) << json::write_compact(picked);
  std::string picked_token = picked.get("value")->get("token")->as_string();
  json::Value take = d.invoke(5, "tesk_take_bytes", json::Object{{"args", json::Object{{"token", json::Value(picked_token)}}}});
  EXPECT_EQ(*take.get("error"), json::Value("Collect an opened PDF with its disk version."));

  json::Value same = d.invoke(6, "tesk_same_file",
                              json::Object{{"args", json::Object{{"first", header.get("handle")->as_string()},
                                                                 {"second", header.get("handle")->as_string()}}}});
  EXPECT_EQ(*same.get("value"), json::Value(true));
  d.send(json::Object{{"op", "query"}, {"what", "page_ready"}});
  EXPECT_EQ(*d.next("query").get("value"), json::Value(true));
}

}  // namespace
}  // namespace tesk::files
