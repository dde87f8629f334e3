// The generic AI request: the endpoint guard, header lines and their configuration file, the
// command line curl gets, and answers and errors from a loopback server through real curl.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ai/http_json.hpp"
#include "tests/support/ai_sandbox.hpp"
#include "tests/support/loopback_server.hpp"

namespace tesk::ai {
namespace {

using testing::AiSandbox;
namespace fs = std::filesystem;

TEST(AiEndpoint, Guard) {
  struct Case {
    const char* url;
    bool allowed, local;
    const char* href;
  };
  const Case cases[] = {
      {"https://api.example.com/v1/chat", true, false, "https://api.example.com/v1/chat"},
      {"  https://api.example.com  ", true, false, "https://api.example.com/"},
      {"HTTPS://API.Example.COM:8443/x?q=1", true, false, "https://api.example.com:8443/x?q=1"},
      {"http://api.example.com/v1", false, false, ""},
      {"http://localhost:11434/api/chat", true, true, "http://localhost:11434/api/chat"},
      {"http://LOCALHOST:1234/v1", true, true, "http://localhost:1234/v1"},
      {"http://127.0.0.1/v1", false, false, ""},
      {"http://127.0.0.1:80/v1", false, false, ""},
      {"http://127.0.0.1:8080", true, true, "http://127.0.0.1:8080/"},
      {"http://[::1]:8080/v1", true, true, "http://[::1]:8080/v1"},
      {"http://localhost.evil.test:8080/", false, false, ""},
      {"https://user:pass@api.example.com/", false, false, ""},
      {"http://user@localhost:8080/", false, false, ""},
      {"ftp://localhost:21/", false, false, ""},
      {"file:///etc/passwd", false, false, ""},
      {"not a url", false, false, ""},
      {"https://", false, false, ""},
      // Read as the URL Standard reads them, not as the text looks.
      {"http://0x7f.1:8080/v1", true, true, "http://127.0.0.1:8080/v1"},
      {"http://2130706433:11434", true, true, "http://127.0.0.1:11434/"},
      {"http://127.1:80/", false, false, ""},
      {"http://[0:0::1]:8080/", true, true, "http://[::1]:8080/"},
      {"http:\\\\localhost:1234\\v1", true, true, "http://localhost:1234/v1"},
      {"ht\ttp://local\nhost:1234/", true, true, "http://localhost:1234/"},
      {"http://localhost:65536/", false, false, ""},
  };
  for (const auto& c : cases) {
    auto r = check_ai_endpoint(c.url);
    EXPECT_EQ(r.has_value(), c.allowed) << c.url;
    if (!r) {
      EXPECT_EQ(r.error(), std::string(kDisallowedEndpoint));
      continue;
    }
    EXPECT_EQ(r->local, c.local) << c.url;
    EXPECT_EQ(r->href, c.href) << c.url;
  }
  EXPECT_EQ(check_ai_method(" post\t").value(), "POST");
  EXPECT_EQ(check_ai_method("get").value(), "GET");
  EXPECT_EQ(check_ai_method("PUT").error(), std::string(kUnsupportedMethod));
}

TEST(AiHeaders, LinesAndRefusals) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(ai_header_lines(std::string("  "), Lines{" ", ""}).value(), Lines{});
  EXPECT_EQ(ai_header_lines(std::string(" Bearer k "), Lines{" X-Api-Key: 1 ", "anthropic-version:2023"}).value(),
            (Lines{"Authorization: Bearer k", "X-Api-Key: 1", "anthropic-version:2023"}));
  EXPECT_EQ(ai_header_lines(std::nullopt, std::nullopt).value(), Lines{});
  // Lines curl would read as a file name, or that name no header.
  for (const char* bad : {"@/etc/passwd", "@~/.ssh/id_rsa", ": value", "no colon", "Bad Name: x", "X\x01: y"}) {
    auto r = ai_header_lines(std::nullopt, Lines{bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string(kInvalidHeader));
  }
  AiSandbox box;
  const std::vector<std::string> broken = {"X-A: 1\nX-B: 2", "X-A: 1\r", std::string("X-A: \0", 6)};
  for (const auto& bad : broken) {
    EXPECT_EQ(write_curl_header_config({"Ok: 1", bad}).error(), std::string(kInvalidHeader));
  }
  EXPECT_FALSE(fs::exists(box.data_dir() / "tmp" / "net") && !fs::is_empty(box.data_dir() / "tmp" / "net"));
}

TEST(AiHeaders, ConfigurationFileIsPrivateAndQuoted) {
  AiSandbox box;
  auto path = write_curl_header_config({"Authorization: Bearer a\\\"b", "X-Plain: v"});
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->parent_path(), box.data_dir() / "tmp" / "net");
  EXPECT_EQ(path->filename().string().rfind("h-", 0), 0u);
  EXPECT_EQ(path->extension(), ".cfg");
  EXPECT_EQ(testing::slurp(*path), "header = \"Authorization: Bearer a\\\\\\\"b\"\nheader = \"X-Plain: v\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AiRequest, CommandLineEnvironmentAndConfigFileLife) {
  AiSandbox box;
  box.install_on_path("curl");
  box.scenario("curl", R"({"rules":[{"read":"all","stdout":"{\"ok\":1}\n__TESK_HTTP_STATUS__:200"}]})");
  ::setenv("HTTPS_PROXY", "http://proxy.test:3128", 1);
  ::setenv("all_proxy", "socks5://proxy.test", 1);
  AiRequest local{{true, "http://localhost:11434/v1/ask"}, "POST", "{\"q\":1}", {"Authorization: Bearer t"}};
  auto r = http_post_json(local);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "{\"ok\":1}");
  AiRequest remote{{false, "https://api.example.com/v1/x"}, "GET", "ignored", {}};
  ASSERT_TRUE(http_post_json(remote));
  auto runs = box.runs("curl");
  ASSERT_EQ(runs.size(), 2u);
  auto argv = AiSandbox::argv_of(runs[0]);
  ASSERT_EQ(argv.size(), 24u);
  const std::string config = argv[19];
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{"-q", "--noproxy", "*", "-sS", "--globoff", "--proto", "=http", "--max-time", "180",
                                      "-w", "\n__TESK_HTTP_STATUS__:%{http_code}", "-X", "POST", "-H",
                                      "Content-Type: application/json", "-H", "Accept: text/event-stream", "-K",
                                      config, "--data-binary", "@-", "--", "http://localhost:11434/v1/ask"}));
  EXPECT_EQ(runs[0].get("stdin")->as_string(), "{\"q\":1}");
  EXPECT_TRUE(runs[0].get("env")->as_object().empty());
  EXPECT_FALSE(fs::exists(config));
  auto get_argv = AiSandbox::argv_of(runs[1]);
  EXPECT_EQ(std::vector<std::string>(get_argv.begin() + 1, get_argv.end()),
            (std::vector<std::string>{"-q", "-sS", "--globoff", "--proto", "=https", "--max-time", "180", "-w",
                                      "\n__TESK_HTTP_STATUS__:%{http_code}", "-X", "GET", "--",
                                      "https://api.example.com/v1/x"}));
  EXPECT_EQ(runs[1].get("stdin")->as_string(), "");
  EXPECT_EQ(runs[1].get("env")->get("HTTPS_PROXY")->as_string(), "http://proxy.test:3128");
}

TEST(AiRequest, AnswersAndErrorsFromAServer) {
  AiSandbox box;
  testing::LoopbackServer server;
  server.http().Post("/ok", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("echo " + req.body + "\n__TESK_HTTP_STATUS__:999 and more", "text/plain");
  });
  server.http().Post("/401", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"error":{"message":"bad key"}})", "application/json");
  });
  server.http().Post("/404", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"error":"nope"})", "application/json");
  });
  server.http().Post("/422", [](const httplib::Request&, httplib::Response& res) {
    res.status = 422;
    res.set_content(R"({"error":{"code":1},"message":"top level"})", "application/json");
  });
  server.http().Post("/500", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("<html>oops</html>", "text/html");
  });
  server.http().Post("/301", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "/ok");
    res.set_content("moved", "text/plain");
  });
  server.http().Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Authorization") + "|" + req.get_header_value("X-Quoted") + "|" +
                        req.get_header_value("Content-Type") + "|" + req.body,
                    "text/plain");
  });
  uint16_t port = server.start();
  const std::string origin = "http://127.0.0.1:" + fmt::format("{}", port);
  struct Case {
    std::string path, method;
    std::vector<std::string> headers;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"/ok", "POST", {}, true, "echo {\"a\":1}\n__TESK_HTTP_STATUS__:999 and more"},
      {"/401", "POST", {}, false, "bad key"},
      {"/404", "POST", {}, false, "nope"},
      {"/422", "POST", {}, false, "top level"},
      {"/500", "POST", {}, false, "AI service returned HTTP 500"},
      {"/301", "POST", {}, true, "moved"},
      {"/headers", "GET", {"Authorization: Bearer s3cret", "X-Quoted: a\\\"b"}, true, "Bearer s3cret|a\\\"b||"},
  };
  for (const auto& c : cases) {
    auto endpoint = check_ai_endpoint(origin + c.path);
    ASSERT_TRUE(endpoint);
    auto r = http_post_json({*endpoint, c.method, "{\"a\":1}", c.headers});
    EXPECT_EQ(r.has_value(), c.ok) << c.path;
    EXPECT_EQ(r ? *r : r.error(), c.text) << c.path;
  }
  EXPECT_TRUE(fs::is_empty(box.data_dir() / "tmp" / "net"));
  server.stop();
  auto refused = http_post_json({*check_ai_endpoint(origin + "/ok"), "POST", "{}", {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("AI request failed: curl: (7)", 0), 0u) << refused.error();
}

}  // namespace
}  // namespace tesk::ai
