#include "tests/unit/compress/Unzip.h"

#include "foundation/compress/ZipExc.h"
#include "foundation/platform/Text.h"

#include <ioapi.h>
#include <unzip.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace fs = std::filesystem;

namespace Compress {

namespace {

// minizip's 64-bit file functions, so that archives and entries may pass 4 GiB. Filled when the
// program starts, before any thread can open an archive.
const zlib_filefunc64_def g_files = [] {
    zlib_filefunc64_def files{};
    fill_fopen64_filefunc(&files);
    return files;
}();

zlib_filefunc64_def* minizipFiles()
{
    // minizip takes the table by non-const pointer but only reads it.
    return const_cast<zlib_filefunc64_def*>(&g_files);
}

// unzReadCurrentFile counts in int: an entry above that is read in several calls.
constexpr std::uint64_t READ_CHUNK = 1u << 30;

// Closes the entry opened for reading when the read ends early.
class OpenEntry {
public:
    explicit OpenEntry(unzFile handle) : m_handle(handle) {}
    // Closing checks the CRC once every byte was read.
    bool close() { return unzCloseCurrentFile(m_handle.release()) == UNZ_OK; }

private:
    struct EntryCloser {
        void operator()(void* handle) const { unzCloseCurrentFile(handle); }
    };
    std::unique_ptr<void, EntryCloser> m_handle;
};

} // namespace

Unzip::Unzip(const fs::path& path) : m_path(path)
{
    m_handle.reset(unzOpen2_64(path.c_str(), minizipFiles()));
    if (!m_handle)
        throw ZipExc("Failed to open unzip file " + logQuoted(path));
}

void Unzip::HandleCloser::operator()(void* handle) const { unzClose(handle); }

void Unzip::forEachEntry(const std::function<bool(const std::string&)>& visit, const WalkErrors& errors)
{
    int rc = unzGoToFirstFile(m_handle.get());
    for (; rc == UNZ_OK; rc = unzGoToNextFile(m_handle.get())) {
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(m_handle.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
            throw ZipExc(errors.info);
        std::string name(info.size_filename + 1, '\0');
        if (unzGetCurrentFileInfo64(m_handle.get(), nullptr, name.data(), name.size(), nullptr, 0, nullptr, 0) !=
            UNZ_OK)
            throw ZipExc(errors.name);
        name.resize(info.size_filename);
        if (!visit(name))
            return;
    }
    if (rc != UNZ_END_OF_LIST_OF_FILE)
        throw ZipExc(errors.step);
}

std::vector<std::string> Unzip::filePathsWithPrefix(const std::string& prefix)
{
    const std::string quotedPrefix = ::logQuoted(prefix);
    const bool rootOnly = prefix == ROOT_FILES_PREFIX;
    std::vector<std::string> names;
    forEachEntry(
        [&](const std::string& name) {
            if (rootOnly ? name.find_first_of("/\\") == std::string::npos : name.starts_with(prefix))
                names.push_back(name);
            return true;
        },
        {"Unzip failed to get paths for prefix " + quotedPrefix,
         "Unzip failed to get file path for prefix " + quotedPrefix,
         "Unzip failed to enumerate prefix " + quotedPrefix});
    return names;
}

bool Unzip::getFileData(const std::string& entryName, MemBuffer<0>& buffer)
{
    const std::string quotedEntry = ::logQuoted(entryName);
    // minizip's own lookup cannot find names of 256 bytes and more, which a prefixed file name
    // can reach; walking the entries finds every one.
    bool found = false;
    const std::string infoFailed = "Unzip failed to get info for file " + quotedEntry;
    forEachEntry(
        [&](const std::string& name) {
            found = name == entryName;
            return !found;
        },
        {infoFailed, infoFailed, infoFailed});
    if (!found)
        return false;

    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(m_handle.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        throw ZipExc(infoFailed);
    // The minizip reader we build on compares the ZIP64 size markers with an unsigned long of all
    // ones, so on 64-bit Linux it never takes an entry's sizes from its ZIP64 field and would read
    // the wrong number of bytes. Such an entry is refused instead.
    if (info.uncompressed_size == 0xffffffffu || info.compressed_size == 0xffffffffu)
        throw ZipExc(infoFailed);
    if (unzOpenCurrentFile(m_handle.get()) != UNZ_OK)
        throw ZipExc("Unzip failed to open file " + quotedEntry);
    OpenEntry entry(m_handle.get());

    auto data = MemBuffer<0>::forOverwrite(info.uncompressed_size);
    for (std::uint64_t done = 0; done < data.size();) {
        const auto want = static_cast<unsigned>(std::min(data.size() - done, READ_CHUNK));
        if (unzReadCurrentFile(m_handle.get(), data.data() + done, want) != static_cast<int>(want))
            throw ZipExc("Unzip failed to read file " + quotedEntry);
        done += want;
    }
    if (!entry.close())
        throw ZipExc("Unzip failed after reading file " + quotedEntry);
    buffer = std::move(data);
    return true;
}

MemBuffer<0> Unzip::getExisitingFileData(const std::string& entryName)
{
    MemBuffer<0> data;
    if (!getFileData(entryName, data))
        throw ZipExc("Unzip could not find \"existing\" file " + ::logQuoted(entryName));
    return data;
}

std::string Unzip::getExistingFileStrData(const std::string& entryName)
{
    return std::string(getExisitingFileData(entryName).view());
}

} // namespace Compress
