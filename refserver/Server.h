#pragma once
// The HTTP(S) front of the reference server: one Asio io_context run by a pool of threads, one
// coroutine per connection on its own strand, PUT bodies streamed to disk.

#include "Control.h"
#include "Store.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace refsrv {

struct ServerOptions {
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    std::filesystem::path portFile;
    std::filesystem::path tlsCert; // PEM chain; empty for plain HTTP
    std::filesystem::path tlsKey;
    // One per core: every connection is a coroutine, so a few threads serve any number of them,
    // and more threads than cores only wake each other up.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    uint64_t maxUploadBytes = uint64_t(1) << 40;
    std::chrono::seconds idle{60};
    bool verbose = false;
};

class Server {
public:
    Server(ServerOptions options, Store& store, Control& control);
    ~Server();
    // Binds and listens; returns the port (the chosen one when the option was 0).
    unsigned short listen();
    // Serves until SIGINT or SIGTERM.
    void run();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace refsrv
