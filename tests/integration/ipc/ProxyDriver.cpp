// Drives the service proxy from standard input, for the tests that play the service in Python.
// Usage: ipc_proxy_driver HOST:PORT TIMEOUTS_JSON IDLE_BEFORE_PING_SECS
// Commands, one per line: IsRunning | TestCfg | Drop PATH | Quit
// Prints: READY <name> <response JSON> | FAILED <text> | LINE <text> | DONE | QUIT <milliseconds>
#include "common/commands/Commands.h"
#include "common/commands/FileDrop.h"
#include "common/commands/TestCfg.h"
#include "foundation/ipc/SvcProxy.h"
#include "foundation/log/Log.h"
#include "tests/integration/ipc/TestProcessor.h"

#include <chrono>
#include <iostream>
#include <mutex>
#include <sstream>

namespace {

std::mutex g_outMutex;

void say(const std::string& line)
{
    std::lock_guard lock(g_outMutex);
    std::cout << line << std::endl;
}

class PrintingProcessor : public ipctest::IgnoringProcessor {
public:
    // The test whose lines end with "DONE": set on the main thread, read on the proxy's.
    void setLastTest(std::shared_ptr<Ipc::CmdI> test)
    {
        std::lock_guard lock(m_lastTestMutex);
        m_lastTest = std::move(test);
    }

    void cmdReady(const std::shared_ptr<Ipc::CmdI>& cmd) override { cmd->accept(*this); }
    void cmdFailed(const std::shared_ptr<Ipc::CmdI>&, const std::string& text) override { say("FAILED " + text); }
    void process(Ipc::IsRunning& cmd) override
    {
        say("READY IsRunning " + std::string(cmd.response() ? "true" : "false"));
    }
    void process(Ipc::FileDrop& cmd) override { say("READY Drop " + std::string(cmd.droppedOK() ? "ok" : "not ok")); }
    void process(Ipc::TestCfg& cmd) override
    {
        std::string line;
        while (cmd.getRespLine(line))
            say("LINE " + line);
        std::lock_guard lock(m_lastTestMutex);
        if (&cmd == m_lastTest.get())
            say("DONE");
    }

private:
    std::mutex m_lastTestMutex;
    std::shared_ptr<Ipc::CmdI> m_lastTest;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::cerr << "usage: ipc_proxy_driver HOST:PORT TIMEOUTS_JSON IDLE_BEFORE_PING_SECS\n";
        return 2;
    }
    g_LogVerbose = true;
    auto processor = std::make_shared<PrintingProcessor>();
    auto proxy = std::make_unique<Ipc::SvcProxy>(Ipc::SvcProxy::HostPort::parse(argv[1], "45654"),
                                                 Ipc::Timeouts(json::strToObject(argv[2])));
    proxy->setIdleBeforePing(std::chrono::seconds(std::stoi(argv[3])));
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string verb, arg;
        words >> verb >> arg;
        if (verb == "IsRunning") {
            proxy->sendCmd(std::make_shared<Ipc::IsRunning>(processor));
        } else if (verb == "TestCfg") {
            auto test = std::make_shared<Ipc::TestCfg>(processor, Settings(json::Object()));
            processor->setLastTest(test);
            proxy->sendCmd(std::move(test));
        } else if (verb == "Drop") {
            auto drop = std::make_shared<Ipc::FileDrop>(processor, arg);
            if (drop->prepareReq())
                proxy->sendCmd(drop);
        } else if (verb == "Quit") {
            const auto started = std::chrono::steady_clock::now();
            proxy.reset();
            say("QUIT " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - started)
                                             .count()));
            return 0;
        }
    }
    return 0;
}
