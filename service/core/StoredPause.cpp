/*
 * Keeps an administrator's pause as a small JSON object in a file beside the configuration, read
 * and written through OwnFile. OwnFile's outcomes are mapped onto the four kinds a start can find.
 * Only an object with exactly a positive integer since and a UTF-8 string by of at most
 * MAX_BY_BYTES bytes counts as a pause; any other file that is the service's own is Damaged.
 */
#include "service/core/StoredPause.h"

#include "foundation/json/Json.h"
#include "foundation/platform/ProductPaths.h"
#include "foundation/platform/Text.h"
#include "service/core/OwnFile.h"

namespace fs = std::filesystem;

namespace StoredPause {

namespace {

constexpr std::size_t MAX_FILE_BYTES = 4096;
constexpr std::size_t MAX_BY_BYTES = 512;

Found damaged(std::string problem, std::int64_t written)
{
    Found found;
    found.kind = Found::Kind::Damaged;
    found.record.since = written;
    found.problem = std::move(problem);
    return found;
}

} // namespace

fs::path file() { return ProductPaths::defCfgPath().parent_path() / "CVZuziSvcPause.json"; }

Found read(const fs::path& file)
{
    const OwnFile::Found stored = OwnFile::read(file, MAX_FILE_BYTES);
    switch (stored.kind) {
    case OwnFile::Found::Kind::Missing:
        return {};
    case OwnFile::Found::Kind::Foreign: {
        Found found;
        found.kind = Found::Kind::Foreign;
        found.problem = stored.problem;
        return found;
    }
    // An unreadable file of the service's own counts as Damaged, which keeps the service paused.
    // Its since is the file's write time when known, else 0.
    case OwnFile::Found::Kind::Unreadable:
        return damaged(stored.problem, stored.written);
    case OwnFile::Found::Kind::Read:
        break;
    }
    json::Object o;
    try {
        o = json::strToObject(stored.text);
    } catch (const std::exception& e) {
        return damaged(std::string("no JSON object: ") + e.what(), stored.written);
    }
    const json::Value since = o.get("since");
    const json::Value by = o.get("by");
    // For example, {"since": 0, "by": "ops"}, or any object with a third key, reads as Damaged.
    if (o.size() != 2 || !since.isInteger() || since.intOrZero() <= 0 || !by.isString() ||
        by.strOrEmpty().size() > MAX_BY_BYTES || !isUtf8(by.strOrEmpty()))
        return damaged("not {\"since\": SECONDS, \"by\": TEXT}", stored.written);
    Found found;
    found.kind = Found::Kind::Pause;
    found.record = {since.intOrZero(), by.strOrEmpty()};
    return found;
}

bool write(const fs::path& file, const Record& record, std::string* error)
{
    json::Object o;
    // by is cut to MAX_BY_BYTES, the length read accepts, so a long client name alone does not
    // make the stored pause read back as Damaged.
    o.set("since", static_cast<long long>(record.since)).set("by", cutUtf8(record.by, MAX_BY_BYTES));
    return OwnFile::write(file, o.toText(true) + "\n", error);
}

bool remove(const fs::path& file, std::string* error) { return OwnFile::remove(file, error); }

} // namespace StoredPause
