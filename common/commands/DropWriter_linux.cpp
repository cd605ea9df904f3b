#include "common/commands/DropWriter.h"

#include "common/settings/Settings.h"
#include "foundation/ScopedFd_posix.h"
#include "foundation/platform/Text.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>

namespace Ipc {

namespace {

constexpr int NEW_FILE_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t FILE_MODE = 0600;
constexpr mode_t FOLDER_MODE = 0700;
const std::string TMP_STEM = "tmp";

DropWriter::Attempt attemptFrom(int rc)
{
    if (rc >= 0)
        return DropWriter::Attempt::Done;
    return errno == EEXIST ? DropWriter::Attempt::Taken : DropWriter::Attempt::Failed;
}

std::string systemText(int err) { return std::generic_category().message(err); }

// The free space each file system keeps for the drops being received into it.
struct KeptSpace {
    std::mutex mutex;
    std::map<std::uint64_t, std::uint64_t> byDevice;
};

KeptSpace& keptSpace()
{
    static KeptSpace kept;
    return kept;
}

} // namespace

DropWriter::DropWriter(const std::filesystem::path& folder, std::vector<DropEntry> entries)
    : m_entries(std::move(entries)), m_folder(folder)
{
    try {
        m_dir.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!m_dir)
            throw DropRefused("Drop refused: the folder for dropped items cannot be opened: " + systemText(errno));
        struct stat st {};
        struct statvfs vfs {};
        if (::fstat(descriptorOf(m_dir), &st) != 0 || ::fstatvfs(descriptorOf(m_dir), &vfs) != 0)
            throw DropRefused("Drop refused: the folder for dropped items cannot be looked at: " + systemText(errno));
        if ((vfs.f_flag & ST_RDONLY) != 0)
            throw DropRefused("Drop refused: the folder for dropped items is on a read-only file system");
        m_device = st.st_dev;
        std::uint64_t total = 0;
        for (const DropEntry& e : m_entries)
            total += e.size; // checkEntries refuses sums that overflow before this is used
        {
            KeptSpace& kept = keptSpace();
            std::lock_guard lock(kept.mutex);
            std::uint64_t& onDevice = kept.byDevice[m_device];
            const std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
            try {
                checkEntries(m_entries, available, onDevice);
            } catch (...) {
                if (onDevice == 0)
                    kept.byDevice.erase(m_device);
                throw;
            }
            onDevice += total;
            m_kept = total;
        }
        makeTempItem();
        startEntry();
    } catch (...) {
        discard();
        throw;
    }
}

void DropWriter::releaseKept(std::uint64_t bytes)
{
    bytes = std::min(bytes, m_kept);
    if (bytes == 0)
        return;
    KeptSpace& kept = keptSpace();
    std::lock_guard lock(kept.mutex);
    m_kept -= bytes;
    const auto onDevice = kept.byDevice.find(m_device);
    if (onDevice != kept.byDevice.end() && (onDevice->second -= std::min(onDevice->second, bytes)) == 0)
        kept.byDevice.erase(onDevice);
}

void DropWriter::releaseKept() { releaseKept(m_kept); }

DropWriter::~DropWriter() { discard(); }

void DropWriter::makeTempItem()
{
    const std::string nocv = std::string(1, Settings::DOT) + Settings::RESERVED_IGNORED_EXT;
    std::optional<std::string> name;
    if (m_entries.size() == 1) {
        const std::filesystem::path p(m_entries.front().name);
        name = uniqueItemName(p.stem().string(), p.extension().string() + nocv, [this](const std::string& cand) {
            const int fd = ::openat(descriptorOf(m_dir), cand.c_str(), NEW_FILE_FLAGS, FILE_MODE);
            m_lastError = fd >= 0 ? 0 : errno;
            if (fd >= 0)
                m_entryFile.reset(fd);
            return attemptFrom(fd);
        });
        if (!name)
            throw DropRefused("Drop refused: no file can be made in the folder for dropped items" +
                              (m_lastError != 0 ? ": " + systemText(m_lastError) : std::string()));
    } else {
        name = uniqueItemName(TMP_STEM, nocv, [this](const std::string& cand) {
            const int rc = ::mkdirat(descriptorOf(m_dir), cand.c_str(), FOLDER_MODE);
            m_lastError = rc == 0 ? 0 : errno;
            return attemptFrom(rc);
        });
        if (!name)
            throw DropRefused("Drop refused: no folder can be made in the folder for dropped items" +
                              (m_lastError != 0 ? ": " + systemText(m_lastError) : std::string()));
        m_tempName = *name; // known before the folder is opened, so a failure below removes it
        m_itemDir.reset(::openat(descriptorOf(m_dir), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!m_itemDir)
            throw std::runtime_error("Ipc Failed to open " + logQuoted(m_folder / *name));
    }
    m_tempName = *name;
    m_tempPath = m_folder / *name;
}

void DropWriter::startEntry()
{
    while (m_current < m_entries.size()) {
        const DropEntry& e = m_entries[m_current];
        if (!m_entryFile && m_itemDir) {
            m_entryFile.reset(::openat(descriptorOf(m_itemDir), e.name.c_str(), NEW_FILE_FLAGS, FILE_MODE));
            if (!m_entryFile)
                throw std::runtime_error("Ipc Failed to open " + logQuoted(m_tempPath / e.name));
            m_made.push_back(e.name);
        }
        if (m_written < e.size)
            return;
        closeFile();
        ++m_current;
        m_written = 0;
    }
}

void DropWriter::closeFile() { m_entryFile.reset(); }

void DropWriter::append(const void* data, std::size_t size)
{
    const auto* p = static_cast<const char*>(data);
    std::size_t left = size;
    while (left > 0) {
        const ssize_t n = ::write(descriptorOf(m_entryFile), p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : ENOSPC;
            const std::filesystem::path target = m_itemDir ? m_tempPath / m_entries[m_current].name : m_tempPath;
            throw std::runtime_error("Failed to write to " + logQuoted(target) + ": " + systemText(err));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    m_written += size;
    releaseKept(size); // written: out of the free space the file system reports
    startEntry();
}

std::optional<std::filesystem::path> DropWriter::commit()
{
    if (!finished() || m_committed || m_tempName.empty())
        return std::nullopt;
    closeFile();
    m_itemDir.reset();
    std::string stem = TMP_STEM, ext;
    if (m_entries.size() == 1) {
        const std::filesystem::path p(m_entries.front().name);
        stem = p.stem().string();
        ext = p.extension().string();
    }
    const std::optional<std::string> name = uniqueItemName(stem, ext, [this](const std::string& cand) {
        return attemptFrom(
            ::renameat2(descriptorOf(m_dir), m_tempName.c_str(), descriptorOf(m_dir), cand.c_str(), RENAME_NOREPLACE));
    });
    if (!name) {
        m_tempName.clear(); // the data stays where it is, under its temporary name
        return std::nullopt;
    }
    m_committed = true;
    releaseKept();
    return m_folder / *name;
}

void DropWriter::discard()
{
    releaseKept();
    closeFile();
    if (m_committed || m_tempName.empty() || !m_dir) {
        m_itemDir.reset();
        return;
    }
    if (m_entries.size() > 1) {
        for (const std::string& made : m_made)
            ::unlinkat(descriptorOf(m_itemDir), made.c_str(), 0);
        m_itemDir.reset();
        ::unlinkat(descriptorOf(m_dir), m_tempName.c_str(), AT_REMOVEDIR);
    } else {
        ::unlinkat(descriptorOf(m_dir), m_tempName.c_str(), 0);
    }
    m_made.clear();
    m_tempName.clear();
}

} // namespace Ipc
