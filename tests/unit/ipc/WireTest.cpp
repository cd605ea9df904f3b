// Commands against an in-memory broker: the bytes they write and how they read hostile ones.
#include "common/commands/Commands.h"
#include "common/commands/FileDrop.h"
#include "common/commands/TestCfg.h"
#include "foundation/ipc/SvcProxy.h"
#include "foundation/platform/Text.h"
#include "tests/fuzz/MemBroker.h"

#include <gtest/gtest.h>

namespace {

using ipcfuzz::MemBroker;

// Writes n as eight bytes, lowest first. For example, 5 becomes byte 5 followed by seven zero
// bytes.
std::string le64(std::uint64_t n)
{
    std::string s;
    for (int i = 0; i < 8; ++i)
        s += static_cast<char>((n >> (8 * i)) & 0xff);
    return s;
}

// Puts the text's length, as le64, before the text, the form in which JSON bodies and text lines
// travel.
std::string frame(const std::string& text) { return le64(text.size()) + text; }

// Counts successful ends and keeps each failure text in order.
struct Recorder : Ipc::CmdProcessorI {
    std::vector<std::string> failures;
    int ready = 0;
    void cmdReady(const std::shared_ptr<Ipc::CmdI>&) override { ++ready; }
    void cmdFailed(const std::shared_ptr<Ipc::CmdI>&, const std::string& text) override { failures.push_back(text); }
};

// Sends the command's request (tag excluded) into a string.
std::string requestBytes(const std::shared_ptr<Ipc::CmdI>& cmd)
{
    // The broker has no input, only captured output in `out`.
    MemBroker broker(nullptr, 0);
    broker.attach(*cmd);
    cmd->sendReq();
    return broker.out;
}

std::string responseBytes(const std::shared_ptr<Ipc::CmdI>& cmd)
{
    MemBroker broker(nullptr, 0);
    broker.attach(*cmd);
    cmd->sendResp();
    return broker.out;
}

// Reads `bytes` as the command's request (or response); returns the failure text, if any.
std::string readInto(const std::shared_ptr<Ipc::CmdI>& cmd, const std::shared_ptr<Recorder>& rec,
                     const std::string& bytes, bool request)
{
    // The broker reads straight from `bytes`, which outlives it inside this function.
    MemBroker broker(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    broker.attach(*cmd);
    if (request)
        cmd->readReq();
    else
        cmd->readResp();
    // Gives the latest failure, or an empty string if none happened.
    return rec->failures.empty() ? std::string() : rec->failures.back();
}

TEST(IpcWire, RequestsAndResponsesAreWrittenByteForByte)
{
    auto isRunning = std::make_shared<Ipc::IsRunning>(nullptr);
    EXPECT_EQ(requestBytes(isRunning), "");
    EXPECT_EQ(responseBytes(isRunning), frame(R"({"pause":{"reason":"unknown"}})"))
        << "not running: no \"resp\", and why, where the service did not say";
    isRunning->setResp(true);
    EXPECT_EQ(responseBytes(isRunning), frame(R"({"resp":true})"));

    // Without delAll the Pause request is an empty object. With it, the request carries
    // "delAll":true.
    EXPECT_EQ(requestBytes(std::make_shared<Ipc::Pause>(nullptr, false)), frame("{}"));
    EXPECT_EQ(requestBytes(std::make_shared<Ipc::Pause>(nullptr, true)), frame(R"({"delAll":true})"));

    // The path is never read, because both files come from memory.
    auto drop = std::make_shared<Ipc::FileDrop>(nullptr, "unused");
    drop->addMemFile("a.pdf", "hello");
    drop->addMemFile("b.xml", std::string(1'048'577, 'z'));
    // The header lists each name and size. The contents follow in the same order with no
    // separators, and their sizes alone mark where one file ends.
    EXPECT_EQ(requestBytes(drop), frame(R"({"files":[{"name":"a.pdf","size":5},{"name":"b.xml","size":1048577}]})") +
                                      "hello" + std::string(1'048'577, 'z'));

    auto test = std::make_shared<Ipc::TestCfg>(nullptr);
    test->addRespLine("+ one");
    test->addRespLine("");
    // A zero-length frame marks the end. The empty line is therefore sent as a single space.
    EXPECT_EQ(responseBytes(test), frame("+ one") + frame(" ") + le64(0));

    auto ping = std::make_shared<Ipc::PingPong>();
    // A ping's answer is one unframed byte.
    EXPECT_EQ(responseBytes(ping), "\x01");
}

TEST(IpcWire, HostileRequestsFailWithTheirTexts)
{
    struct Case {
        std::string bytes;
        std::string failure;
    };
    // The cases are a zero length, a length one byte past 10 MiB (10,485,760 + 1), valid JSON that
    // is not an object, and a frame cut after one body byte (8 + 1 = 9 bytes).
    const Case cases[] = {
        {le64(0), "Pause request failed. Invalid json request size0"},
        {le64(10'485'761), "Pause request failed. Invalid json request size10485761"},
        {frame("[1]"), "Pause request failed. Failed to deserialize request - JSON error: "},
        {frame("{}").substr(0, 9), "Pause request failed. End of file"},
    };
    for (const Case& c : cases) {
        auto rec = std::make_shared<Recorder>();
        const std::string failure = readInto(std::make_shared<Ipc::Pause>(rec), rec, c.bytes, true);
        // Only the prefix is compared, because the JSON error detail after it can vary.
        EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure);
        EXPECT_EQ(rec->ready, 0);
    }
    auto rec = std::make_shared<Recorder>();
    const std::string notObject = readInto(std::make_shared<Ipc::Pause>(rec), rec, frame("[1]"), true);
    // The "not an object" failure ends by naming the type it found.
    EXPECT_TRUE(notObject.ends_with("array")) << notObject;
}

TEST(IpcWire, HostileResponsesFailWithTheirTexts)
{
    auto rec = std::make_shared<Recorder>();
    EXPECT_EQ(readInto(std::make_shared<Ipc::IsRunning>(rec), rec, le64(0), false),
              "\"Is Running\" request failed. Invalid json response size 0");
    // One good line, then a line length of 1 MiB plus one byte, which is rejected.
    EXPECT_EQ(readInto(std::make_shared<Ipc::TestCfg>(rec), rec, frame("+ a") + le64(1'048'577), false),
              "\"Test Configuration\" request failed. Invalid test line size 1048577");
    EXPECT_EQ(rec->ready, 1) << "the line before the oversized one still arrived";

    // A ping answered by anything but its tag completes, but the connection is not alive.
    auto ping = std::make_shared<Ipc::PingPong>();
    // Byte 2 is anything but the ping's tag (byte 1). The read still completes once.
    MemBroker broker(reinterpret_cast<const std::uint8_t*>("\x02"), 1);
    broker.attach(*ping);
    ping->readResp();
    EXPECT_EQ(broker.done, 1);
    EXPECT_FALSE(ping->connIsAlive());
}

TEST(IpcWire, ResponsesReadBack)
{
    auto rec = std::make_shared<Recorder>();
    auto resume = std::make_shared<Ipc::Resume>(rec);
    // "ok":1 is a number, not JSON true.
    readInto(resume, rec, frame(R"({"ok":1,"msg":"later"})"), false);
    EXPECT_FALSE(resume->response()) << "ok counts only when it is JSON true";
    EXPECT_EQ(resume->respMsg(), "later");

    auto test = std::make_shared<Ipc::TestCfg>(rec);
    readInto(test, rec, frame("+ a") + frame(" ") + le64(0), false);
    std::string line;
    ASSERT_TRUE(test->getRespLine(line));
    EXPECT_EQ(line, "+ a");
    ASSERT_TRUE(test->getRespLine(line));
    EXPECT_EQ(line, " ");
    EXPECT_FALSE(test->getRespLine(line)) << "the end marker stays";
}

TEST(IpcWire, TimeoutsTakeTheirDefaultsOutsideOneSecondToOneDay)
{
    const Ipc::Timeouts defaults;
    const std::uint32_t expected[] = {7, 5, 17, 61, 71};
    for (int id = 0; id < 5; ++id)
        EXPECT_EQ(defaults[static_cast<Ipc::Timeouts::TimeoutId>(id)], expected[id]);
    // A set of timeouts that all have their defaults serializes as an empty object.
    EXPECT_EQ(defaults.serialize().size(), 0u);
    EXPECT_EQ(Ipc::Timeouts(json::strToObject(R"({"ping":0})"))[Ipc::Timeouts::Ping], 5u);
    // 86401 is one second past a day (86,400), and -3 is below one second. Both fall back to their
    // defaults.
    EXPECT_EQ(Ipc::Timeouts(json::strToObject(R"({"ping":86401,"web":-3})")), defaults);
    // A value of the wrong type throws rather than falling back.
    EXPECT_THROW(Ipc::Timeouts(json::strToObject(R"({"web":"61"})")), json::Exc);
    const Ipc::Timeouts custom(json::strToObject(R"({"default":2,"file":86400})"));
    // 86400 and 2 are inside the range and are kept as given.
    EXPECT_EQ(custom.serialize().toText(true), R"({"default":2,"file":86400})");
    // The third constructor argument is the "default" timeout, and 0 leaves an argument at its
    // default.
    EXPECT_EQ(Ipc::Timeouts(0, 0, 2, 0, 0), Ipc::Timeouts(json::strToObject(R"({"default":2})")));
}

TEST(IpcWire, HostPortTexts)
{
    using HP = Ipc::SvcProxy::HostPort;
    struct Case {
        const char* text;
        const char* host;
        const char* port;
        bool portNamed; // "localhost" then means that TCP port, not the local socket
    };
    // A port that is not numeric makes the whole text the host. A bare IPv6 address is taken whole
    // as the host, and brackets are removed. An empty host becomes localhost. portNamed is true
    // only when the text carried a port.
    const Case cases[] = {
        {"svc.example:45654", "svc.example", "45654", true},
        {"[::1]:7000", "::1", "7000", true},
        {"host:abc", "host:abc", "45654", false},
        {":7", "localhost", "7", true},
        {"localhost:1", "localhost", "1", true},
        {"localhost:", "localhost", "45654", false},
        {"localhost", "localhost", "45654", false},
        {"::1", "::1", "45654", false},
        {"[fe80::1]", "fe80::1", "45654", false},
        {"", "localhost", "45654", false},
    };
    for (const Case& c : cases) {
        const HP hp = HP::parse(c.text, "45654");
        EXPECT_EQ(hp.host, c.host) << c.text;
        EXPECT_EQ(hp.port, c.port) << c.text;
        EXPECT_EQ(hp.portNamed, c.portNamed) << c.text;
    }
    // Built from parts, a HostPort has portNamed false, even with a port given.
    EXPECT_FALSE(HP("localhost", "1").portNamed);
    EXPECT_EQ(HP("", "1").str(), "localhost:1");
    EXPECT_EQ(HP("::1", "2").str(), "[::1]:2");
    // The text form brackets an IPv6 host, so parse gives back the same host and port.
    EXPECT_EQ(HP::parse(HP("::1", "2").str(), "9"), HP("::1", "2"));
}

TEST(IpcWire, CutTexts)
{
    // The limit counts bytes. Cutting at 2 would split the two-byte sequence after "a", so the
    // whole sequence is dropped.
    EXPECT_EQ(cutUtf8("a\xc3\xa9", 2), "a");
    EXPECT_EQ(cutUtf8("a\xc3\xa9", 3), "a\xc3\xa9");
}

} // namespace
