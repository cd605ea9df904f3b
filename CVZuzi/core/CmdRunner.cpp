#include "CVZuzi/core/CmdRunner.h"

#include "CVZuzi/core/ClientConfig.h"
#include "common/commands/FileDrop.h"
#include "common/commands/TestCfg.h"

#include <condition_variable>
#include <mutex>

// Hears from the network thread: the awaited command finishing or failing, and any other news
// (a test line arrives as a copy of its command).
class CmdRunner::Waiter : public Ipc::IgnoringCmdProcessor {
public:
    void expect(const std::shared_ptr<Ipc::CmdI>& cmd)
    {
        std::lock_guard lock(m_mutex);
        m_awaited = cmd.get();
        m_finished = false;
        m_error.clear();
    }
    // Waits until the awaited command finished, news came or the time passed; true when finished.
    bool wait(std::chrono::milliseconds atMost)
    {
        std::unique_lock lock(m_mutex);
        const auto woken = [this] { return m_finished || m_news; };
        if (atMost.count() > 0)
            m_changed.wait_for(lock, atMost, woken);
        else
            m_changed.wait(lock, woken);
        m_news = false;
        return m_finished;
    }
    std::string error() const
    {
        std::lock_guard lock(m_mutex);
        return m_error;
    }

    void cmdReady(const std::shared_ptr<Ipc::CmdI>& cmd) override { report(cmd.get(), nullptr); }
    void cmdFailed(const std::shared_ptr<Ipc::CmdI>& cmd, const std::string& text) override
    {
        // A failure text is never empty, so that it still tells a failure from an answer.
        report(cmd.get(), text.empty() ? " " : text.c_str());
    }

private:
    void report(const Ipc::CmdI* cmd, const char* failure)
    {
        {
            std::lock_guard lock(m_mutex);
            if (cmd == m_awaited) {
                m_finished = true;
                if (failure != nullptr)
                    m_error = failure;
            } else {
                m_news = true;
            }
        }
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    const Ipc::CmdI* m_awaited = nullptr;
    bool m_finished = false;
    bool m_news = false;
    std::string m_error;
};

CmdRunner::CmdRunner(Ipc::SvcProxy::HostPort address, const Ipc::Timeouts& timeouts)
    : m_address(address), m_waiter(std::make_shared<Waiter>()), m_proxy(std::move(address), timeouts)
{
}

CmdRunner::CmdRunner(const ClientConfig& config)
    : CmdRunner(Ipc::SvcProxy::HostPort(config.svcHost(), config.svcPort()), config.timeouts())
{
}

CmdRunner::~CmdRunner() = default;

std::shared_ptr<Ipc::CmdProcessorI> CmdRunner::processor() const { return m_waiter; }

CmdRunner::Outcome CmdRunner::await(const std::shared_ptr<Ipc::CmdI>& cmd, const std::function<void()>& onWake,
                                    std::chrono::milliseconds every)
{
    m_waiter->expect(cmd);
    m_proxy.sendCmd(cmd);
    bool finished = false;
    while (!finished) {
        finished = m_waiter->wait(every);
        if (onWake)
            onWake();
    }
    const std::string error = m_waiter->error();
    return {error.empty(), error};
}

CmdRunner::Outcome CmdRunner::run(const std::shared_ptr<Ipc::CmdI>& cmd)
{
    return await(cmd, {}, std::chrono::milliseconds(0));
}

CmdRunner::Outcome CmdRunner::runTest(const std::shared_ptr<Ipc::TestCfg>& cmd, const LineSink& onLine)
{
    return await(
        cmd,
        [&] {
            std::string line;
            while (cmd->getRespLine(line))
                onLine(line);
        },
        std::chrono::milliseconds(0));
}

CmdRunner::Outcome CmdRunner::runDrop(const std::shared_ptr<Ipc::FileDrop>& cmd, const ProgressSink& onProgress,
                                      std::chrono::milliseconds every)
{
    const std::uint64_t total = cmd->totalBytes();
    return await(
        cmd, [&] { onProgress(cmd->bytesSent(), total); }, every);
}
