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
