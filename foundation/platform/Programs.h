#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// Running programs and opening files in the desktop.
namespace Programs {

// Runs argv (argv[0] found on the PATH) and waits up to `waitMs` for it to end: its process id
// when it ended well, or at once when `waitMs` is 0; 0 when it could not start, failed or is still
// running.
std::uint32_t exec(const char* const* argv, std::uint64_t waitMs);
// Runs a program with `args`, or opens a document or folder in the desktop's handler; `elevated`
// asks for the administrator's rights first. False when nothing could be started.
bool shellOpenExec(const std::filesystem::path& p, const std::string& args, bool elevated);

} // namespace Programs
