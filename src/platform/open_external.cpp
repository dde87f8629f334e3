// Address checks and the opener. The checks work on code points; bytes that are not UTF-8
// are refused like control characters.
#include "platform/open_external.hpp"

#include <cstdint>
#include <optional>

#include "platform/process.hpp"

namespace tesk::platform {

namespace {

// Vets an address as text and then runs the opener program with it as one argument.
// prepare_external_address() trims, escapes spaces, maps the printer settings addresses, and then
// checks scheme, length and characters in that order. The checks and the trimming share one UTF-8
// decoder, so bytes it cannot read count neither as white space nor as acceptable characters.
// open_external() starts a process just for an address that passed, and folds the way the opener
// ended into yes, no or an error text.
constexpr std::string_view kPrinterSettings = "ms-settings:printers";
constexpr std::string_view kOtherPrinterSettings =
    "x-apple.systempreferences:com.apple.Print-Scanner-Settings.extension";
constexpr std::string_view kPrefixes[] = {"https://", "http://", "mailto:", "sms:"};

struct CodePoint {
  uint32_t cp;
  size_t len;  // 0: not UTF-8
};

// Decodes the code point that starts at i, which must be below s.size(). The bytes C3 A9 start
// with 3, then (3 << 6) | 0x29 gives 0xE9 with length 2.
CodePoint decode_at(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return {c, 1};
  size_t len;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
  else return {0, 0};
  if (i + len > s.size()) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, so one character has one spelling: C0 80 decodes to 0, below the 0x80
  // that two bytes must reach. Surrogates and values past 0x10FFFF are refused too.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool is_control(uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool is_refused_mark(uint32_t cp) {
  return cp == '"' || cp == '<' || cp == '>' || cp == '\\' || cp == '^' || cp == '`' || cp == '|';
}

// Trims Unicode white space at both ends; invalid bytes end the trimming there.
std::string_view trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    CodePoint c = decode_at(s, b);
    if (c.len == 0 || !is_white_space(c.cp)) break;
    b += c.len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    size_t start = e - 1;
    while (start > b && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    CodePoint c = decode_at(s, start);
    // The decoded length must reach exactly to e, or stray continuation bytes would be cut off
    // with the space before them. U+3000 (E3 80 80) steps back three bytes and fits.
    if (c.len == 0 || start + c.len != e || !is_white_space(c.cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace

std::string_view trim_white_space(std::string_view s) { return trim(s); }

tl::expected<std::string, std::string> prepare_external_address(std::string_view text) {
  std::string_view trimmed = trim(text);
  std::string addr;
  addr.reserve(trimmed.size());
  for (char c : trimmed) {
    // Done before the length check, so each inner space counts as three bytes towards the limit.
    if (c == ' ') addr += "%20";
    else addr += c;
  }
  // Must come before the scheme check, since neither address starts with an accepted prefix.
  if (addr == kPrinterSettings || addr == kOtherPrinterSettings) return std::string(kPrinterSettingsAddress);
  bool prefixed = false;
  for (auto p : kPrefixes) {
    if (std::string_view(addr).substr(0, p.size()) == p) prefixed = true;
  }
  if (!prefixed) return tl::unexpected(std::string(kUnsupportedSchemeText));
  if (addr.size() > kMaxExternalAddressBytes) return tl::unexpected(std::string(kUnsupportedCharactersText));
  for (size_t i = 0; i < addr.size();) {
    CodePoint c = decode_at(addr, i);
    // Spaces are already escaped here; what the white space test still catches includes inner tabs
    // and no-break spaces.
    if (c.len == 0 || is_control(c.cp) || is_white_space(c.cp) || is_refused_mark(c.cp)) {
      return tl::unexpected(std::string(kUnsupportedCharactersText));
    }
    i += c.len;
  }
  return addr;
}

tl::expected<bool, std::string> open_external(std::string_view text, const Opener& opener) {
  auto addr = prepare_external_address(text);
  if (!addr) return tl::unexpected(std::move(addr.error()));
  ProcessSpec spec;
  spec.argv = {opener.program, std::move(*addr)};
  // Our stdin and stdout may carry the headless driver's lines; the opener gets neither.
  spec.in = StreamMode::Null;
  spec.out = StreamMode::Null;
  spec.err = StreamMode::Inherit;
  spec.wait_limit = opener.wait_limit;
  // Reaching the wait limit is a normal outcome here, answered with true below, so the opener must
  // not be killed for it.
  spec.kill_on_timeout = false;
  // What the opener starts belongs to the user, not to this program's exit.
  spec.stop_on_exit = false;
  auto ran = run_process(spec);
  if (!ran) return tl::unexpected(std::move(ran.error()));
  if (ran->end == ProcessResult::End::TimedOut) return true;
  // False means that the opener ran but did not end well; a failure to start it has already
  // returned as an error.
  return ran->exited_ok();
}

}  // namespace tesk::platform
