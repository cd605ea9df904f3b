#pragma once

#include "common/commands/Commands.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Ipc {

class TestCfg;

// Runs a configuration test one step at a time on the service.
class TestRunnerI {
public:
    virtual ~TestRunnerI() = default;
    // Adds the step's lines through cmd.addRespLine; false when no step follows.
    virtual bool runNextStep(TestCfg& cmd) = 0;
};

// The lines of a test, shared by the copies of one command.
struct SharedRespMsgs {
    std::deque<std::string> lines;
    std::mutex mutex;
};

// What a test may change on the host. The full test (the desktop client's) makes missing folders
// and sends a test mail; an operator's test from the command line leaves the host as it was.
struct TestReach {
    bool makeFolders = true;
    bool sendMail = true;
};

// Tests a configuration on the service. Its response is a stream of line frames (64-bit length,
// text), ended by a frame of length 0; the client learns of each line as it arrives.
class TestCfg : public SettingsReqCmd {
public:
    static constexpr std::uint8_t TAG = 9;
    static constexpr std::size_t MAX_LINE_SZ = 1'048'576; // longer lines are cut (service) or refused (client)
    static constexpr const char* TST_LINE_START_ERR = "- ";
    static constexpr const char* TST_LINE_START_WARN = "* ";
    static constexpr const char* TST_LINE_START_PASS = "+ ";
    static constexpr const char* TST_LINE_START_DESCR = "    -> ";

    explicit TestCfg(const ProcessorPtr& p);
    TestCfg(const ProcessorPtr& p, const Settings& s, TestReach reach = {});
    std::string name() const override { return "\"Test Configuration\""; }
    Timeouts::TimeoutId reqTimeoutId() const override { return Timeouts::Web; }
    void sendResp() override;
    void readResp() override;
    const TestReach& reach() const { return m_reach; }

    // Runs a job somewhere off the connection's thread.
    using StepExecutor = std::function<void(std::function<void()> job)>;
    // Without an executor each step runs on the connection's thread between two lines; with one,
    // steps that take long (server calls, mail) leave that thread free for other clients.
    void setTestRunner(std::unique_ptr<TestRunnerI> runner, StepExecutor executor = {})
    {
        m_runner = std::move(runner);
        m_executor = std::move(executor);
    }
    // An empty text becomes one blank: only the end of the stream is empty.
    void addRespLine(const std::string& text);
    // The next line that arrived; false when none is waiting or the stream has ended.
    bool getRespLine(std::string& line);

private:
    TestCfg(const TestCfg& o);
    json::Object serializeReq() override;
    void deserializeReq(const json::Object& o) override;
    void accept(CmdProcessorZuziI& p) override { p.process(*this); }
    void sendNextLine();
    // Runs the runner's next step; false when the stream ends after the lines it added.
    bool runStep();
    void endStream();
    void readNextLine();
    std::shared_ptr<TestCfg> selfTest() { return std::static_pointer_cast<TestCfg>(shared_from_this()); }

    // Beside the settings, present only when true, so that a request without them is the full test.
    static constexpr const char* FIELD_KEEP_FOLDERS = "keepFolders";
    static constexpr const char* FIELD_NO_MAIL = "noMail";
    TestReach m_reach;
    std::shared_ptr<TestRunnerI> m_runner;
    StepExecutor m_executor;
    std::shared_ptr<SharedRespMsgs> m_msgs;
    bool m_ended = false;
    Wire::LenBytes m_lenBytes{};
};

} // namespace Ipc
