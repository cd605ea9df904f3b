#include "CVZuzi/core/DropChecks.h"

#include "foundation/NoCase.h"
#include "foundation/log/Log.h"
#include "foundation/platform/Text.h"

#include <system_error>

namespace DropChecks {

namespace {

constexpr const char* TITLE_FILE = "set_title.json";

bool holdsJsonFile(const fs::path& folder)
{
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec))
        if (equalsNoCase(entry.path().extension().string(), ".json"))
            return true;
    return false;
}

bool isEmptyFolder(const fs::path& folder)
{
    std::error_code ec;
    return fs::directory_iterator(folder, ec) == fs::directory_iterator();
}

} // namespace

Checked checkItems(const Settings& settings, const std::vector<fs::path>& paths)
{
    Checked checked;
    for (const fs::path& item : paths) {
        if (settings.isIgnoredExtension(item))
            continue;
        const fs::path bad = settings.checkPathForAcceptedExts(item);
        if (!bad.empty()) {
            Log::line(LogPriority::Warning) << "Drop operation failed because " << logQuoted(item) << ", "
                                            << logQuoted(bad) << " is not acceptable";
            return {{},
                    "Drop operation failed.\n\nCan not send for upload \"" + item.string() + "\".\n\"" +
                        bad.filename().string() + "\" has unacceptable file type"};
        }
        checked.items.push_back(item);
    }
    if (checked.items.empty() && !paths.empty()) {
        Log::line(LogPriority::Warning) << "Drop operation failed because all items are ignorable";
        checked.refusal = "Drop operation failed.\n\nAll items ignorable.";
    }
    return checked;
}

Prepared prepareItem(const std::shared_ptr<Ipc::CmdProcessorI>& processor, const Settings& settings,
                     const fs::path& item)
{
    auto cmd = std::make_shared<Ipc::FileDrop>(processor, item);
    std::error_code ec;
    if (fs::is_directory(item, ec)) {
        if (isEmptyFolder(item))
            return {nullptr, logQuoted(item) + " is empty"};
        if (settings.useDirName() && !holdsJsonFile(item)) {
            json::Object title;
            title.set("title", item.filename().string());
            cmd->addMemFile(TITLE_FILE, title.toText());
        }
    }
    if (!cmd->prepareReq())
        return {nullptr, "Item(s) at \"" + item.string() + "\" is empty or not accessible"};
    return {cmd, {}};
}

std::string summary(const std::vector<fs::path>& items, bool copy)
{
    if (items.empty())
        return {};
    constexpr std::size_t LISTED_LENGTH = 50;
    std::string text = copy ? "Copy of " : "";
    std::size_t length = 0;
    for (std::size_t i = 0; i < items.size() && length < LISTED_LENGTH; ++i) {
        const std::string name = items[i].filename().string();
        text += ::logQuoted(fs::path(name));
        const bool last = i + 1 == items.size();
        if (!last)
            text += ", ";
        length += name.size() + 4;
        if (!last && length >= LISTED_LENGTH)
            text += "... (" + std::to_string(items.size()) + " items)";
    }
    return text + " dropped for upload";
}

SentItem::SentItem(fs::path item, const std::vector<Ipc::FileDrop::DiskFile>& files) : m_item(std::move(item))
{
    for (const Ipc::FileDrop::DiskFile& file : files) {
        Snapshot snapshot{file.path, file.size, {}, false};
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(file.path, ec);
        const std::uintmax_t size = fs::file_size(file.path, ec);
        if (!ec && fs::is_regular_file(status) && size == file.size) {
            snapshot.modified = fs::last_write_time(file.path, ec);
            snapshot.seen = !ec;
        }
        m_files.push_back(std::move(snapshot));
    }
}

std::vector<std::string> SentItem::remove() const
{
    std::vector<std::string> kept;
    for (const Snapshot& file : m_files) {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(file.path, ec);
        const bool unchanged = file.seen && fs::is_regular_file(status) && fs::file_size(file.path, ec) == file.size &&
                               !ec && fs::last_write_time(file.path, ec) == file.modified && !ec;
        if (!unchanged) {
            kept.push_back(logQuoted(file.path) +
                           (file.seen ? " kept: it changed after it was sent" : " kept: it is not a plain file"));
            continue;
        }
        if (!fs::remove(file.path, ec))
            kept.push_back(logQuoted(file.path) + " kept: " + (ec ? ec.message() : "it is gone"));
    }
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(m_item, ec))) {
        if (!isEmptyFolder(m_item))
            kept.push_back(logQuoted(m_item) + " kept: it holds what was not sent");
        else if (!fs::remove(m_item, ec))
            kept.push_back(logQuoted(m_item) + " kept: " + ec.message());
    }
    if (!kept.empty())
        for (const std::string& why : kept)
            Log::line(LogPriority::Warning) << "File drop left a local item in place. " << why;
    return kept;
}

} // namespace DropChecks
