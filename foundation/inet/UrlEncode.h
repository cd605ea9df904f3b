#pragma once

#include <string>
#include <string_view>

namespace Inet {

// Percent-encodes every byte but letters, digits and "-._~", as a URL path segment or a query
// value needs it, with upper-case hexadecimal digits.
std::string urlEncode(std::string_view text);

} // namespace Inet
