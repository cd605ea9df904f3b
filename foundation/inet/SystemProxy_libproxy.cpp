#include "foundation/inet/SystemProxy.h"

#include <proxy.h>

#include <memory>

namespace Inet {

std::optional<std::vector<std::string>> systemProxiesFor(const std::string& url)
{
    const std::unique_ptr<pxProxyFactory, decltype(&px_proxy_factory_free)> factory(px_proxy_factory_new(),
                                                                                    &px_proxy_factory_free);
    if (!factory)
        return std::nullopt;
    const std::unique_ptr<char*, decltype(&px_proxy_factory_free_proxies)> proxies(
        px_proxy_factory_get_proxies(factory.get(), url.c_str()), &px_proxy_factory_free_proxies);
    std::vector<std::string> result;
    for (char** p = proxies.get(); p && *p; ++p)
        result.emplace_back(*p);
    return result;
}

} // namespace Inet
