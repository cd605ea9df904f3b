#include "service/upload/UploadedMark.h"

#include "foundation/json/Json.h"
#include "foundation/log/Log.h"
#include "foundation/platform/Text.h"
#include "service/upload/OutcomeJournal.h"

#include <fstream>

namespace fs = std::filesystem;

namespace UploadedMark {

namespace {

// Marks of earlier versions: a file ".<name, maybe cut>.done" beside the item, naming it whole.
constexpr std::string_view OLD_PREFIX = ".";
constexpr std::string_view OLD_SUFFIX = ".done";

bool isOldMark(const std::string& name)
{
    return name.size() > OLD_PREFIX.size() + OLD_SUFFIX.size() && name.starts_with(OLD_PREFIX) &&
           name.ends_with(OLD_SUFFIX);
}

// The item an old mark names ("item"; "item_hex", the name's bytes in hex, when it is no UTF-8
// text), or "" when it names none.
std::string namedItem(const json::Object& mark)
{
    const json::Value hex = mark.get("item_hex");
    if (!hex.isString())
        return mark.get("item").strOrEmpty();
    return fromHex(hex.strOrEmpty()).value_or(std::string());
}

std::optional<Outcome> outcomeNamed(const std::string& text)
{
    if (text == "uploaded")
        return Outcome::Uploaded;
    if (text == "rejected")
        return Outcome::Rejected;
    return std::nullopt;
}

OutcomeJournal& journalOf(const fs::path& item) { return OutcomeJournal::of(item.parent_path()); }

} // namespace

std::string toHex(std::string_view bytes)
{
    constexpr char HEX[] = "0123456789abcdef";
    std::string digits;
    digits.reserve(2 * bytes.size());
    for (const char c : bytes) {
        digits += HEX[static_cast<unsigned char>(c) >> 4];
        digits += HEX[static_cast<unsigned char>(c) & 0xF];
    }
    return digits;
}

std::optional<std::string> fromHex(std::string_view digits)
{
    const auto value = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    if (digits.size() % 2 != 0)
        return std::nullopt;
    std::string bytes;
    bytes.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = value(digits[i]);
        const int low = value(digits[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes += static_cast<char>(high << 4 | low);
    }
    return bytes;
}

OldMarks findOldMarks(const fs::path& folder)
{
    OldMarks found;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        if (!isOldMark(entry.path().filename().string()) || !entry.is_regular_file(ec))
            continue;
        found.files.push_back(entry.path());
        try {
            std::ifstream in(entry.path(), std::ios::binary);
            json::Object mark;
            in >> mark;
            const std::string item = namedItem(mark);
            const std::optional<Outcome> outcome = outcomeNamed(mark.get("outcome").strOrEmpty());
            // A mark that does not say whose it is protects nothing.
            if (outcome && !item.empty() && fs::path(item).filename() == item)
                found.outcomes.emplace_back(item, *outcome);
        } catch (const std::exception& e) {
            Log::line(LogPriority::Warning) << "Unreadable upload mark " << logQuoted(entry.path()) << ". " << e.what();
        }
    }
    return found;
}

bool isMark(const fs::path& path)
{
    const std::string name = path.filename().string();
    return name.starts_with(OutcomeJournal::FILE_NAME) || isOldMark(name);
}

void write(const fs::path& item, Outcome outcome, const std::string& openSession)
{
    journalOf(item).record(item.filename().string(), outcome, openSession);
}

std::string openSession(const fs::path& item)
{
    try {
        return journalOf(item).openSession(item.filename().string());
    } catch (const std::exception&) {
        return {}; // read() says why
    }
}

std::optional<Outcome> read(const fs::path& item)
{
    try {
        return journalOf(item).find(item.filename().string());
    } catch (const std::exception& e) {
        Log::line(LogPriority::Warning) << "Cannot read the upload outcomes beside " << logQuoted(item) << ". "
                                        << e.what();
    }
    return std::nullopt;
}

bool remove(const fs::path& item, std::string* error)
{
    try {
        journalOf(item).record(item.filename().string(), std::nullopt);
        return true;
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
    }
    return false;
}

bool forgetIfGone(const fs::path& item)
{
    std::error_code ec;
    if (fs::exists(fs::symlink_status(item, ec)) || !read(item))
        return true;
    std::string error;
    if (remove(item, &error)) {
        Log::line(LogPriority::Notice) << "Forgot the upload outcome of " << logQuoted(item)
                                       << ", an item disposed of earlier";
        return true;
    }
    Log::line(LogPriority::Warning) << "Failed to forget the upload outcome of " << logQuoted(item) << ". " << error;
    return false;
}

void flush() { OutcomeJournal::syncAll(); }

} // namespace UploadedMark
