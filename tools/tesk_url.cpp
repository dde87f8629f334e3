// tesk-url: one address per input line (optionally a TAB and a base), one JSON line out with
// the address's components, or {"failure":true}.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "tesk/url.hpp"

namespace {

// Turns newline-separated addresses on stdin into one JSON line each on stdout. The read loop
// gathers chunks, cuts out the complete lines and hands each to a shared line handler, which
// parses it and appends a record to an output buffer. That buffer goes out once a chunk leaves it
// at the flush size or more, and again at end of input.
constexpr size_t kReadChunk = size_t{1} << 20;
constexpr size_t kFlushAt = size_t{1} << 20;

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

// The key is written without escaping, so it must hold no quote, backslash or control character.
void append_field(std::string& out, std::string_view key, std::string_view value, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out += key;
  out += "\":";
  append_json_string(out, value);
}

void append_record(std::string& out, const tesk::url::Url& u) {
  std::string href = u.href();
  out.push_back('{');
  append_field(out, "href", href, true);
  append_field(out, "protocol", u.protocol());
  append_field(out, "username", u.username);
  append_field(out, "password", u.password);
  append_field(out, "host", u.host_text());
  append_field(out, "hostname", u.hostname());
  append_field(out, "port", u.port_text());
  append_field(out, "pathname", u.pathname());
  append_field(out, "search", u.search());
  append_field(out, "hash", u.hash());
  out += "}\n";
}

// A write may take only part of the data, so the loop goes on with the rest.
bool write_all(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct Lines {
  std::string out;
  std::string last_base_text;
  tl::expected<tesk::url::Url, tesk::url::Failure> last_base = tl::unexpected(tesk::url::Failure::MissingScheme);

  void line(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    size_t tab = l.find('\t');
    tl::expected<tesk::url::Url, tesk::url::Failure> parsed = tl::unexpected(tesk::url::Failure::MissingScheme);
    if (tab == std::string_view::npos) {
      parsed = tesk::url::parse(l);
    } else {
      std::string_view base = l.substr(tab + 1);
      // Runs of lines sharing a base parse it once. Empty text is also the starting state, before
      // any parse, so it never counts as a match.
      if (base != last_base_text || last_base_text.empty()) {
        last_base_text = std::string(base);
        last_base = tesk::url::parse(base);
      }
      // With a base that failed to parse, the line fails whatever its address.
      if (last_base) parsed = tesk::url::parse(l.substr(0, tab), &*last_base);
    }
    if (parsed) append_record(out, *parsed);
    else out += "{\"failure\":true}\n";
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fputs("usage: tesk-url < lines   (each line: ADDRESS or ADDRESS<TAB>BASE)\n", stderr);
    return 2;
  }
  (void)argv;
  Lines lines;
  std::string pending;
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::perror("tesk-url: reading input");
      return 1;
    }
    if (n == 0) break;
    pending.append(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      lines.line(std::string_view(pending).substr(start, lf - start));
    }
    // Keeps only the unfinished line: after "a\nb", start is 2 and "b" waits for the next chunk.
    pending.erase(0, start);
    if (lines.out.size() >= kFlushAt) {
      if (!write_all(lines.out)) return 1;
      lines.out.clear();
    }
  }
  // The last line may lack its newline.
  if (!pending.empty()) lines.line(pending);
  return write_all(lines.out) ? 0 : 1;
}
