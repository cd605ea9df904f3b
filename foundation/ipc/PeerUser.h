#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>

namespace Ipc {

// The user owning the client end of a loopback connection, found from the connection's four
// addresses; nothing when the system cannot tell.
std::optional<std::uint32_t> loopbackPeerUid(const boost::asio::ip::tcp::endpoint& local,
                                             const boost::asio::ip::tcp::endpoint& peer);

bool isLoopback(const boost::asio::ip::address& a);

} // namespace Ipc
