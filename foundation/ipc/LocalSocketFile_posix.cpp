#include "foundation/ipc/LocalSocketFile.h"

#include <boost/asio/local/stream_protocol.hpp>

#include <sys/stat.h>
#include <unistd.h>

namespace Ipc {

boost::asio::generic::stream_protocol::endpoint localSocketEndpoint(const std::filesystem::path& path)
{
    return boost::asio::local::stream_protocol::endpoint(path.string());
}

void withOpenCreationMode(const std::function<void()>& bind)
{
    const mode_t mask = ::umask(0);
    try {
        bind();
    } catch (...) {
        ::umask(mask);
        throw;
    }
    ::umask(mask);
}

std::optional<SocketFileId> socketFileAt(const std::filesystem::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return std::nullopt;
    return SocketFileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

void removeSocketFileIfStill(const std::filesystem::path& path, const SocketFileId& bound)
{
    const std::optional<SocketFileId> now = socketFileAt(path);
    if (now && now->device == bound.device && now->inode == bound.inode)
        ::unlink(path.c_str());
}

} // namespace Ipc
