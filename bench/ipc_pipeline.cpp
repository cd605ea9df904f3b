// 10,000 pipelined IsRunning commands on one connection through our proxy and stub, against a
// bare TCP echo of the same frame sizes (one byte out per command, one 21-byte frame back, one
// write per frame on both sides), both on loopback in this process. Prints commands per second
// of each and their ratio. Usage: ipc_pipeline [COMMANDS] [ROUNDS]
#include "common/commands/Commands.h"
#include "foundation/ipc/SvcProxy.h"
#include "tests/integration/ipc/TestProcessor.h"

#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using asio::ip::tcp;

// Replies and failures both count as done, so wait returns once every command has ended either
// way; a failure is printed but does not stop the count.
class CountingProcessor : public ipctest::IgnoringProcessor {
public:
    explicit CountingProcessor(std::size_t expected) : m_expected(expected) {}
    void cmdReady(const std::shared_ptr<Ipc::CmdI>&) override { done(); }
    void cmdFailed(const std::shared_ptr<Ipc::CmdI>&, const std::string& text) override
    {
        std::cerr << text << "\n";
        done();
    }
    void wait()
    {
        std::unique_lock lock(m_mutex);
        // The predicate is checked under the mutex, so a notify that arrives before wait begins is
        // not lost.
        m_cv.wait(lock, [&] { return m_count == m_expected; });
    }

private:
    void done()
    {
        std::lock_guard lock(m_mutex);
        if (++m_count == m_expected)
            m_cv.notify_all();
    }
    std::size_t m_expected;
    std::size_t m_count = 0;
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

double ours(std::size_t n)
{
    ipctest::StubWithProcessor svc(std::filesystem::temp_directory_path());
    Ipc::SvcProxy proxy("127.0.0.1", std::to_string(svc.stub->port()), Ipc::Timeouts());
    {
        // One command completes before the clock starts, so connecting and the first exchange stay
        // out of the measurement.
        auto warm = std::make_shared<CountingProcessor>(1);
        proxy.sendCmd(std::make_shared<Ipc::IsRunning>(warm));
        warm->wait();
    }
    auto counter = std::make_shared<CountingProcessor>(n);
    // All commands are built before timing and then sent without waiting for replies, which is
    // what makes them pipelined.
    std::vector<std::shared_ptr<Ipc::CmdI>> cmds;
    for (std::size_t i = 0; i < n; ++i)
        cmds.push_back(std::make_shared<Ipc::IsRunning>(counter));
    const auto start = Clock::now();
    for (auto& c : cmds)
        proxy.sendCmd(c);
    counter->wait();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double bareEcho(std::size_t n)
{
    // The server sends this frame back once for every byte it reads.
    static const std::string reply = std::string("\x0d\0\0\0\0\0\0\0", 8) + R"({"resp":true})";
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::thread server([&] {
        tcp::socket s(io);
        acceptor.accept(s);
        // Turning off Nagle on both ends sends each small write at once instead of holding it back
        // to coalesce it with later ones.
        s.set_option(tcp::no_delay(true));
        char buf[65536];
        std::size_t answered = 0;
        while (answered < n) {
            const std::size_t got = s.read_some(asio::buffer(buf));
            // A single read may return several bytes, and each one gets its own frame, so answered
            // counts bytes rather than reads.
            for (std::size_t i = 0; i < got; ++i, ++answered)
                asio::write(s, asio::buffer(reply));
        }
    });
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    client.set_option(tcp::no_delay(true));
    const auto start = Clock::now();
    // Writing from its own thread lets the client read replies while it is still sending, as with
    // the proxy.
    std::thread writer([&] {
        const char tag = 3;
        for (std::size_t i = 0; i < n; ++i)
            asio::write(client, asio::buffer(&tag, 1));
    });
    // Reads exactly n frames, e.g. 10,000 × 21 = 210,000 bytes; the clock stops when the last one
    // is in.
    std::vector<char> in(reply.size() * n);
    asio::read(client, asio::buffer(in));
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    server.join();
    return secs;
}

} // namespace

int main(int argc, char** argv)
{
    // The defaults are 10,000 commands and 5 rounds.
    const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 10'000;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
    std::vector<double> ourRates, echoRates;
    for (int r = 0; r < rounds; ++r) {
        // Each round measures both sides one after the other, so drift over time affects both
        // alike.
        ourRates.push_back(n / ours(n));
        echoRates.push_back(n / bareEcho(n));
    }
    std::sort(ourRates.begin(), ourRates.end());
    std::sort(echoRates.begin(), echoRates.end());
    // The median is the middle of the sorted rates; with an even count it takes the upper middle,
    // e.g. index 2 of 4.
    const double our = ourRates[ourRates.size() / 2], echo = echoRates[echoRates.size() / 2];
    std::cout << n << " pipelined IsRunning, median of " << rounds << " rounds\n"
              << "  proxy + stub:  " << static_cast<long>(our) << " commands/s\n"
              << "  bare TCP echo: " << static_cast<long>(echo) << " frames/s\n"
              << "  ratio:         " << our / echo << "x (goal >= 0.5x)\n";
    return 0;
}
