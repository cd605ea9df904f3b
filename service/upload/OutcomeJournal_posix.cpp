#include "service/upload/OutcomeJournal.h"

#include "foundation/ScopedFd_posix.h"
#include "foundation/log/Log.h"
#include "foundation/platform/DiskSteps.h"
#include "foundation/platform/Text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace fs = std::filesystem;

namespace {

using Outcome = OutcomeJournal::Outcome;

constexpr const char* NEW_FILE_NAME = ".outcomes.new";
// The file is written anew once it holds this many lines and more than twice those in force.
constexpr std::size_t COMPACT_AT_LINES = 4096;

std::runtime_error failure(const std::string& what, const fs::path& folder, int error)
{
    return std::runtime_error(what + " " + logQuoted(folder / OutcomeJournal::FILE_NAME) + ": " +
                              std::error_code(error, std::system_category()).message());
}

char tagOf(std::optional<Outcome> outcome)
{
    if (!outcome)
        return '-';
    return *outcome == Outcome::Uploaded ? 'U' : 'R';
}

// An outcome's line, and the line of the session still to be closed that gave it, if any: one
// text, written with one call, so that a killed process keeps both or neither.
std::string linesOf(const std::string& item, std::optional<Outcome> outcome, const std::string& openSession)
{
    std::string lines = std::string{tagOf(outcome), ' '} + UploadedMark::toHex(item) + '\n';
    if (outcome && !openSession.empty())
        lines += "S " + UploadedMark::toHex(item) + ' ' + UploadedMark::toHex(openSession) + '\n';
    return lines;
}

struct Record {
    std::string item;
    std::optional<Outcome> outcome;         // none: forgotten
    std::optional<std::string> openSession; // a session line: the item's outcome came from it
};

// One line without its newline; nothing when it is no record (cut short by a crash, or garbage).
std::optional<Record> parseLine(std::string_view line)
{
    if (line.size() < 4 || line[1] != ' ')
        return std::nullopt;
    Record record;
    switch (line[0]) {
    case 'U':
        record.outcome = Outcome::Uploaded;
        break;
    case 'R':
        record.outcome = Outcome::Rejected;
        break;
    case '-':
        break;
    case 'S': {
        const std::size_t space = line.find(' ', 2);
        if (space == std::string_view::npos)
            return std::nullopt;
        record.openSession = UploadedMark::fromHex(line.substr(space + 1));
        if (!record.openSession || record.openSession->empty())
            return std::nullopt;
        line = line.substr(0, space);
        break;
    }
    default:
        return std::nullopt;
    }
    std::optional<std::string> name = UploadedMark::fromHex(line.substr(2));
    if (!name)
        return std::nullopt;
    record.item = std::move(*name);
    // Only a name of this very folder: never a path.
    const std::string& item = record.item;
    if (item == "." || item == ".." || item.find('/') != std::string::npos || item.find('\0') != std::string::npos)
        return std::nullopt;
    return record;
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string readAll(int fd)
{
    std::string text;
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::system_error(errno, std::system_category());
        if (n == 0)
            return text;
        text.append(block, static_cast<std::size_t>(n));
    }
}

// Has the shared records flushed within ~100 ms.
void syncSoon();

} // namespace

struct OutcomeJournal::State {
    fs::path folder;
    ScopedFd dir;
    // Taken by whoever syncs, and held through the flush: the file stays the same meanwhile.
    std::mutex syncing;
    mutable std::mutex mutex; // the rest
    ScopedFd file;            // appended to; none while no outcome is in force
    off_t size = 0;
    std::size_t lines = 0;
    bool unsynced = false;
    bool created = false; // since the last sync: its name in the folder is flushed too
    bool syncFailing = false;
    bool rewriteDue = false; // the file holds more than the records in force, and could not be written anew
    std::unordered_map<std::string, Outcome> live;
    std::unordered_map<std::string, std::string> openSessions; // of items in `live`

    // Reads the file's records; returns its lines, and whether its last one is whole.
    std::pair<std::size_t, bool> load();
    void appendToLoaded(std::size_t loadedLines, bool endsWhole);
    void dropItemsGone();
    void rewrite();
    void create();
    void removeFile();
};

std::pair<std::size_t, bool> OutcomeJournal::State::load()
{
    const ScopedFd in(::openat(dir.get(), FILE_NAME, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) {
        if (errno != ENOENT)
            throw failure("Cannot open the upload outcomes", folder, errno);
        return {0, true};
    }
    const std::string text = readAll(in.get());
    std::size_t bad = 0;
    std::size_t lines = 0;
    for (std::size_t at = 0; at < text.size(); ++lines) {
        const std::size_t end = text.find('\n', at);
        const std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
        at = end == std::string::npos ? text.size() : end + 1;
        const std::optional<Record> record = end == std::string::npos ? std::nullopt : parseLine(line);
        if (!record) {
            ++bad;
        } else if (record->openSession) {
            if (live.contains(record->item))
                openSessions[record->item] = *record->openSession;
        } else if (record->outcome) {
            live[record->item] = *record->outcome;
            openSessions.erase(record->item);
        } else {
            live.erase(record->item);
            openSessions.erase(record->item);
        }
    }
    if (bad > 0)
        Log::line(LogPriority::Warning) << "Passed over " << bad << " damaged line(s) of the upload outcomes in "
                                        << logQuoted(folder)
                                        << " (a crash cut the last one short, or the file was damaged)";
    return {lines, text.empty() || text.back() == '\n'};
}

// The file could not be written anew (a full or read-only disk): the records read from it stay
// in force, and new ones go after them, on a line of their own.
void OutcomeJournal::State::appendToLoaded(std::size_t loadedLines, bool endsWhole)
{
    file.reset(::openat(dir.get(), FILE_NAME, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!file)
        return; // none there: the first record makes it
    struct stat st {};
    size = ::fstat(file.get(), &st) == 0 ? st.st_size : 0;
    lines = loadedLines;
    rewriteDue = true;
    if (!endsWhole && writeAll(file.get(), "\n"))
        ++size;
}

void OutcomeJournal::State::dropItemsGone()
{
    for (auto it = live.begin(); it != live.end();) {
        struct stat st {};
        if (::fstatat(dir.get(), it->first.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            openSessions.erase(it->first);
            it = live.erase(it);
        } else {
            ++it;
        }
    }
}

// Writes the records in force to a new file, flushed, which then takes the record's name.
void OutcomeJournal::State::rewrite()
{
    std::string text;
    for (const auto& [item, outcome] : live) {
        const auto open = openSessions.find(item);
        text += linesOf(item, outcome, open == openSessions.end() ? std::string() : open->second);
    }
    DiskSteps::step("write the upload outcomes anew");
    ScopedFd fresh(::openat(dir.get(), NEW_FILE_NAME, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                            S_IRUSR | S_IWUSR));
    if (!fresh)
        throw failure("Cannot write the upload outcomes anew", folder, errno);
    if (!writeAll(fresh.get(), text) || ::fdatasync(fresh.get()) != 0 ||
        (DiskSteps::step("give the upload outcomes written anew their name"), false) ||
        ::renameat(dir.get(), NEW_FILE_NAME, dir.get(), FILE_NAME) != 0 || ::fsync(dir.get()) != 0) {
        const int error = errno;
        ::unlinkat(dir.get(), NEW_FILE_NAME, 0);
        throw failure("Cannot write the upload outcomes anew", folder, error);
    }
    file = std::move(fresh);
    size = static_cast<off_t>(text.size());
    lines = live.size() + openSessions.size();
    unsynced = false;
    created = false;
    rewriteDue = false;
}

void OutcomeJournal::State::create()
{
    file.reset(::openat(dir.get(), FILE_NAME, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR));
    if (!file)
        throw failure("Cannot make", folder, errno);
    size = 0;
    lines = 0;
    created = true;
}

// With nothing in force the file goes, and the folder is as it was before the first outcome. A
// power cut that undoes it leaves only outcomes of items gone, which the next start drops.
void OutcomeJournal::State::removeFile()
{
    DiskSteps::step("remove the upload outcomes");
    if (::unlinkat(dir.get(), FILE_NAME, 0) != 0 && errno != ENOENT)
        throw failure("Cannot remove", folder, errno);
    file.reset();
    size = 0;
    lines = 0;
    unsynced = false;
    created = false;
}

OutcomeJournal::OutcomeJournal(const fs::path& folder) : m_state(std::make_unique<State>())
{
    State& s = *m_state;
    s.folder = folder;
    s.dir.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!s.dir)
        throw failure("Cannot open the folder of the upload outcomes", folder, errno);
    const auto [loadedLines, endsWhole] = s.load();
    UploadedMark::OldMarks old = UploadedMark::findOldMarks(folder);
    for (const auto& [item, outcome] : old.outcomes)
        s.live.try_emplace(item, outcome);
    s.dropItemsGone();
    try {
        if (s.live.empty())
            s.removeFile();
        else
            s.rewrite();
    } catch (const std::exception& e) {
        // What was read stays in force: a done item must not go up again for want of disk space.
        Log::line(LogPriority::Warning) << e.what() << ". The upload outcomes read from it stay in force";
        s.appendToLoaded(loadedLines, endsWhole);
        return; // the marks of an earlier version stay too, until the file is written anew
    }
    ::unlinkat(s.dir.get(), NEW_FILE_NAME, 0); // left by a crash while it was written anew
    for (const fs::path& mark : old.files) {
        std::error_code ec;
        fs::remove(mark, ec);
    }
}

OutcomeJournal::~OutcomeJournal() = default;

void OutcomeJournal::record(const std::string& item, std::optional<Outcome> outcome, const std::string& openSession)
{
    State& s = *m_state;
    std::lock_guard lock(s.mutex);
    const auto found = s.live.find(item);
    const auto open = s.openSessions.find(item);
    const std::string& wasOpen = open == s.openSessions.end() ? std::string() : open->second;
    if (found == s.live.end() ? !outcome : outcome == found->second && (openSession == wasOpen))
        return;
    DiskSteps::step(!outcome              ? "forget an upload outcome"
                    : openSession.empty() ? "record an upload outcome"
                                          : "record an upload outcome with the session to close");
    if (!s.file)
        s.create();
    const std::string line = linesOf(item, outcome, openSession);
    if (!writeAll(s.file.get(), line)) {
        const int error = errno;
        // A line cut short would spoil the one after it.
        if (::ftruncate(s.file.get(), s.size) != 0)
            Log::line(LogPriority::Warning) << "Cannot cut " << logQuoted(s.folder / FILE_NAME)
                                            << " back: " << std::error_code(errno, std::system_category()).message();
        throw failure("Cannot record the upload outcome of " + logQuoted(item) + " in", s.folder, error);
    }
    s.size += static_cast<off_t>(line.size());
    s.lines += static_cast<std::size_t>(std::count(line.begin(), line.end(), '\n'));
    s.unsynced = true;
    if (outcome)
        s.live[item] = *outcome;
    else
        s.live.erase(found);
    if (outcome && !openSession.empty())
        s.openSessions[item] = openSession;
    else if (open != s.openSessions.end())
        s.openSessions.erase(open);
    syncSoon();
}

std::optional<Outcome> OutcomeJournal::find(const std::string& item) const
{
    std::lock_guard lock(m_state->mutex);
    const auto found = m_state->live.find(item);
    return found == m_state->live.end() ? std::nullopt : std::optional(found->second);
}

std::string OutcomeJournal::openSession(const std::string& item) const
{
    std::lock_guard lock(m_state->mutex);
    const auto found = m_state->openSessions.find(item);
    return found == m_state->openSessions.end() ? std::string() : found->second;
}

void OutcomeJournal::sync()
{
    State& s = *m_state;
    std::lock_guard syncing(s.syncing);
    int fd = -1;
    bool flushName = false;
    try {
        std::lock_guard lock(s.mutex);
        struct stat st {};
        if (::fstat(s.dir.get(), &st) == 0 && st.st_nlink == 0) {
            // The folder went, and its items with it: nothing is left to keep from going up again.
            s.live.clear();
            s.openSessions.clear();
            s.file.reset();
            s.unsynced = false;
            return;
        }
        const bool removedUnderUs = s.file && ::fstat(s.file.get(), &st) == 0 && st.st_nlink == 0;
        if (s.file && s.live.empty()) {
            s.removeFile();
        } else if (removedUnderUs || s.rewriteDue || (s.lines >= COMPACT_AT_LINES && s.lines > 2 * s.live.size())) {
            s.rewrite();
        } else if (s.unsynced) {
            s.unsynced = false;
            fd = s.file.get();
            flushName = std::exchange(s.created, false);
        }
    } catch (const std::exception& e) {
        if (!std::exchange(s.syncFailing, true))
            Log::line(LogPriority::Error) << e.what();
        return;
    }
    // The flush runs outside the lock: recording goes on meanwhile, for the next sync.
    if (fd >= 0 && (::fdatasync(fd) != 0 || (flushName && ::fsync(s.dir.get()) != 0))) {
        const int error = errno;
        std::lock_guard lock(s.mutex);
        s.unsynced = true;
        s.created = s.created || flushName;
        if (!std::exchange(s.syncFailing, true))
            Log::line(LogPriority::Error) << failure("Cannot flush the upload outcomes", s.folder, error).what()
                                          << ". They may go up again after a power cut";
        return;
    }
    s.syncFailing = false;
}

namespace {

// Every folder's record in the process, known by the folder's identity (not its spelling), and
// the one thread that flushes them.
class Journals {
public:
    // The log is made first, so that it outlasts the last flush at exit.
    Journals() : m_log(Log::inst()), m_flusher([this] { flushLoop(); }) {}
    ~Journals()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_flusher.join();
        syncAll();
    }

    OutcomeJournal& of(const fs::path& folder)
    {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0)
            throw failure("Cannot open the folder of the upload outcomes", folder, errno);
        std::lock_guard lock(m_mutex);
        const std::pair identity{st.st_dev, st.st_ino};
        auto found = m_byFolder.find(identity);
        if (found == m_byFolder.end())
            found = m_byFolder.emplace(identity, std::make_unique<OutcomeJournal>(folder)).first;
        return *found->second;
    }

    void syncSoon()
    {
        {
            std::lock_guard lock(m_mutex);
            m_pending = true;
        }
        m_wake.notify_one();
    }

    void syncAll()
    {
        std::vector<OutcomeJournal*> all;
        {
            std::lock_guard lock(m_mutex);
            for (auto& [identity, journal] : m_byFolder)
                all.push_back(journal.get());
        }
        for (OutcomeJournal* journal : all)
            journal->sync();
    }

private:
    // Sleeps until something may have been recorded, gives the others ~100 ms to join it, then
    // flushes them all at once.
    void flushLoop()
    {
        constexpr auto GATHER = std::chrono::milliseconds(100);
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            m_wake.wait(lock, [this] { return m_pending || m_stopping; });
            m_wake.wait_for(lock, GATHER, [this] { return m_stopping; });
            m_pending = false;
            lock.unlock();
            syncAll();
            lock.lock();
        }
    }

    Log& m_log;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_pending = false;
    bool m_stopping = false;
    std::map<std::pair<dev_t, ino_t>, std::unique_ptr<OutcomeJournal>> m_byFolder;
    std::thread m_flusher; // last: it starts once the rest is there
};

Journals& journals()
{
    static Journals all;
    return all;
}

void syncSoon() { journals().syncSoon(); }

} // namespace

OutcomeJournal& OutcomeJournal::of(const fs::path& folder) { return journals().of(folder); }

void OutcomeJournal::syncAll() { journals().syncAll(); }
