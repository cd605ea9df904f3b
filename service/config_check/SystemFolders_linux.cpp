/*
 * Gives the Linux lists as static arrays, so the returned spans stay valid for the whole program;
 * "lib*" covers lib, lib32, lib64 and similar names.
 */
#include "service/config_check/SystemFolders.h"

#include <array>

std::span<const std::string_view> systemTreeNames()
{
    static constexpr std::array<std::string_view, 9> names{"bin",  "boot", "dev", "etc", "lib*",
                                                           "proc", "sbin", "sys", "usr"};
    return names;
}

std::span<const std::filesystem::path> sharedFolders()
{
    static const std::array<std::filesystem::path, 7> shared{"/", "/home", "/root", "/run", "/tmp", "/var", "/var/lib"};
    return shared;
}
