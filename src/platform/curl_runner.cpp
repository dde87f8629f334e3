// The curl runner. Standard error is read (so curl never blocks on it) and then dropped.
#include "platform/curl_runner.hpp"

#include <charconv>

namespace tesk::platform {

namespace {

// Builds curl command lines, runs them through run_process and turns the output into a status and
// a body. The plain run appends the status to the body on standard output and splits it off again;
// the transfer run takes it from standard error, leaving standard output to the body alone. A
// status of 0 means no usable code was read: the plain run turns that into an error, while the
// transfer run hands it to its caller with the exit code.
bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

uint16_t parse_status(std::span<const uint8_t> text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  // from_chars accepts no plus sign, so one is skipped here.
  if (b < e && text[b] == '+') ++b;
  if (b == e) return 0;
  const char* first = reinterpret_cast<const char*>(text.data() + b);
  const char* last = reinterpret_cast<const char*>(text.data() + e);
  uint16_t v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v);
  // The number must fill the whole trimmed text and fit 16 bits: "\n200" gives 200, while "20x"
  // and "70000" give 0.
  if (ec != std::errc() || ptr != last) return 0;
  return v;
}

std::vector<std::string> with_write_out(const CurlRequest& req, std::string_view write_out) {
  std::vector<std::string> argv = curl_argv(req.program);
  // Room for the program, "-q" and the four entries added below: three caller options make nine in
  // all.
  argv.reserve(req.args.size() + 6);
  argv.insert(argv.end(), req.args.begin(), req.args.end());
  argv.push_back("-w");
  argv.push_back(std::string(write_out));
  // Ends the options, so a URL that starts with a hyphen isn't taken for one.
  argv.push_back("--");
  argv.push_back(req.url);
  return argv;
}

}  // namespace

std::vector<std::string> curl_argv(std::string program, std::initializer_list<std::string> options) {
  std::vector<std::string> argv;
  argv.reserve(options.size() + 2);
  argv.push_back(std::move(program));
  argv.emplace_back(kCurlNoConfig);
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

std::vector<std::string> curl_command_line(const CurlRequest& req) { return with_write_out(req, "\n%{http_code}"); }

std::vector<std::string> curl_transfer_command_line(const CurlRequest& req) {
  return with_write_out(req, kTransferWriteOut);
}

CurlOutput split_curl_output(std::span<const uint8_t> out) {
  CurlOutput r;
  size_t lf = out.size();
  // Searching from the end keeps line feeds inside the body: "a\nb\n200" splits into "a\nb" and
  // 200.
  for (size_t i = out.size(); i > 0; --i) {
    if (out[i - 1] == '\n') {
      lf = i - 1;
      break;
    }
  }
  // Without a line feed the whole output is read as the status and the body stays empty.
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

tl::expected<CurlTransfer, std::string> run_curl_transfer(const CurlRequest& req, size_t body_limit) {
  ProcessSpec spec;
  spec.argv = curl_transfer_command_line(req);
  spec.in = req.input.empty() ? StreamMode::Null : StreamMode::Pipe;
  spec.input = req.input;
  spec.out = StreamMode::Pipe;
  spec.err = StreamMode::Pipe;
  spec.wait_limit = req.wait_limit;
  spec.output_limit = body_limit;
  auto ran = run_process(spec);
  if (!ran) return tl::unexpected(std::move(ran.error()));
  CurlTransfer t;
  // A curl stopped at the limit is still a result, not an error; its exit_code stays -1.
  t.too_large = ran->end == ProcessResult::End::OutputTooLarge;
  if (ran->end == ProcessResult::End::Exited) t.exit_code = ran->exit_code;
  // The write-out is curl's last line on standard error.
  constexpr std::string_view kMarker = "\ntesk-transfer ";
  std::string_view err(reinterpret_cast<const char*>(ran->err.data()), ran->err.size());
  // The last marker counts, since other messages may come before it. If curl was stopped before
  // writing it, status stays 0.
  if (size_t at = err.rfind(kMarker); at != std::string_view::npos) {
    std::string_view line = err.substr(at + kMarker.size());
    line = line.substr(0, line.find('\n'));
    size_t space = line.find(' ');
    std::string_view code = line.substr(0, space);
    t.status = parse_status(std::span(reinterpret_cast<const uint8_t*>(code.data()), code.size()));
    // Without a redirect the line is "200 " with nothing after the space, which gives an empty
    // address.
    if (space != std::string_view::npos) t.redirect_url = std::string(line.substr(space + 1));
  }
  t.body = std::move(ran->out);
  return t;
}

}  // namespace tesk::platform
