/*
 * Fuzzes the IPC commands through the in-memory broker from both sides. stubRequests reads an
 * input as tag bytes and requests, builds each command from the service's factory, and answers
 * every request through AnsweringProcessor with fixed values. proxyResponse picks one command from
 * the first byte, reads the rest as its response, and has ReadingProcessor call each accessor.
 * Commands stay alive until their input ends, and all inputs share one temporary drop folder that
 * is emptied after each.
 */
#include "tests/fuzz/FuzzTargets.h"

#include "common/commands/CmdFactory.h"
#include "common/commands/Commands.h"
#include "common/commands/FileDrop.h"
#include "common/commands/TestCfg.h"
#include "tests/fuzz/MemBroker.h"

#include <filesystem>
#include <random>
#include <vector>

namespace ipcfuzz {

namespace fs = std::filesystem;

namespace {

// Stands in for the test runner: its first step adds one response line and returns false.
class OneLineRunner : public Ipc::TestRunnerI {
public:
    bool runNextStep(Ipc::TestCfg& cmd) override
    {
        cmd.addRespLine("+ checked");
        return false;
    }
};

// Answers at once through the command's own broker, reading what a real handler would read.
class AnsweringProcessor : public Ipc::CmdProcessorZuziI {
public:
    void cmdReady(const std::shared_ptr<Ipc::CmdI>& cmd) override
    {
        // accept dispatches to the matching process overload, which fills the response; sendResp
        // then writes it through the broker.
        cmd->accept(*this);
        cmd->sendResp();
    }
    void cmdFailed(const std::shared_ptr<Ipc::CmdI>&, const std::string&) override {}
    void process(Ipc::GetUploads& cmd) override { cmd.setResp(json::Object()); }
    void process(Ipc::FileDrop& cmd) override { cmd.setResp(); }
    void process(Ipc::TestCfg& cmd) override
    {
        // The settings are read only as a real handler would read them; the result is not used.
        cmd.pSetts();
        cmd.setTestRunner(std::make_unique<OneLineRunner>());
    }
    void process(Ipc::ServerRequest& cmd) override
    {
        cmd.callName();
        cmd.jParams();
        cmd.pInetCfg();
        cmd.setResp(json::Object());
    }
    void process(Ipc::Resume& cmd) override { cmd.setResp(true, {}); }
    // The answer echoes the request's delete-all-files flag.
    void process(Ipc::Pause& cmd) override { cmd.setResp(cmd.delAllFiles(), {}); }
    void process(Ipc::SaveCfg& cmd) override { cmd.setResp(cmd.pSetts()->valid(), {}); }
    void process(Ipc::GetCfg& cmd) override { cmd.setSetts(Settings(json::Object())); }
    void process(Ipc::IsRunning& cmd) override { cmd.setResp(true); }
    void process(Ipc::Retry& cmd) override
    {
        // Every name the request carries is reported as not retried for an unknown reason, so the
        // report is as long as the request's list.
        Ipc::Retry::Report report;
        for (const std::string& name : cmd.itemNames())
            report.notRetriedItems.push_back({name, Ipc::Retry::NotRetried::Unknown});
        cmd.setReport(std::move(report));
        cmd.setResp(true, {});
    }
};

// Reads what the client would: every accessor of the response.
class ReadingProcessor : public Ipc::CmdProcessorZuziI {
public:
    void cmdReady(const std::shared_ptr<Ipc::CmdI>& cmd) override { cmd->accept(*this); }
    void cmdFailed(const std::shared_ptr<Ipc::CmdI>&, const std::string&) override {}
    void process(Ipc::GetUploads& cmd) override { cmd.resp().get("vals"); }
    void process(Ipc::FileDrop& cmd) override { cmd.droppedOK(); }
    void process(Ipc::TestCfg& cmd) override
    {
        std::string line;
        while (cmd.getRespLine(line)) {
        }
    }
    void process(Ipc::ServerRequest& cmd) override { cmd.srvResponse().toText(); }
    void process(Ipc::Resume& cmd) override { cmd.respMsg(); }
    void process(Ipc::Pause& cmd) override { cmd.respMsg(); }
    void process(Ipc::SaveCfg& cmd) override { cmd.respMsg(); }
    void process(Ipc::GetCfg& cmd) override
    {
        const auto s = cmd.pSetts();
        s->dump();
        try {
            s->isIgnoredExtension("a.pdf");
            s->checkPathForAcceptedExts("a.pdf");
        } catch (const json::Exc&) {
            // A list element that is no text: the client's handler reports it.
        }
    }
    void process(Ipc::IsRunning& cmd) override { cmd.response(); }
    void process(Ipc::Retry& cmd) override { cmd.report(); }
};

// Removed with everything in it when the process ends.
struct DropFolder {
    // The random number in the name makes it unlikely that processes fuzzing at the same time
    // share a folder.
    DropFolder() : path(fs::temp_directory_path() / ("ipcfuzz-" + std::to_string(std::random_device{}())))
    {
        fs::create_directories(path);
    }
    ~DropFolder()
    {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(path, ec);
    }
    fs::path path;
};

const fs::path& dropFolder()
{
    // A function-local static is created on first use and destroyed at process exit, so one folder
    // serves every input.
    static const DropFolder folder;
    return folder.path;
}

} // namespace

void stubRequests(const std::uint8_t* data, std::size_t size)
{
    auto processor = std::make_shared<AnsweringProcessor>();
    const Ipc::CmdFactory factory = Ipc::zuziCmdFactory(processor, dropFolder());
    MemBroker broker(data, size);
    // Runs once a request has been read: a command with a processor is answered by
    // AnsweringProcessor, any other sends its response directly.
    broker.onRequest = [&processor](const std::shared_ptr<Ipc::CmdI>& cmd) {
        if (cmd->hasProcessor())
            processor->cmdReady(cmd);
        else
            cmd->sendResp();
    };
    std::uint8_t tag = 0;
    std::vector<std::shared_ptr<Ipc::CmdI>> cmds; // alive until the end, like a connection's queue
    // Reading stops at the first transfer error, at the end of the input, or at a tag the factory
    // makes no command for.
    while (broker.errors == 0 && broker.takeByte(tag)) {
        std::shared_ptr<Ipc::CmdI> cmd = factory(tag);
        if (!cmd)
            break;
        broker.attach(*cmd);
        cmd->readReq();
        cmds.push_back(std::move(cmd));
    }
    // The commands are destroyed first, then the drop folder's contents are removed so the next
    // input starts with it empty.
    cmds.clear();
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dropFolder(), ec))
        fs::remove_all(e.path(), ec);
}

void proxyResponse(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return;
    auto processor = std::make_shared<ReadingProcessor>();
    std::shared_ptr<Ipc::CmdI> cmd;
    // The first byte modulo 10 picks the command: 23 gives 3, SaveCfg, and any byte whose
    // remainder is 9 gives GetUploads.
    switch (data[0] % 10) {
    case 0:
        cmd = std::make_shared<Ipc::PingPong>(processor);
        break;
    case 1:
        cmd = std::make_shared<Ipc::IsRunning>(processor);
        break;
    case 2:
        cmd = std::make_shared<Ipc::GetCfg>(processor);
        break;
    case 3:
        cmd = std::make_shared<Ipc::SaveCfg>(processor);
        break;
    case 4:
        cmd = std::make_shared<Ipc::Resume>(processor);
        break;
    case 5:
        cmd = std::make_shared<Ipc::Pause>(processor, true);
        break;
    case 6:
        cmd = std::make_shared<Ipc::ServerRequest>(processor);
        break;
    case 7:
        cmd = std::make_shared<Ipc::TestCfg>(processor);
        break;
    case 8:
        cmd = std::make_shared<Ipc::FileDrop>(processor);
        break;
    default:
        cmd = std::make_shared<Ipc::GetUploads>(processor);
        break;
    }
    // The selector byte is skipped, so the command reads only the remaining size - 1 bytes.
    MemBroker broker(data + 1, size - 1);
    broker.attach(*cmd);
    cmd->readResp();
    // done counts only commands the broker saw complete, so accessors are never called on a
    // response cut short by the end of the input.
    if (broker.done > 0)
        processor->cmdReady(cmd);
}

} // namespace ipcfuzz
