#include "service/upload/FileNames.h"

namespace fs = std::filesystem;

namespace FileNames {

namespace {

constexpr std::string_view PARTIAL_PREFIX = ".";
constexpr std::string_view PARTIAL_SUFFIX = ".partial";
constexpr std::string_view ARCHIVE_SUFFIX = ".zip";

} // namespace

std::string fit(std::string_view stem, std::string_view suffix, std::size_t limit)
{
    std::size_t keep = suffix.size() >= limit ? 0 : std::min(stem.size(), limit - suffix.size());
    // Back off to the start of a character: UTF-8 continuation bytes are 10xxxxxx.
    while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80)
        --keep;
    return std::string(stem.substr(0, keep)) + std::string(suffix);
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
    return name.starts_with(PARTIAL_PREFIX) && name.ends_with(std::string(ARCHIVE_SUFFIX) + std::string(PARTIAL_SUFFIX));
}

} // namespace FileNames
