#include "CVZuzi/core/RecentUploads.h"

#include "foundation/platform/LocalTime.h"
#include "foundation/platform/Text.h"

#include <ctime>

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

std::string uploadedCell(std::int64_t secondsSince1970)
{
    if (secondsSince1970 == 0)
        return {};
    const std::optional<std::tm> local = localTime(static_cast<std::time_t>(secondsSince1970));
    char text[64];
    const std::size_t length = local ? std::strftime(text, sizeof text, "%a %d %b %Y %H:%M:%S", &*local) : 0;
    return length ? std::string(text, length) : std::to_string(secondsSince1970);
}

} // namespace RecentUploads
