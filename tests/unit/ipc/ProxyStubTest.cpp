// Our proxy against our stub, in one process: every command end to end, and the lifetimes.
#include "common/commands/Commands.h"
#include "common/commands/FileDrop.h"
#include "common/commands/TestCfg.h"
#include "foundation/ScopedFd_posix.h"
#include "foundation/ipc/SvcProxy.h"
#include "tests/integration/ipc/TestProcessor.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Collects what comes back to the client; wait() blocks until n commands have ended.
class ClientProcessor : public ipctest::IgnoringProcessor {
public:
    // Calls accept first, so that a TestCfg reaches process() below and its lines are drained.
    // Only then does it record the command as ended with an empty failure text.
    void cmdReady(const std::shared_ptr<Ipc::CmdI>& cmd) override
    {
        // Must come before finish(): a waiter woken by finish() reads `lines`, and with the order
        // swapped it could find the latest lines still missing.
        cmd->accept(*this);
        finish(cmd, {});
    }
    // The failure text is stored as given, which is how a test tells a failure from a success (an
    // empty text).
    void cmdFailed(const std::shared_ptr<Ipc::CmdI>& cmd, const std::string& text) override { finish(cmd, text); }
    // Drains every line queued on the command so far. It holds the same lock as finish(), so a
    // test that reads `lines` after wait() sees every line that was queued before the matching end
    // was recorded.
    void process(Ipc::TestCfg& cmd) override
    {
        std::string line;
        std::lock_guard lock(m_mutex);
        while (cmd.getRespLine(line))
            lines.push_back(line);
    }

    // Returns false if fewer than n ends arrive within 20 seconds, so a lost answer fails the test
    // instead of hanging it. The predicate is checked under the lock, which also covers spurious
    // wakeups.
    bool wait(std::size_t n)
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, 20s, [&] { return ended.size() >= n; });
    }
    // Holds one entry per end, in the order they happened, with an empty text for success. A
    // TestCfg appears once per line and once more at its end.
    std::vector<std::pair<std::shared_ptr<Ipc::CmdI>, std::string>> ended;
    std::vector<std::string> lines;

private:
    // Appends and notifies under one lock, so wait() cannot miss an end that lands between its
    // check and its sleep.
    void finish(const std::shared_ptr<Ipc::CmdI>& cmd, const std::string& failure)
    {
        std::lock_guard lock(m_mutex);
        ended.emplace_back(cmd, failure);
        m_cv.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

// Members are built in declaration order: the incoming folder before the stub that uses it, and
// the stub before the proxy that needs its port. They are destroyed in reverse, so the proxy goes
// first.
struct ProxyStub : ::testing::Test {
    cvtest::TempDir incoming;
    ipctest::StubWithProcessor svc{incoming.path()};
    std::shared_ptr<ClientProcessor> client = std::make_shared<ClientProcessor>();
    Ipc::SvcProxy proxy{"127.0.0.1", std::to_string(svc.stub->port()), Ipc::Timeouts()};
};

TEST_F(ProxyStub, EveryCommandMakesTheRoundTrip)
{
    json::Object params;
    params.set("n", 3);
    const Inet::InetCfg inet("7.0.1");
    auto isRunning = std::make_shared<Ipc::IsRunning>(client);
    auto getCfg = std::make_shared<Ipc::GetCfg>(client);
    // The account "bob" sent here comes back in the answer checked below as "saved bob".
    auto saveCfg = std::make_shared<Ipc::SaveCfg>(client, Settings(json::strToObject(R"({"AccountId":"bob"})")));
    auto resume = std::make_shared<Ipc::Resume>(client);
    auto pause = std::make_shared<Ipc::Pause>(client, true);
    // Passes the address of `inet`, which stays alive until the test ends. The service reports
    // that it received an internet configuration as "inetCfg".
    auto call = std::make_shared<Ipc::ServerRequest>(client, "recent_uploads", params, &inet);
    auto uploads = std::make_shared<Ipc::GetUploads>(client);
    auto test = std::make_shared<Ipc::TestCfg>(client, Settings(json::Object()));
    // All eight commands are sent without waiting in between, so no result is read before
    // client->wait below.
    for (const std::shared_ptr<Ipc::CmdI>& c :
         std::vector<std::shared_ptr<Ipc::CmdI>>{isRunning, getCfg, saveCfg, resume, pause, call, uploads, test})
        proxy.sendCmd(c);
    // Every command ends once, but the configuration test comes back once for each of its three
    // lines and once more at its end: 11 in all. Read before the last, `ended` would still grow.
    ASSERT_TRUE(client->wait(11));
    // The command's name goes into the failure message, so a failing entry can be told apart.
    for (const auto& [cmd, failure] : client->ended)
        EXPECT_EQ(failure, "") << cmd->name();
    EXPECT_TRUE(isRunning->response());
    EXPECT_EQ(getCfg->pSetts()->account(), "acme");
    EXPECT_EQ(getCfg->pSetts()->nodeId(), 7);
    EXPECT_TRUE(saveCfg->savedOK());
    EXPECT_EQ(saveCfg->respMsg(), "saved bob");
    EXPECT_TRUE(resume->response());
    EXPECT_EQ(pause->respMsg(), "delAll");
    EXPECT_EQ(call->srvResponse().get("params").toText(), R"({"n":3})");
    EXPECT_TRUE(call->srvResponse().get("inetCfg").isTrue());
    // The client and the service run in one process, so the uid the service reports must equal
    // this process's own uid.
    EXPECT_EQ(call->srvResponse().get("uid").intOrZero(), static_cast<std::int64_t>(::getuid()));
    EXPECT_EQ(uploads->resp().get("vals").toText(), R"([{"name":"report.pdf","sts":"uploading"}])");
    // The empty line in the middle arrives as a single space, which matches the wire form checked
    // in WireTest.
    EXPECT_EQ(client->lines, (std::vector<std::string>{"+ folders are fine", " ", "- the server is unreachable"}));
    EXPECT_TRUE(proxy.isLocalSvc());
}

// The source folder holds a subfolder, an empty file and one real file. Only the real file is
// sent, under its own name.
TEST_F(ProxyStub, AFolderWithOneFileArrivesAsThatFile)
{
    cvtest::TempDir src;
    fs::create_directory(src.path() / "sub");
    cvtest::writeFile(src.path() / "empty.pdf", "");
    // 1'048'577 bytes is 1 MiB plus one byte, so the content is just past a 1,048,576-byte size.
    const std::string content(1'048'577, 'q');
    cvtest::writeFile(src.path() / "report.pdf", content);
    auto drop = std::make_shared<Ipc::FileDrop>(client, src.path());
    // prepareReq must succeed before sendCmd. It is what picks the files to send.
    ASSERT_TRUE(drop->prepareReq());
    proxy.sendCmd(drop);
    ASSERT_TRUE(client->wait(1));
    EXPECT_EQ(client->ended[0].second, "");
    EXPECT_TRUE(drop->droppedOK());
    EXPECT_EQ(cvtest::readFile(incoming.path() / "report.pdf"), content);
    // A source made of only an empty file leaves nothing to send, so preparing fails.
    EXPECT_FALSE(std::make_shared<Ipc::FileDrop>(client, src.path() / "empty.pdf")->prepareReq());
}

TEST_F(ProxyStub, ACommandForAServiceThatIsGoneFailsWithTheConnectError)
{
    svc.stub.reset(); // the service goes away before the client connects
    auto lost = std::make_shared<Ipc::IsRunning>(client);
    proxy.sendCmd(lost);
    ASSERT_TRUE(client->wait(1));
    // Only the prefix is checked: it quotes the command's name, and the rest carries the connect
    // error, which can vary.
    EXPECT_TRUE(client->ended[0].second.starts_with("\"Is Running\" request failed. IPC error "))
        << client->ended[0].second;
}

TEST_F(ProxyStub, AStopAfterAnswersSendsTheAnswerInFlightThenClosesEveryConnection)
{
    auto uploads = std::make_shared<Ipc::GetUploads>(client); // answered a moment later
    proxy.sendCmd(uploads);
    // Waits until the service's processor holds the request, so the stop below arrives while the
    // answer is still pending.
    ASSERT_TRUE(cvtest::waitFor([&] { return svc.processor->readyCount() == 1; }, 10s));
    ASSERT_TRUE(svc.stub->signalStop(Ipc::SvcStub::Stop::AfterAnswers));
    ASSERT_TRUE(client->wait(1));
    EXPECT_EQ(client->ended[0].second, "");
    EXPECT_EQ(uploads->resp().get("vals").toText(), R"([{"name":"report.pdf","sts":"uploading"}])");
    // The client keeps its connection: the stub closes it once the answer is out.
    const auto stopped = std::async(std::launch::async, [&] { svc.stub->waitToFinish(); });
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(svc.stub->finished());
    EXPECT_FALSE(svc.stub->signalStop(Ipc::SvcStub::Stop::AfterAnswers));
}

// A handler that lets go of the stub from one of the stub's own threads, as a service replacing
// its listener while answering a request would.
class DroppingProcessor : public ipctest::TestProcessor {
public:
    using TestProcessor::TestProcessor;
    // The processor owns the stub here, so the handler below can destroy the stub that called it.
    std::unique_ptr<Ipc::SvcStub> stub;
    std::promise<void> dropped;
    // Answers as the base processor does, then destroys the stub from that stub's own thread. The
    // promise is set only after the reset returns.
    void process(Ipc::Resume& cmd) override
    {
        TestProcessor::process(cmd);
        stub.reset();
        dropped.set_value();
    }
};

TEST(IpcStubLifetime, DestroyedOnItsOwnThreadWithoutDeadlock)
{
    cvtest::TempDir incoming;
    auto processor = std::make_shared<DroppingProcessor>(json::Object());
    processor->stub =
        std::make_unique<Ipc::SvcStub>(Ipc::SvcStub::Listen{}, Ipc::zuziCmdFactory(processor, incoming.path()), 600);
    // The port is read first, because the handler destroys the stub while the command is being
    // answered.
    const std::uint16_t port = processor->stub->port();
    auto client = std::make_shared<ClientProcessor>();
    Ipc::SvcProxy proxy("127.0.0.1", std::to_string(port), Ipc::Timeouts());
    proxy.sendCmd(std::make_shared<Ipc::Resume>(client));
    // A ready future proves that the stub's destructor returned when run from its own thread.
    ASSERT_EQ(processor->dropped.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(client->wait(1)) << "the command ended, one way or the other";
}

TEST(IpcStubLifetime, CommandsDoNotKeepTheirProcessorAlive)
{
    cvtest::TempDir incoming;
    auto processor = std::make_shared<ipctest::TestProcessor>(json::Object());
    const std::weak_ptr<ipctest::TestProcessor> weak = processor;
    auto stub =
        std::make_unique<Ipc::SvcStub>(Ipc::SvcStub::Listen{}, Ipc::zuziCmdFactory(processor, incoming.path()), 600);
    // Neither the stub's command factory nor the command keeps the processor alive. Dropping the
    // only other owner therefore expires it.
    auto cmd = std::make_shared<Ipc::IsRunning>(processor);
    processor.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(cmd->hasProcessor());
    // Only the first stop signal returns true, and a repeat returns false, even with no connection
    // ever made.
    EXPECT_TRUE(stub->signalStop());
    EXPECT_FALSE(stub->signalStop());
}

// Binds a socket of this test's own at `path`, as a second service started meanwhile would.
ScopedFd bindSocketAt(const fs::path& path)
{
    // SOCK_CLOEXEC keeps the socket from leaking into child processes that this process starts.
    ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zero-filled and one byte is kept free, so the path always ends with a NUL. A
    // longer path is cut short.
    path.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
    // Uses EXPECT rather than ASSERT because gtest allows ASSERT only in functions that return
    // void.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << path;
    return fd;
}

// In each case the socket must be there with mode 0777. On stop it is removed only if it is still
// the stub's own socket.
TEST(IpcStubLifetime, TheLocalSocketIsOpenToEveryoneAndGoesWithItsStubWhileStillItsOwn)
{
    enum class Meanwhile { Nothing, AnotherSocket, AFile };
    for (const Meanwhile meanwhile : {Meanwhile::Nothing, Meanwhile::AnotherSocket, Meanwhile::AFile}) {
        SCOPED_TRACE(static_cast<int>(meanwhile));
        cvtest::TempDir dir;
        // The "run" folder is not created here, yet the socket must appear inside it.
        const fs::path path = dir.path() / "run" / "ipc.sock";
        Ipc::SvcStub::Listen listen;
        listen.localSocket = path;
        // Sets a strict mask of 077, so the 0777 mode checked below cannot come from an open mask.
        const mode_t before = ::umask(077);
        auto stub = std::make_unique<Ipc::SvcStub>(listen, nullptr, 600);
        // umask returns the mask it replaces, so 077 shows that the stub put the mask back.
        EXPECT_EQ(::umask(before), 077u) << "the process's mask is given back";
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0777u) << "every local user may connect";
        ScopedFd other;
        // When something else replaces the stub's socket at the path (another socket or a plain
        // file), the stub must leave it in place.
        if (meanwhile != Meanwhile::Nothing)
            fs::remove(path);
        if (meanwhile == Meanwhile::AnotherSocket)
            other = bindSocketAt(path);
        else if (meanwhile == Meanwhile::AFile)
            cvtest::writeFile(path, "not ours");
        stub.reset();
        // symlink_status checks the path itself without following it. The path must be gone only
        // when nothing replaced the socket.
        EXPECT_EQ(fs::exists(fs::symlink_status(path)), meanwhile != Meanwhile::Nothing);
    }
}

} // namespace
