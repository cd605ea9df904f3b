#pragma once
// Test helpers every platform has: temporary folders, whole files read and written, thrown texts.

#include <filesystem>
#include <functional>
#include <string>

namespace cvtest {

namespace fs = std::filesystem;

// A fresh folder below the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// The text of what the action throws as E, or "(nothing thrown)".
template <class E> std::string thrownText(const std::function<void()>& action)
{
    try {
        action();
    } catch (const E& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

std::string readFile(const fs::path& path);
void writeFile(const fs::path& path, const std::string& bytes);
// A symbolic link at `link` to the file `target`; false where the system makes none (wine says
// it made one, and made nothing).
bool makeFileLink(const fs::path& target, const fs::path& link);

} // namespace cvtest
