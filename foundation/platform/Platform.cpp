/*
 * Shared part of Platform, a process-wide singleton whose path getters fill each cached member on
 * first call from per-platform helpers. It also converts between UTF-8 and UTF-16, expands %NAME%
 * variables, and copies and moves files and folders. It generates temporary file names and loads
 * and saves JSON configuration. Moves fall back to copy-and-remove across file systems.
 * Configuration is written through replaceFileOwnerOnly, so a save replaces the whole file at
 * once.
 */
#include "foundation/platform/Platform.h"

#include "foundation/log/Log.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

// Wraps the text in double quotes and puts an ampersand before each inner double quote or
// ampersand, so a"b&c becomes "a&"b&&c"; other bytes pass unchanged.
std::string quoted(const fs::path& p)
{
    const std::string text = p.string();
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '&')
            out += '&';
        out += c;
    }
    out += '"';
    return out;
}

// A function-local static is built on the first call, and C++ runs that construction once even
// when threads race.
Platform& Platform::inst()
{
    static Platform platform;
    return platform;
}

// m_dirName is declared before m_logDir, so it is already set when this initializer reads it.
Platform::Platform() : m_logDir(knownProgramDataDir() / m_dirName / "log") {}

const fs::path& Platform::exeFullPath()
{
    // An empty member means not filled yet; if the lookup itself yields empty, it repeats on every
    // call, as in the getters below.
    if (m_exeFullPath.empty())
        m_exeFullPath = processImagePath();
    return m_exeFullPath;
}

const fs::path& Platform::exeName()
{
    if (m_exeName.empty())
        m_exeName = exeFullPath().filename();
    return m_exeName;
}

const fs::path& Platform::exeDir()
{
    if (m_exeDir.empty())
        m_exeDir = exeFullPath().parent_path();
    return m_exeDir;
}

const std::string& Platform::exeVersion()
{
    if (m_exeVersion.empty())
        m_exeVersion = CVZ_VERSION_TEXT;
    return m_exeVersion;
}

const fs::path& Platform::defCfgPath()
{
    // An executable named agent gives <system config folder>/agentConfig.json.
    if (m_defCfgPath.empty())
        m_defCfgPath = corvaneSystemConfigDir() / (exeName().stem().string() + "Config.json");
    return m_defCfgPath;
}

const fs::path& Platform::resDir()
{
    if (m_resDir.empty())
        m_resDir = exeDir() / "res";
    return m_resDir;
}

const fs::path& Platform::corvaneSystemConfigDir()
{
    if (m_systemConfigDir.empty())
        m_systemConfigDir = knownProgramDataDir() / m_dirName;
    return m_systemConfigDir;
}

const fs::path& Platform::corvaneUserConfigDir()
{
    if (m_userConfigDir.empty())
        m_userConfigDir = knownLocalAppDataDir() / m_dirName;
    return m_userConfigDir;
}

bool Platform::runningAsRoot()
{
    // Asked of the OS once per process; later calls return the first answer.
    static const bool admin = processIsAdmin();
    return admin;
}

std::u16string Platform::utf82wide(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // Sequence length from the lead byte: 0xxxxxxx needs no extra bytes, 110xxxxx one,
        // 1110xxxx two, 11110xxx three; a continuation byte or 0xF8 and up empties the result.
        const int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
        if (extra < 0 || i + extra >= text.size())
            return {};
        // Keeps the lead byte's payload bits (mask 0x1F, 0x0F or 0x07); for C3 A9 this gives 0x03,
        // and the loop makes (0x03 << 6) | 0x29 = 0xE9.
        char32_t cp = extra == 0 ? b : b & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80)
                return {};
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr char32_t minForLength[] = {0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms (C0 80 is below 0x80 for its length), values past U+10FFFF and
        // encoded surrogates.
        if (cp < minForLength[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return {};
        // Above the BMP a surrogate pair is written: U+1F600 leaves 0xF600, giving 0xD800 + 0x3D =
        // 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += extra + 1;
    }
    return out;
}

std::string Platform::wide2utf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // A high surrogate must be followed by a low one, so D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600; a lone low surrogate empties the result.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return {};
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return {};
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::string Platform::expandEnvVars(const std::string& text)
{
    if (text.find('%') == std::string::npos)
        return text;
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find('%', pos);
        // close is only searched after an opening %; with either missing, the rest is copied
        // verbatim.
        const std::size_t close = open == std::string::npos ? open : text.find('%', open + 1);
        if (close == std::string::npos) {
            out.append(text, pos);
            break;
        }
        out.append(text, pos, open - pos);
        const std::string name = text.substr(open + 1, close - open - 1);
        // An empty name (%%) is never looked up and stays as written.
        if (const char* value = name.empty() ? nullptr : std::getenv(name.c_str())) {
            out += value;
            pos = close + 1;
        } else {
            // Unknown: keep the first % and look for a name starting at the second one.
            out += '%';
            out.append(name);
            // For 50% off %HOME% the first pair frames " off ", which is unknown, so scanning
            // resumes at the % before HOME and that name expands.
            pos = close;
        }
    }
    return out;
}

bool Platform::chkCanReadPath(const fs::path& p)
{
    return fs::exists(p); // throws on anything but "not found"
}

// Only makes the folder and its missing parents; the three flags are ignored.
void Platform::chkCreateDirPerms(const fs::path& p, bool, bool, bool)
{
    fs::create_directories(p);
}

void Platform::copy(const fs::path& from, const fs::path& to)
{
    // A single file is copied with copy_options::none, which throws when the target already
    // exists.
    if (fs::is_directory(from))
        copyDir(from, to);
    else
        fs::copy_file(from, to, fs::copy_options::none);
}

void Platform::copyDir(const fs::path& from, const fs::path& to)
{
    // create_directory returns false for an existing folder, so a destination already there is
    // refused rather than merged into.
    if (!fs::create_directory(to))
        throw fs::filesystem_error("CopyDir failed to create destination folder", to,
                                   std::make_error_code(std::errc::file_exists));
    // Any clash or error throws out of the recursion and leaves the partial copy behind.
    for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
        const fs::path target = to / entry.path().filename();
        if (entry.is_directory())
            copyDir(entry.path(), target);
        else
            fs::copy_file(entry.path(), target, fs::copy_options::none);
    }
}

bool Platform::move(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    fs::rename(from, to, ec);
    // Only a cross-device rename falls back to copy and remove; any other rename error is reported
    // as it is.
    if (ec == std::errc::cross_device_link) {
        ec.clear();
        try {
            copy(from, to);
            fs::remove_all(from);
        } catch (const fs::filesystem_error& e) {
            ec = e.code();
            // A half-made copy must not be mistaken for the item: the source is still whole.
            std::error_code ignored;
            // The copy is removed only while the source still exists; if the source is gone, the
            // copy is the only remaining item.
            if (fs::exists(from, ignored))
                fs::remove_all(to, ignored);
        }
    }
    if (!ec)
        return true;
    Log::line(LogPriority::Warning) << "Attempt to move " << quoted(from) << " to " << quoted(to)
                                    << " failed! Cat: " << ec.category().name() << ". Ec: "
                                    << ec.category().name() << ":" << ec.value() << ". Msg: " << ec.message();
    return false;
}

bool Platform::lockAndMovePath(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    // A folder moves only when the target is not found, or its existence could not be checked; the
    // in-use check below is for files only.
    if (fs::is_directory(from, ec)) {
        const bool targetExists = fs::exists(to, ec);
        return (ec || !targetExists) && move(from, to);
    }
    // Nonzero means another process has the file open, or it could not be opened; nothing is
    // moved.
    if (const int err = tryExclusiveAccess(from)) {
        if (g_LogVerbose)
            Log::line(LogPriority::Trace) << "Create file failed for " << quoted(from) << ". Err: " << err;
        return false;
    }
    // An existing target, or an error while checking it, stops the move.
    return !fs::exists(to, ec) && !ec && move(from, to);
}

fs::path Platform::genPath4TempFile(const std::string& prefix, const std::string& suffix)
{
    const fs::path dir = corvaneSystemConfigDir() / "Tmp";
    fs::create_directories(dir);
    std::mt19937 gen{std::random_device{}()};
    // Starts at a random number from 0 to 9999 and steps by 17 until a name is free: prefix up,
    // suffix .tmp and start 42 try up_42.tmp, then up_59.tmp.
    unsigned long number = std::uniform_int_distribution<unsigned long>(0, 9999)(gen);
    fs::path candidate;
    for (;; number += 17) {
        candidate = dir / (prefix + "_" + std::to_string(number) + suffix);
        if (!fs::exists(candidate))
            break;
    }
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "Generated temp upload file name " << quoted(candidate);
    return candidate;
}

json::Value Platform::loadCfg(const fs::path& p, const fs::path& altPath)
{
    const fs::path primary = p.empty() ? defCfgPath() : p;
    fs::path used = primary;
    std::ifstream in(primary, std::ios::binary);
    // altPath is tried only when the primary file cannot be opened, not when it opens but fails to
    // parse.
    if (!in && !altPath.empty()) {
        used = altPath;
        in.open(altPath, std::ios::binary);
    }
    if (!in)
        return json::Value::null();
    try {
        json::Object cfg;
        in >> cfg;
        return cfg;
    } catch (const std::exception& e) {
        // Names both the requested file and the one actually read, which differ when the fallback
        // was used.
        Log::line(LogPriority::Warning) << "Failed to load config file " << quoted(primary) << ". Error reading "
                                        << quoted(used) << ". " << e.what();
        return json::Value::null();
    }
}

bool Platform::saveCfg(const json::Object& cfg, const fs::path& p, const fs::path& oldPath)
{
    const fs::path file = p.empty() ? defCfgPath() : p;
    try {
        // Whether the file existed decides both whether parent folders are made and whether
        // oldPath is removed afterwards.
        const bool existed = fs::exists(file);
        if (!existed && file.has_parent_path())
            fs::create_directories(file.parent_path());
        std::ostringstream text;
        text << json::setOStreamIdent{4} << json::sortedKeys << cfg;
        if (!replaceFileOwnerOnly(file, text.str())) {
            Log::line(LogPriority::Error) << "Failed to save configuration to " << quoted(file);
            return false;
        }
        Log::line(LogPriority::Notice) << "Configuration saved to " << quoted(file);
        // oldPath is removed only when this save created the file; errors while removing it are
        // ignored.
        if (!existed && !oldPath.empty()) {
            std::error_code ignored;
            if (fs::exists(oldPath, ignored))
                fs::remove(oldPath, ignored);
        }
        return true;
    } catch (const std::exception& e) {
        Log::line(LogPriority::Error) << "Faid to save configuration to " << quoted(file) << " Error: " << e.what();
        return false;
    }
}
