// A stub with the test processor, for the tests that speak the wire format from Python.
// Usage: ipc_stub_peer INCOMING_DIR PORT_FILE [MAX_IDLE_SECS]
// Writes the port it listens on into PORT_FILE, then serves until standard input closes; then
// prints every failure its processor was told of, one per line, and exits.
#include "foundation/log/Log.h"
#include "tests/integration/ipc/TestProcessor.h"

#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: ipc_stub_peer INCOMING_DIR PORT_FILE [MAX_IDLE_SECS]\n";
        return 2;
    }
    g_LogVerbose = true;
    const std::uint32_t maxIdle = argc > 3 ? static_cast<std::uint32_t>(std::stoul(argv[3])) : 600;
    ipctest::StubWithProcessor svc(argv[1], maxIdle);
    {
        std::ofstream(std::string(argv[2]) + ".tmp") << svc.stub->port() << "\n";
        std::filesystem::rename(std::string(argv[2]) + ".tmp", argv[2]);
    }
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    for (const std::string& f : svc.processor->failures())
        std::cout << "FAILED " << f << "\n";
    return 0;
}
