#include "service/ipc_listener/PeerAccess.h"

#include <algorithm>

PeerRole roleOf(const Ipc::Peer& peer)
{
    if (!peer.local)
        return PeerRole::Remote;
    if (!peer.uid)
        return PeerRole::LocalUser;
    const std::optional<std::uint32_t> admins = adminGroupId();
    const bool member = admins && std::find(peer.groups.begin(), peer.groups.end(), *admins) != peer.groups.end();
    return *peer.uid == 0 || member ? PeerRole::LocalAdmin : PeerRole::LocalUser;
}

std::string describePeer(const Ipc::Peer& peer)
{
    if (!peer.local)
        return peer.address + " (remote)";
    return peer.address + (peer.uid ? " (user " + std::to_string(*peer.uid) + ")" : " (user unknown)");
}
