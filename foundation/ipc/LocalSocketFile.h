#pragma once
// The file of the stub's local socket: made open to every user, and removed at the end only while
// the path still names the socket that stub bound (a stub started meanwhile may have bound one of
// its own there).

#include <boost/asio/generic/stream_protocol.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace Ipc {

// Which file a path named when it was looked at.
struct SocketFileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// The address of the local socket whose file is `path`.
boost::asio::generic::stream_protocol::endpoint localSocketEndpoint(const std::filesystem::path& path);

// Runs `bind` with no file creation mask, so the socket file it makes may be used by everyone.
void withOpenCreationMode(const std::function<void()>& bind);

// The socket file at `path`, not following a link; nothing when no socket is there.
std::optional<SocketFileId> socketFileAt(const std::filesystem::path& path);

// Removes the file at `path` while it is still the socket `bound`; anything else there stays.
void removeSocketFileIfStill(const std::filesystem::path& path, const SocketFileId& bound);

} // namespace Ipc
