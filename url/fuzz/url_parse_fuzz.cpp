// Fuzz target for the URL parser: the input up to the first line feed is the address, the rest
// its base. Whatever parses must serialize to an address that parses back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tesk/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t lf = all.find('\n');
  std::string_view input = all.substr(0, lf);
  auto parsed = lf == std::string_view::npos ? tesk::url::parse(input) : tesk::url::parse(input, all.substr(lf + 1));
  if (!parsed) return 0;
  std::string href = parsed->href();
  auto again = tesk::url::parse(href);
  if (!again || again->href() != href) std::abort();
  return 0;
}
