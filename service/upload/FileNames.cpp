#include "service/upload/FileNames.h"

#include "foundation/platform/Text.h"

namespace fs = std::filesystem;

namespace FileNames {

namespace {

constexpr std::string_view PARTIAL_PREFIX = ".";
constexpr std::string_view PARTIAL_SUFFIX = ".partial";
constexpr std::string_view PACKED_SUFFIX = ".packed"; // no longer than PARTIAL_SUFFIX
constexpr std::string_view ARCHIVE_SUFFIX = ".zip";

} // namespace

std::string fit(std::string_view stem, std::string_view suffix, std::size_t limit)
{
    return cutUtf8(stem, suffix.size() >= limit ? 0 : limit - suffix.size()) + std::string(suffix);
}

fs::path archivePathFor(const fs::path& item)
{
    const std::size_t room = NAME_MAX_BYTES - PARTIAL_PREFIX.size() - PARTIAL_SUFFIX.size();
    return item.parent_path() / fit(item.filename().string(), ARCHIVE_SUFFIX, room);
}

fs::path partialArchivePath(const fs::path& archive)
{
    // The leading dot makes the folder monitor and the restart scan pass it by.
    return archive.parent_path() /
           (std::string(PARTIAL_PREFIX) + archive.filename().string() + std::string(PARTIAL_SUFFIX));
}

bool isPartialArchive(const fs::path& path)
{
    const std::string name = path.filename().string();
    return name.starts_with(PARTIAL_PREFIX) &&
           name.ends_with(std::string(ARCHIVE_SUFFIX) + std::string(PARTIAL_SUFFIX));
}

fs::path packedItemPath(const fs::path& archive)
{
    return archive.parent_path() /
           (std::string(PARTIAL_PREFIX) + archive.filename().string() + std::string(PACKED_SUFFIX));
}

bool isPackedItem(const fs::path& path)
{
    const std::string name = path.filename().string();
    return name.starts_with(PARTIAL_PREFIX) && name.ends_with(std::string(ARCHIVE_SUFFIX) + std::string(PACKED_SUFFIX));
}

fs::path archiveOf(const fs::path& hidden)
{
    const std::string name = hidden.filename().string();
    const std::size_t suffix = isPackedItem(hidden) ? PACKED_SUFFIX.size() : PARTIAL_SUFFIX.size();
    return hidden.parent_path() / name.substr(PARTIAL_PREFIX.size(), name.size() - PARTIAL_PREFIX.size() - suffix);
}

} // namespace FileNames
