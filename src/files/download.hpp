// Downloading a PDF from a web link: which links may be fetched (public http and https hosts
// only), the fetch through curl with every redirect and resolved address checked, and
// tesk_fetch_pdf.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include <tesk/url.hpp>

#include "shell/subsystem_commands.hpp"

namespace tesk::files {

inline constexpr size_t kMaxPdfDownloadBytes = 104857600;
inline constexpr size_t kPdfHeaderWindow = 1024;
inline constexpr int kMaxPdfRedirects = 5;
inline constexpr std::chrono::seconds kPdfDownloadTimeLimit{60};
// How long past the time limit a curl that does not end by itself is waited for.
inline constexpr std::chrono::seconds kCurlExitGrace{5};

inline constexpr std::string_view kLinkInvalidText = "This link is not a valid web address.";
inline constexpr std::string_view kLinkSchemeText = "Only http and https links can be opened.";
inline constexpr std::string_view kLinkCredentialsText = "Links with a user name or password can't be opened.";
inline constexpr std::string_view kLinkNotPublicText = "Tesk only opens PDF links on the public web.";
inline constexpr std::string_view kDownloadFailedText = "Couldn't download a PDF from this link.";
inline constexpr std::string_view kPdfTooLargeText = "This PDF is larger than 100 MB.";
inline constexpr std::string_view kNotPdfText =
    "This link leads to a web page, not a PDF. Open the PDF link itself, or save the page as PDF in your "
    "browser.";

// Whether a host may be reached from a link: not a local name, and not a private, loopback,
// link-local or special address (IPv4, or IPv6 holding one of those).
bool is_public_host(const url::Host& host);

// The serialized address to download, or the refusal text.
tl::expected<std::string, std::string> check_public_link(std::string_view text);

using HostResolver = std::function<tl::expected<std::vector<url::Host>, std::string>(const std::string& name)>;

struct DownloadSettings {
  std::string curl_program = "curl";
  HostResolver resolve;  // the system resolver when empty
  // Judges each resolved address; tests let a loopback server stand in for a public host.
  std::function<bool(const url::Host&)> address_allowed = is_public_host;
  std::chrono::seconds time_limit = kPdfDownloadTimeLimit;
};

// The arguments of one request to address, pinned to `pinned` when the host is a name.
std::vector<std::string> download_arguments(const url::Url& address, const url::Host* pinned,
                                            std::chrono::seconds time_left);

// Downloads a checked address (from check_public_link). Blocks; runs on the blocking pool.
tl::expected<std::vector<uint8_t>, std::string> download_pdf(const std::string& address,
                                                             const DownloadSettings& settings = {});

// tesk_fetch_pdf (declared for the command table in shell/subsystem_commands.hpp): {url} -> the PDF's bytes as a raw reply,
// or the refusal text.

}  // namespace tesk::files
