// The generic AI request. Loopback requests bypass every proxy; https ones use the user's.
#include "ai/http_json.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>
#include <tesk/json.hpp>

#include "ai/ai_settings.hpp"
#include "ai/ai_text.hpp"
#include "ai/claude_ask.hpp"
#include "ai/web_address.hpp"
#include "platform/curl_runner.hpp"
#include "platform/process.hpp"
#include "shell/app_data.hpp"

namespace tesk::ai {

namespace fs = std::filesystem;

namespace {

// Sends one AI request by running curl and turns the result into the reply body or a one-line
// message. The endpoint, method and header checks prepare the parts of an AiRequest;
// http_post_json does not repeat them, so they must run first. It then puts the headers in a
// temporary file, builds the arguments, runs curl with the body on its input, deletes the file and
// splits the status off the output. The endpoint's local flag decides the protocol and the proxy
// handling.
constexpr std::string_view kProxyVariables[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                                "http_proxy", "https_proxy", "all_proxy"};
constexpr std::string_view kLoopbackHosts[] = {"127.0.0.1", "localhost", "[::1]"};
constexpr std::string_view kHeaderFolder = "net";
constexpr size_t kMaxJsonDepth = 128;

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "X-Key: 1" passes; ": 1" has no name, "X Key: 1" has a space in it and "@notes" has no colon, so
// these fail.
bool named_header(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (char c : line.substr(0, colon)) {
    if (!token_char(c)) return false;
  }
  return true;
}

// The length is given because a view made from the bare literal would end at the NUL and leave it
// out of the search.
bool has_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Gives 0 for text that is not wholly a number or exceeds 16 bits: "200" gives 200, "20x" and
// "70000" give 0. http_post_json then lets curl's exit code decide.
uint16_t read_status(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  uint16_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return v;
}

std::optional<std::string> service_message(std::string_view body) {
  auto parsed = json::parse(body, kMaxJsonDepth);
  const json::Object* o = parsed ? parsed->object_if() : nullptr;
  if (!o) return std::nullopt;
  // An "error" object without a "message" leaves taken at the object, which is no string, so the
  // top-level "message" is tried next: {"error":{"code":5},"message":"Bad"} gives Bad.
  if (const json::Value* err = o->find("error")) {
    const json::Value* taken = err;
    if (const json::Object* eo = err->object_if()) {
      if (const json::Value* m = eo->find("message")) taken = m;
    }
    if (taken->is_string()) return taken->as_string();
  }
  if (const json::Value* m = o->find("message"); m && m->is_string()) return m->as_string();
  return std::nullopt;
}

}  // namespace

tl::expected<AiEndpoint, std::string> check_ai_endpoint(std::string_view url) {
  auto addr = parse_web_address(trim(url));
  if (!addr || !addr->username.empty() || !addr->password.empty()) {
    return tl::unexpected(std::string(kDisallowedEndpoint));
  }
  if (addr->scheme == "https") return AiEndpoint{false, addr->href};
  // The port is absent when it is the scheme's default, so localhost with port 8080 passes while
  // port 80 or none is refused.
  if (addr->scheme == "http" && addr->port) {
    for (auto h : kLoopbackHosts) {
      if (addr->host == h) return AiEndpoint{true, addr->href};
    }
  }
  return tl::unexpected(std::string(kDisallowedEndpoint));
}

tl::expected<std::string, std::string> check_ai_method(std::string_view method) {
  std::string m = ascii_upper(trim(method));
  if (m != "GET" && m != "POST") return tl::unexpected(std::string(kUnsupportedMethod));
  return m;
}

tl::expected<std::vector<std::string>, std::string> ai_header_lines(const std::optional<std::string>& auth,
                                                                    const std::optional<std::vector<std::string>>& extra) {
  std::vector<std::string> lines;
  if (auth) {
    std::string_view v = trim(*auth);
    if (!v.empty()) lines.push_back("Authorization: " + std::string(v));
  }
  if (extra) {
    for (const auto& e : *extra) {
      std::string_view v = trim(e);
      if (v.empty()) continue;
      // A line with a break goes through here and is refused by write_curl_header_config with the
      // same message.
      if (!has_break(v) && !named_header(v)) return tl::unexpected(std::string(kInvalidHeader));
      lines.emplace_back(v);
    }
  }
  return lines;
}

tl::expected<fs::path, std::string> write_curl_header_config(const std::vector<std::string>& lines) {
  // Each header must stay on one line of the file, since a break would start another curl option.
  // This is checked before the file exists, so a refusal leaves nothing to clean up.
  for (const auto& l : lines) {
    if (has_break(l)) return tl::unexpected(std::string(kInvalidHeader));
  }
  std::string content;
  for (const auto& l : lines) {
    std::string escaped;
    for (char c : l) {
      // curl unescapes these inside double quotes: a"b is written as a\"b.
      if (c == '\\' || c == '"') escaped.push_back('\\');
      escaped.push_back(c);
    }
    content += "header = \"" + escaped + "\"\n";
  }
  sweep_stale_request_files();
  fs::path path = app::app_temp_path(kHeaderFolder) / ("h-" + app::unique_id() + ".cfg");
  // The headers may hold a key, so only the owner may read the file. O_EXCL refuses an existing
  // path, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(platform::os_error_text(errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t k = ::write(fd, content.data() + done, content.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      // Saved first, because close and remove can change errno.
      int e = errno;
      ::close(fd);
      std::error_code ec;
      fs::remove(path, ec);
      return tl::unexpected(platform::os_error_text(e));
    }
    done += static_cast<size_t>(k);
  }
  ::close(fd);
  return path;
}

std::vector<std::string> ai_request_command(const AiRequest& req, const std::optional<fs::path>& config) {
  std::vector<std::string> a = platform::curl_argv(ai_settings().curl);
  if (req.endpoint.local) {
    a.push_back("--noproxy");
    a.push_back("*");
  }
  for (std::string_view s : {"-sS", "--globoff", "--proto"}) a.emplace_back(s);
  a.push_back(req.endpoint.local ? "=http" : "=https");
  a.push_back("--max-time");
  a.emplace_back(kAiRequestMaxTime);
  a.push_back("-w");
  a.push_back(std::string(kStatusMarker) + "%{http_code}");
  a.push_back("-X");
  a.push_back(req.method);
  if (req.method == "POST") {
    a.push_back("-H");
    a.push_back("Content-Type: application/json");
  }
  if (contains(req.endpoint.href, "/v1/ask")) {
    a.push_back("-H");
    a.push_back("Accept: text/event-stream");
  }
  if (config) {
    a.push_back("-K");
    a.push_back(config->string());
  }
  if (req.method == "POST") {
    a.push_back("--data-binary");
    a.push_back("@-");
  }
  // Ends the options, so the address cannot be read as one.
  a.push_back("--");
  a.push_back(req.endpoint.href);
  return a;
}

tl::expected<std::string, std::string> http_post_json(const AiRequest& req) {
  std::optional<fs::path> config;
  if (!req.header_lines.empty()) {
    auto written = write_curl_header_config(req.header_lines);
    if (!written) return tl::unexpected(std::move(written.error()));
    config = *written;
  }
  platform::ProcessSpec spec;
  spec.argv = ai_request_command(req, config);
  if (req.endpoint.local) {
    for (auto v : kProxyVariables) spec.env_unset.emplace_back(v);
  }
  if (req.method == "POST") {
    spec.in = platform::StreamMode::Pipe;
    spec.input = to_bytes(req.body);
  } else {
    spec.in = platform::StreamMode::Null;
  }
  auto ran = platform::run_process(spec);
  // Deleted whether or not curl ran, but only after it ended, since curl reads the file itself.
  if (config) {
    std::error_code ec;
    fs::remove(*config, ec);
  }
  if (!ran) return tl::unexpected(std::move(ran.error()));
  std::string out = lossy_text(ran->out);
  std::string body = out;
  uint16_t status = 0;
  // curl prints the marker and status after the body, so the last marker is the real one even if
  // the body contains the same text.
  if (size_t at = out.rfind(kStatusMarker); at != std::string::npos) {
    body = out.substr(0, at);
    status = read_status(std::string_view(out).substr(at + kStatusMarker.size()));
  }
  if (status <= 399 && ran->exited_ok()) return body;
  // The message comes from the most specific source: the service's own text, then curl's error
  // output, then the bare status.
  if (auto m = service_message(body)) return tl::unexpected(std::move(*m));
  std::string err(trim(lossy_text(ran->err)));
  if (!err.empty()) return tl::unexpected("AI request failed: " + err);
  return tl::unexpected(fmt::format("AI service returned HTTP {}", status));
}

}  // namespace tesk::ai
