// The curl runner. Standard error is read (so curl never blocks on it) and then dropped.
#include "platform/curl_runner.hpp"

#include <charconv>

namespace tesk::platform {

namespace {

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

uint16_t parse_status(std::span<const uint8_t> text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  if (b < e && text[b] == '+') ++b;
  if (b == e) return 0;
  const char* first = reinterpret_cast<const char*>(text.data() + b);
  const char* last = reinterpret_cast<const char*>(text.data() + e);
  uint16_t v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last) return 0;
  return v;
}

}  // namespace

std::vector<std::string> curl_command_line(const CurlRequest& req) {
  std::vector<std::string> argv;
  argv.reserve(req.args.size() + 5);
  argv.push_back(req.program);
  argv.insert(argv.end(), req.args.begin(), req.args.end());
  argv.push_back("-w");
  argv.push_back("\n%{http_code}");
  argv.push_back("--");
  argv.push_back(req.url);
  return argv;
}

CurlOutput split_curl_output(std::span<const uint8_t> out) {
  CurlOutput r;
  size_t lf = out.size();
  for (size_t i = out.size(); i > 0; --i) {
    if (out[i - 1] == '\n') {
      lf = i - 1;
      break;
    }
  }
  if (lf == out.size()) {
    r.status = parse_status(out);
    return r;
  }
  r.body.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(lf));
  r.status = parse_status(out.subspan(lf));
  return r;
}

tl::expected<CurlResponse, std::string> run_curl(const CurlRequest& req) {
  ProcessSpec spec;
  spec.argv = curl_command_line(req);
  spec.in = StreamMode::Pipe;
  spec.out = StreamMode::Pipe;
  spec.err = StreamMode::Pipe;
  spec.input = req.input;
  spec.wait_limit = req.wait_limit;
  auto ran = run_process(spec);
  if (!ran) return tl::unexpected(std::move(ran.error()));
  if (!ran->exited_ok()) return tl::unexpected(std::string(kCurlFailureText));
  CurlOutput split = split_curl_output(ran->out);
  if (split.status == 0) return tl::unexpected(std::string(kCurlFailureText));
  return CurlResponse{split.status, std::move(split.body)};
}

}  // namespace tesk::platform
