// The client's configuration: a user's file over the machine-wide defaults, read leniently,
// saved sparsely.
#include "CVZuzi/core/ClientConfig.h"
#include "foundation/log/Log.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <array>

// Readable failures: host, port, the five time-outs and the trace flag.
void PrintTo(const ClientConfig::Values& v, std::ostream* os)
{
    *os << v.svcHost << ":" << v.svcPort << " timeouts " << v.timeouts.serialize().toText(true) << " trace "
        << v.preInitTrace;
}

namespace {

using namespace cvtest;

// Each Files owns a fresh temporary folder, so no case sees another's files; the user and machine
// folders under it exist only once write puts something into them.
struct Files {
    TempDir dir;
    ClientConfig::Files files{dir.path() / "user" / "CVZuziUIConfig.json", dir.path() / "user" / "ClientConfig.json",
                              dir.path() / "machine" / "CVZuziUIConfig.json"};
    void write(const fs::path& file, const std::string& text)
    {
        // The user and machine subfolders are not made when the paths are built, so the parent
        // folder is created before the file is written.
        fs::create_directories(file.parent_path());
        writeFile(file, text);
    }
};

// One reading case: the text of the user file and what the config must show after reading it.
struct Loaded {
    const char* userFile;
    std::string host;
    std::string port;
    std::array<std::uint32_t, 5> timeouts; // connect, ping, default, web, file
    bool trace;
    // When this is nullptr, the check is instead that no line with "Client configuration" was
    // logged during the read.
    const char* warning; // in the log, or nullptr for none
};

TEST(ClientConfig, ReadsWhatIsSoundAndKeepsTheDefaultForWhatIsNot)
{
    // The built-in time-outs in the order connect, ping, default, web, file, as the cases show
    // them when nothing sound overrides them.
    const std::array<std::uint32_t, 5> defaults{7, 5, 17, 61, 71};
    // Each key is judged on its own. An empty or non-text host and a non-boolean trace fall back
    // silently, while a numeric port warns. A time-out outside 1 to 86400 warns and keeps its
    // default, so "web": -5 gives 61 while "ping": 2 beside it still applies. The bounds 1 and
    // 86400 are accepted and 86401 is not. Text that is not JSON gives the defaults with no
    // warning.
    const Loaded cases[] = {
        {"{}", "localhost", "45654", defaults, false, nullptr},
        {R"({"svcHost": ""})", "localhost", "45654", defaults, false, nullptr},
        {R"({"svcHost": 12})", "localhost", "45654", defaults, false, nullptr},
        {R"({"svcHost": "files.example", "svcPort": "45700", "preInitTrace": true})", "files.example", "45700",
         defaults, true, nullptr},
        {R"({"svcPort": 45700})", "localhost", "45654", defaults, false, "\"svcPort\" is 45700, not a text"},
        {R"({"preInitTrace": "true"})", "localhost", "45654", defaults, false, nullptr},
        {R"({"timeouts": {"connect": 9, "file": 300}})", "localhost", "45654", {9, 5, 17, 61, 300}, false, nullptr},
        {R"({"timeouts": {"web": -5, "ping": 2}})",
         "localhost",
         "45654",
         {7, 2, 17, 61, 71},
         false,
         "time-out \"web\" is -5, not 1 to 86400 seconds; 61 is used"},
        {R"({"timeouts": {"default": "30"}})", "localhost", "45654", defaults, false, "time-out \"default\" is \"30\""},
        {R"({"timeouts": {"file": 0}})", "localhost", "45654", defaults, false, "time-out \"file\" is 0"},
        {R"({"timeouts": {"connect": 1, "web": 86400}})", "localhost", "45654", {1, 5, 17, 86400, 71}, false, nullptr},
        {R"({"timeouts": {"web": 86401}})", "localhost", "45654", defaults, false,
         "time-out \"web\" is 86401, not 1 to 86400 seconds; 61 is used"},
        {R"({"timeouts": [1, 2]})", "localhost", "45654", defaults, false, "\"timeouts\" is not an object"},
        {"not json at all", "localhost", "45654", defaults, false, nullptr},
    };
    // A new Files for every case, so a user file from an earlier case never lingers.
    for (const Loaded& c : cases) {
        SCOPED_TRACE(c.userFile);
        Files f;
        f.write(f.files.user, c.userFile);
        // Taken before the config is constructed, because the construction is the only step here
        // that reads and can warn.
        const LogMark log(Log::getLogFilePath());
        const ClientConfig cfg(f.files);
        EXPECT_EQ(cfg.svcHost(), c.host);
        EXPECT_EQ(cfg.svcPort(), c.port);
        // The five numbers are passed in table order, so Timeouts equality checks each one in its
        // own slot.
        EXPECT_EQ(cfg.timeouts(),
                  Ipc::Timeouts(c.timeouts[0], c.timeouts[1], c.timeouts[2], c.timeouts[3], c.timeouts[4]));
        EXPECT_EQ(cfg.preInitTrace(), c.trace);
        if (c.warning != nullptr)
            EXPECT_TRUE(log.has(c.warning)) << log.text();
        else
            EXPECT_FALSE(log.has("Client configuration")) << log.text();
    }
}

// With no user file under the new name, the old name is read; a save writes only the new one and
// deletes the old.
TEST(ClientConfig, AllDefaultSaveWritesAnEmptyObjectAndRemovesTheOldUserFile)
{
    Files f;
    f.write(f.files.oldUser, R"({"svcHost": "old.example"})");
    ClientConfig cfg(f.files);
    EXPECT_EQ(cfg.svcHost(), "old.example") << "the old file is read while the new one is missing";
    // An empty host reads back as the default "localhost" (as in the read cases), so after this
    // every value equals its default.
    cfg.setSvcHost("");
    ASSERT_TRUE(cfg.save());
    // A size of 0 means an empty object was written, not that the file is missing.
    EXPECT_EQ(json::strToObject(readFile(f.files.user)).size(), 0u) << readFile(f.files.user);
    EXPECT_FALSE(fs::exists(f.files.oldUser));
}

// Only keys that differ from the defaults are saved. The port was never set, and of the time-outs
// only web (120 against 61) changed, so "timeouts" holds web alone.
TEST(ClientConfig, SavesOnlyWhatDiffersAndReadsItBack)
{
    Files f;
    ClientConfig cfg(f.files);
    cfg.setSvcHost("files.example");
    cfg.setTimeouts(Ipc::Timeouts(7, 5, 17, 120, 71));
    cfg.setPreInitTrace(true);
    ASSERT_TRUE(cfg.save());
    const json::Object saved = json::strToObject(readFile(f.files.user));
    EXPECT_EQ(saved.toText(true), R"({"preInitTrace":true,"svcHost":"files.example","timeouts":{"web":120}})");
    // A fresh read of the saved file must give the same Values, which PrintTo shows on failure.
    EXPECT_EQ(ClientConfig(f.files).values(), cfg.values());
}

// The machine file replaces the built-in defaults key by key, even within "timeouts", and the user
// file is layered over that.
TEST(ClientConfig, MachineWideFileGivesTheDefaultsAndOutlivesAUsersSave)
{
    Files f;
    const std::string machine = R"({"svcHost": "files.example", "timeouts": {"file": 300}, "preInitTrace": true})";
    f.write(f.files.machine, machine);
    f.write(f.files.user, R"({"svcPort": "45700", "timeouts": {"web": 90}})");
    ClientConfig cfg(f.files);
    EXPECT_EQ(cfg.svcHost(), "files.example");
    EXPECT_EQ(cfg.svcPort(), "45700");
    // Traced: 7, 5 and 17 are built in, web 90 comes from the user, and file 300 comes from the
    // machine.
    EXPECT_EQ(cfg.timeouts(), Ipc::Timeouts(7, 5, 17, 90, 300));
    EXPECT_TRUE(cfg.preInitTrace());

    // A user who picks what the built-in defaults say still differs from the machine's choice.
    cfg.setSvcHost("localhost");
    // The port equals the built-in 45654 and the machine sets none, so it is left out of the saved
    // file.
    cfg.setSvcPort("45654");
    // Web 61 matches what the machine leaves in place, so only file (71 against the machine's 300)
    // is written under "timeouts".
    cfg.setTimeouts(Ipc::Timeouts(7, 5, 17, 61, 71));
    cfg.setPreInitTrace(false);
    ASSERT_TRUE(cfg.save());
    EXPECT_EQ(json::strToObject(readFile(f.files.user)).toText(true),
              R"({"preInitTrace":false,"svcHost":"localhost","timeouts":{"file":71}})");
    EXPECT_EQ(ClientConfig(f.files).values(), cfg.values());
    // A save touches only the user file; the machine file stays byte for byte as written.
    EXPECT_EQ(readFile(f.files.machine), machine);

    // Back to the machine's choices: nothing of the user's own is left to write.
    cfg.setSvcHost("files.example");
    // Every value now equals the machine-derived default, so the save writes an empty object.
    cfg.setTimeouts(Ipc::Timeouts(7, 5, 17, 61, 300));
    cfg.setPreInitTrace(true);
    ASSERT_TRUE(cfg.save());
    EXPECT_EQ(json::strToObject(readFile(f.files.user)).size(), 0u);
    EXPECT_EQ(readFile(f.files.machine), machine);
}

} // namespace
