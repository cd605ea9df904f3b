#include "service/core/OutgoingFolders.h"

#include "foundation/json/Json.h"
#include "foundation/log/Log.h"
#include "foundation/platform/DiskEntries.h"
#include "foundation/platform/DiskSteps.h"
#include "foundation/platform/FileMoves.h"
#include "foundation/platform/ProductPaths.h"
#include "foundation/platform/Text.h"
#include "service/core/OwnFile.h"
#include "service/monitor/DirMonitor.h"
#include "service/upload/ItemOnDisk.h"
#include "service/upload/SessionFolders.h"
#include "service/upload/UploadedMark.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace OutgoingFolders {

namespace {

constexpr std::size_t MAX_FILE_BYTES = 65536;
constexpr const char* KEY = "outgoing";

// Moves one item with its outcome: the outcome is recorded in `to`'s folder first, so that a
// crash between the two leaves the item where it was with its outcome in both.
bool moveItem(const fs::path& item, const fs::path& to, const std::function<bool()>& goOn)
{
    std::error_code ec;
    if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) {
        Log::line(LogPriority::Warning) << "Cannot move " << logQuoted(item)
                                        << " from an earlier Outgoing folder: " << logQuoted(to) << " is taken";
        return false;
    }
    const std::optional<UploadedMark::Outcome> outcome = UploadedMark::read(item);
    if (outcome) {
        try {
            UploadedMark::write(to, *outcome, UploadedMark::openSession(item));
        } catch (const std::exception& e) {
            Log::line(LogPriority::Warning) << "Cannot move " << logQuoted(item)
                                            << " from an earlier Outgoing folder: its upload outcome cannot be "
                                               "recorded beside "
                                            << logQuoted(to) << ". " << e.what();
            return false;
        }
    }
    DiskSteps::step("move the item from an earlier Outgoing folder");
    if (!FileMoves::move(item, to, goOn)) {
        std::string error;
        if (outcome && !UploadedMark::remove(to, &error))
            Log::line(LogPriority::Warning) << "Failed to forget the upload outcome of " << logQuoted(to)
                                            << ", an item that stayed in an earlier Outgoing folder. " << error;
        return false;
    }
    // The earlier folder may be Outgoing again some day: a new item of the same name must not be
    // taken for this one.
    if (outcome && !UploadedMark::forgetIfGone(item))
        Log::line(LogPriority::Warning) << "The earlier Outgoing folder keeps the upload outcome of " << logQuoted(item)
                                        << " until its next start";
    Log::line(LogPriority::Notice) << "Moved " << logQuoted(item) << " from an earlier Outgoing folder to "
                                   << logQuoted(to);
    return true;
}

} // namespace

fs::path file() { return ProductPaths::defCfgPath().parent_path() / "CVZuziSvcOutgoing.json"; }

std::vector<fs::path> read(const fs::path& file)
{
    const OwnFile::Found stored = OwnFile::read(file, MAX_FILE_BYTES);
    std::string problem = stored.problem;
    std::vector<fs::path> folders;
    if (stored.kind == OwnFile::Found::Kind::Missing)
        return folders;
    if (stored.kind == OwnFile::Found::Kind::Read) {
        try {
            const json::Object o = json::strToObject(stored.text);
            const json::Value list = o.get(KEY);
            if (o.size() != 1 || !list.isArray())
                throw std::runtime_error("not {\"" + std::string(KEY) + "\": [FOLDER, ...]}");
            const json::Array array(list);
            for (std::size_t i = 0; i < array.size(); ++i) {
                const json::Value folder = array.at(i);
                const fs::path path(folder.strOrEmpty());
                if (!folder.isString() || !path.is_absolute() || path.lexically_normal() != path)
                    throw std::runtime_error("its entry " + std::to_string(i) + " is no absolute folder");
                folders.push_back(path);
            }
            return folders;
        } catch (const std::exception& e) {
            problem = e.what();
            folders.clear();
        }
    }
    Log::line(LogPriority::Warning) << "Passing over the record of Outgoing folders " << logQuoted(file) << ": "
                                    << problem;
    return folders;
}

bool write(const fs::path& file, const std::vector<fs::path>& folders, std::string* error)
{
    json::Array list;
    for (const fs::path& folder : folders)
        list.append(folder.string());
    json::Object o;
    o.set(KEY, list);
    DiskSteps::step("write the record of Outgoing folders");
    return OwnFile::write(file, o.toText(true) + "\n", error);
}

std::vector<fs::path> moveItems(const fs::path& from, const fs::path& to, const std::function<bool()>& goOn)
{
    // Items of sessions cut short go back to `from` first, and packings cut short are finished;
    // the session folders the server is done with go to `to`'s, to be disposed of from there.
    std::vector<std::pair<fs::path, fs::path>> moves;
    if (const std::vector<fs::path> done = SessionFolders::recover(from); !done.empty()) {
        const fs::path sessions = SessionFolders::sessionsFolder(to);
        if (const std::error_code ec = makePrivateFolder(sessions); ec && ec != std::errc::file_exists)
            Log::line(LogPriority::Warning)
                << "Cannot make the folder of the upload sessions " << logQuoted(sessions) << ": " << ec.message();
        for (const fs::path& folder : done)
            moves.emplace_back(folder, sessions / folder.filename());
    }
    ItemOnDisk::finishPacking(from);
    std::vector<fs::path> items;
    for (const fs::directory_entry& entry : fs::directory_iterator(from))
        if (!isIgnorable(entry.path()))
            items.push_back(entry.path());
    std::sort(items.begin(), items.end());
    for (const fs::path& item : items)
        moves.emplace_back(item, to / item.filename());
    std::vector<fs::path> left;
    for (const auto& [item, target] : moves)
        if (!goOn() || !moveItem(item, target, goOn))
            left.push_back(item);
    return left;
}

} // namespace OutgoingFolders
