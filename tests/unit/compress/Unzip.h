#pragma once

#include "foundation/NoCopy.h"
#include "foundation/encrypt/MemBuffer.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Compress {

// Reads a zip archive through minizip, for the tests (the service only writes archives). Entry names are compared byte for byte, letter case included.
// Entries whose sizes need ZIP64 fields (4 GiB and more) are listed, but reading their content fails. Every failure throws ZipExc.
class Unzip : NoCopyAssignMove {
public:
    // The prefix that selects the entries at the archive's root.
    static constexpr std::string_view ROOT_FILES_PREFIX = "*";

    explicit Unzip(const std::filesystem::path& path);
    ~Unzip() = default;

    // Entry names beginning with the prefix (all for ""; root entries for ROOT_FILES_PREFIX),
    // in archive order.
    std::vector<std::string> filePathsWithPrefix(const std::string& prefix);
    // False, with the buffer untouched, when there is no such entry.
    bool getFileData(const std::string& entryName, MemBuffer<0>& buffer);
    MemBuffer<0> getExisitingFileData(const std::string& entryName);
    std::string getExistingFileStrData(const std::string& entryName);

private:
    // The error texts of a walk over the entries, one for each step that can fail.
    struct WalkErrors {
        std::string info, name, step;
    };
    // Calls `visit` with each entry's name, the archive positioned on that entry, until it answers false.
    void forEachEntry(const std::function<bool(const std::string&)>& visit, const WalkErrors& errors);

    std::filesystem::path m_path;
    struct HandleCloser {
        void operator()(void* handle) const;
    };
    std::unique_ptr<void, HandleCloser> m_handle; // minizip's unzFile
};

} // namespace Compress
