#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace Inet {

// ASCII prefix test ignoring letter case, for URL schemes.
inline bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

} // namespace Inet
