#include "service/upload/UploadedMark.h"

#include "foundation/json/Json.h"
#include "foundation/log/Log.h"
#include "foundation/platform/Platform.h"
#include "service/upload/FileNames.h"

#include <fstream>

namespace fs = std::filesystem;

namespace UploadedMark {

// Writes bytes to `file` so that a crash leaves the old state or the new file whole.
void writeDurably(const fs::path& file, const std::string& bytes); // UploadedMark_posix.cpp

namespace {

constexpr std::string_view PREFIX = ".";
constexpr std::string_view SUFFIX = ".done";
// Room for the temporary name the durable write uses beside the mark.
constexpr std::size_t TEMP_SUFFIX_BYTES = 11;

const char* outcomeName(Outcome outcome) { return outcome == Outcome::Uploaded ? "uploaded" : "rejected"; }

} // namespace

fs::path pathFor(const fs::path& item)
{
    const std::size_t room = FileNames::NAME_MAX_BYTES - PREFIX.size() - TEMP_SUFFIX_BYTES;
    return item.parent_path() / (std::string(PREFIX) + FileNames::fit(item.filename().string(), SUFFIX, room));
}

bool isMark(const fs::path& path)
{
    const std::string name = path.filename().string();
    return name.size() > PREFIX.size() + SUFFIX.size() && name.starts_with(PREFIX) && name.ends_with(SUFFIX);
}

void write(const fs::path& item, Outcome outcome)
{
    json::Object mark;
    // A long name is cut in the mark's file name: the whole name tells whose mark it is.
    mark.set("item", item.filename().string()).set("outcome", outcomeName(outcome));
    writeDurably(pathFor(item), mark.toText());
}

std::optional<Outcome> read(const fs::path& item)
{
    std::ifstream in(pathFor(item), std::ios::binary);
    if (!in)
        return std::nullopt;
    try {
        json::Object mark;
        in >> mark;
        if (mark.get("item").strOrEmpty() != item.filename().string())
            return std::nullopt;
        const std::string outcome = mark.get("outcome").strOrEmpty();
        if (outcome == outcomeName(Outcome::Uploaded))
            return Outcome::Uploaded;
        if (outcome == outcomeName(Outcome::Rejected))
            return Outcome::Rejected;
    } catch (const std::exception& e) {
        Log::line(LogPriority::Warning) << "Unreadable upload mark " << logQuoted(pathFor(item)) << ". " << e.what();
    }
    return std::nullopt;
}

bool remove(const fs::path& item, std::string* error)
{
    std::error_code ec;
    fs::remove(pathFor(item), ec);
    if (ec && error)
        *error = ec.message();
    return !ec;
}

bool removeIfOrphan(const fs::path& mark)
{
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(mark, ec)))
        return true;
    // A mark that does not say whose it is protects nothing.
    std::string item;
    try {
        std::ifstream in(mark, std::ios::binary);
        json::Object content;
        in >> content;
        item = content.get("item").strOrEmpty();
    } catch (const std::exception&) {
    }
    if (!item.empty() && fs::path(item).filename() == item && fs::exists(fs::symlink_status(mark.parent_path() / item, ec)))
        return true;
    fs::remove(mark, ec);
    if (ec) {
        Log::line(LogPriority::Warning) << "Failed to remove the upload mark " << logQuoted(mark) << ". " << ec.message();
        return false;
    }
    Log::line(LogPriority::Notice) << "Removed the upload mark " << logQuoted(mark) << " of an item disposed of earlier";
    return true;
}

} // namespace UploadedMark
