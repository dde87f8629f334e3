// The link check and the download. Redirects are followed here, not by curl, so that every
// address on the way passes the link check, and each host name is resolved once, judged, and
// pinned for curl with --resolve so that curl connects to the address that was judged.
#include "files/download.hpp"

#include <algorithm>
#include <charconv>
#include <memory>

#include "platform/curl_runner.hpp"
#include "platform/open_external.hpp"
#include "platform/resolver.hpp"
#include "shell/command_wrappers.hpp"

namespace tesk::files {

namespace {

// The marker may start anywhere in the header window, not just at byte 0; see has_pdf_header.
constexpr std::string_view kPdfMagic = "%PDF-";
constexpr uint16_t kFirstRedirectStatus = 300, kLastRedirectStatus = 399;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Takes the address as one number with its first byte highest. An address is in a block when its
// masked bits equal the base: 0xAC140101 & 0xFFF00000 gives 0xAC100000 and is refused, while
// 0xAC200001 gives 0xAC200000 and passes. The two full masks refuse one exact address each.
bool is_public_ipv4(uint32_t a) {
  struct Block {
    uint32_t base, mask;
  };
  static constexpr Block kRefused[] = {
      {0x00000000, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF}, {0x0A000000, 0xFF000000}, {0x64400000, 0xFFC00000},
      {0x7F000000, 0xFF000000}, {0xA9FE0000, 0xFFFF0000}, {0xAC100000, 0xFFF00000}, {0xC0A80000, 0xFFFF0000},
  };
  return std::none_of(std::begin(kRefused), std::end(kRefused), [a](const Block& b) { return (a & b.mask) == b.base; });
}

// Takes the eight 16-bit groups in written order. The last two are joined into low, which is where
// the embedded forms below carry their IPv4 address.
bool is_public_ipv6(const std::array<uint16_t, 8>& p) {
  const uint32_t low = static_cast<uint32_t>(p[6]) << 16 | p[7];
  const bool upper_zero = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0;
  if (upper_zero && p[5] == 0 && (low == 0 || low == 1)) return false;  // :: and ::1
  // Link-local (fe80::/10) and unique local (fc00::/7) ranges. The masks cover the whole range:
  // 0xFEBF & 0xFFC0 is 0xFE80, and 0xFD12 & 0xFE00 is 0xFC00.
  if ((p[0] & 0xFFC0) == 0xFE80 || (p[0] & 0xFE00) == 0xFC00) return false;
  // IPv4 carried inside: mapped (::ffff:0:0/96), compatible (::/96), NAT64 (64:ff9b::/96).
  const bool mapped = upper_zero && p[5] == 0xFFFF;
  const bool compatible = upper_zero && p[5] == 0;
  const bool nat64 = p[0] == 0x64 && p[1] == 0xFF9B && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0;
  // An embedded address is judged by the IPv4 rules, or a private one could be reached through its
  // IPv6 spelling: a mapped address with low 0x0A000001 is refused.
  if ((mapped || compatible || nat64) && !is_public_ipv4(low)) return false;
  return true;
}

// Judges the name's text alone; the addresses behind it are judged in download_pdf. The suffixes
// begin with a dot, so "a.localhost" is refused but "mylocalhost" is not.
bool is_public_name(std::string_view name) {
  // "localhost." names the same host as "localhost".
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name != "localhost" && !ends_with(name, ".localhost") && !ends_with(name, ".local") &&
         !ends_with(name, ".internal");
}

// The whole marker must lie within the window, so with 1024 bytes it can start at offset 1019 at
// the latest. A shorter body shrinks the window, and an empty one is refused.
bool has_pdf_header(const std::vector<uint8_t>& body) {
  size_t window = std::min(body.size(), kPdfHeaderWindow);
  auto first = body.begin(), last = body.begin() + static_cast<std::ptrdiff_t>(window);
  return std::search(first, last, kPdfMagic.begin(), kPdfMagic.end()) != last;
}

// A 64-bit number has at most 20 digits, so the buffer suffices. to_chars writes no NUL, hence the
// end taken from r.ptr.
std::string decimal(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

tl::unexpected<std::string> refuse(std::string_view text) { return tl::unexpected(std::string(text)); }

}  // namespace

bool is_public_host(const url::Host& host) {
  switch (host.kind) {
    case url::HostKind::Domain: return is_public_name(host.text);
    case url::HostKind::IPv4: return is_public_ipv4(host.ipv4);
    case url::HostKind::IPv6: return is_public_ipv6(host.ipv6);
    case url::HostKind::Opaque:
    case url::HostKind::Empty: return false;
  }
  return false;
}

// The first failed test picks the text the user sees. The result is the parsed address written out
// again, not the input, so the download works on the form that was judged.
tl::expected<std::string, std::string> check_public_link(std::string_view text) {
  auto parsed = url::parse(platform::trim_white_space(text));
  if (!parsed) return refuse(kLinkInvalidText);
  if (parsed->scheme != "http" && parsed->scheme != "https") return refuse(kLinkSchemeText);
  if (!parsed->username.empty() || !parsed->password.empty()) return refuse(kLinkCredentialsText);
  if (!parsed->host || !is_public_host(*parsed->host)) return refuse(kLinkNotPublicText);
  return parsed->href();
}

// Redirects are not enabled here, so curl stops at the first answer and download_pdf judges the
// next address. --globoff keeps brackets and braces in an address from being expanded into several
// requests.
std::vector<std::string> download_arguments(const url::Url& address, const url::Host* pinned,
                                            std::chrono::seconds time_left) {
  std::vector<std::string> args = {"-fsS", "--globoff", "--proto", "=http,https", "--max-filesize",
                                   decimal(kMaxPdfDownloadBytes), "--max-time", decimal(static_cast<uint64_t>(time_left.count()))};
  if (pinned && address.host) {
    // --resolve needs a port even when the address has none, so the scheme's default fills in: an
    // https address without a port is pinned for 443. A literal IP host gets no pin, as there is
    // no name to look up.
    uint16_t port = address.port.value_or(url::default_port(address.scheme).value_or(0));
    args.push_back("--resolve");
    args.push_back(address.host->text + ":" + decimal(port) + ":" + pinned->text);
  }
  return args;
}

tl::expected<std::vector<uint8_t>, std::string> download_pdf(const std::string& address,
                                                             const DownloadSettings& settings) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole chain of redirects, so a series of slow hops cannot add up to
  // more than the limit.
  const auto deadline = Clock::now() + settings.time_limit;
  std::string current = address;
  for (int redirects = 0;; ++redirects) {
    auto parsed = url::parse(current);
    if (!parsed || !parsed->host) return refuse(kLinkInvalidText);
    std::optional<url::Host> pinned;
    if (parsed->host->kind == url::HostKind::Domain) {
      auto found = settings.resolve ? settings.resolve(parsed->host->text) : platform::resolve_host(parsed->host->text);
      if (!found || found->empty()) return refuse(kDownloadFailedText);
      // One refused address among the results refuses the link, even if the first one, which gets
      // pinned, would pass.
      for (const url::Host& a : *found) {
        if (!settings.address_allowed(a)) return refuse(kLinkNotPublicText);
      }
      pinned = found->front();
    }
    // Rounded up because curl takes --max-time 0 as no limit: 0.2 seconds left becomes 1. With no
    // time left the loop ends before curl is started.
    auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now());
    if (left.count() <= 0) return refuse(kDownloadFailedText);

    platform::CurlRequest req;
    req.program = settings.curl_program;
    req.args = download_arguments(*parsed, pinned ? &*pinned : nullptr, left);
    req.url = current;
    req.wait_limit = left + kCurlExitGrace;
    auto got = platform::run_curl_transfer(req, kMaxPdfDownloadBytes);
    if (!got) return tl::unexpected(std::move(got.error()));
    // Tested before the exit code, so that a transfer stopped for its size gets the size text and
    // not the general failure.
    if (got->too_large) return refuse(kPdfTooLargeText);
    if (got->exit_code != 0) return refuse(kDownloadFailedText);
    // A 3xx answer without a target is not followed; its body goes on to the PDF test below.
    if (got->status >= kFirstRedirectStatus && got->status <= kLastRedirectStatus && !got->redirect_url.empty()) {
      // The counter holds the redirects already followed, so five are followed and a sixth is
      // refused, after six requests in all.
      if (redirects == kMaxPdfRedirects) return refuse(kDownloadFailedText);
      // A relative target is resolved against the address just fetched. The result must pass the
      // same link check as the user's link, and the next round resolves and judges its host anew.
      auto target = url::parse(got->redirect_url, &*parsed);
      if (!target) return refuse(kLinkInvalidText);
      auto checked = check_public_link(target->href());
      if (!checked) return tl::unexpected(std::move(checked.error()));
      current = std::move(*checked);
      continue;
    }
    if (got->body.size() > kMaxPdfDownloadBytes) return refuse(kPdfTooLargeText);
    if (!has_pdf_header(got->body)) return refuse(kNotPdfText);
    return std::move(got->body);
  }
}

// The link is checked before the body is made, so a refused link is answered without any network
// access.
void cmd_fetch_pdf(webapp::CommandRequest& req) {
  using app::BlockingBody;
  using app::CommandResult;
  app::spawn_command(req, [](const webapp::CommandRequest& r) -> tl::expected<BlockingBody, std::string> {
    auto url = app::Args(r).text("url");
    if (!url) return tl::unexpected(std::move(url.error()));
    auto address = check_public_link(*url);
    if (!address) return tl::unexpected(std::move(address.error()));
    return BlockingBody([address = std::move(*address)]() {
      auto bytes = download_pdf(address);
      if (!bytes) return CommandResult::error(std::move(bytes.error()));
      return CommandResult::raw(std::make_shared<const std::vector<uint8_t>>(std::move(*bytes)));
    });
  });
}

}  // namespace tesk::files
