#pragma once

#include "foundation/ipc/Socket.h"

#include <cstdint>
#include <optional>
#include <string>

// Who a client is, as far as the service's rights go. The service runs as root: any local user
// can reach it, so a local peer's rights follow from the user and groups the kernel named for it
// when it connected, and a peer on another machine gets the configuration rights only while the
// saved configuration allows remote clients.
enum class PeerRole {
    LocalAdmin, // user id 0, or a member of the administrators' group
    LocalUser,  // any other local peer, or one whose user is unknown
    Remote      // not on this machine
};

// The group whose members administer the service (root always does).
const char* adminGroupName();
// The administrators' group's id, looked up at the first call; nothing when there is no such group.
std::optional<std::uint32_t> adminGroupId();

PeerRole roleOf(const Ipc::Peer& peer);
// The peer as log lines name it: its address and, on this machine, its user.
std::string describePeer(const Ipc::Peer& peer);
