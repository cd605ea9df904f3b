/*
 * Accepts TCP connections, hands each one to its own coroutine on its own strand (after a TLS
 * handshake when a certificate is configured), and runs one io_context on a pool of threads until
 * SIGINT or SIGTERM. listen() must come before run(), because it builds the TLS context and binds
 * the acceptor that acceptLoop() reads. Every connection uses the same Shared block of options,
 * store, control and Rpc.
 */
#include "Connection.h"

#include <iostream>
#include <thread>
#include <vector>

namespace refsrv {

namespace {

awaitable<void> servePlain(beast::tcp_stream stream, Shared& shared, tcp::endpoint peer)
{
    try {
        // Catching here means a failing connection is logged with its peer address and does not
        // escape the detached coroutine.
        Connection<beast::tcp_stream> c(stream, shared, peer);
        co_await c.run();
    } catch (const std::exception& e) {
        std::cerr << "refserver: connection from " << peer << " failed: " << e.what() << "\n";
    }
}

awaitable<void> serveTls(beast::ssl_stream<beast::tcp_stream> stream, Shared& shared, tcp::endpoint peer)
{
    try {
        error_code ec;
        // The idle timeout also bounds the handshake, so a peer that connects and never speaks
        // cannot hold this coroutine open.
        beast::get_lowest_layer(stream).expires_after(shared.options.idle);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
        // A failed handshake drops the connection without a log line.
        if (ec)
            co_return;
        Connection<beast::ssl_stream<beast::tcp_stream>> c(stream, shared, peer);
        co_await c.run();
    } catch (const std::exception& e) {
        std::cerr << "refserver: connection from " << peer << " failed: " << e.what() << "\n";
    }
}

} // namespace

struct Server::Impl {
    // shared is declared before io, so shared.options.threads is already set when it becomes io's
    // concurrency hint; reordering the members would break this.
    Impl(ServerOptions options, Store& store, Control& control)
        : shared{std::move(options), store, control, Rpc(store, control)}, io(int(shared.options.threads)),
          acceptor(io), signals(io, SIGINT, SIGTERM)
    {
    }

    awaitable<void> acceptLoop()
    {
        for (;;) {
            error_code ec;
            auto socket =
                co_await acceptor.async_accept(asio::make_strand(io), asio::redirect_error(use_awaitable, ec));
            // The acceptor is closed by the signal handler in run(), and that ends the loop.
            if (ec == asio::error::operation_aborted || !acceptor.is_open())
                co_return;
            if (ec)
                continue; // e.g. out of descriptors for a moment
            // A failure to set no_delay is not fatal, because the next call reuses ec.
            socket.set_option(tcp::no_delay(true), ec);
            tcp::endpoint peer = socket.remote_endpoint(ec);
            if (ec)
                continue;
            beast::tcp_stream stream(std::move(socket));
            // This executor is the strand made for this socket, so each connection's coroutine
            // runs serialized on its own strand.
            auto executor = stream.get_executor();
            if (tls)
                asio::co_spawn(executor,
                               serveTls(beast::ssl_stream<beast::tcp_stream>(std::move(stream), *tls), shared, peer),
                               asio::detached);
            else
                asio::co_spawn(executor, servePlain(std::move(stream), shared, peer), asio::detached);
        }
    }

    Shared shared;
    asio::io_context io;
    tcp::acceptor acceptor;
    asio::signal_set signals;
    // Stays null for plain HTTP; listen() sets it when tlsCert is given.
    std::unique_ptr<asio::ssl::context> tls;
};

Server::Server(ServerOptions options, Store& store, Control& control)
    : m_impl(std::make_unique<Impl>(std::move(options), store, control))
{
}

Server::~Server() = default;

unsigned short Server::listen()
{
    auto& o = m_impl->shared.options;
    if (!o.tlsCert.empty()) {
        auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        // Only TLS 1.2 and newer are left enabled.
        ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        ctx->use_certificate_chain_file(o.tlsCert.string());
        ctx->use_private_key_file(o.tlsKey.string(), asio::ssl::context::pem);
        m_impl->tls = std::move(ctx);
    }
    tcp::endpoint ep(asio::ip::make_address(o.host), o.port);
    auto& acc = m_impl->acceptor;
    acc.open(ep.protocol());
    acc.set_option(asio::socket_base::reuse_address(true));
    // A v6 address also accepts IPv4 clients, because v6_only is off.
    if (ep.address().is_v6())
        acc.set_option(asio::ip::v6_only(false));
    acc.bind(ep);
    acc.listen(asio::socket_base::max_listen_connections);
    // With port 0 the kernel picks a free port, and this returns that port.
    return acc.local_endpoint().port();
}

void Server::run()
{
    auto& impl = *m_impl;
    // Closing the acceptor ends acceptLoop, and stopping io makes every run() return even while
    // connections are still open.
    impl.signals.async_wait([&impl](const error_code& ec, int) {
        if (ec)
            return;
        error_code ignored;
        impl.acceptor.close(ignored);
        impl.io.stop();
    });
    asio::co_spawn(impl.acceptor.get_executor(), impl.acceptLoop(), asio::detached);
    std::vector<std::thread> threads;
    // The calling thread is the last worker, so threads = 4 starts 3 extra threads here.
    for (unsigned i = 1; i < impl.shared.options.threads; ++i)
        threads.emplace_back([&impl] { impl.io.run(); });
    impl.io.run();
    for (auto& t : threads)
        t.join();
}

} // namespace refsrv
