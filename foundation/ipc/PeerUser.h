#pragma once

#include "foundation/ipc/Socket.h"

#include <boost/asio/ip/address.hpp>

namespace Ipc {

// Who is at the other end of the accepted connection `sock`, as the system tells it. On the local
// socket: the connecting process's user and groups. Over loopback TCP: the owner of the client's
// socket, only while that socket is established and held by a process (a closed client's socket
// lingers owned by nobody the kernel can name); its groups from the user database. Anything less
// leaves the user unknown: it is never guessed.
Peer identifyPeer(boost::asio::generic::stream_protocol::socket& sock);

bool isLoopback(const boost::asio::ip::address& a);

} // namespace Ipc
