#pragma once
// What a client checks before it drops files and folders on the service, and what it removes
// afterwards when the user moves them instead of copying.

#include "common/commands/FileDrop.h"
#include "common/settings/Settings.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace DropChecks {

namespace fs = std::filesystem;

struct Checked {
    std::vector<fs::path> items; // to send, in the order given
    std::string refusal;         // for the user, when nothing at all may be sent
};
// Leaves out the items whose extension the service ignores; one item holding a file the service
// does not accept refuses the whole drop, and so does a drop of ignorable items only.
Checked checkItems(const Settings& settings, const std::vector<fs::path>& paths);

struct Prepared {
    std::shared_ptr<Ipc::FileDrop> cmd; // ready to send, unless error is set
    std::string error;
};
// The command for one item: a folder's files (with a title file when the service names packs
// after their folder and the folder brings no JSON file of its own), or the file itself.
Prepared prepareItem(const std::shared_ptr<Ipc::CmdProcessorI>& processor, const Settings& settings,
                     const fs::path& item);

// "Copy of "a.pdf", "b.pdf" dropped for upload"; empty when no item was dropped.
std::string summary(const std::vector<fs::path>& items, bool copy);

// The files one item sent, as they were before they went out. After the service confirmed
// the drop, remove() deletes the files that are unchanged since, and the folder when that
// leaves it empty; anything else stays where it is.
class SentItem {
public:
    SentItem(fs::path item, const std::vector<Ipc::FileDrop::DiskFile>& files);
    // What stayed and why, one text per path kept.
    std::vector<std::string> remove() const;

private:
    struct Snapshot {
        fs::path path;
        std::uint64_t size = 0;
        fs::file_time_type modified;
        bool seen = false;
    };
    fs::path m_item;
    std::vector<Snapshot> m_files;
};

} // namespace DropChecks
