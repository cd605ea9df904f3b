/*
 * Decides whether a folder is shared by checking its mode and owner, then reads the kernel's two
 * link-protection settings and names each one that is not exactly "1" in a message.
 */
#include "foundation/platform/LinkProtection.h"

#include "foundation/platform/Environment.h"
#include "foundation/platform/Text.h"

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The kernel setting's value as it reads it ("1"), or "unreadable".
std::string kernelSetting(const char* name)
{
    const fs::path file = fs::path(envNonEmpty("CORVANE_PROC_SYS").value_or("/proc/sys")) / "fs" / name;
    std::ifstream in(file);
    std::string value;
    // A missing or empty file gives "unreadable", which is not "1", so it counts as off.
    if (!(in >> value))
        return "unreadable";
    return value;
}

} // namespace

bool isSharedFolder(const fs::path& folder)
{
    struct stat st {};
    // If stat fails the folder counts as not shared, so sharedFolderRisk returns "".
    return ::stat(folder.c_str(), &st) == 0 && ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_uid != ::geteuid());
}

std::string sharedFolderRisk(const fs::path& folder)
{
    if (!isSharedFolder(folder))
        return {};
    std::string off;
    for (const char* name : {"protected_hardlinks", "protected_symlinks"})
        if (const std::string value = kernelSetting(name); value != "1")
            off += (off.empty() ? "" : " and ") + std::string("fs.") + name + " is " + escapeControls(value);
    if (off.empty())
        return {};
    return "the folder " + logQuoted(folder) + " is shared with other users while the kernel's " + off +
           " (both must be 1: sysctl -w fs.protected_hardlinks=1 fs.protected_symlinks=1)";
}
