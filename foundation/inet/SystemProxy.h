#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Inet {

// The proxies the system's configuration names for a URL, best first. An entry "direct://"
// means no proxy. Nothing when the system's proxy configuration cannot be reached at all.
std::optional<std::vector<std::string>> systemProxiesFor(const std::string& url);

} // namespace Inet
