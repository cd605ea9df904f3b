// The blocking command runner against a real service stub on loopback: answers, streamed test
// lines, drop progress, and a service that is not there.
#include "CVZuzi/core/CmdRunner.h"
#include "common/commands/FileDrop.h"
#include "common/commands/TestCfg.h"
#include "tests/integration/ipc/TestProcessor.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace cvtest;

// Members are initialised in declaration order. The incoming folder must exist before the stub
// that drops into it, and the stub before the runner that reads its port.
struct CmdRunnerTest : ::testing::Test {
    TempDir incoming;
    ipctest::StubWithProcessor service{incoming.path()};
    CmdRunner runner{{"127.0.0.1", std::to_string(service.stub->port())}, Ipc::Timeouts()};
};

TEST_F(CmdRunnerTest, WaitsForTheAnswer)
{
    // Shared so that the test can still read the command's response after run has finished with
    // it.
    auto running = std::make_shared<Ipc::IsRunning>(runner.processor());
    const CmdRunner::Outcome outcome = runner.run(running);
    EXPECT_TRUE(outcome.answered) << outcome.error;
    EXPECT_TRUE(running->response());
}

TEST_F(CmdRunnerTest, HandsOnEveryTestLineInOrder)
{
    auto test = std::make_shared<Ipc::TestCfg>(runner.processor(), Settings(json::Object()));
    std::vector<std::string> lines;
    // runTest calls the callback once for each line as it arrives, so the vector shows both the
    // content and the order the stub sent.
    const CmdRunner::Outcome outcome = runner.runTest(test, [&](const std::string& line) { lines.push_back(line); });
    EXPECT_TRUE(outcome.answered) << outcome.error;
    EXPECT_EQ(lines, (std::vector<std::string>{"+ folders are fine", " ", "- the server is unreachable"}));
}

TEST_F(CmdRunnerTest, ReportsDropProgressUpToTheWholeSize)
{
    TempDir local;
    // Three MiB plus 5 bytes, so the total is not a whole number of mebibytes and the final report
    // must count the odd bytes too.
    const std::string bytes(3 * 1'048'576 + 5, 'x');
    writeFile(local.path() / "big.pdf", bytes);
    auto drop = std::make_shared<Ipc::FileDrop>(runner.processor(), local.path() / "big.pdf");
    ASSERT_TRUE(drop->prepareReq());
    std::vector<std::uint64_t> seen;
    const CmdRunner::Outcome outcome = runner.runDrop(
        drop,
        [&](std::uint64_t sent, std::uint64_t total) {
            EXPECT_EQ(total, bytes.size());
            seen.push_back(sent);
        },
        1ms);
    EXPECT_TRUE(outcome.answered) << outcome.error;
    EXPECT_TRUE(drop->droppedOK());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), bytes.size());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // The dropped file must arrive byte for byte in the stub's incoming folder.
    EXPECT_EQ(readFile(incoming.path() / "big.pdf"), bytes);
}

TEST(CmdRunner, ServiceThatIsNotThereFailsTheCommand)
{
    // A free loopback port has nothing listening, so connecting fails and the outcome carries an
    // "IPC error" text instead of an answer.
    CmdRunner runner({"127.0.0.1", std::to_string(freeLoopbackPort())}, Ipc::Timeouts());
    const CmdRunner::Outcome outcome = runner.run(std::make_shared<Ipc::IsRunning>(runner.processor()));
    EXPECT_FALSE(outcome.answered);
    EXPECT_NE(outcome.error.find("IPC error"), std::string::npos) << outcome.error;
}

} // namespace
