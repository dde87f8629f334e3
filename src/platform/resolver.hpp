// Host names to addresses through the system resolver, as URL hosts (IPv4 or IPv6) so the
// callers judge them by the same rules as addresses written in a link.
#pragma once

#include <string>
#include <vector>

#include <tl/expected.hpp>
#include <tesk/url.hpp>

namespace tesk::platform {

// Every address the name has (duplicates removed, in the resolver's order); the error is the
// resolver's description when the name has none.
tl::expected<std::vector<url::Host>, std::string> resolve_host(const std::string& name);

}  // namespace tesk::platform
