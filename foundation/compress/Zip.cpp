#include "foundation/compress/Zip.h"

#include "foundation/compress/MinizipFiles.h"
#include "foundation/compress/ZipExc.h"
#include "foundation/platform/Platform.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace Compress {

namespace {

constexpr std::size_t FILE_BLOCK_SIZE = 1'048'576;
// General purpose flag: the entry name is UTF-8.
constexpr uLong UTF8_NAME_FLAG = 0x800;

// minizip can only fill in a ZIP64 size when the entry was started in ZIP64 form, and it
// refuses to close the entry otherwise. Deflate may grow incompressible data a little, so the
// compressed size, not only the file size, must stay below the 32-bit limit.
bool needsZip64(std::uint64_t size) { return size > 4'294'967'294u || compressBound(size) >= 0xffffffffu; }

// Names are UTF-8; readers take a name without the flag for code page 437.
uLong nameFlags(const std::string& name)
{
    return std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })
               ? UTF8_NAME_FLAG
               : 0;
}

uLong dosStamp(int year, int month, int day, int hour, int minute, int second)
{
    const auto date = static_cast<uLong>(((year - 1980) << 9) | (month << 5) | day);
    const auto time = static_cast<uLong>((hour << 11) | (minute << 5) | (second / 2));
    return date << 16 | time;
}

// An entry's modification time as zip readers take it: local time in two-second steps, from
// 1980 to 2107. A time outside those years takes the nearest one they can show.
uLong dosStampOf(std::int64_t secondsSince1970)
{
    const auto seconds = static_cast<std::time_t>(secondsSince1970);
    std::tm local{};
    if (!localtime_r(&seconds, &local) || local.tm_year + 1900 < 1980)
        return dosStamp(1980, 1, 1, 0, 0, 0);
    if (local.tm_year + 1900 > 2107)
        return dosStamp(2107, 12, 31, 23, 59, 58);
    return dosStamp(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                    std::min(local.tm_sec, 59));
}

std::int64_t secondsOf(std::int64_t nanoseconds)
{
    // Rounded down, also before 1970.
    return nanoseconds / 1'000'000'000 - (nanoseconds % 1'000'000'000 < 0 ? 1 : 0);
}

std::string entryText(const std::string& text, const std::string& entryName) { return text + " \"" + entryName + "\""; }

} // namespace

Zip::Zip(const fs::path& path, int level) : m_path(path), m_level(level)
{
    std::error_code ec;
    const int append = fs::exists(path, ec) ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE;
    m_handle.reset(zipOpen2_64(path.c_str(), append, nullptr, minizipFiles()));
    if (!m_handle)
        throw ZipExc("Failed to open zip file " + logQuoted(path));
}

void Zip::HandleCloser::operator()(void* handle) const { zipClose(handle, nullptr); }

void Zip::close()
{
    // Once closed, minizip has freed the handle whatever the outcome.
    const int rc = zipClose(m_handle.release(), nullptr);
    if (rc != ZIP_OK)
        throw ZipExc("Zip failed to close zip file " + logQuoted(m_path));
}

void Zip::openEntry(const std::string& entryName, bool zip64, std::int64_t modifiedSeconds)
{
    if (!m_handle)
        throw ZipExc(entryText("Zip failed to add file", entryName) + " to closed zip file " + logQuoted(m_path));
    // zlib refuses any other level, and minizip then keeps the entry's header it had made.
    if (m_level < Z_DEFAULT_COMPRESSION || m_level > Z_BEST_COMPRESSION)
        throw ZipExc(entryText("Zip failed to add file", entryName));
    zip_fileinfo info{};
    info.dosDate = dosStampOf(modifiedSeconds);
    const int rc = zipOpenNewFileInZip4_64(m_handle.get(), entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                           Z_DEFLATED, m_level, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                           nullptr, 0, 0, nameFlags(entryName), zip64 ? 1 : 0);
    if (rc != ZIP_OK)
        throw ZipExc(entryText("Zip failed to add file", entryName));
}

void Zip::writeEntry(const std::string& entryName, const void* bytes, unsigned length)
{
    if (zipWriteInFileInZip(m_handle.get(), bytes, length) != ZIP_OK)
        throw ZipExc(entryText("Zip failed to write to file", entryName));
}

void Zip::closeEntry(const std::string& entryName)
{
    if (zipCloseFileInZip(m_handle.get()) != ZIP_OK)
        throw ZipExc(entryText("Zip failed after writing the file", entryName));
}

bool Zip::addFile(const std::string& entryName, const ItemFile& file, const std::function<bool()>& goOn)
{
    openEntry(entryName, needsZip64(file.size()), secondsOf(file.modifiedNs()));
    const auto block = std::make_unique_for_overwrite<char[]>(FILE_BLOCK_SIZE);
    for (std::uint64_t offset = 0;;) {
        std::size_t got = 0;
        try {
            got = file.readAt(offset, block.get(), FILE_BLOCK_SIZE);
        } catch (const ItemFileExc&) {
            // A read error must not pass for the end of the file: the entry would be cut short.
            throw ZipExc("Zip failed to read file " + logQuoted(file.path()) + " to add as \"" + entryName + "\"");
        }
        if (got)
            writeEntry(entryName, block.get(), static_cast<unsigned>(got));
        offset += got;
        if (got < FILE_BLOCK_SIZE)
            break;
        // Deflating a large file takes seconds: whoever waits for a stop must not wait for it.
        if (goOn && !goOn())
            return false;
    }
    closeEntry(entryName);
    return true;
}

bool Zip::addFile(const std::string& entryName, const fs::path& filePath, const std::function<bool()>& goOn)
{
    std::optional<ItemFile> file;
    try {
        file.emplace(ItemFile::open(filePath));
    } catch (const ItemFileExc&) {
        throw ZipExc("Zip failed to open file " + logQuoted(filePath) + " to add as \"" + entryName + "\"");
    }
    return addFile(entryName, *file, goOn);
}

void Zip::addFileFromData(const std::string& entryName, const void* bytes, std::uint32_t length)
{
    openEntry(entryName, needsZip64(length), std::time(nullptr));
    writeEntry(entryName, bytes, length);
    closeEntry(entryName);
}

bool Zip::addListedFiles(const fs::path& dir, const std::vector<ItemEntry>& listed, const std::string& prefix,
                         const std::function<bool()>& goOn)
{
    std::vector<const ItemEntry*> files;
    for (const ItemEntry& entry : listed)
        if (entry.sendable() && entry.relative.has_filename() && !entry.relative.has_parent_path())
            files.push_back(&entry);
    std::sort(files.begin(), files.end(),
              [](const ItemEntry* a, const ItemEntry* b) { return a->relative < b->relative; });

    for (const ItemEntry* entry : files) {
        const std::string name = prefix + entry->relative.string();
        std::optional<ItemFile> file;
        try {
            file.emplace(ItemFile::open(dir, *entry));
        } catch (const ItemFileExc& e) {
            throw ZipExc("Zip failed to open file " + logQuoted(dir / entry->relative) + " to add as \"" + name +
                         "\". " + e.what());
        }
        if (!addFile(name, *file, goOn) || (goOn && !goOn()))
            return false;
    }
    return true;
}

} // namespace Compress
