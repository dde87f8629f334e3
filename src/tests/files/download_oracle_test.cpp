// The download with the real curl against a loopback server that stands in for public hosts
// (a test resolver gives their names the loopback address): redirects followed and checked
// here, the resolved address pinned, the size limit on streamed and announced bodies.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "files/download.hpp"
#include "tests/support/loopback_server.hpp"

namespace tesk::files {
namespace {

namespace fs = std::filesystem;

constexpr size_t kChunk = 64 * 1024;

// Serves `total` bytes beginning with "%PDF-" in chunks, without announcing the length.
void stream_pdf(httplib::Response& res, size_t total) {
  res.set_chunked_content_provider("application/pdf", [total](size_t offset, httplib::DataSink& sink) {
    static const std::string zeros(kChunk, '\0');
    if (offset >= total) {
      sink.done();
      return true;
    }
    std::string chunk = offset == 0 ? "%PDF-" + zeros.substr(5) : zeros;
    chunk.resize(std::min(chunk.size(), total - offset));
    return sink.write(chunk.data(), chunk.size());
  });
}

class DownloadLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::on_path("curl")) GTEST_SKIP() << "curl is not installed";
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
    auto& s = server_.http();
    s.Get("/a.pdf", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("%PDF-1.7 loopback", "application/pdf");
    });
    s.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>not a pdf</html>", "text/html");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.Get("/to-name", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(origin("pdf.test") + "/a.pdf", 302);
    });
    s.Get("/relative", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/a.pdf", 301); });
    s.Get("/to-loopback", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(server_.port()) + "/a.pdf", 302);
    });
    s.Get("/to-private", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(origin("inside.test") + "/a.pdf", 307);
    });
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
    s.Get("/exact", [](const httplib::Request&, httplib::Response& res) { stream_pdf(res, kMaxPdfDownloadBytes); });
    s.Get("/over", [](const httplib::Request&, httplib::Response& res) {
      stream_pdf(res, kMaxPdfDownloadBytes + kChunk);
    });
    s.Get("/announced", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kMaxPdfDownloadBytes + 1, "application/pdf",
                               [](size_t, size_t length, httplib::DataSink& sink) {
                                 static const std::string zeros(kChunk, '\0');
                                 return sink.write(zeros.data(), std::min(length, kChunk));
                               });
    });
    server_.start();
    settings_.resolve = [](const std::string& name) -> tl::expected<std::vector<url::Host>, std::string> {
      if (name == "pdf.test") return std::vector<url::Host>{*url::parse_host("127.0.0.1", true)};
      if (name == "inside.test") return std::vector<url::Host>{*url::parse_host("10.0.0.1", true)};
      return tl::unexpected(std::string("unknown host"));
    };
    // Only the loopback server may stand in for the public web; everything else is judged as usual.
    settings_.address_allowed = [](const url::Host& h) { return h.text == "127.0.0.1" || is_public_host(h); };
  }
  std::string origin(const std::string& host) const { return "http://" + host + ":" + std::to_string(server_.port()); }
  std::string fetch(const std::string& path) {
    auto r = download_pdf(origin("pdf.test") + path, settings_);
    if (!r) return r.error();
    return r->size() > 64 ? "bytes " + std::to_string(r->size()) : std::string(r->begin(), r->end());
  }

  testing::LoopbackServer server_;
  DownloadSettings settings_;
};

TEST_F(DownloadLoopback, AnswersAndRefusals) {
  struct Case {
    std::string path, answer;
  };
  const Case cases[] = {
      {"/a.pdf", "%PDF-1.7 loopback"},
      {"/to-name", "%PDF-1.7 loopback"},  // the name is reached only through the pinned address
      {"/relative", "%PDF-1.7 loopback"},
      {"/page", std::string(kNotPdfText)},
      {"/missing", std::string(kDownloadFailedText)},
      {"/to-loopback", std::string(kLinkNotPublicText)},
      {"/to-private", std::string(kLinkNotPublicText)},
      {"/loop", std::string(kDownloadFailedText)},
      {"/exact", "bytes " + std::to_string(kMaxPdfDownloadBytes)},
      {"/over", std::string(kPdfTooLargeText)},
      {"/announced", std::string(kDownloadFailedText)},
  };
  for (const auto& c : cases) EXPECT_EQ(fetch(c.path), c.answer) << c.path;
}

// A user's .curlrc saying "location" would make curl follow the redirect to the loopback address
// itself, past the link check: curl reads no configuration.
TEST_F(DownloadLoopback, TheUsersCurlConfigurationIsNotRead) {
  const fs::path home = fs::temp_directory_path() / ("tesk-curlrc-" + std::to_string(::getpid()));
  fs::create_directories(home);
  std::ofstream(home / ".curlrc") << "location\n";
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  for (const char* v : {"CURL_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(v);
  EXPECT_EQ(fetch("/to-loopback"), kLinkNotPublicText);
  EXPECT_EQ(fetch("/to-private"), kLinkNotPublicText);
  EXPECT_EQ(fetch("/to-name"), "%PDF-1.7 loopback");
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  fs::remove_all(home);
}

}  // namespace
}  // namespace tesk::files
