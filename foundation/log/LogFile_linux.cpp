#include "foundation/log/LogFile.h"

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <unistd.h>

std::unique_ptr<std::streambuf> openLogFileForAppend(const std::filesystem::path& file)
{
    // O_NOFOLLOW: a link planted under the log's name is not written through.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    // The buffer owns the descriptor from here on and closes it.
    auto buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out | std::ios::app);
    if (!buffer->is_open()) {
        ::close(fd);
        return nullptr;
    }
    return buffer;
}
