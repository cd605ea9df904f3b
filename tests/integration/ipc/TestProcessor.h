#pragma once
// A service-side processor with fixed answers, for the stub's tests and the stub peer program.

#include "common/commands/CmdFactory.h"
#include "common/commands/Commands.h"
#include "common/commands/FileDrop.h"
#include "common/commands/TestCfg.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ipctest {

// A client-side processor for tests and benchmarks: replies it is not told to look at are ignored.
using IgnoringProcessor = Ipc::IgnoringCmdProcessor;

// Answers: IsRunning true; GetCfg the settings it was given; SaveCfg ok with "saved " + account;
// Resume ok; Retry ok, retrying the names it was given; Pause ok with "delAll" when asked; ServerRequest echoes method, params and who the peer
// is; TestCfg streams TEST_LINES; FileDrop moves the drop in place; GetUploads answers after
// SLOW_ANSWER on a thread of its own (for ordering tests).
class TestProcessor : public Ipc::CmdProcessorZuziI, public std::enable_shared_from_this<TestProcessor> {
public:
    static constexpr std::chrono::milliseconds SLOW_ANSWER{300};
    static const std::vector<std::string> TEST_LINES;

    explicit TestProcessor(json::Object settings) : m_settings(std::move(settings)) {}
    std::vector<std::string> failures() const;
    std::size_t readyCount() const { return m_ready; }

    void cmdReady(const std::shared_ptr<Ipc::CmdI>& cmd) override;
    void cmdFailed(const std::shared_ptr<Ipc::CmdI>& cmd, const std::string& text) override;
    void process(Ipc::GetUploads& cmd) override;
    void process(Ipc::FileDrop& cmd) override;
    void process(Ipc::TestCfg& cmd) override;
    void process(Ipc::ServerRequest& cmd) override;
    void process(Ipc::Resume& cmd) override;
    void process(Ipc::Pause& cmd) override;
    void process(Ipc::SaveCfg& cmd) override;
    void process(Ipc::GetCfg& cmd) override;
    void process(Ipc::IsRunning& cmd) override;
    void process(Ipc::Retry& cmd) override;

private:
    void reply(Ipc::CmdI& cmd);

    json::Object m_settings;
    std::atomic<std::size_t> m_ready{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_failures;
};

// A stub on a free loopback port with a TestProcessor, receiving drops into `incoming`.
struct StubWithProcessor {
    StubWithProcessor(const std::filesystem::path& incoming, std::uint32_t maxIdleSecs = 600, std::uint16_t port = 0);
    std::shared_ptr<TestProcessor> processor;
    std::unique_ptr<Ipc::SvcStub> stub; // after the processor: closed first
};

} // namespace ipctest
