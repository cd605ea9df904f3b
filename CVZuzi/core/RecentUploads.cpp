#include "CVZuzi/core/RecentUploads.h"

#include "foundation/platform/Text.h"

namespace RecentUploads {

std::string documentsCell(const std::vector<std::string>& names)
{
    constexpr std::size_t LIMIT = 99, KEPT = 96;
    if (names.empty())
        return {};
    if (names.front().size() > LIMIT)
        return cutUtf8(names.front(), KEPT) + "...";
    std::string joined = names.front();
    for (std::size_t i = 1; i < names.size(); ++i) {
        joined += " + " + names[i];
        if (joined.size() > LIMIT)
            return cutUtf8(joined, KEPT) + " + ... ";
    }
    return joined;
}

} // namespace RecentUploads
