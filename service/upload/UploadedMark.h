#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The durable note beside an item in Outgoing that the server is done with it: it went up and
// was verified, or it was rejected. It is written before the item is disposed of and removed
// once the item is gone, so that after any restart or crash a marked item is only disposed of,
// never sent again. The mark is a hidden file (".<item name>.done"), which the scans pass by.
namespace UploadedMark {

enum class Outcome { Uploaded, Rejected };

std::filesystem::path pathFor(const std::filesystem::path& item);
bool isMark(const std::filesystem::path& path);

// Writes the mark durably (synced, then renamed into place); throws on failure.
void write(const std::filesystem::path& item, Outcome outcome);
// The outcome marked for the item, if a readable mark of this very item is there.
std::optional<Outcome> read(const std::filesystem::path& item);
// Removes the item's mark; false (and the reason in *error) when one is left.
bool remove(const std::filesystem::path& item, std::string* error = nullptr);
// Removes the mark if its item is gone (a crash between disposal and the mark's removal), so
// that a later item of the same name is not taken for a done one. False while such a mark stays.
bool removeIfOrphan(const std::filesystem::path& mark);

} // namespace UploadedMark
