#include "foundation/ipc/PeerUser.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace Ipc {

namespace {

using boost::asio::ip::address;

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

class NetlinkSocket {
public:
    NetlinkSocket() : m_fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~NetlinkSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// The client socket is the one whose source is the peer and whose destination is us.
std::optional<std::uint32_t> lookup(int family, const address& local, unsigned short localPort, const address& peer,
                                    unsigned short peerPort)
{
    NetlinkSocket nl;
    if (nl.fd() < 0)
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
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = htons(peerPort);
    msg.req.id.idiag_dport = htons(localPort);
    putAddress(msg.req.id.idiag_src, peer);
    putAddress(msg.req.id.idiag_dst, local);
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.fd(), &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
        return std::nullopt;
    alignas(nlmsghdr) char reply[8192];
    const ssize_t got = ::recv(nl.fd(), reply, sizeof(reply), 0);
    if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))))
        return std::nullopt;
    const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || !NLMSG_OK(h, static_cast<unsigned>(got)))
        return std::nullopt;
    const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    return diag->idiag_uid;
}

} // namespace

bool isLoopback(const address& a)
{
    return unmapped(a).is_loopback();
}

std::optional<std::uint32_t> loopbackPeerUid(const boost::asio::ip::tcp::endpoint& local,
                                             const boost::asio::ip::tcp::endpoint& peer)
{
    const address l = unmapped(local.address());
    const address p = unmapped(peer.address());
    if (!p.is_loopback())
        return std::nullopt;
    if (p.is_v6())
        return lookup(AF_INET6, l, local.port(), p, peer.port());
    // A client may reach a dual-stack listener through an IPv4 socket or an IPv4-mapped IPv6 one.
    if (auto uid = lookup(AF_INET, l, local.port(), p, peer.port()))
        return uid;
    return lookup(AF_INET6, local.address(), local.port(), peer.address(), peer.port());
}

} // namespace Ipc
