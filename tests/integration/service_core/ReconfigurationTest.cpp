// Saves while the service runs, pauses or re-initialises: every save is kept and ends up in
// effect, and every pause lasts as long as the one who ordered it wanted.
#include "tests/integration/service_core/ServiceFixture.h"

#include <future>

namespace {

using namespace cvtest;

struct Reconfiguration : ServiceTest {
    ~Reconfiguration() override { CVZuziSvc::setReinitHook({}); }
    CVZuziSvc& svc() { return service->svc(); }
    static SettingsEdit incomingIs(const fs::path& folder)
    {
        return [folder](Settings& s) {
            json::Object cfg = s.serialize();
            cfg.set("ReceiveFolder", folder.string());
            s = Settings(cfg);
            return true;
        };
    }
    bool runsWithTheLatest()
    {
        return waitFor([&] { return svc().config().runIsLatest() && !svc().paused(); }, 10s);
    }
    // Renamed into `folder` when finished, as careful programs do; true once it went up.
    bool dropGoesUp(const fs::path& folder, const std::string& name)
    {
        writeFile(folders.root.path() / "aside", "content");
        fs::rename(folders.root.path() / "aside", folder / name);
        return waitFor([&] { return recorder.attempts(folders.out / name) == 1; }, 10s);
    }
};

TEST_F(Reconfiguration, ASaveLandingWhileTheRunReadsItsSettingsIsTheOneInEffect)
{
    start();
    ASSERT_TRUE(runsWithTheLatest());
    // The re-initialisation of the first save is held after it read its settings.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> reinits{0};
    CVZuziSvc::setReinitHook([&] {
        if (++reinits == 1) {
            entered.set_value();
            released.wait();
        }
    });
    const fs::path first = folders.root.path() / "first";
    const fs::path second = folders.root.path() / "second";
    EXPECT_EQ(svc().saveSettings(incomingIs(first)), CVZuziSvc::Save::Applying);
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(svc().saveSettings(incomingIs(second)), CVZuziSvc::Save::Applying);
    release.set_value();

    ASSERT_TRUE(runsWithTheLatest()) << serviceLog();
    EXPECT_EQ(svc().config().latest()->incomingDir(), second);
    EXPECT_TRUE(dropGoesUp(second, "dropped-where-the-second-save-says.pdf")) << serviceLog();
}

TEST_F(Reconfiguration, ASaveDuringAnOrderedPauseWaitsForTheResume)
{
    start();
    ASSERT_TRUE(runsWithTheLatest());
    ASSERT_TRUE(svc().changeState(SvcState::Pausing));
    ASSERT_TRUE(waitForLog("Svc paused. Listenning for UI requests only"));
    const fs::path moved = folders.root.path() / "moved";
    EXPECT_EQ(svc().saveSettings(incomingIs(moved)), CVZuziSvc::Save::AfterPause);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(svc().paused()) << "the administrator's pause holds";
    ASSERT_TRUE(svc().changeState(SvcState::Resuming));
    ASSERT_TRUE(runsWithTheLatest());
    EXPECT_TRUE(dropGoesUp(moved, "after-the-resume.pdf"));
}

TEST_F(Reconfiguration, ASaveThatSuppliesMissingCredentialsRunsWithoutAResume)
{
    start(json::strToObject(R"({"AccountId": ""})"));
    ASSERT_TRUE(waitForLog("Failed to prepare for running. Pausing svc"));
    const auto withAccount = [](Settings& s) {
        s.setAccount("acct");
        return true;
    };
    EXPECT_EQ(svc().saveSettings(withAccount), CVZuziSvc::Save::Applying);
    ASSERT_TRUE(runsWithTheLatest()) << serviceLog();
    EXPECT_TRUE(dropGoesUp(folders.in, "with-credentials.pdf"));
}

TEST_F(Reconfiguration, ADeclinedOrUnsavedChangeLeavesFileAndServiceAsTheyWere)
{
    start();
    ASSERT_TRUE(runsWithTheLatest());
    const std::string file = readFile(ProductPaths::defCfgPath());
    EXPECT_EQ(svc().saveSettings([](Settings&) { return false; }), CVZuziSvc::Save::Declined);
    // A configuration file that cannot be replaced: a folder stands in its place for a moment.
    const fs::path cfgFile = ProductPaths::defCfgPath();
    const fs::path kept = cfgFile.string() + ".kept";
    const fs::path moved = folders.root.path() / "moved";
    fs::rename(cfgFile, kept);
    fs::create_directories(cfgFile / "in-the-way");
    const CVZuziSvc::Save unsaved = svc().saveSettings(incomingIs(moved));
    fs::remove_all(cfgFile);
    fs::rename(kept, cfgFile);
    EXPECT_EQ(unsaved, CVZuziSvc::Save::NotSaved);
    EXPECT_EQ(readFile(ProductPaths::defCfgPath()), file);
    EXPECT_EQ(svc().config().latest()->incomingDir(), folders.in);
    EXPECT_TRUE(svc().config().runIsLatest());
}

// A re-initialisation after a save takes the saved settings as they are, without reading back
// the file the save wrote; a file changed since, even to one of the same length, is read.
TEST(ConfigFile, ASaveIsTakenUpAsSavedAndAFileChangedSinceIsRead)
{
    ServiceFolders folders;
    folders.writeConfig();
    Config config;
    config.loadSettings();
    const auto accountIs = [](const char* account) {
        return [account](Settings& s) {
            s.setAccount(account);
            return true;
        };
    };
    ASSERT_EQ(config.change(accountIs("saved"), Deletion::Refused), Config::Change::Saved);
    config.loadSettings();
    EXPECT_EQ(&config.settings(), config.latest().get()) << "the saved settings themselves";
    EXPECT_EQ(config.settings().account(), "saved");

    const fs::path file = ProductPaths::defCfgPath();
    std::string text = readFile(file);
    text.replace(text.find("\"saved\""), 7, "\"edits\"");
    std::this_thread::sleep_for(50ms); // a time stamp of its own, however coarse the kernel's clock
    writeFile(file, text);
    config.loadSettings();
    EXPECT_EQ(config.settings().account(), "edits");

    ASSERT_EQ(config.change(accountIs("again"), Deletion::Refused), Config::Change::Saved);
    writeFile(file, R"({"MinFilesToZip": "many"})");
    config.loadSettings();
    EXPECT_EQ(config.fileFindings().size(), 1u) << "a file broken after the save is checked as read";
}

// A server's reconfiguration may bring texts of up to a megabyte each: a change whose file would
// hold more than the 1 MiB a start reads is not saved, so the service still starts on its file.
TEST(ConfigFile, AChangeIsSavedOnlyWhileItsFileCanBeReadBack)
{
    ServiceFolders folders;
    folders.writeConfig();
    Config config;
    config.loadSettings();
    const auto accountOf = [](std::size_t bytes) {
        return [bytes](Settings& s) {
            s.setAccount(std::string(bytes, 'a'));
            return true;
        };
    };
    constexpr std::size_t MIB = 1024 * 1024;
    ASSERT_EQ(config.change(accountOf(MIB - 16 * 1024), Deletion::Refused), Config::Change::Saved);
    config.loadSettings();
    EXPECT_EQ(config.settings().account().size(), MIB - 16 * 1024) << "read back as saved";
    const std::string file = readFile(ProductPaths::defCfgPath());

    EXPECT_EQ(config.change(accountOf(MIB), Deletion::Refused), Config::Change::NotSaved);
    EXPECT_EQ(readFile(ProductPaths::defCfgPath()), file);
    EXPECT_EQ(config.latest()->account().size(), MIB - 16 * 1024);
    config.loadSettings();
    EXPECT_TRUE(config.fileFindings().empty());
}

struct LaterPause {
    const char* name;
    std::function<void(CVZuziSvc&)> order;
};

TEST_F(Reconfiguration, AServerPauseEndsAfterItsTimeAndLaterPausesLastUntilLifted)
{
    const LaterPause cases[] = {
        {"administrator", [](CVZuziSvc& svc) { ASSERT_TRUE(svc.changeState(SvcState::Pausing)); }},
        {"delete-all", [](CVZuziSvc& svc) { ASSERT_TRUE(svc.changeState(SvcState::Cleaning)); }},
        {"missing credentials",
         [](CVZuziSvc& svc) {
             ASSERT_EQ(svc.saveSettings([](Settings& s) {
                 s.setAccount("");
                 return true;
             }),
                       CVZuziSvc::Save::Applying);
         }},
    };
    for (const LaterPause& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        ASSERT_TRUE(runsWithTheLatest());
        svc().serverPaused(1);
        ASSERT_TRUE(waitFor([&] { return svc().paused(); }, 5s));
        EXPECT_TRUE(waitFor([&] { return !svc().paused(); }, 5s)) << "the server's pause ends after its second";
        c.order(svc());
        ASSERT_TRUE(waitFor([&] { return svc().paused(); }, 5s));
        std::this_thread::sleep_for(2500ms);
        EXPECT_TRUE(svc().paused()) << "still paused well after the server's second";
        EXPECT_EQ(svc().pauseSecs(), 276'825'600u);
        service.reset();
        truncateServiceLog();
    }
}

} // namespace
