/*
 * Gives each service command a fixed answer so the stub can be tested end to end. cmdReady counts
 * each command and sends it back through accept to the matching process overload. That overload
 * fills in the response and passes the command to SvcStub::answer through reply. GetUploads does
 * this from a detached thread after SLOW_ANSWER. Failures reported to cmdFailed are kept under
 * m_mutex, so failures() can copy them from another thread. StubWithProcessor builds the processor
 * first and hands it to the command factory of the stub it creates.
 */
#include "tests/integration/ipc/TestProcessor.h"

#include <unistd.h>

#include <thread>

namespace ipctest {

// LinesRunner streams these in order, one line per step, the empty one included.
const std::vector<std::string> TestProcessor::TEST_LINES{"+ folders are fine", "", "- the server is unreachable"};

namespace {

class LinesRunner : public Ipc::TestRunnerI {
public:
    // Adds one line per call and returns true while more remain. With three lines the calls return
    // true, true, then false.
    bool runNextStep(Ipc::TestCfg& cmd) override
    {
        cmd.addRespLine(TestProcessor::TEST_LINES[m_next++]);
        return m_next < TestProcessor::TEST_LINES.size();
    }

private:
    std::size_t m_next = 0;
};

} // namespace

std::vector<std::string> TestProcessor::failures() const
{
    std::lock_guard lock(m_mutex);
    return m_failures;
}

// The count is taken before dispatch, so it includes commands whose answer is sent later. m_ready
// is atomic so readyCount can read it from another thread.
void TestProcessor::cmdReady(const std::shared_ptr<Ipc::CmdI>& cmd)
{
    ++m_ready;
    cmd->accept(*this);
}

void TestProcessor::cmdFailed(const std::shared_ptr<Ipc::CmdI>&, const std::string& text)
{
    std::lock_guard lock(m_mutex);
    m_failures.push_back(text);
}

void TestProcessor::reply(Ipc::CmdI& cmd) { Ipc::SvcStub::answer(cmd.shared_from_this()); }

void TestProcessor::process(Ipc::GetUploads& cmd)
{
    // The lambda holds shared pointers to the processor and to the command, so both stay alive
    // while the detached thread sleeps. shared_from_this gives back the command, cast to
    // GetUploads.
    std::thread([self = shared_from_this(), cmd = std::static_pointer_cast<Ipc::GetUploads>(cmd.shared_from_this())] {
        std::this_thread::sleep_for(SLOW_ANSWER);
        cmd->setResp(json::strToObject(R"({"vals":[{"name":"report.pdf","sts":"uploading"}]})"));
        self->reply(*cmd);
    }).detach();
}

void TestProcessor::process(Ipc::FileDrop& cmd)
{
    cmd.setResp();
    reply(cmd);
}

void TestProcessor::process(Ipc::TestCfg& cmd)
{
    cmd.setTestRunner(std::make_unique<LinesRunner>());
    reply(cmd);
}

// Echoes what the stub decoded and which peer sent it. uid becomes JSON null when the peer has
// none, otherwise a long long.
void TestProcessor::process(Ipc::ServerRequest& cmd)
{
    const Ipc::Peer& peer = cmd.socket().peer();
    json::Object resp;
    resp.set("method", cmd.callName());
    resp.set("params", cmd.jParams());
    resp.set("inetCfg", cmd.pInetCfg() != nullptr);
    resp.set("local", peer.local);
    resp.set("uid", peer.uid ? json::Value(static_cast<long long>(*peer.uid)) : json::Value::null());
    cmd.setResp(resp);
    reply(cmd);
}

void TestProcessor::process(Ipc::Resume& cmd)
{
    cmd.setResp(true, {});
    reply(cmd);
}

// Every given name is reported as retried, so the count is the size of the list.
void TestProcessor::process(Ipc::Retry& cmd)
{
    Ipc::Retry::Report report;
    report.retried = static_cast<std::int64_t>(cmd.itemNames().size());
    report.retriedNames = cmd.itemNames();
    cmd.setReport(std::move(report));
    cmd.setResp(true, {});
    reply(cmd);
}

void TestProcessor::process(Ipc::Pause& cmd)
{
    // The text is "delAll" only when the command asks to delete all files, otherwise empty.
    cmd.setResp(true, cmd.delAllFiles() ? "delAll" : "");
    reply(cmd);
}

void TestProcessor::process(Ipc::SaveCfg& cmd)
{
    cmd.setResp(true, "saved " + cmd.pSetts()->account());
    reply(cmd);
}

void TestProcessor::process(Ipc::GetCfg& cmd)
{
    // Answers with Settings built from the JSON object given at construction.
    cmd.setSetts(Settings(m_settings));
    reply(cmd);
}

void TestProcessor::process(Ipc::IsRunning& cmd)
{
    cmd.setResp(true);
    reply(cmd);
}

StubWithProcessor::StubWithProcessor(const std::filesystem::path& incoming, std::uint32_t maxIdleSecs,
                                     std::uint16_t port)
    : processor(std::make_shared<TestProcessor>(json::strToObject(R"({"AccountId":"acme","SpoolerId":7})")))
{
    Ipc::SvcStub::Listen listen;
    listen.port = port;
    // The tests' own connections count as an administrator's: they probe the cap on all of them.
    listen.privileged = [](const Ipc::Peer& peer) { return peer.uid == ::getuid(); };
    // The command factory gets the processor, so every command the stub decodes is dispatched to
    // this TestProcessor.
    stub = std::make_unique<Ipc::SvcStub>(listen, Ipc::zuziCmdFactory(processor, incoming), maxIdleSecs);
}

} // namespace ipctest
