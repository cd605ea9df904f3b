#include "foundation/log/LogFile.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

namespace {

// Server answers, file names and failures end up in the log: only the system, the
// administrators and the user this program runs as reach it, whatever the folder would hand down.
std::wstring logAccess()
{
    std::wstring access = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return access;
    union {
        TOKEN_USER user;
        BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } owner{};
    DWORD length = 0;
    LPWSTR sid = nullptr;
    if (::GetTokenInformation(token, TokenUser, &owner, sizeof owner, &length) &&
        ::ConvertSidToStringSidW(owner.user.User.Sid, &sid)) {
        access += L"(A;;FA;;;" + std::wstring(sid) + L")";
        ::LocalFree(sid);
    }
    ::CloseHandle(token);
    return access;
}

// Gives the open file the log's access list. The log cannot tell of its own failure: standard
// error does.
void restrictOpenLog(HANDLE file)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(logAccess().c_str(), SDDL_REVISION_1, &descriptor,
                                                                nullptr)) {
        std::fprintf(stderr, "Cannot describe the log's access: error %lu\n", ::GetLastError());
        return;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL list = nullptr;
    if (::GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted) && present) {
        const DWORD error = ::SetSecurityInfo(file, SE_FILE_OBJECT,
                                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                              nullptr, nullptr, list, nullptr);
        if (error != ERROR_SUCCESS)
            std::fprintf(stderr, "Cannot restrict the log's access: error %lu\n", error);
    }
    ::LocalFree(descriptor);
}

// Others may read, write and rename the log meanwhile (the next program's rotation does). A
// reparse point (a link) is opened as itself, never followed, and is no log file.
HANDLE openLog(const std::filesystem::path& file, DWORD access, DWORD disposition, std::int64_t& size)
{
    HANDLE handle = ::CreateFileW(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return handle;
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        ::CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    size = static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
    return handle;
}

class HandleLogFile final : public LogFile {
public:
    HandleLogFile(HANDLE file, std::int64_t size) : LogFile(size), m_file(file) {}
    ~HandleLogFile() override { ::CloseHandle(m_file); }

    void append(std::string_view bytes) override
    {
        // Opened for appending only: every write lands at the file's end.
        while (!bytes.empty()) {
            DWORD written = 0;
            const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
            if (!::WriteFile(m_file, bytes.data(), chunk, &written, nullptr) || written == 0)
                return;
            bytes.remove_prefix(written);
        }
    }

private:
    const HANDLE m_file;
};

} // namespace

std::unique_ptr<LogFile> LogFile::openForAppend(const std::filesystem::path& file)
{
    std::int64_t size = 0;
    // Where this program may not change the access list (another's log), it still appends.
    HANDLE handle = openLog(file, FILE_APPEND_DATA | READ_CONTROL | WRITE_DAC | SYNCHRONIZE, OPEN_ALWAYS, size);
    if (handle != INVALID_HANDLE_VALUE)
        restrictOpenLog(handle);
    else if (::GetLastError() == ERROR_ACCESS_DENIED)
        handle = openLog(file, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, size);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return std::make_unique<HandleLogFile>(handle, size);
}

void restrictLogFile(const std::filesystem::path& file)
{
    std::int64_t size = 0;
    const HANDLE handle = openLog(file, READ_CONTROL | WRITE_DAC, OPEN_EXISTING, size);
    if (handle == INVALID_HANDLE_VALUE)
        return;
    restrictOpenLog(handle);
    ::CloseHandle(handle);
}

// No signals to keep away from it on Windows.
std::thread startLogWriterThread(std::function<void()> body) { return std::thread(std::move(body)); }
