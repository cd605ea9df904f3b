#pragma once

#include "foundation/NoCopy.h"
#include "foundation/platform/ItemTree.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Compress {

// Writes a zip archive. A file's entry carries its modification time, an entry from memory the
// time it was written; entries carry no attributes, extra fields or comment. They are deflated
// at the level given at construction, in ZIP64 form where they need it. Every failure throws
// ZipExc.
class Zip : NoCopyAssignMove {
public:
    // Adds to an existing archive, else creates one. level: -1 for zlib's default, or 0 to 9.
    Zip(const std::filesystem::path& path, int level);
    // Closes the archive if close() was not called; a failure to do so goes unnoticed here.
    ~Zip() = default;

    // goOn, when set, is asked after every megabyte read; false stops at once and the call
    // returns false, leaving the archive unfinished (to be thrown away).
    bool addFile(const std::string& entryName, const ItemFile& file, const std::function<bool()>& goOn = {});
    // Opens the file as ItemFile::open(filePath) does, then adds it.
    bool addFile(const std::string& entryName, const std::filesystem::path& filePath,
                 const std::function<bool()>& goOn = {});
    void addFileFromData(const std::string& entryName, const void* bytes, std::uint32_t length);
    // Adds every file of its own that `listed` (listItem(dir, ...)) shows directly inside `dir`
    // as prefix + file name, in name order, each opened as it was listed. goOn, when set, is
    // asked as in addFile; false stops the walk and the call returns false.
    bool addListedFiles(const std::filesystem::path& dir, const std::vector<ItemEntry>& listed,
                        const std::string& prefix, const std::function<bool()>& goOn = {});

    // Writes the central directory. Only an archive whose close() returned is complete.
    void close();

private:
    void openEntry(const std::string& entryName, bool zip64, std::int64_t modifiedSeconds);
    void writeEntry(const std::string& entryName, const void* bytes, unsigned length);
    void closeEntry(const std::string& entryName);

    std::filesystem::path m_path;
    struct HandleCloser {
        void operator()(void* handle) const;
    };
    std::unique_ptr<void, HandleCloser> m_handle; // minizip's zipFile
    int m_level;
};

} // namespace Compress
