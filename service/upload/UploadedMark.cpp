#include "service/upload/UploadedMark.h"

#include "foundation/encrypt/Sha2.h"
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
// The longest name a mark may carry: the mark and its temporary name fit in a file name.
constexpr std::size_t NAME_ROOM = FileNames::NAME_MAX_BYTES - TEMP_SUFFIX_BYTES - PREFIX.size() - SUFFIX.size();
// A longer name is cut and followed by "." and this many hex digits of the whole name's SHA-256.
constexpr std::size_t DIGEST_DIGITS = 32;
// Names up to this length are kept whole in the mark's name; a cut name with its digest is always
// longer than this, so that no whole name can pose as another item's cut one.
constexpr std::size_t WHOLE_NAME_BYTES = NAME_ROOM - 1 - DIGEST_DIGITS;

const char* outcomeName(Outcome outcome) { return outcome == Outcome::Uploaded ? "uploaded" : "rejected"; }

std::string toHex(std::string_view bytes)
{
    constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += HEX[static_cast<unsigned char>(c) >> 4];
        out += HEX[static_cast<unsigned char>(c) & 0xF];
    }
    return out;
}

// Where marks were kept before: the name cut to fit, which two long names could share. Read (and
// removed) only for the very item it names.
fs::path legacyPathFor(const fs::path& item)
{
    return item.parent_path() /
           (std::string(PREFIX) + FileNames::fit(item.filename().string(), SUFFIX, NAME_ROOM + SUFFIX.size()));
}

// The item a mark names ("item"; "item_hex", the name's bytes in hex, when it is no UTF-8
// text), or "" when it names none.
std::string namedItem(const json::Object& mark)
{
    const json::Value hex = mark.get("item_hex");
    if (!json_is_string(hex.raw()))
        return mark.get("item").strOrEmpty();
    const std::string digits = hex.strOrEmpty();
    if (digits.size() % 2 != 0 || digits.find_first_not_of("0123456789abcdef") != std::string::npos)
        return {};
    std::string name;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        name += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return name;
}

struct Found {
    std::string item;
    std::optional<Outcome> outcome;
};

// What the mark file says; nothing when there is none or it cannot be read.
std::optional<Found> readMark(const fs::path& mark)
{
    std::ifstream in(mark, std::ios::binary);
    if (!in)
        return std::nullopt;
    try {
        json::Object content;
        in >> content;
        Found found{namedItem(content), std::nullopt};
        const std::string outcome = content.get("outcome").strOrEmpty();
        if (outcome == outcomeName(Outcome::Uploaded))
            found.outcome = Outcome::Uploaded;
        else if (outcome == outcomeName(Outcome::Rejected))
            found.outcome = Outcome::Rejected;
        return found;
    } catch (const std::exception& e) {
        Log::line(LogPriority::Warning) << "Unreadable upload mark " << logQuoted(mark) << ". " << e.what();
    }
    return std::nullopt;
}

// The mark at `mark` if it names the item; never another item's.
std::optional<Outcome> outcomeAt(const fs::path& mark, const fs::path& item)
{
    const std::optional<Found> found = readMark(mark);
    return found && found->item == item.filename().string() ? found->outcome : std::nullopt;
}

bool removeFile(const fs::path& mark, std::string* error)
{
    std::error_code ec;
    fs::remove(mark, ec);
    if (ec && error)
        *error = ec.message();
    return !ec;
}

} // namespace

fs::path pathFor(const fs::path& item)
{
    const std::string name = item.filename().string();
    if (name.size() <= WHOLE_NAME_BYTES)
        return item.parent_path() / (std::string(PREFIX) + name + std::string(SUFFIX));
    // Cut at a character where the name is UTF-8, else at the byte: the cut keeps its length.
    std::string cut = cutUtf8(name, WHOLE_NAME_BYTES);
    if (cut.size() + 3 < WHOLE_NAME_BYTES)
        cut = name.substr(0, WHOLE_NAME_BYTES);
    return item.parent_path() / (std::string(PREFIX) + cut + "." + Encrypt::sha256(name).substr(0, DIGEST_DIGITS) +
                                 std::string(SUFFIX));
}

bool isMark(const fs::path& path)
{
    const std::string name = path.filename().string();
    return name.size() > PREFIX.size() + SUFFIX.size() && name.starts_with(PREFIX) && name.ends_with(SUFFIX);
}

void write(const fs::path& item, Outcome outcome)
{
    json::Object mark;
    // The mark's own name may be cut: its content names the item whole.
    const std::string name = item.filename().string();
    if (isUtf8(name))
        mark.set("item", name);
    else
        mark.set("item_hex", toHex(name));
    mark.set("outcome", outcomeName(outcome));
    writeDurably(pathFor(item), mark.toText());
}

std::optional<Outcome> read(const fs::path& item)
{
    if (const std::optional<Outcome> outcome = outcomeAt(pathFor(item), item))
        return outcome;
    const fs::path legacy = legacyPathFor(item);
    return legacy != pathFor(item) ? outcomeAt(legacy, item) : std::nullopt;
}

bool remove(const fs::path& item, std::string* error)
{
    const fs::path mark = pathFor(item);
    const fs::path legacy = legacyPathFor(item);
    if (legacy != mark && outcomeAt(legacy, item) && !removeFile(legacy, error))
        return false;
    return removeFile(mark, error);
}

bool removeIfOrphan(const fs::path& mark)
{
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(mark, ec)))
        return true;
    // A mark that does not say whose it is protects nothing.
    const std::optional<Found> found = readMark(mark);
    const std::string item = found ? found->item : std::string();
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
