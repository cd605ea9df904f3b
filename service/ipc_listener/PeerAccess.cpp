#include "service/ipc_listener/PeerAccess.h"

PeerRole roleOf(const Ipc::Peer& peer)
{
    if (!peer.loopback)
        return PeerRole::Remote;
    return peer.uid && isLocalAdmin(*peer.uid) ? PeerRole::LocalAdmin : PeerRole::LocalUser;
}

std::string describePeer(const Ipc::Peer& peer)
{
    if (!peer.loopback)
        return peer.address + " (remote)";
    return peer.address + (peer.uid ? " (user " + std::to_string(*peer.uid) + ")" : " (user unknown)");
}
