#include "common/commands/DropWriter.h"

#include "common/settings/Settings.h"
#include "foundation/platform/Platform.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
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

} // namespace

DropWriter::DropWriter(const std::filesystem::path& folder, std::vector<DropEntry> entries)
    : m_entries(std::move(entries)), m_folder(folder)
{
    std::error_code ec;
    const std::filesystem::space_info space = std::filesystem::space(folder, ec);
    if (ec)
        throw std::runtime_error("Ipc Failed to open " + logQuoted(folder));
    checkEntries(m_entries, space.available);
    try {
        m_dirFd.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!m_dirFd)
            throw std::runtime_error("Ipc Failed to open " + logQuoted(folder));
        makeTempItem();
        startEntry();
    } catch (...) {
        discard();
        throw;
    }
}

DropWriter::~DropWriter()
{
    discard();
}

void DropWriter::makeTempItem()
{
    const std::string nocv = std::string(1, Settings::DOT) + Settings::RESERVED_IGNORED_EXT;
    std::optional<std::string> name;
    if (m_entries.size() == 1) {
        const std::filesystem::path p(m_entries.front().name);
        name = uniqueItemName(p.stem().string(), p.extension().string() + nocv, [this](const std::string& cand) {
            const int fd = ::openat(m_dirFd.get(), cand.c_str(), NEW_FILE_FLAGS, FILE_MODE);
            if (fd >= 0)
                m_fileFd.reset(fd);
            return attemptFrom(fd);
        });
        if (!name)
            throw std::runtime_error("Svc failed to create temp file for \"" + m_entries.front().name + "\"");
    } else {
        name = uniqueItemName(TMP_STEM, nocv, [this](const std::string& cand) {
            return attemptFrom(::mkdirat(m_dirFd.get(), cand.c_str(), FOLDER_MODE));
        });
        if (!name)
            throw std::runtime_error("Svc failed to create temp file for \"" + TMP_STEM + nocv + "\"");
        m_tempName = *name; // known before the folder is opened, so a failure below removes it
        m_itemDirFd.reset(::openat(m_dirFd.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!m_itemDirFd)
            throw std::runtime_error("Ipc Failed to open " + logQuoted(m_folder / *name));
    }
    m_tempName = *name;
    m_tempPath = m_folder / *name;
}

void DropWriter::startEntry()
{
    while (m_current < m_entries.size()) {
        const DropEntry& e = m_entries[m_current];
        if (!m_fileFd && m_itemDirFd) {
            m_fileFd.reset(::openat(m_itemDirFd.get(), e.name.c_str(), NEW_FILE_FLAGS, FILE_MODE));
            if (!m_fileFd)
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

void DropWriter::closeFile()
{
    m_fileFd.reset();
}

void DropWriter::append(const void* data, std::size_t size)
{
    const auto* p = static_cast<const char*>(data);
    std::size_t left = size;
    while (left > 0) {
        const ssize_t n = ::write(m_fileFd.get(), p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const std::filesystem::path target =
                m_itemDirFd ? m_tempPath / m_entries[m_current].name : m_tempPath;
            throw std::runtime_error("Ipc Failed to write to " + logQuoted(target));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    m_written += size;
    startEntry();
}

std::optional<std::filesystem::path> DropWriter::commit()
{
    if (!finished() || m_committed || m_tempName.empty())
        return std::nullopt;
    closeFile();
    m_itemDirFd.reset();
    std::string stem = TMP_STEM, ext;
    if (m_entries.size() == 1) {
        const std::filesystem::path p(m_entries.front().name);
        stem = p.stem().string();
        ext = p.extension().string();
    }
    const std::optional<std::string> name = uniqueItemName(stem, ext, [this](const std::string& cand) {
        return attemptFrom(::renameat2(m_dirFd.get(), m_tempName.c_str(), m_dirFd.get(), cand.c_str(), RENAME_NOREPLACE));
    });
    if (!name) {
        m_tempName.clear(); // the data stays where it is, under its temporary name
        return std::nullopt;
    }
    m_committed = true;
    return m_folder / *name;
}

void DropWriter::discard()
{
    closeFile();
    if (m_committed || m_tempName.empty() || !m_dirFd) {
        m_itemDirFd.reset();
        return;
    }
    if (m_entries.size() > 1) {
        for (const std::string& made : m_made)
            ::unlinkat(m_itemDirFd.get(), made.c_str(), 0);
        m_itemDirFd.reset();
        ::unlinkat(m_dirFd.get(), m_tempName.c_str(), AT_REMOVEDIR);
    } else {
        ::unlinkat(m_dirFd.get(), m_tempName.c_str(), 0);
    }
    m_made.clear();
    m_tempName.clear();
}

} // namespace Ipc
