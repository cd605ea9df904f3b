#include "foundation/ipc/Socket.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

namespace Ipc {

std::int64_t nowSecs()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<boost::asio::ip::tcp::endpoint> tcpEndpoint(const boost::asio::generic::stream_protocol::endpoint& ep)
{
    const int family = ep.protocol().family();
    if (family != boost::asio::ip::tcp::v4().family() && family != boost::asio::ip::tcp::v6().family())
        return std::nullopt;
    boost::asio::ip::tcp::endpoint ip;
    if (ep.size() > ip.capacity())
        return std::nullopt;
    std::memcpy(ip.data(), ep.data(), ep.size());
    ip.resize(ep.size());
    return ip;
}

namespace {

// The IPv6 address `host`, unless it is IPv4 (mapped or not) or no address.
std::optional<boost::asio::ip::address_v6> remoteV6(const std::string& host)
{
    boost::system::error_code ec;
    const boost::asio::ip::address a = boost::asio::ip::make_address(host, ec);
    if (ec || !a.is_v6() || a.to_v6().is_v4_mapped())
        return std::nullopt;
    return a.to_v6();
}

std::string networkOf(const boost::asio::ip::address_v6& v6, unsigned prefixBytes)
{
    boost::asio::ip::address_v6::bytes_type net = v6.to_bytes();
    std::fill(net.begin() + prefixBytes, net.end(), 0);
    return "address " + boost::asio::ip::address_v6(net).to_string() + "/" + std::to_string(prefixBytes * 8);
}

} // namespace

std::string Peer::who() const
{
    if (local)
        return uid ? "user " + std::to_string(*uid) : std::string("user unknown");
    const std::string host = address.substr(0, address.rfind(':'));
    if (const auto v6 = remoteV6(host))
        return networkOf(*v6, 8);
    boost::system::error_code ec;
    const boost::asio::ip::address a = boost::asio::ip::make_address(host, ec);
    if (!ec && a.is_v6())
        return "address " + boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
    return "address " + host;
}

std::string Peer::network() const
{
    if (local)
        return {};
    const auto v6 = remoteV6(address.substr(0, address.rfind(':')));
    return v6 ? networkOf(*v6, 6) : std::string();
}

Socket::Socket(boost::asio::io_context& io, std::shared_ptr<void> contextOwner)
    : m_contextOwner(std::move(contextOwner)), m_strand(boost::asio::make_strand(io)), sock(m_strand)
{
}

const Peer& Socket::peer() const
{
    static const Peer unknown;
    return unknown;
}

void Socket::readExactly(void* data, std::size_t size, ReadHandler handler)
{
    auto* out = static_cast<unsigned char*>(data);
    const std::size_t buffered = std::min(size, m_readEnd - m_readBegin);
    if (buffered > 0) {
        std::memcpy(out, m_readBuf.data() + m_readBegin, buffered);
        m_readBegin += buffered;
    }
    const std::size_t missing = size - buffered;
    if (missing == 0) {
        if (m_inlineDepth < MAX_INLINE_DEPTH) {
            ++m_inlineDepth;
            handler({});
            --m_inlineDepth;
        } else {
            boost::asio::post(m_strand, [handler = std::move(handler)] { handler({}); });
        }
        return;
    }
    if (missing >= READ_BUF_SZ) {
        // Large transfers go straight into the caller's memory.
        boost::asio::async_read(
            sock, boost::asio::buffer(out + buffered, missing),
            [handler = std::move(handler)](const boost::system::error_code& ec, std::size_t) { handler(ec); });
        return;
    }
    if (m_readBuf.empty())
        m_readBuf.resize(READ_BUF_SZ);
    m_readBegin = m_readEnd = 0;
    sock.async_read_some(boost::asio::buffer(m_readBuf),
                         [this, out = out + buffered, missing,
                          handler = std::move(handler)](const boost::system::error_code& ec, std::size_t got) mutable {
                             if (ec) {
                                 handler(ec);
                                 return;
                             }
                             m_readEnd = got;
                             readExactly(out, missing, std::move(handler));
                         });
}

void SvcSocket::touch() { m_lastActivity = nowSecs(); }

} // namespace Ipc
