#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Names the service makes from an item's name (its archive, its backup copy) must fit the file
// system's limit of 255 bytes per name; a name too long is shortened at a UTF-8 character
// boundary, never inside a character.
namespace FileNames {

constexpr std::size_t NAME_MAX_BYTES = 255;

// stem + suffix, with the stem cut so that the whole takes at most `limit` bytes.
std::string fit(std::string_view stem, std::string_view suffix, std::size_t limit = NAME_MAX_BYTES);

// Where an item's zip archive goes: beside it, named after it with ".zip" (room is kept for the
// archive's partial name while it is written).
std::filesystem::path archivePathFor(const std::filesystem::path& item);

// The partial name an archive has while it is written; the service ignores such names.
std::filesystem::path partialArchivePath(const std::filesystem::path& archive);
bool isPartialArchive(const std::filesystem::path& path);
// The hidden name the packed item has once its archive is whole, until it is removed; the archive
// it belongs to (from either hidden name).
std::filesystem::path packedItemPath(const std::filesystem::path& archive);
bool isPackedItem(const std::filesystem::path& path);
std::filesystem::path archiveOf(const std::filesystem::path& hidden);

} // namespace FileNames
