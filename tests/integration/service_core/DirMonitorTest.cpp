// The Incoming folder monitor on its own: what it hands out, in which order, and what never.
#include "service/monitor/DirMonitor.h"
#include "foundation/platform/Text.h"
#include "tests/integration/service_core/ServiceFixture.h"

#include <sys/inotify.h>
#include <sys/stat.h>

namespace {

using namespace cvtest;

struct Monitor : ::testing::Test {
    ServiceFolders folders;
    Config config;
    std::unique_ptr<DirMonitor> monitor;

    void SetUp() override
    {
        fs::create_directories(folders.in);
        folders.writeConfig();
        newRun();
    }
    // A running flag and a monitor of their own, as every run of the service has.
    void newRun()
    {
        monitor.reset();
        config.loadSettings();
        monitor = std::make_unique<DirMonitor>(
            config.settings().incomingDir(), config.runningFlag(),
            [&](std::function<void()> l) { return config.subscribe(std::move(l)); }, std::chrono::seconds(300));
    }
    fs::path in(const std::string& name) const { return folders.in / name; }
    // Written aside and renamed in: one event, where a file written in place gives two (its
    // making and its close), which may be read apart.
    void moveIn(const std::string& name) const
    {
        writeFile(folders.root.path() / name, "x");
        fs::rename(folders.root.path() / name, in(name));
    }
    fs::path next() { return monitor->nextChangedItem(); }
    // Everything handed out until nothing more comes for a moment.
    std::vector<fs::path> drain()
    {
        std::vector<fs::path> items;
        for (;;) {
            std::thread stopper;
            std::atomic<bool> done{false};
            // nextChangedItem blocks; a quiet folder ends the drain through the running flag.
            stopper = std::thread([&] {
                if (!waitFor([&] { return done.load(); }, 1500ms))
                    config.stopRunning();
            });
            fs::path item = next();
            done = true;
            stopper.join();
            if (item.empty())
                return items;
            items.push_back(item);
        }
    }
};

TEST_F(Monitor, ItemsPresentAtTheStartComeFirstInPathOrder)
{
    for (const char* name : {"b.pdf", "a.pdf", "c dir"})
        name == std::string("c dir") ? (void)fs::create_directory(in(name)) : writeFile(in(name), "x");
    EXPECT_EQ(drain(), (std::vector<fs::path>{in("a.pdf"), in("b.pdf"), in("c dir")}));
}

TEST_F(Monitor, NewAndRenamedItemsAreHandedOutOnceInPathOrder)
{
    writeFile(in("first.pdf"), "x");
    EXPECT_EQ(next(), in("first.pdf"));
    TempDir outside;
    writeFile(outside.path() / "moved.pdf", "x");
    writeFile(in("zeta.tmp"), "x");
    // Created, written several times, renamed within the folder, moved in from outside.
    writeFile(in("c.pdf"), "1");
    writeFile(in("c.pdf"), "22");
    fs::rename(in("zeta.tmp"), in("b.pdf"));
    fs::rename(outside.path() / "moved.pdf", in("a.pdf"));
    fs::remove(in("first.pdf"));
    const std::vector<fs::path> items = drain();
    EXPECT_EQ(items, (std::vector<fs::path>{in("a.pdf"), in("b.pdf"), in("c.pdf")}));
}

TEST_F(Monitor, IgnorableEntriesAreNeverHandedOut)
{
    writeFile(in("keep.pdf"), "x");
    EXPECT_EQ(next(), in("keep.pdf"));
    writeFile(in(".hidden.pdf"), "x");
    // Links are never followed, though their targets are there to be read.
    TempDir outside;
    writeFile(outside.path() / "secret.pdf", "not for upload");
    fs::create_symlink(outside.path() / "secret.pdf", in("link.pdf"));
    fs::create_directory_symlink(outside.path(), in("linkdir"));
    ASSERT_EQ(::mkfifo(in("pipe.pdf").c_str(), 0600), 0);
    fs::create_directory(in(".dotdir"));
    writeFile(in("keep.pdf"), "modified"); // written again and closed, then gone before it is handed out
    fs::remove(in("keep.pdf"));
    EXPECT_TRUE(drain().empty());
}

TEST_F(Monitor, APathGoneBeforeItsTurnIsNotHandedOut)
{
    // A file taken while a later event of it still waits (its close, read after its making).
    moveIn("a.pdf");
    moveIn("b.pdf");
    EXPECT_EQ(next(), in("a.pdf"));
    fs::remove(in("b.pdf"));
    moveIn("c.pdf");
    EXPECT_EQ(drain(), std::vector<fs::path>{in("c.pdf")});
}

TEST_F(Monitor, ReadOnlyItemsAreReportedButLeftAsTheyAre)
{
    // It may be another name of anybody's file: its mode is the service's to fix only once taken.
    writeFile(in("ro.pdf"), "x");
    fs::permissions(in("ro.pdf"), fs::perms::owner_read);
    EXPECT_EQ(next(), in("ro.pdf"));
    EXPECT_EQ(fs::status(in("ro.pdf")).permissions(), fs::perms::owner_read);
}

TEST_F(Monitor, AnOverflowedEventQueueMeansRescanningTheFolder)
{
    writeFile(in("seed.pdf"), "x");
    EXPECT_EQ(next(), in("seed.pdf"));
    // The kernel dropped the events of this burst: all the monitor is told is that it overflowed.
    monitor->setEventBatchFilter([](std::string& raw) {
        inotify_event overflow{};
        overflow.wd = -1;
        overflow.mask = IN_Q_OVERFLOW;
        raw.assign(reinterpret_cast<const char*>(&overflow), sizeof overflow);
    });
    std::vector<fs::path> expected;
    for (int i = 0; i < 300; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "burst-%04d.pdf", i);
        writeFile(in(name), "x");
        expected.push_back(in(name));
    }
    std::vector<fs::path> items = drain();
    // seed.pdf is still there and comes again: the rescan cannot tell old from new.
    std::erase(items, in("seed.pdf"));
    EXPECT_EQ(items, expected);
}

TEST_F(Monitor, StoppingWhileWaitingReturnsAtOnce)
{
    writeFile(in("x.pdf"), "x");
    EXPECT_EQ(next(), in("x.pdf"));
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        config.stopRunning();
    });
    EXPECT_TRUE(next().empty());
    stopper.join();
    EXPECT_TRUE(next().empty()) << "the wake event stays set for the rest of the run";
}

TEST_F(Monitor, AMissingFolderCannotBeMonitored)
{
    fs::remove_all(folders.in);
    try {
        next();
        FAIL() << "monitored a missing folder";
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to monitor folder"), std::string::npos);
        EXPECT_EQ(e.path1(), folders.in);
    }
}

// Removed, or moved away and replaced: the folder is made again (when gone) and watched again;
// what lands in the folder moved away is no business of ours.
TEST_F(Monitor, AFolderRemovedOrReplacedIsWatchedAgain)
{
    const TempDir elsewhere;
    struct Case {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"removed", [&] { fs::remove_all(folders.in); }},
        {"replaced",
         [&] {
             fs::rename(folders.in, elsewhere.path() / "old");
             fs::create_directory(folders.in);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string seed = std::string(c.name) + "-seed.pdf";
        moveIn(seed);
        EXPECT_EQ(next(), in(seed));
        c.change();
        // The monitor sees the change only while it waits: write once it noticed and made the
        // folder again (it lists the folder after watching it, so nothing written from then on is missed).
        std::thread writer([&] {
            if (waitFor(
                    [&] {
                        return logHas("The incoming folder " + logQuoted(folders.in) + " was removed or replaced") &&
                               fs::is_directory(folders.in);
                    },
                    5s)) {
                if (fs::exists(elsewhere.path() / "old"))
                    writeFile(elsewhere.path() / "old" / "moved-away.pdf", "x");
                moveIn(std::string(c.name) + ".pdf");
            }
        });
        const std::vector<fs::path> items = drain();
        writer.join();
        EXPECT_EQ(items, std::vector<fs::path>{in(std::string(c.name) + ".pdf")});
        EXPECT_TRUE(fs::is_directory(folders.in));
        fs::remove_all(elsewhere.path() / "old");
        fs::remove_all(folders.in);
        fs::create_directory(folders.in);
        truncateServiceLog();
        newRun(); // drain() ended the run
    }
}

} // namespace
