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

class ArchiveFile;

// Writes a zip archive. A file's entry carries its modification time, an entry from memory the
// time it was written; entries carry no attributes or comment, and no extra field but ZIP64's.
// They are deflated at the level given at construction, in ZIP64 form where they need it, and
// their data is streamed: memory holds a block of it at a time, and the central directory.
// Every failure throws ZipExc; after a failure to write, every further call throws too.
class Zip : NoCopyAssignMove {
public:
    // Adds to an existing archive, else creates one. level: -1 for zlib's default, or 0 to 9.
    Zip(const std::filesystem::path& path, int level);
    // Closes the archive if close() was not called; a failure to do so goes unnoticed here.
    ~Zip();

    // goOn, when set, is asked after every megabyte read; false stops at once and the call
    // returns false, leaving the archive unfinished (to be thrown away). An entry cut short, by a
    // stop or by a failure to read its file, is left out of the archive.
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
    struct Entry;
    class Deflater;

    // Takes over the central directory of the archive already at m_path; false when it is none.
    bool readCentralDirectory();
    void openEntry(const std::string& entryName, std::uint64_t size, std::int64_t modifiedSeconds);
    void writeEntry(const std::string& entryName, const void* bytes, std::size_t length);
    void closeEntry(const std::string& entryName);
    // Forgets an entry cut short: the next one is written over it.
    void dropOpenEntry();
    // Where the next byte put goes.
    std::uint64_t position() const { return m_bufferOffset + m_buffered; }
    // Each false once a write failed.
    bool put(const std::string& bytes);
    bool flush();
    // Deflates the input set on the stream into the buffer; `last` ends the entry's data.
    bool deflatePending(bool last);
    void finish();

    std::filesystem::path m_path;
    int m_level;
    std::unique_ptr<ArchiveFile> m_file; // null once closed
    bool m_failed = false;
    std::unique_ptr<Deflater> m_deflater;
    std::unique_ptr<Entry> m_entry; // the entry being written
    // Bytes put but not yet written, and where in the file they go.
    std::unique_ptr<unsigned char[]> m_buffer;
    std::size_t m_buffered = 0;
    std::uint64_t m_bufferOffset = 0;
    std::string m_centralDirectory;
    std::uint64_t m_entryCount = 0;
};

} // namespace Compress
