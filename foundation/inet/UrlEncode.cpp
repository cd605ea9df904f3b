#include "foundation/inet/UrlEncode.h"

#include "foundation/inet/Exc.h"

#include <climits>
#include <curl/curl.h>
#include <memory>

namespace Inet {

std::string urlEncode(std::string_view text)
{
    // libcurl takes a length of 0 as "up to the terminating zero".
    if (text.empty())
        return {};
    if (text.size() > INT_MAX)
        throw Exc("URL encoding failed");
    // Since libcurl 7.82 escaping needs no handle.
    const std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), &curl_free);
    if (!escaped)
        throw Exc("URL encoding failed");
    return escaped.get();
}

} // namespace Inet
