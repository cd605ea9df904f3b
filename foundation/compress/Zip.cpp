#include "foundation/compress/Zip.h"

#include "foundation/compress/ArchiveFile.h"
#include "foundation/compress/ZipExc.h"
#include "foundation/platform/LocalTime.h"
#include "foundation/platform/Text.h"

#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace Compress {

namespace {

constexpr std::size_t FILE_BLOCK_SIZE = 1'048'576;
constexpr std::size_t OUTPUT_BUFFER_SIZE = 1'048'576;
// zlib counts in unsigned int: larger data goes to it in several calls.
constexpr std::size_t ZLIB_CHUNK = 1u << 30;
constexpr int DEFAULT_MEM_LEVEL = 8; // zlib's own default

constexpr std::uint32_t LOCAL_HEADER_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::size_t LOCAL_HEADER_SIZE = 30;
constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
constexpr std::size_t END_SIZE = 22;
constexpr std::size_t ZIP64_END_SIZE = 56;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t MAX_COMMENT_SIZE = 0xffff;
constexpr std::uint16_t ZIP64_EXTRA_ID = 0x0001;
// The version a reader needs: 2.0 for deflate, 4.5 for ZIP64 fields. Written as the version that
// made the entry too, on MS-DOS (host 0), whose attributes of 0 make a plain file.
constexpr std::uint16_t VERSION_DEFLATE = 20;
constexpr std::uint16_t VERSION_ZIP64 = 45;
constexpr std::uint16_t METHOD_DEFLATE = 8;
// General purpose flag: the entry name is UTF-8.
constexpr std::uint16_t UTF8_NAME_FLAG = 0x800;
// A 16- or 32-bit field of this value means "see the ZIP64 field": such a value itself goes there.
constexpr std::uint64_t MAX16 = 0xffff;
constexpr std::uint64_t MAX32 = 0xffffffff;

void put16(std::string& out, std::uint64_t value)
{
    out.push_back(static_cast<char>(value));
    out.push_back(static_cast<char>(value >> 8));
}

void put32(std::string& out, std::uint64_t value)
{
    put16(out, value);
    put16(out, value >> 16);
}

void put64(std::string& out, std::uint64_t value)
{
    put32(out, value);
    put32(out, value >> 32);
}

std::uint64_t get(const std::string& in, std::size_t at, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(in[at + i]);
    return value;
}

// Deflate may grow incompressible data a little (zlib's compressBound, counted in 64 bits): an
// entry whose compressed size might pass the 32-bit fields goes in ZIP64 form too.
bool needsZip64(std::uint64_t size)
{
    return size >= MAX32 || size + (size >> 12) + (size >> 14) + (size >> 25) + 13 >= MAX32;
}

bool isUtf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int more = lead < 0x80                   ? 0
                         : lead >= 0xc2 && lead < 0xe0 ? 1
                         : lead >= 0xe0 && lead < 0xf0 ? 2
                         : lead >= 0xf0 && lead < 0xf5 ? 3
                                                       : -1;
        if (more < 0 || text.size() - i <= static_cast<std::size_t>(more))
            return false;
        std::uint32_t code = lead & (0x7f >> more);
        for (int k = 1; k <= more; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            code = code << 6 | (next & 0x3f);
        }
        // Overlong forms, UTF-16 surrogates, beyond Unicode.
        if ((more == 2 && (code < 0x800 || (code >= 0xd800 && code < 0xe000))) ||
            (more == 3 && (code < 0x10000 || code > 0x10ffff)))
            return false;
        i += static_cast<std::size_t>(more) + 1;
    }
    return true;
}

// Names are UTF-8; readers take a name without the flag for code page 437. A name that is not
// UTF-8 (a file name is any bytes) goes without the flag: shown oddly, but readable, where the
// flag would make readers refuse the whole archive.
std::uint16_t nameFlags(const std::string& name)
{
    const bool ascii =
        std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return !ascii && isUtf8(name) ? UTF8_NAME_FLAG : 0;
}

std::uint32_t dosStamp(int year, int month, int day, int hour, int minute, int second)
{
    const auto date = static_cast<std::uint32_t>(((year - 1980) << 9) | (month << 5) | day);
    const auto time = static_cast<std::uint32_t>((hour << 11) | (minute << 5) | (second / 2));
    return date << 16 | time;
}

// An entry's modification time as zip readers take it: local time in two-second steps, from
// 1980 to 2107. A time outside those years takes the nearest one they can show.
std::uint32_t dosStampOf(std::int64_t secondsSince1970)
{
    const std::optional<std::tm> local = localTime(static_cast<std::time_t>(secondsSince1970));
    if (!local || local->tm_year + 1900 < 1980)
        return dosStamp(1980, 1, 1, 0, 0, 0);
    if (local->tm_year + 1900 > 2107)
        return dosStamp(2107, 12, 31, 23, 59, 58);
    return dosStamp(local->tm_year + 1900, local->tm_mon + 1, local->tm_mday, local->tm_hour, local->tm_min,
                    std::min(local->tm_sec, 59));
}

std::int64_t secondsOf(std::int64_t nanoseconds)
{
    // Rounded down, also before 1970.
    return nanoseconds / 1'000'000'000 - (nanoseconds % 1'000'000'000 < 0 ? 1 : 0);
}

std::string entryText(const std::string& text, const std::string& entryName) { return text + " \"" + entryName + "\""; }

} // namespace

// The entry being written: what its headers say.
struct Zip::Entry {
    std::string name;
    std::uint64_t headerOffset = 0;
    std::uint16_t flags = 0;
    std::uint32_t dosStamp = 0;
    bool zip64 = false; // sizes in the local header's ZIP64 field
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t compressedSize = 0;
};

// One raw deflate stream, reset for every entry.
class Zip::Deflater : NoCopyAssignMove {
public:
    explicit Deflater(int level)
    {
        m_ready = deflateInit2(&m_stream, level, Z_DEFLATED, -MAX_WBITS, DEFAULT_MEM_LEVEL, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater()
    {
        if (m_ready)
            deflateEnd(&m_stream);
    }
    bool ready() const { return m_ready; }
    z_stream& stream() { return m_stream; }

private:
    z_stream m_stream{};
    bool m_ready = false;
};

Zip::Zip(const fs::path& path, int level)
    : m_path(path), m_level(level), m_buffer(std::make_unique_for_overwrite<unsigned char[]>(OUTPUT_BUFFER_SIZE))
{
    std::error_code ec;
    const bool existing = fs::exists(path, ec);
    m_file = ArchiveFile::open(path);
    if (!m_file || (existing && !readCentralDirectory()))
        throw ZipExc("Failed to open zip file " + logQuoted(path));
}

Zip::~Zip()
{
    if (!m_file || m_failed)
        return;
    try {
        finish();
    } catch (const ZipExc&) {
        // Noticed only by whoever calls close().
    }
}

bool Zip::readCentralDirectory()
{
    std::uint64_t fileSize = 0;
    if (!m_file->size(fileSize) || fileSize < END_SIZE)
        return false;
    // The end record: the last one whose comment reaches exactly to the end of the file.
    const std::uint64_t tailOffset = fileSize - std::min<std::uint64_t>(fileSize, END_SIZE + MAX_COMMENT_SIZE);
    std::string tail(fileSize - tailOffset, '\0');
    if (!m_file->readAt(tailOffset, tail.data(), tail.size()))
        return false;
    std::optional<std::size_t> end;
    for (std::size_t at = tail.size() - END_SIZE + 1; !end && at-- > 0;)
        if (get(tail, at, 4) == END_SIGNATURE && at + END_SIZE + get(tail, at + 20, 2) == tail.size())
            end = at;
    // Archives spanning several disks are not ours to add to.
    if (!end || get(tail, *end + 4, 2) != 0 || get(tail, *end + 6, 2) != 0 ||
        get(tail, *end + 8, 2) != get(tail, *end + 10, 2))
        return false;
    const std::uint64_t endOffset = tailOffset + *end;
    std::uint64_t entries = get(tail, *end + 10, 2);
    std::uint64_t directorySize = get(tail, *end + 12, 4);
    std::uint64_t directoryOffset = get(tail, *end + 16, 4);
    std::uint64_t directoryEnd = endOffset;

    std::string locator(ZIP64_LOCATOR_SIZE, '\0');
    if (endOffset >= ZIP64_LOCATOR_SIZE &&
        m_file->readAt(endOffset - ZIP64_LOCATOR_SIZE, locator.data(), locator.size()) &&
        get(locator, 0, 4) == ZIP64_LOCATOR_SIGNATURE) {
        const std::uint64_t zip64EndOffset = get(locator, 8, 8);
        std::string zip64End(ZIP64_END_SIZE, '\0');
        if (get(locator, 4, 4) != 0 || get(locator, 16, 4) != 1 ||
            zip64EndOffset > endOffset - ZIP64_LOCATOR_SIZE - ZIP64_END_SIZE ||
            !m_file->readAt(zip64EndOffset, zip64End.data(), zip64End.size()) ||
            get(zip64End, 0, 4) != ZIP64_END_SIGNATURE || get(zip64End, 16, 4) != 0 || get(zip64End, 20, 4) != 0 ||
            get(zip64End, 24, 8) != get(zip64End, 32, 8))
            return false;
        entries = get(zip64End, 32, 8);
        directorySize = get(zip64End, 40, 8);
        directoryOffset = get(zip64End, 48, 8);
        directoryEnd = zip64EndOffset;
    }
    // The directory lies right before its end records; new entries go where it was.
    if (directoryOffset > directoryEnd || directorySize != directoryEnd - directoryOffset)
        return false;
    std::string directory(directorySize, '\0');
    if (!m_file->readAt(directoryOffset, directory.data(), directory.size()))
        return false;
    std::uint64_t counted = 0;
    for (std::size_t at = 0; at < directory.size(); ++counted) {
        if (directory.size() - at < CENTRAL_HEADER_SIZE || get(directory, at, 4) != CENTRAL_HEADER_SIGNATURE)
            return false;
        const std::size_t recordSize =
            CENTRAL_HEADER_SIZE + get(directory, at + 28, 2) + get(directory, at + 30, 2) + get(directory, at + 32, 2);
        if (directory.size() - at < recordSize)
            return false;
        at += recordSize;
    }
    if (counted != entries)
        return false;
    m_centralDirectory = std::move(directory);
    m_entryCount = entries;
    m_bufferOffset = directoryOffset;
    return true;
}

bool Zip::flush()
{
    if (m_failed || !m_file->writeAt(m_bufferOffset, m_buffer.get(), m_buffered)) {
        m_failed = true;
        return false;
    }
    m_bufferOffset += m_buffered;
    m_buffered = 0;
    return true;
}

bool Zip::put(const std::string& bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        if (m_buffered == OUTPUT_BUFFER_SIZE && !flush())
            return false;
        const std::size_t part = std::min(bytes.size() - done, OUTPUT_BUFFER_SIZE - m_buffered);
        std::copy_n(bytes.data() + done, part, m_buffer.get() + m_buffered);
        m_buffered += part;
        done += part;
    }
    return !m_failed;
}

bool Zip::deflatePending(bool last)
{
    z_stream& stream = m_deflater->stream();
    for (;;) {
        if (m_buffered == OUTPUT_BUFFER_SIZE && !flush())
            return false;
        stream.next_out = m_buffer.get() + m_buffered;
        stream.avail_out = static_cast<uInt>(OUTPUT_BUFFER_SIZE - m_buffered);
        const int rc = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
        const std::size_t produced = OUTPUT_BUFFER_SIZE - m_buffered - stream.avail_out;
        m_buffered += produced;
        m_entry->compressedSize += produced;
        if (rc == Z_STREAM_ERROR)
            return false;
        if (last ? rc == Z_STREAM_END : stream.avail_in == 0)
            return true;
    }
}

void Zip::dropOpenEntry()
{
    const std::uint64_t start = m_entry->headerOffset;
    if (start >= m_bufferOffset) {
        m_buffered = static_cast<std::size_t>(start - m_bufferOffset);
    } else {
        m_buffered = 0;
        m_bufferOffset = start;
    }
    m_entry.reset();
}

void Zip::openEntry(const std::string& entryName, std::uint64_t size, std::int64_t modifiedSeconds)
{
    if (!m_file)
        throw ZipExc(entryText("Zip failed to add file", entryName) + " to closed zip file " + logQuoted(m_path));
    if (m_entry)
        dropOpenEntry();
    // Levels zlib refuses; names the fields cannot hold, or that a reader would cut at a zero byte.
    if (m_failed || m_level < Z_DEFAULT_COMPRESSION || m_level > Z_BEST_COMPRESSION || entryName.size() > MAX16 ||
        entryName.find('\0') != std::string::npos)
        throw ZipExc(entryText("Zip failed to add file", entryName));
    if (!m_deflater)
        m_deflater = std::make_unique<Deflater>(m_level);
    if (!m_deflater->ready() || deflateReset(&m_deflater->stream()) != Z_OK)
        throw ZipExc(entryText("Zip failed to add file", entryName));

    auto entry = std::make_unique<Entry>();
    entry->name = entryName;
    entry->headerOffset = position();
    entry->flags = nameFlags(entryName);
    entry->dosStamp = dosStampOf(modifiedSeconds);
    entry->zip64 = needsZip64(size);
    // CRC and sizes are written once the data is: ZIP64 sizes in their field, the others here.
    std::string header;
    put32(header, LOCAL_HEADER_SIGNATURE);
    put16(header, entry->zip64 ? VERSION_ZIP64 : VERSION_DEFLATE);
    put16(header, entry->flags);
    put16(header, METHOD_DEFLATE);
    put32(header, entry->dosStamp);
    put32(header, 0);
    put32(header, entry->zip64 ? MAX32 : 0);
    put32(header, entry->zip64 ? MAX32 : 0);
    put16(header, entryName.size());
    put16(header, entry->zip64 ? 20 : 0);
    header += entryName;
    if (entry->zip64) {
        put16(header, ZIP64_EXTRA_ID);
        put16(header, 16);
        put64(header, 0);
        put64(header, 0);
    }
    if (!put(header))
        throw ZipExc(entryText("Zip failed to add file", entryName));
    m_entry = std::move(entry);
}

void Zip::writeEntry(const std::string& entryName, const void* bytes, std::size_t length)
{
    const auto* data = static_cast<const Bytef*>(bytes);
    for (std::size_t done = 0; done < length;) {
        const std::size_t part = std::min(length - done, ZLIB_CHUNK);
        m_entry->crc = static_cast<std::uint32_t>(crc32(m_entry->crc, data + done, static_cast<uInt>(part)));
        m_deflater->stream().next_in = const_cast<Bytef*>(data + done); // zlib only reads it
        m_deflater->stream().avail_in = static_cast<uInt>(part);
        if (!deflatePending(false))
            throw ZipExc(entryText("Zip failed to write to file", entryName));
        m_entry->size += part;
        done += part;
    }
}

void Zip::closeEntry(const std::string& entryName)
{
    Entry& entry = *m_entry;
    const auto failed = [&] { return ZipExc(entryText("Zip failed after writing the file", entryName)); };
    // The entry reaches the file before it counts: its CRC and sizes go into its local header.
    if (!deflatePending(true) || !flush())
        throw failed();
    // An entry that outgrew the form chosen from its file's size cannot be told in it.
    if (!entry.zip64 && (entry.size >= MAX32 || entry.compressedSize >= MAX32))
        throw failed();
    std::string sizes;
    put32(sizes, entry.crc);
    if (!entry.zip64) {
        put32(sizes, entry.compressedSize);
        put32(sizes, entry.size);
    }
    std::string zip64Sizes;
    put64(zip64Sizes, entry.size);
    put64(zip64Sizes, entry.compressedSize);
    if (!m_file->writeAt(entry.headerOffset + 14, sizes.data(), sizes.size()) ||
        (entry.zip64 && !m_file->writeAt(entry.headerOffset + LOCAL_HEADER_SIZE + entryName.size() + 4,
                                         zip64Sizes.data(), zip64Sizes.size()))) {
        m_failed = true;
        throw failed();
    }

    const bool offsetInZip64 = entry.headerOffset >= MAX32;
    std::string extra;
    if (entry.zip64)
        extra += zip64Sizes;
    if (offsetInZip64)
        put64(extra, entry.headerOffset);
    const std::uint16_t version = entry.zip64 || offsetInZip64 ? VERSION_ZIP64 : VERSION_DEFLATE;
    std::string& record = m_centralDirectory;
    put32(record, CENTRAL_HEADER_SIGNATURE);
    put16(record, version); // made by, on MS-DOS
    put16(record, version);
    put16(record, entry.flags);
    put16(record, METHOD_DEFLATE);
    put32(record, entry.dosStamp);
    put32(record, entry.crc);
    put32(record, entry.zip64 ? MAX32 : entry.compressedSize);
    put32(record, entry.zip64 ? MAX32 : entry.size);
    put16(record, entryName.size());
    put16(record, extra.empty() ? 0 : 4 + extra.size());
    put16(record, 0); // comment
    put16(record, 0); // disk
    put16(record, 0); // internal attributes
    put32(record, 0); // external attributes
    put32(record, std::min(entry.headerOffset, MAX32));
    record += entryName;
    if (!extra.empty()) {
        put16(record, ZIP64_EXTRA_ID);
        put16(record, extra.size());
        record += extra;
    }
    ++m_entryCount;
    m_entry.reset();
}

bool Zip::addFile(const std::string& entryName, const ItemFile& file, const std::function<bool()>& goOn)
{
    openEntry(entryName, file.size(), secondsOf(file.modifiedNs()));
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
            writeEntry(entryName, block.get(), got);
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
    openEntry(entryName, length, std::time(nullptr));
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

void Zip::finish()
{
    if (m_entry)
        dropOpenEntry();
    const std::uint64_t directoryOffset = position();
    const std::uint64_t directorySize = m_centralDirectory.size();
    std::string end;
    if (m_entryCount >= MAX16 || directoryOffset >= MAX32 || directorySize >= MAX32) {
        const std::uint64_t zip64EndOffset = directoryOffset + directorySize;
        put32(end, ZIP64_END_SIGNATURE);
        put64(end, ZIP64_END_SIZE - 12); // the record's size after this field
        put16(end, VERSION_ZIP64);
        put16(end, VERSION_ZIP64);
        put32(end, 0); // this disk
        put32(end, 0); // the directory's disk
        put64(end, m_entryCount);
        put64(end, m_entryCount);
        put64(end, directorySize);
        put64(end, directoryOffset);
        put32(end, ZIP64_LOCATOR_SIGNATURE);
        put32(end, 0); // the disk of the ZIP64 end record
        put64(end, zip64EndOffset);
        put32(end, 1); // disks
    }
    put32(end, END_SIGNATURE);
    put16(end, 0);
    put16(end, 0);
    put16(end, std::min(m_entryCount, MAX16));
    put16(end, std::min(m_entryCount, MAX16));
    put32(end, std::min(directorySize, MAX32));
    put32(end, std::min(directoryOffset, MAX32));
    put16(end, 0); // comment
    // Cut off whatever an entry left out, or an earlier directory, left behind.
    const bool written = put(m_centralDirectory) && put(end) && flush() && m_file->resize(position());
    const bool closed = m_file->close();
    m_file.reset();
    if (!written || !closed) {
        m_failed = true;
        throw ZipExc("Zip failed to close zip file " + logQuoted(m_path));
    }
}

void Zip::close()
{
    if (!m_file || m_failed) {
        m_file.reset();
        throw ZipExc("Zip failed to close zip file " + logQuoted(m_path));
    }
    finish();
}

} // namespace Compress
