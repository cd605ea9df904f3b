#include "foundation/ipc/PeerUser.h"

#include "foundation/ScopedFd_posix.h"

#include <boost/asio/ip/tcp.hpp>

#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Ipc {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::tcp;

address unmapped(const address& a)
{
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return a;
}

void putAddress(__be32 (&out)[4], const address& a)
{
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        std::memcpy(out, b.data(), b.size());
    } else {
        const auto b = a.to_v6().to_bytes();
        std::memcpy(out, b.data(), b.size());
    }
}

// The owner of the client's socket: the one whose source is the peer and whose destination is us,
// asked for in the established state only and taken only with an inode (a socket a process holds).
std::optional<std::uint32_t> liveOwner(int family, const address& local, unsigned short localPort, const address& peer,
                                       unsigned short peerPort)
{
    const ScopedFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl)
        return std::nullopt;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof(msg);
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.req.sdiag_family = static_cast<__u8>(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = 1u << TCP_ESTABLISHED;
    msg.req.id.idiag_sport = htons(peerPort);
    msg.req.id.idiag_dport = htons(localPort);
    putAddress(msg.req.id.idiag_src, peer);
    putAddress(msg.req.id.idiag_dst, local);
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.get(), &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
        return std::nullopt;
    alignas(nlmsghdr) char reply[8192];
    const ssize_t got = ::recv(nl.get(), reply, sizeof(reply), 0);
    if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))))
        return std::nullopt;
    const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || !NLMSG_OK(h, static_cast<unsigned>(got)))
        return std::nullopt;
    const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (diag->idiag_state != TCP_ESTABLISHED || diag->idiag_inode == 0)
        return std::nullopt;
    return diag->idiag_uid;
}

std::optional<std::uint32_t> loopbackOwner(const tcp::endpoint& local, const tcp::endpoint& peer)
{
    const address l = unmapped(local.address());
    const address p = unmapped(peer.address());
    if (p.is_v6())
        return liveOwner(AF_INET6, l, local.port(), p, peer.port());
    // A client may reach a dual-stack listener through an IPv4 socket or an IPv4-mapped IPv6 one.
    if (auto uid = liveOwner(AF_INET, l, local.port(), p, peer.port()))
        return uid;
    return liveOwner(AF_INET6, local.address(), local.port(), peer.address(), peer.port());
}

// The user's primary and supplementary groups from the user database; empty when unknown.
std::vector<std::uint32_t> groupsOfUser(std::uint32_t uid)
{
    std::vector<char> buf(4096);
    passwd pw{};
    passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (rc != 0 || found == nullptr)
        return {};
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        if (static_cast<std::size_t>(count) <= groups.size())
            return {};
        groups.resize(static_cast<std::size_t>(count));
    }
    return {groups.begin(), groups.begin() + count};
}

Peer localSocketPeer(int fd)
{
    Peer peer;
    peer.local = true;
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
        peer.address = "local socket";
        return peer;
    }
    peer.address = "local socket, process " + std::to_string(cred.pid);
    std::vector<gid_t> groups(64);
    for (;;) {
        len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0)
            break;
        if (errno != ERANGE || len <= groups.size() * sizeof(gid_t))
            return peer; // without its groups the user is not known well enough
        groups.resize(len / sizeof(gid_t));
    }
    groups.resize(len / sizeof(gid_t));
    peer.uid = cred.uid;
    peer.groups.assign(groups.begin(), groups.end());
    peer.groups.push_back(cred.gid);
    return peer;
}

template <class Endpoint> bool endpointOf(int fd, Endpoint& ep, int (*get)(int, sockaddr*, socklen_t*))
{
    socklen_t len = static_cast<socklen_t>(ep.capacity());
    if (get(fd, ep.data(), &len) != 0)
        return false;
    ep.resize(len);
    return true;
}

} // namespace

bool isLoopback(const address& a) { return unmapped(a).is_loopback(); }

Peer identifyPeer(boost::asio::generic::stream_protocol::socket& sock)
{
    const int fd = sock.native_handle();
    sockaddr_storage own{};
    socklen_t ownLen = sizeof(own);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLen) == 0 && own.ss_family == AF_UNIX)
        return localSocketPeer(fd);
    Peer peer;
    tcp::endpoint local;
    tcp::endpoint remote;
    if (!endpointOf(fd, local, ::getsockname) || !endpointOf(fd, remote, ::getpeername)) {
        peer.address = "unknown";
        return peer;
    }
    peer.address = remote.address().to_string() + ":" + std::to_string(remote.port());
    peer.local = isLoopback(remote.address());
    if (peer.local)
        if ((peer.uid = loopbackOwner(local, remote)))
            peer.groups = groupsOfUser(*peer.uid);
    return peer;
}

} // namespace Ipc
