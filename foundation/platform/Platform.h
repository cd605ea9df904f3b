#pragma once

#include "foundation/NoCopy.h"
#include "foundation/json/Json.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The process's gateway to the operating system for everything but networking:
// its own location and version, the product folders, safe moves, temporary names,
// running programs and JSON configuration files.
class Platform : NoCopyAssignMove {
public:
    using path = std::filesystem::path;

    static Platform& inst();

    // Program and product folders. The first call fills each value; call them once from the
    // start-up thread before other threads use them.
    const path& corvaneLogDir() const { return m_logDir; }
    void changeLogDir(const path& dir) { m_logDir = dir; }
    const path& exeFullPath();
    const path& exeName();
    const path& exeDir();
    const std::string& exeVersion();
    const path& defCfgPath();
    const path& resDir();
    const path& corvaneSystemConfigDir();
    const path& corvaneUserConfigDir();
    // The local socket the service listens on: in /run/corvane-zuzi, or in the product folder
    // when $CORVANE_PROGRAMDATA moves it (each such service has its own). Safe on any thread.
    path ipcSocketPath() const;
    // This machine's name, as mails and logs name the node they come from; "localhost" when the
    // system has none.
    static std::string hostName();

    // Paths are UTF-8 on this platform; these convert between UTF-8 and UTF-16 text.
    // An empty or malformed input gives an empty result.
    static std::u16string utf82wide(std::string_view text);
    static std::u16string utf82wide(const char* text, std::size_t length) { return utf82wide({text, length}); }
    static std::string wide2utf8(std::u16string_view text);
    static std::string wide2utf8(const char16_t* text, std::size_t length) { return wide2utf8({text, length}); }

    // Writes the prompt, reads a line without echo (plain line when stdin is no terminal).
    static std::string readPassCin(const std::string& prompt);

    // %NAME% replaced from the process environment; unknown names stay as written.
    static std::string expandEnvVars(const std::string& text);

    // Files and folders.
    // One look at a path, never through a link: what stands there and, for a file, its size.
    // A path that cannot be looked at (gone, or not searchable) is Missing.
    struct PathLook {
        enum Kind { Missing, File, Folder, Other } kind = Missing;
        std::uint64_t size = 0;
    };
    static PathLook lookAt(const path& p);
    // When the entry was last put where it is, by the system's own clock: never a time its
    // writer chose (as a modification time is). On Linux the inode's change time, which a move
    // sets; nothing when it cannot be looked at.
    static std::optional<std::chrono::system_clock::time_point> keptSince(const path& p);
    // Makes the folder (and its parents) where missing; throws when it cannot.
    void chkCreateDirPerms(const path& p);
    // As chkCreateDirPerms, then the folder is this process's user's alone (mode 0700): nobody
    // else may reach what lies in it.
    void chkCreatePrivateDir(const path& p);
    // Copies a file, or a folder's tree as it is, into the new `to`: links are never followed,
    // pipes, sockets and devices never opened, and files with another name elsewhere (hard
    // links) never read; each entry left out is logged. `goOn`, when set, is asked after every
    // megabyte: false stops the copy. Throws std::filesystem::filesystem_error, leaving what it
    // made.
    void copy(const path& from, const path& to, const std::function<bool()>& goOn = {});
    // Renames; across file systems copies under a hidden name, gives the copy its name once whole
    // and then removes the original, all through descriptors (see moveItemAcross in ItemTree.h).
    // A copy that fails or is stopped (see copy()) is removed again and the original stays.
    // `failure`, when given, is set to why the move failed (a full or read-only disk).
    bool move(const path& from, const path& to, const std::function<bool()>& goOn = {},
              std::error_code* failure = nullptr);
    // Moves a file only when no other process has it open; a folder only when no other process has
    // a file in it open and the target is free. `failure` is set only when the move itself failed,
    // not when the item is in use or the target taken.
    bool lockAndMovePath(const path& from, const path& to, const std::function<bool()>& goOn = {},
                         std::error_code* failure = nullptr);
    // For tests: the in-use check takes the way it takes where the OS grants no lease.
    void skipLeasesInUseCheck(bool skip) { m_skipLeases = skip; }
    path genPath4TempFile(const std::string& prefix, const std::string& suffix);
    // Removes every entry inside the folder, never the folder itself, and never follows a link
    // inside it (a link is removed, not what it points to). A missing folder is empty. Goes on
    // past failures; `ec` holds the first. Returns how many entries went, nested ones included.
    static std::uintmax_t removeEntriesInside(const path& folder, std::error_code& ec);
    // Removes the file, link or folder `p` (with all it holds) the same way: only its parent, a
    // folder of the service's own, is reached by path; `p` itself is never followed. A missing
    // `p` is no failure. Returns how many entries went.
    static std::uintmax_t removeTree(const path& p, std::error_code& ec);

    // Programs and the desktop.
    static constexpr int EXEC_NOT_FINISHED = 333333;
    std::uint32_t exec(const char* const* argv, std::uint64_t waitMs, std::string* out = nullptr,
                       std::string* err = nullptr);
    bool shellOpenExec(const path& p, const std::string& args, bool elevated);

    // JSON configuration files: null on failure (why goes to *error when given; a missing file
    // is no error); saved with indentation 4 and sorted keys.
    json::Value loadCfg(const path& p, const path& altPath = {}, std::string* error = nullptr);
    bool saveCfg(const json::Object& cfg, const path& p, const path& oldPath = {});
    // The whole text of a configuration file, opened without following a link at its name and
    // without waiting on a pipe: nothing, with `refusal` empty, when it does not exist; nothing,
    // with `refusal` saying why, when it is no regular file, holds more than `maxBytes` or
    // cannot be read.
    static std::optional<std::string> readConfigText(const path& file, std::size_t maxBytes, std::string& refusal);
    // Writes a new file readable by everyone and puts it in place of `file` atomically (a link
    // there is replaced, never followed); false when that failed, `file` untouched.
    static bool replaceFileReadable(const path& file, const std::string& bytes);

private:
    Platform();

    // Operating-system specifics, one implementation per platform.
    static path knownProgramDataDir();
    static path knownLocalAppDataDir();
    static path processImagePath();
    // 0 when every file of the item (a file or a folder) can be had exclusively (nobody else has
    // it open), else an OS error code and the file in `busy`. Files are reached through
    // descriptors only (askEveryFile in ItemTree.h).
    int tryExclusiveAccess(const path& item, path& busy);
    static std::string readLineNoEcho();
    // Writes a new file readable by its owner only and puts it in place of `file` atomically.
    static bool replaceFileOwnerOnly(const path& file, const std::string& bytes);

    const path m_dirName = "Corvane";
    path m_logDir;
    path m_exeFullPath, m_exeName, m_exeDir, m_defCfgPath, m_resDir, m_systemConfigDir, m_userConfigDir;
    std::string m_exeVersion;
    std::atomic<bool> m_skipLeases = false;
};

// A path, or any text from a server or a file name, as it is written into log lines and
// messages: in double quotes, with an ampersand before every double quote or ampersand inside it.
// A control character (a newline in a file name, say) or a byte that is no UTF-8 becomes "&x" and
// two hex digits, so that it cannot split or forge a log line; so does each byte of a C1 control
// (U+0080 to U+009F) and of a bidi embedding, override or isolate (U+202A to U+202E, U+2066 to
// U+2069), so that it cannot steer a terminal or turn the text around it. (Named apart from std::quoted,
// which a call with a std::string would otherwise find.)
std::string logQuoted(const std::filesystem::path& p);
// A name written into a log line or message without quotes: escaped as in logQuoted().
std::string escapeControls(std::string_view text);
// Whether the text is valid UTF-8 (no stray, cut or overlong sequences, no surrogates).
bool isUtf8(std::string_view text);
// The longest start of a UTF-8 text that fits in `limit` bytes and ends with a whole character.
std::string cutUtf8(std::string_view text, std::size_t limit);
