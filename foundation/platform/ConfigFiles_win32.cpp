// Configuration files on Windows: written to a fresh temporary file beside the target, flushed,
// then moved over it, so readers and crashes only ever see the old or the new file whole; read
// from a handle that is checked to be a regular file first.
#include "foundation/platform/ConfigFiles.h"

#include "foundation/platform/ConfigFilesRead.h"

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// ReadFile and WriteFile count in DWORD: larger transfers go in several calls.
constexpr std::size_t TRANSFER_CHUNK = 1u << 30;

// How often a move over a name held for a moment is tried: about 2 s in all.
constexpr int MOVE_ATTEMPTS = 110;

// Full control for the file's owner, the system and administrators, none inherited from the folder.
constexpr const wchar_t* OWNER_ONLY = L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)";

struct ScopedHandle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ScopedHandle() = default;
    explicit ScopedHandle(HANDLE handle) : h(handle) {}
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ~ScopedHandle() { close(); }
    bool valid() const { return h != INVALID_HANDLE_VALUE; }
    void close()
    {
        if (valid())
            CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
};

std::string systemText(DWORD code) { return std::system_category().message(static_cast<int>(code)); }

// A name beside `file` that no other save of this or another process uses now.
fs::path tempNameBeside(const fs::path& file)
{
    static std::atomic<std::uint32_t> saves{0};
    const std::uint64_t unique = (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) | ++saves;
    return fs::path(file).concat(L".new-" + std::to_wstring(unique) + L"-" + std::to_wstring(GetTickCount64()));
}

bool writeWhole(HANDLE file, const std::string& bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        DWORD put = 0;
        const auto chunk = static_cast<DWORD>(std::min(bytes.size() - done, TRANSFER_CHUNK));
        if (!WriteFile(file, bytes.data() + done, chunk, &put, nullptr) || put == 0)
            return false;
        done += put;
    }
    return FlushFileBuffers(file) != 0;
}

// Moves `from` over `to` (a link there is replaced, never followed). Another save's move, or a
// reader that does not share deletion, holds the name for a moment: the move is tried again for
// a while before the save fails.
bool moveOver(const fs::path& from, const fs::path& to)
{
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        const DWORD error = GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == MOVE_ATTEMPTS)
            return false;
        Sleep(static_cast<DWORD>(std::min(attempt, 20)));
    }
}

bool replaceFile(const fs::path& file, const std::string& bytes, bool ownerOnly)
{
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    if (ownerOnly && !ConvertStringSecurityDescriptorToSecurityDescriptorW(OWNER_ONLY, SDDL_REVISION_1,
                                                                           &security.lpSecurityDescriptor, nullptr))
        return false;
    const fs::path temp = tempNameBeside(file);
    ScopedHandle out(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, ownerOnly ? &security : nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (security.lpSecurityDescriptor)
        LocalFree(security.lpSecurityDescriptor);
    if (!out.valid())
        return false;
    const bool written = writeWhole(out.h, bytes);
    out.close();
    if (!written || !moveOver(temp, file)) {
        DeleteFileW(temp.c_str());
        return false;
    }
    return true;
}

} // namespace

bool ConfigFiles::replaceFileOwnerOnly(const fs::path& file, const std::string& bytes)
{
    return replaceFile(file, bytes, true);
}

bool ConfigFiles::replaceFileReadable(const fs::path& file, const std::string& bytes)
{
    return replaceFile(file, bytes, false);
}

std::optional<std::string> ConfigFiles::readConfigText(const fs::path& file, std::size_t maxBytes, std::string& refusal)
{
    refusal.clear();
    // A link or junction at the name is opened as itself, and a folder opens as well: each is
    // then refused by what it is. Writers and a save's move may go on meanwhile.
    ScopedHandle in(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                nullptr));
    if (!in.valid()) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            refusal = systemText(error);
        return std::nullopt;
    }
    FILE_ATTRIBUTE_TAG_INFO kind{};
    LARGE_INTEGER size{};
    if (!GetFileInformationByHandleEx(in.h, FileAttributeTagInfo, &kind, sizeof kind) || !GetFileSizeEx(in.h, &size)) {
        refusal = systemText(GetLastError());
        return std::nullopt;
    }
    if ((kind.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        refusal = "is a symbolic link, which is never followed";
        return std::nullopt;
    }
    if ((kind.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || GetFileType(in.h) != FILE_TYPE_DISK) {
        refusal = "is not a regular file";
        return std::nullopt;
    }
    return readUpTo(
        static_cast<std::uint64_t>(size.QuadPart), maxBytes, refusal,
        [&](char* into, std::size_t length) -> std::optional<std::size_t> {
            DWORD got = 0;
            if (!ReadFile(in.h, into, static_cast<DWORD>(std::min(length, TRANSFER_CHUNK)), &got, nullptr)) {
                refusal = systemText(GetLastError());
                return std::nullopt;
            }
            return got;
        });
}
