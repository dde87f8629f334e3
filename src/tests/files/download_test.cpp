// The link check's table, and the download against a fake curl: arguments, size and header
// limits, curl's failures, and redirects and resolved addresses passing the same checks.
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "files/download.hpp"
#include "platform/curl_runner.hpp"
#include "shell/app_data.hpp"
#include "shell/commands.hpp"

namespace tesk::files {
namespace {

namespace fs = std::filesystem;

TEST(CheckPublicLinkTest, RefusesWhatIsNotOnThePublicWeb) {
  struct Case {
    std::string link;
    std::string answer;  // the address to fetch, or the refusal
  };
  // The shared refusal texts become std::string here, so the table and the comparison below work
  // with one type.
  const std::string invalid(kLinkInvalidText), scheme(kLinkSchemeText), credentials(kLinkCredentialsText),
      local(kLinkNotPublicText);
  // Hosts are judged after parsing, not by spelling. 2130706433 is 127 * 16777216 + 1, which is
  // loopback written as one number, and 0x7f and 0177 are both 127. In the IPv6 rows a9fe is the
  // byte pair 169, 254, and 808:808 is four eights. The name rows show that only the ending after
  // a dot counts: x.internal is refused, while plain internal passes.
  const Case cases[] = {
      {"  https://example.com/a.pdf \n", "https://example.com/a.pdf"},
      {"\xE2\x80\x83https://example.com/a b.pdf\xC2\xA0", "https://example.com/a%20b.pdf"},
      {"HTTPS://Example.COM", "https://example.com/"},
      {"not a link", invalid},
      {"https://exa mple.com/", invalid},
      {"", invalid},
      {"ftp://example.com/a.pdf", scheme},
      {"file:///etc/passwd", scheme},
      {"javascript:alert(1)", scheme},
      {"https://user@example.com/", credentials},
      {"https://:secret@example.com/", credentials},
      {"http://localhost/", local},
      {"http://LocalHost:8080/", local},
      {"http://localhost./", local},
      {"http://a.localhost/", local},
      {"http://printer.local/", local},
      {"http://x.internal/", local},
      {"http://internal/", "http://internal/"},
      {"http://localhost.example.com/", "http://localhost.example.com/"},
      {"http://2130706433/", local},
      {"http://0x7f.1/", local},
      {"http://0177.0.0.1/", local},
      {"http://0/", local},
      {"http://255.255.255.255/", local},
      {"http://10.1.2.3/", local},
      {"http://169.254.169.254/latest", local},
      {"http://192.168.1.1/", local},
      {"http://100.63.255.255/", "http://100.63.255.255/"},
      {"http://100.64.0.1/", local},
      {"http://100.127.255.255/", local},
      {"http://100.128.0.1/", "http://100.128.0.1/"},
      {"http://172.15.0.1/", "http://172.15.0.1/"},
      {"http://172.16.0.1/", local},
      {"http://172.31.255.255/", local},
      {"http://172.32.0.1/", "http://172.32.0.1/"},
      {"http://[::1]/", local},
      {"http://[::]/", local},
      {"http://[fe80::1]/", local},
      {"http://[febf::1]/", local},
      {"http://[fec0::1]/", "http://[fec0::1]/"},
      {"http://[fc00::1]/", local},
      {"http://[fdff::1]/", local},
      {"http://[::ffff:192.168.1.1]/", local},
      {"http://[::ffff:100.64.0.1]/", local},
      {"http://[::ffff:8.8.8.8]/", "http://[::ffff:808:808]/"},
      {"http://[2001:db8::1]/", "http://[2001:db8::1]/"},
      // Other ways of carrying a refused IPv4 address inside IPv6.
      {"http://[::127.0.0.1]/", local},
      {"http://[::a9fe:a9fe]/", local},
      {"http://[64:ff9b::10.0.0.1]/", local},
      {"http://[64:ff9b::8.8.8.8]/", "http://[64:ff9b::808:808]/"},
  };
  for (const auto& c : cases) {
    auto r = check_public_link(c.link);
    // Success and refusal both carry a string, so a wrongly accepted link shows up as a text
    // mismatch with the link printed beside it.
    EXPECT_EQ(r ? *r : r.error(), c.answer) << c.link;
  }
}

// A fake curl first in its folder: logs its arguments, then answers by the address (its last
// argument) with the shell snippet given for it.
class FakeCurl : public ::testing::Test {
 protected:
  // Gives the test its own folder and points the download at a script path inside it. The script
  // does not exist until answers() writes it, so a test must call that before a download is meant
  // to start curl.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tesk-fetch-" + app::unique_id());
    fs::create_directories(dir_);
    settings_.curl_program = (dir_ / "curl").string();
    // Names are looked up in names_ instead of DNS. The lambda keeps this, which holds because
    // settings_ is a member and is destroyed with the fixture.
    settings_.resolve = [this](const std::string& name) -> tl::expected<std::vector<url::Host>, std::string> {
      // Recorded before the lookup, so a name that turns out to be unknown is listed as well.
      resolved_.push_back(name);
      auto it = names_.find(name);
      if (it == names_.end()) return tl::unexpected(std::string("unknown host"));
      std::vector<url::Host> hosts;
      for (const auto& a : it->second) {
        // A colon marks an IPv6 address, which the host parser takes in brackets as in a link: ::1
        // is passed as [::1].
        auto h = url::parse_host(a.find(':') == std::string::npos ? a : "[" + a + "]", true);
        EXPECT_TRUE(h) << a;
        // A mistyped address in names_ fails the expectation above and is then left out, rather
        // than being dereferenced.
        if (h) hosts.push_back(*h);
      }
      return hosts;
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Answers: address -> snippet. The write-out line goes to stderr as curl writes it.
  void answers(const std::map<std::string, std::string>& by_url) {
    // Opening truncates the script, so each call replaces all earlier answers. The log is only
    // appended to, so runs from before the call stay in it.
    std::ofstream f(dir_ / "curl");
    // One argument per line, its own line feeds written as '~'.
    f << "#!/bin/sh\nfor a; do printf '%s' \"$a\" | tr '\\n' '~'; echo; done >> '" << (dir_ / "log").string()
      << "'\necho --- >> '" << (dir_ / "log").string() << "'\nfor last; do :; done\ncase \"$last\" in\n";
    // The empty loop written above leaves the final argument in $last. The address is a quoted
    // case pattern, so the question mark in /rel?x stands for itself, while the snippet stays
    // unquoted and runs as shell code.
    for (const auto& [u, snippet] : by_url) f << "'" << u << "') " << snippet << " ;;\n";
    // An address without an answer exits with 6 and prints no status line, so an unexpected
    // request ends as a failed download.
    f << "*) exit 6 ;;\nesac\n";
    f.close();
    // A new file from the stream has no execute permission, and without it the script could not be
    // started.
    fs::permissions(dir_ / "curl", fs::perms::owner_all);
  }
  // The body command writes to stdout and the status line goes to stderr, so the two never mix.
  // The space after 200 ends an empty redirect target.
  static std::string ok(const std::string& body_cmd) {
    return body_cmd + "; printf '\\ntesk-transfer 200 \\n' >&2";
  }
  // A redirect also has a body, moved, which must not reach the caller. For /rel?x the status line
  // reads tesk-transfer 302 /rel?x.
  static std::string redirect(const std::string& to, int status = 302) {
    return "printf 'moved'; printf '\\ntesk-transfer " + std::to_string(status) + " " + to + "\\n' >&2";
  }
  // Splits the log into one argument list per run. Each separator closes a list and opens the
  // next, so the last list is always empty and is dropped. If curl never ran there is no log, and
  // the result is empty.
  std::vector<std::vector<std::string>> calls() {
    std::ifstream in(dir_ / "log");
    std::vector<std::vector<std::string>> out(1);
    for (std::string l; std::getline(in, l);) {
      if (l == "---") out.emplace_back();
      else out.back().push_back(l);
    }
    out.pop_back();
    return out;
  }
  std::string text(const tl::expected<std::vector<uint8_t>, std::string>& r) {
    return r ? std::string(r->begin(), r->end()) : "error: " + r.error();
  }

  fs::path dir_;
  DownloadSettings settings_;
  // Host name to the addresses it resolves to. A test fills this before downloading, and a name
  // without an entry fails to resolve.
  std::map<std::string, std::vector<std::string>> names_;
  std::vector<std::string> resolved_;
};

TEST_F(FakeCurl, ArgumentsForAnAddressAndForAPinnedName) {
  // The order matters: the first address is the one expected in the --resolve argument below.
  names_["pdf.example"] = {"93.184.216.34", "2606:2800:220:1::1"};
  answers({{"https://93.184.216.34/a.pdf", ok("printf '%%PDF-1.7 a'")},
           {"http://pdf.example:8080/b.pdf", ok("printf '%%PDF-1.7 b'")}});
  EXPECT_EQ(text(download_pdf("https://93.184.216.34/a.pdf", settings_)), "%PDF-1.7 a");
  EXPECT_EQ(text(download_pdf("http://pdf.example:8080/b.pdf", settings_)), "%PDF-1.7 b");
  std::string write_out(platform::kTransferWriteOut);
  // The script logs line feeds inside an argument as '~', so the expected write-out text has to be
  // changed the same way.
  std::replace(write_out.begin(), write_out.end(), '\n', '~');
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  // No -L: redirects come back to us. Nothing names a file, so curl writes nothing to disk; -q
  // first, so no .curlrc adds options.
  EXPECT_EQ(c[0], (std::vector<std::string>{"-q", "-fsS", "--globoff", "--proto", "=http,https", "--max-filesize",
                                            "104857600", "--max-time", "60", "-w", write_out, "--",
                                            "https://93.184.216.34/a.pdf"}));
  // The named host adds --resolve with name, port and address. Curl then connects to the address
  // that was checked and does not look the name up a second time.
  EXPECT_EQ(c[1], (std::vector<std::string>{"-q", "-fsS", "--globoff", "--proto", "=http,https", "--max-filesize",
                                            "104857600", "--max-time", "60", "--resolve",
                                            "pdf.example:8080:93.184.216.34", "-w", write_out, "--",
                                            "http://pdf.example:8080/b.pdf"}));
  EXPECT_EQ(resolved_, std::vector<std::string>{"pdf.example"});  // the address literal is not resolved
}

TEST_F(FakeCurl, SizeHeaderAndCurlFailures) {
  const std::string too_large(kPdfTooLargeText), failed(kDownloadFailedText), not_pdf(kNotPdfText);
  struct Case {
    std::string snippet;
    std::string answer;  // the body's first bytes, or the refusal
  };
  // 1,019 letters and the 5-byte marker make 1,024 bytes. One more byte in front, as in the second
  // row, pushes the end of the marker to 1,025 and the file is refused.
  const std::string filler = "head -c 1019 /dev/zero | tr '\\000' a; printf '%%PDF-'";
  // The 404 row sends a valid marker and still fails, so curl's exit code outweighs the body. In
  // the first oversized stream 5 + 104,857,596 is one byte over 104,857,600. The last stream never
  // ends, so the row finishes only if the reader stops by itself.
  const Case cases[] = {
      {ok(filler), std::string(1019, 'a') + "%PDF-"},
      {ok("printf b; " + filler), "error: " + not_pdf},  // begins at byte 1,020
      {ok("printf '<html>%%PDF'"), "error: " + not_pdf},
      {ok("true"), "error: " + not_pdf},
      {ok("printf '%%PDF-'"), "%PDF-"},
      {"printf '%%PDF-'; printf '\\ntesk-transfer 404 \\n' >&2; exit 22", "error: " + failed},
      {"printf '\\ntesk-transfer 000 \\n' >&2; exit 28", "error: " + failed},  // time-out
      {"printf '\\ntesk-transfer 200 \\n' >&2; exit 63", "error: " + failed},  // announced too large
      // A stream that never says how long it is stops one byte past the limit.
      {ok("printf '%%PDF-'; head -c 104857596 /dev/zero"), "error: " + too_large},
      {ok("printf '%%PDF-'; cat /dev/zero"), "error: " + too_large},
  };
  for (const auto& c : cases) {
    answers({{"https://93.184.216.34/x", c.snippet}});
    auto r = download_pdf("https://93.184.216.34/x", settings_);
    // Compares at most the first 1,024 bytes, which is the whole body of the longest accepted row.
    std::string got = r ? std::string(r->begin(), r->begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(r->size(), 1024)))
                        : "error: " + r.error();
    EXPECT_EQ(got, c.answer) << c.snippet;
  }
  // Exactly the limit passes, byte for byte.
  answers({{"https://93.184.216.34/x", ok("printf '%%PDF-'; head -c 104857595 /dev/zero")}});
  // The marker's 5 bytes and 104,857,595 zeros make 104,857,600, the largest size that is
  // accepted.
  auto full = download_pdf("https://93.184.216.34/x", settings_);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->size(), kMaxPdfDownloadBytes);
}

TEST_F(FakeCurl, CurlThatCannotStartGivesTheSystemsText) {
  // The folder named missing is never created, so starting the program fails before any transfer.
  settings_.curl_program = (dir_ / "missing" / "curl").string();
  auto r = download_pdf("https://93.184.216.34/x", settings_);
  ASSERT_FALSE(r);
  // The system's wording is not fixed here. It only has to differ from the general download
  // failure and not be empty.
  EXPECT_NE(r.error(), kDownloadFailedText);
  EXPECT_FALSE(r.error().empty());
}

TEST_F(FakeCurl, RedirectsAndResolvedAddressesPassTheSameChecks) {
  names_["a.example"] = {"93.184.216.34"};
  names_["b.example"] = {"2606:2800:220:1::1"};
  names_["inside.example"] = {"93.184.216.34", "10.0.0.7"};  // one private answer is enough to refuse
  names_["meta.example"] = {"169.254.169.254"};
  names_["mapped.example"] = {"::ffff:127.0.0.1"};
  const std::string local(kLinkNotPublicText), failed(kDownloadFailedText);
  struct Case {
    std::string start;
    std::map<std::string, std::string> answers;
    std::string answer;
  };
  const std::string pdf = ok("printf '%%PDF-1.4'");
  // Rows refused after a redirect have no answer for the second address. Fetching it would exit
  // with 6 and give the general failure text, so the not-public text proves the target was refused
  // before curl ran for it. The relative target /rel?x is resolved against the first link and
  // keeps its host.
  const Case cases[] = {
      {"http://a.example/1", {{"http://a.example/1", redirect("https://b.example/2.pdf", 301)},
                              {"https://b.example/2.pdf", pdf}}, "%PDF-1.4"},
      {"http://a.example/1", {{"http://a.example/1", redirect("/rel?x")}, {"http://a.example/rel?x", pdf}},
       "%PDF-1.4"},
      {"http://a.example/1", {{"http://a.example/1", redirect("http://127.0.0.1:23119/")}}, "error: " + local},
      {"http://a.example/1", {{"http://a.example/1", redirect("http://[::1]/")}}, "error: " + local},
      {"http://a.example/1", {{"http://a.example/1", redirect("http://inside.example/")}}, "error: " + local},
      {"http://a.example/1", {{"http://a.example/1", redirect("http://meta.example/")}}, "error: " + local},
      {"http://mapped.example/", {}, "error: " + local},
      {"http://a.example/1", {{"http://a.example/1", redirect("http://x.internal/")}}, "error: " + local},
      {"http://a.example/1", {{"http://a.example/1", redirect("ftp://a.example/f")}},
       "error: " + std::string(kLinkSchemeText)},
      {"http://a.example/1", {{"http://a.example/1", redirect("http://nowhere.example/")}}, "error: " + failed},
      // A redirect status without a target is an answer like any other.
      {"http://a.example/1", {{"http://a.example/1", "printf '%%PDF-x'; printf '\\ntesk-transfer 300 \\n' >&2"}},
       "%PDF-x"},
  };
  for (const auto& c : cases) {
    answers(c.answers);
    EXPECT_EQ(text(download_pdf(c.start, settings_)), c.answer) << c.start << " " << c.answers.size();
  }
  // The pinned address follows the host of each hop.
  answers({{"http://a.example/1", redirect("https://b.example/2.pdf")}, {"https://b.example/2.pdf", pdf}});
  // The rows above have filled the log. Removing it leaves only the two runs of the next download
  // to count.
  fs::remove(dir_ / "log");
  ASSERT_TRUE(download_pdf("http://a.example/1", settings_));
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  // Neither link names a port, so the pin takes the scheme's own: 80 for http here and 443 for
  // https on the next hop. An IPv6 address is pinned in brackets.
  EXPECT_NE(std::find(c[0].begin(), c[0].end(), "a.example:80:93.184.216.34"), c[0].end());
  EXPECT_NE(std::find(c[1].begin(), c[1].end(), "b.example:443:[2606:2800:220:1::1]"), c[1].end());
}

TEST_F(FakeCurl, AtMostFiveRedirects) {
  std::map<std::string, std::string> chain;
  // Addresses 0 to 5 each point to the next. The entry for 5 is then replaced by a PDF, which
  // leaves five redirects, 0 to 4, and that is still allowed.
  for (int i = 0; i < 6; ++i) {
    chain["https://93.184.216.34/" + std::to_string(i)] = redirect("/" + std::to_string(i + 1));
  }
  chain["https://93.184.216.34/5"] = ok("printf '%%PDF-5'");
  answers(chain);
  EXPECT_EQ(text(download_pdf("https://93.184.216.34/0", settings_)), "%PDF-5");
  // Turning 5 into a redirect makes six. The PDF waiting at 6 must not be returned.
  chain["https://93.184.216.34/5"] = redirect("/6");
  chain["https://93.184.216.34/6"] = ok("printf '%%PDF-6'");
  answers(chain);
  EXPECT_EQ(text(download_pdf("https://93.184.216.34/0", settings_)), "error: " + std::string(kDownloadFailedText));
}

// The command through the table: the check in the task, the download on the blocking pool.
class FetchCommand : public FakeCurl {
 protected:
  void SetUp() override {
    // The base runs first because PATH below needs its folder. The command receives only a link
    // and no settings, so PATH is how it finds the fake curl. The old entries stay behind it,
    // since the script itself needs tr and head.
    FakeCurl::SetUp();
    const char* old = std::getenv("PATH");
    // Copied into a string at once, because the pointer from getenv may not survive the setenv
    // below.
    saved_path_ = old ? old : "";
    ::setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    FakeCurl::TearDown();
  }
  // Sends one request and waits for its reply, which may come from another thread. The responder
  // refers to the local promise, so the function must not return before the answer has arrived.
  webapp::Reply call(json::Value args) {
    std::promise<webapp::Reply> answered;
    auto fut = answered.get_future();
    webapp::CommandRequest req;
    req.name = "tesk_fetch_pdf";
    req.payload = std::move(args);
    req.responder = webapp::Responder([&answered](webapp::Reply r) { answered.set_value(std::move(r)); });
    EXPECT_TRUE(app::invoke_handler(req));
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return fut.get();
  }
  std::string saved_path_;
};

TEST_F(FetchCommand, AnswersTheBytesOrTheRefusal) {
  answers({{"https://93.184.216.34/a.pdf", ok("printf '%%PDF-1.7 ok'")}});
  auto got = call(json::Object{{"url", "  https://93.184.216.34/a.pdf "}});
  ASSERT_EQ(got.kind, webapp::Reply::Kind::Raw);
  ASSERT_TRUE(got.bytes);
  // The body starts at the reply's offset, not necessarily at the first byte of its buffer.
  EXPECT_EQ(std::string(got.bytes->begin() + static_cast<std::ptrdiff_t>(got.offset), got.bytes->end()), "%PDF-1.7 ok");

  auto refused = call(json::Object{{"url", "http://[::ffff:192.168.1.1]/a.pdf"}});
  EXPECT_EQ(refused.kind, webapp::Reply::Kind::Reject);
  EXPECT_EQ(refused.value, json::Value(std::string(kLinkNotPublicText)));
  auto missing = call(json::Object{});
  EXPECT_EQ(missing.kind, webapp::Reply::Kind::Reject);
  // The log holds one run, from the first request. The refused link and the request without a link
  // added none.
  EXPECT_EQ(calls().size(), 1u);  // refusals never start curl
}

}  // namespace
}  // namespace tesk::files
