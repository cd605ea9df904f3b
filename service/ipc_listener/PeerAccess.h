#pragma once

#include "foundation/ipc/Socket.h"

#include <cstdint>
#include <string>

// Who a client is, as far as the service's rights go. The service runs as root: any local user
// can reach a loopback port, so a peer's rights follow from its user, and a peer on another
// machine gets the configuration rights only while the saved configuration allows remote clients.
enum class PeerRole {
    LocalAdmin, // user id 0, or a member of the administrators' group
    LocalUser,  // any other loopback peer, or one whose user is unknown
    Remote      // not on loopback
};

// The group whose members administer the service (root always does).
const char* adminGroupName();
// True for user id 0 and for members of the administrators' group (primary or supplementary).
bool isLocalAdmin(std::uint32_t uid);

PeerRole roleOf(const Ipc::Peer& peer);
// The peer as log lines name it: its address and, on loopback, its user.
std::string describePeer(const Ipc::Peer& peer);
