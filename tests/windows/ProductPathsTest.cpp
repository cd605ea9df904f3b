/*
 * Checks on Windows how ProductPaths finds its folders, service pipe name, program image and host
 * name, with the CORVANE_ override variables set or cleared through ScopedEnv. Each ScopedEnv sits
 * in its own block, so its variable is restored before the next case reads the process
 * environment.
 */
#include "foundation/platform/ProductPaths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

// Sets an environment variable (empty: removes it) while it lives, then puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(const wchar_t* name, const std::wstring& value) : m_name(name)
    {
        // m_was stays empty when the variable was unset, so the destructor then removes it instead
        // of leaving an empty value behind.
        if (const wchar_t* was = ::_wgetenv(name))
            m_was = was;
        ::_wputenv_s(name, value.c_str());
    }
    ~ScopedEnv() { ::_wputenv_s(m_name.c_str(), m_was.value_or(L"").c_str()); }
    // Copying is deleted so only one object restores the variable.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::wstring m_name;
    std::optional<std::wstring> m_was;
};

// Returns an empty path when the variable is unset, which the ASSERT below turns into a failure.
fs::path systemVariable(const wchar_t* name)
{
    const wchar_t* value = ::_wgetenv(name);
    return value ? fs::path(value) : fs::path();
}

} // namespace

TEST(WindowsProductPaths, TheKnownFoldersUnlessTheEnvironmentMovesThem)
{
    // Windows names the same folders in the variables it gives every process.
    {
        const ScopedEnv noData(L"CORVANE_PROGRAMDATA", L"");
        const ScopedEnv noLocal(L"CORVANE_LOCALAPPDATA", L"");
        // Stops the checks below from passing with both sides empty.
        ASSERT_FALSE(systemVariable(L"ProgramData").empty());
        EXPECT_EQ(ProductPaths::knownProgramDataDir(), systemVariable(L"ProgramData"));
        EXPECT_EQ(ProductPaths::knownLocalAppDataDir(), systemVariable(L"LOCALAPPDATA"));
    }
    // A folder with letters outside any code page comes through whole.
    const std::wstring data = L"C:\\Tests\\Z\u00fcrich \u65e5\u672c";
    const std::wstring local = L"D:\\Local\u20ac";
    const ScopedEnv movedData(L"CORVANE_PROGRAMDATA", data);
    const ScopedEnv movedLocal(L"CORVANE_LOCALAPPDATA", local);
    EXPECT_EQ(ProductPaths::knownProgramDataDir().wstring(), data);
    EXPECT_EQ(ProductPaths::knownLocalAppDataDir().wstring(), local);
}

TEST(WindowsProductPaths, TheServicePipeIsItsOwnForEachMovedProductFolder)
{
    {
        const ScopedEnv noData(L"CORVANE_PROGRAMDATA", L"");
        // With no override the pipe name is fixed; each moved folder adds a suffix to it.
        EXPECT_EQ(ProductPaths::ipcSocketPath().wstring(), L"\\\\.\\pipe\\corvane-zuzi");
    }
    std::wstring first, second;
    {
        const ScopedEnv moved(L"CORVANE_PROGRAMDATA", L"C:\\Tests\\one");
        first = ProductPaths::ipcSocketPath().wstring();
    }
    {
        const ScopedEnv moved(L"CORVANE_PROGRAMDATA", L"C:\\Tests\\two");
        second = ProductPaths::ipcSocketPath().wstring();
    }
    // Two different folders must give two different pipes.
    EXPECT_NE(first, second);
    const std::wstring prefix = L"\\\\.\\pipe\\";
    for (const std::wstring& pipe : {first, second}) {
        // rfind at position 0 returning 0 means the name starts with the suffixed prefix.
        ASSERT_EQ(pipe.rfind(prefix + L"corvane-zuzi-", 0), 0u) << pipe;
        // No backslash after the pipe prefix keeps the name a single pipe component.
        EXPECT_EQ(pipe.find(L'\\', prefix.size()), std::wstring::npos) << pipe;
    }
}

TEST(WindowsProductPaths, TheProgramImageAndTheMachineName)
{
    const fs::path image = ProductPaths::processImagePath();
    EXPECT_TRUE(image.is_absolute()) << image;
    EXPECT_EQ(image.filename(), "windows_unit_tests.exe");
    EXPECT_TRUE(fs::is_regular_file(image)) << image;

    const std::string host = ProductPaths::hostName();
    EXPECT_FALSE(host.empty());
    // The string may hold no NUL characters, so its size equals the visible name's length.
    EXPECT_EQ(host.find('\0'), std::string::npos);
}
