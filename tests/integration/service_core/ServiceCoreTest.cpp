// The service's main loop, its states and the life of items, with a stand-in for the server.
#include "foundation/platform/ProductPaths.h"
#include "foundation/platform/Text.h"
#include "tests/integration/service_core/ServiceFixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace cvtest;

struct Service : ServiceTest {
    void start(const json::Object& cfg = {})
    {
        ServiceTest::start(cfg);
        // A failed ASSERT inside this helper returns only from start itself, not from the test;
        // the test then goes on against a paused service and fails at its own later waits. Tests
        // that expect the service to stay paused from the start use RunningService directly,
        // because this wait would not succeed for them.
        ASSERT_TRUE(waitFor([&] { return !service->svc().paused(); }, 10s));
    }
    // Turns a JSON text into the settings that start hands to ServiceTest::start, where they
    // override the written configuration.
    static json::Object cfg(const std::string& text) { return json::strToObject(text); }
    fs::path in(const std::string& name) const { return folders.in / name; }
    fs::path out(const std::string& name) const { return folders.out / name; }
    fs::path backup(const std::string& name) const { return folders.backup / name; }
    // Puts a finished file into Incoming the way a careful program does: write aside, rename in.
    void drop(const std::string& name, const std::string& content = "content")
    {
        // Every drop gets its own aside name from m_dropped, so two drops of the same item name,
        // as the backup tests make, never share a file before the rename. The content is complete
        // before the rename puts it into Incoming.
        const fs::path aside = folders.root.path() / ("aside-" + std::to_string(++m_dropped));
        writeFile(aside, content);
        fs::rename(aside, in(name));
    }
    // Counts drops; its only use is to keep aside names distinct.
    int m_dropped = 0;
    bool uploadedOnce(const fs::path& outPath)
    {
        // Holds only for exactly one recorded attempt on the Outgoing path, so a second attempt
        // made before the check is seen would make it false.
        return waitFor([&] { return recorder.attempts(outPath) == 1; }, 20s);
    }
};

TEST(ConfigListeners, AListenerIsNeverCalledOnceItsSubscriptionHasEnded)
{
    ServiceFolders folders;
    folders.writeConfig();
    Config config;
    config.loadSettings();
    // The first listener holds the notification up while the others end their subscriptions.
    std::atomic<bool> notifying{false};
    // The slow listener marks that the notification has begun, then sleeps 200 ms; the main thread
    // ends all 50 subscriptions inside that window.
    const Subscription slow = config.subscribe([&] {
        notifying = true;
        std::this_thread::sleep_for(200ms);
    });
    constexpr int LISTENERS = 50;
    std::vector<Subscription> subscriptions;
    // Atomics cannot be moved, so the vector is sized once here and never grows; its elements
    // start as false.
    std::vector<std::atomic<bool>> ended(LISTENERS);
    std::atomic<int> lateCalls{0};
    for (int i = 0; i < LISTENERS; ++i)
        subscriptions.push_back(config.subscribe([&, i] { lateCalls += ended[i] ? 1 : 0; }));
    // The test relies on stopRunning notifying the subscribers, since it waits below for the slow
    // listener to start.
    std::thread stopper([&] { config.stopRunning(); });
    ASSERT_TRUE(waitFor([&] { return notifying.load(); }, 5s));
    for (int i = 0; i < LISTENERS; ++i) {
        // The reset comes before the flag, so a call still under way when reset began is not
        // counted; only a call after reset returned would be.
        subscriptions[i].reset();
        ended[i] = true;
    }
    stopper.join();
    EXPECT_EQ(lateCalls, 0);
}

// Backups that expire after 2 s (and a configuration of 1 s), kept by when they were put in
// Backup: the system's clock of the move, which no date a dropper gives a document changes.
struct BackupExpiry : ::testing::Test {
    ServiceFolders folders;
    Config config;     // 2 s
    Config shorterRun; // 1 s
    ExpiredBackups expired;
    // shorterRun reads the 1 s file before the 2 s file replaces it, so the two Configs hold
    // different expiries from one file path.
    void SetUp() override
    {
        // The rejected folder exists before any keep puts files into it, and the first test checks
        // that a purge leaves it in place.
        fs::create_directories(folders.backup / ".rejected");
        folders.writeConfig(json::strToObject(R"({"BackupExpireSecs": 1})"));
        shorterRun.loadSettings();
        folders.writeConfig(json::strToObject(R"({"BackupExpireSecs": 2})"));
        config.loadSettings();
    }
    // Each kept file holds its own name as content; an empty folder argument means Backup itself.
    fs::path keep(const std::string& name, const fs::path& folder = {}) const
    {
        const fs::path path = (folder.empty() ? folders.backup : folder) / name;
        writeFile(path, name);
        return path;
    }
};

TEST_F(BackupExpiry, TheFoldersAreListedAtStartAndAgainOnlyWhenTheirEarliestExpiryIsDue)
{
    const fs::path old = keep("old.pdf");
    const fs::path oldRejected = keep("old-reject.pdf", folders.backup / ".rejected");
    // After 2.5 s, old and oldRejected are past the 2 s expiry, while soon is kept fresh
    // afterwards.
    std::this_thread::sleep_for(2500ms);
    const fs::path soon = keep("soon.pdf");
    expired.purge(config.settings(), {});
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(oldRejected));
    EXPECT_TRUE(fs::exists(soon));

    // Past a second, "soon" would go by the 1 s expiry; the folders are not listed before the
    // earliest expiry they held is due.
    std::this_thread::sleep_for(1200ms);
    // soon is now about 1.2 s old, past the 1 s expiry, yet stays: the last listing ran with 2 s,
    // so its earliest due time is still about 0.8 s away.
    expired.purge(shorterRun.settings(), {});
    EXPECT_TRUE(fs::exists(soon));
    // A new run lists them again at once.
    expired.listAgain();
    expired.purge(shorterRun.settings(), {});
    EXPECT_FALSE(fs::exists(soon));
    // Purging removes expired entries inside .rejected but never the folder itself.
    EXPECT_TRUE(fs::exists(folders.backup / ".rejected"));
}

// Entries that come due one after another go without a listing of the folders for each (a
// Backup of thousands of entries would be listed at every disposal), and an entry put in the
// place of one that was due expires by its own time.
TEST_F(BackupExpiry, EntriesDueOneAfterAnotherGoWithoutAListingForEach)
{
    // Listings are counted by their log lines, so verbose logging is turned on here and off again
    // at the end of the test.
    g_LogVerbose = true;
    const LogMark log(Log::getLogFilePath());
    const auto listings = [&] {
        const std::string text = log.text();
        std::size_t count = 0;
        // Searching again from at + 1 counts each "Looked over " once, without finding the same
        // one twice.
        for (std::size_t at = text.find("Looked over "); at != std::string::npos;
             at = text.find("Looked over ", at + 1))
            ++count;
        return count;
    };
    // All sleeps aim at instants measured from one start, so time spent writing does not pile up:
    // the files are kept at 0, 0.3 and 0.6 s.
    const auto start = std::chrono::steady_clock::now();
    const fs::path first = keep("first.pdf");
    std::this_thread::sleep_until(start + 300ms);
    const fs::path second = keep("second.pdf");
    std::this_thread::sleep_until(start + 600ms);
    const fs::path third = keep("third.pdf");

    // At 1.1 s with a 1 s expiry, first (due at 1.0) goes, while second (due at 1.3) and third
    // (due at 1.6) remain.
    std::this_thread::sleep_until(start + 1100ms); // 1 s expiry: only the first is due
    expired.purge(shorterRun.settings(), {});
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
    // That one listing supplies the due times for every later purge in this test.
    EXPECT_EQ(listings(), 1u);
    // A new third is kept at about 1.1 s, so its own expiry is about 2.1 s, later than the 1.6 s
    // recorded for the file it replaces.
    fs::remove(third);
    writeFile(third, "kept anew");

    std::this_thread::sleep_until(start + 1700ms); // the second and the third as first kept are due
    expired.purge(shorterRun.settings(), {});
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(fs::exists(third));
    // The purge at 1.7 s removes second and spares the newer third without listing the folders
    // again.
    EXPECT_EQ(listings(), 1u);

    // At 2.4 s the third, kept anew at about 1.1 s, is past its 1 s expiry.
    std::this_thread::sleep_until(start + 2400ms); // the third as kept anew is due
    expired.purge(shorterRun.settings(), {});
    EXPECT_FALSE(fs::exists(third));
    g_LogVerbose = false;
}

// A document dated 1970 is not deleted at once, nor one dated 2100 kept for ever.
TEST_F(BackupExpiry, AnItemExpiresByWhenItWasKeptNotByItsDates)
{
    const fs::path past = keep("dated-1970.pdf");
    // Its modification time is set about 56 years back; expiry still counts from when it was kept.
    fs::last_write_time(past, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 56));
    const fs::path future = keep("dated-2100.pdf", folders.backup / ".rejected");
    // This one is set about 74 years ahead, inside .rejected.
    fs::last_write_time(future, fs::file_time_type::clock::now() + std::chrono::hours(24 * 365 * 74));
    expired.purge(config.settings(), past);
    EXPECT_TRUE(fs::exists(past));
    EXPECT_TRUE(fs::exists(future));
    // After 2.5 s, both files are past the 2 s expiry whatever their modification times say.
    std::this_thread::sleep_for(2500ms);
    expired.purge(config.settings(), {});
    EXPECT_FALSE(fs::exists(past));
    EXPECT_FALSE(fs::exists(future));
}

TEST_F(Service, UploadedItemsGoToBackupOrAreDeleted)
{
    // A very large expiry keeps every backup in place while the test inspects it.
    start(cfg(R"({"BackupExpireSecs": 4294967295})"));
    drop("report.pdf", "pdf");
    // A folder item is built aside with a nested file and renamed in whole, so it travels as the
    // single item "scan folder".
    fs::create_directories(folders.root.path() / "aside-dir/sub");
    writeFile(folders.root.path() / "aside-dir/sub/page.pdf", "page");
    fs::rename(folders.root.path() / "aside-dir", in("scan folder"));
    ASSERT_TRUE(uploadedOnce(out("report.pdf")));
    ASSERT_TRUE(uploadedOnce(out("scan folder")));
    // The whole tree, down to the nested page, reaches Backup.
    ASSERT_TRUE(waitFor([&] { return fs::exists(backup("scan folder/sub/page.pdf")); }, 10s));
    EXPECT_EQ(readFile(backup("report.pdf")), "pdf");
    EXPECT_TRUE(recorder.missing().empty()) << "each item was in Outgoing while it went up";

    // The same name again: the backup keeps both.
    drop("report.pdf", "second");
    // The second drop is a second attempt on the same Outgoing path.
    ASSERT_TRUE(waitFor([&] { return recorder.attempts(out("report.pdf")) == 2; }, 20s));
    ASSERT_TRUE(waitFor(
        [&] {
            // The newer copy is kept under a name beginning with "report_", while the first copy
            // keeps the plain name, as checked just after.
            for (const fs::directory_entry& e : fs::directory_iterator(folders.backup))
                if (e.path().filename().string().starts_with("report_") && readFile(e.path()) == "second")
                    return true;
            return false;
        },
        10s));
    EXPECT_EQ(readFile(backup("report.pdf")), "pdf");
    EXPECT_TRUE(waitFor([&] { return fs::is_empty(folders.out); }, 5s)) << "the outcomes go after the items";
}

TEST_F(Service, WithoutBackupsUploadedItemsAreDeleted)
{
    start();
    drop("gone.pdf");
    ASSERT_TRUE(uploadedOnce(out("gone.pdf")));
    // Log lines quote paths through logQuoted, so the expected text is built the same way.
    ASSERT_TRUE(waitForLog("Item " + logQuoted(out("gone.pdf")) + " deleted"));
    EXPECT_FALSE(fs::exists(out("gone.pdf")));
    EXPECT_FALSE(fs::exists(backup("gone.pdf")));
}

TEST_F(Service, RejectedItemsAreFiledAndReported)
{
    // Every attempt is answered with a rejection.
    recorder.decideWith([](const fs::path&, int) { return AttemptResult{false, RetryOrder::rejected()}; });
    start(cfg(R"({"BackupExpireSecs": 86400})"));
    drop("bad.pdf", "bad");
    ASSERT_TRUE(waitFor([&] { return fs::exists(folders.backup / ".rejected" / "bad.pdf"); }, 20s));
    // One attempt only: a rejected item is not tried again.
    EXPECT_EQ(recorder.attempts(out("bad.pdf")), 1) << "a rejection is final";
    EXPECT_TRUE(waitForLog("WARNING:Upload for " + logQuoted(out("bad.pdf")) + " rejected"));
    // No SMTP server is configured: the mail that would have gone out is in the log.
    EXPECT_TRUE(waitForLog("Rejected upload. " + logQuoted(out("bad.pdf")) + "discarded and backed up to " +
                           logQuoted(folders.backup / ".rejected" / "bad.pdf")));
}

TEST_F(Service, FailedAttemptsWaitFromFourSecondsUpTo1534)
{
    // Each expected wait below is twice the one before plus 2: 4, 10 = 2×4+2, 22, 46, and so on up
    // to 1534 = 2×766+2; from then on the upload wait stays at 1534.
    waits.shorten(10);
    recorder.decideWith([](const fs::path&, int) { return AttemptResult{false}; });
    start();
    drop("retry.pdf");
    // Eleven waits are needed to see the cap repeated three times.
    ASSERT_TRUE(waits.reach(11)) << serviceLog();
    EXPECT_EQ(waits.secs(), (std::vector<std::int64_t>{4, 10, 22, 46, 94, 190, 382, 766, 1534, 1534, 1534}));
    EXPECT_EQ(recorder.attempts(out("retry.pdf")), 11);
    EXPECT_TRUE(logHas("Pausing the upload of " + logQuoted(out("retry.pdf")) + " for 1534secs"));
}

// Unlike failed uploads, the readiness wait keeps doubling past 1534 (3070, 6142, 12286, 24574),
// and the item is given up after the thirteenth wait.
TEST_F(Service, AnItemNeverFilledIsGivenUpAfterThirteenWaits)
{
    waits.shorten(100);
    start();
    // Renamed in: a close inside Incoming, seen late on a slow machine, would wake the item for an
    // extra look and so an extra wait in the list.
    drop("never-filled.pdf", "");
    ASSERT_TRUE(waitForLog("Waited too long for the item to be filled/released! Giving up.")) << serviceLog();
    EXPECT_EQ(waits.secs(),
              (std::vector<std::int64_t>{4, 10, 22, 46, 94, 190, 382, 766, 1534, 3070, 6142, 12286, 24574}));
    EXPECT_TRUE(waitForLog("Failed to upload " + logQuoted(in("never-filled.pdf")) +
                           ". Waited too long for the item to be filled/released!"))
        << "the mail's body, from the mail's own thread";
    // A given-up item is left where it was, in Incoming.
    EXPECT_TRUE(fs::exists(in("never-filled.pdf")));
}

TEST_F(Service, AnItemOutgoingCannotTakeIsGivenUpSayingWhy)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make Outgoing read-only";
    waits.shorten(100);
    start();
    const std::string outgoing = "'" + folders.out.string() + "'";
    // Outgoing is bind-mounted onto itself and remounted read-only, so only that folder refuses
    // writes; the quotes keep blanks in the path in one shell word.
    const std::string readOnly =
        "mount --bind " + outgoing + " " + outgoing + " && mount -o remount,bind,ro " + outgoing;
    ASSERT_EQ(std::system(readOnly.c_str()), 0);
    drop("stuck.pdf");
    const bool gaveUp =
        waitForLog("Could not move the item to Outgoing for too long (Read-only file system)! Giving up.");
    // The mount is undone before gaveUp is asserted, so a failing wait does not leave Outgoing
    // read-only for later tests.
    EXPECT_EQ(std::system(("umount -l " + outgoing).c_str()), 0);
    ASSERT_TRUE(gaveUp) << serviceLog();
    EXPECT_TRUE(waitForLog("Failed to upload " + logQuoted(in("stuck.pdf")) +
                           ". Could not move the item to Outgoing for too long (Read-only file system)!"))
        << "the mail's body, from the mail's own thread";
    // The reason given is the failed move, not a readiness wait.
    EXPECT_FALSE(logHas("Waited too long for the item to be filled/released!"));
    EXPECT_TRUE(fs::exists(in("stuck.pdf")));
}

TEST_F(Service, ItemsWaitUntilFilledAndReleased)
{
    start();
    writeFile(in("empty.pdf"), "");
    writeFile(folders.root.path() / "held.pdf", "held");
    // bash opens the file for reading on descriptor 3 and execs sleep, so the process that is
    // killed later is the one still holding the file.
    ChildProcess holder(
        {"/bin/bash", "-c", "exec 3<\"$1\"; exec sleep 60", "holder", (folders.root.path() / "held.pdf").string()});
    // Gives bash time to open the file before it is renamed into Incoming; the open descriptor
    // follows the rename.
    std::this_thread::sleep_for(200ms);
    fs::rename(folders.root.path() / "held.pdf", in("held.pdf"));
    // An empty item and an item held open by another process get the same message and the same
    // first 4 s wait.
    ASSERT_TRUE(
        waitForLog("Cannot move " + logQuoted(in("empty.pdf")) + " to outgoing (empty or locked)! Waiting for 4secs"));
    ASSERT_TRUE(
        waitForLog("Cannot move " + logQuoted(in("held.pdf")) + " to outgoing (empty or locked)! Waiting for 4secs"));
    // Filling one and killing the holder of the other lets both go up.
    writeFile(in("empty.pdf"), "now filled");
    holder.signal(SIGKILL);
    holder.waitExit(5s);
    EXPECT_TRUE(uploadedOnce(out("empty.pdf")));
    EXPECT_TRUE(uploadedOnce(out("held.pdf")));
}

TEST_F(Service, AFileWrittenInPlaceIsTakenAsSoonAsItsWriterClosesIt)
{
    start(cfg(R"({"BackupExpireSecs": 4294967295})"));
    const fs::path closeNow = folders.root.path() / "close-now";
    // The writer opens scan.pdf inside Incoming, writes page1, waits for closeNow to appear,
    // writes page2, closes descriptor 3, and then stays alive with the file closed.
    ChildProcess writer({"/bin/bash", "-c",
                         "exec 3>\"$1\"; echo page1 >&3; while [ ! -e \"$2\" ]; do sleep 0.02; done; "
                         "echo page2 >&3; exec 3>&-; exec sleep 60",
                         "writer", in("scan.pdf").string(), closeNow.string()});
    ASSERT_TRUE(
        waitForLog("Cannot move " + logQuoted(in("scan.pdf")) + " to outgoing (empty or locked)! Waiting for 4secs"));
    // Lets the writer finish and close the file.
    writeFile(closeNow, "");
    // Well before the 4 s wait would end.
    EXPECT_TRUE(waitFor([&] { return recorder.attempts(out("scan.pdf")) == 1; }, 2500ms)) << serviceLog();
    ASSERT_TRUE(waitFor([&] { return fs::exists(backup("scan.pdf")); }, 5s));
    EXPECT_EQ(readFile(backup("scan.pdf")), "page1\npage2\n");
    // Only the first 4 s wait was asked for; the close woke the item before a second one.
    EXPECT_EQ(waits.secs(), std::vector<std::int64_t>{4});
}

TEST_F(Service, AClosedFileStillHeldByAnotherKeepsItsReadinessSchedule)
{
    start();
    writeFile(folders.root.path() / "held.pdf", "held");
    ChildProcess holder(
        {"/bin/bash", "-c", "exec 3<\"$1\"; exec sleep 60", "holder", (folders.root.path() / "held.pdf").string()});
    std::this_thread::sleep_for(200ms);
    fs::rename(folders.root.path() / "held.pdf", in("held.pdf"));
    ASSERT_TRUE(
        waitForLog("Cannot move " + logQuoted(in("held.pdf")) + " to outgoing (empty or locked)! Waiting for 4secs"));
    ASSERT_TRUE(waits.reach(1));
    // The test's own write and close trigger a look while the holder still has the file open.
    writeFile(in("held.pdf"), "held, then written and closed");
    // The look after the close finds it busy: the item waits 4 s again, not the next, longer wait.
    ASSERT_TRUE(waits.reach(2)) << serviceLog();
    holder.signal(SIGKILL);
    holder.waitExit(5s);
    EXPECT_TRUE(uploadedOnce(out("held.pdf")));
    // Both waits are 4 s: the readiness schedule did not advance to 10 s.
    EXPECT_EQ(waits.secs(), (std::vector<std::int64_t>{4, 4}));
    EXPECT_FALSE(logHas("Waiting for 10secs"));
}

TEST_F(Service, ItemsLeftByAnEarlierRunAreFoundAgain)
{
    fs::create_directories(folders.out);
    fs::create_directories(folders.in);
    writeFile(out("interrupted.pdf"), ""); // already in Outgoing: no readiness wait
    writeFile(in("waiting.pdf"), "w");
    // Items ending in .nocv are never taken up and stay in Incoming.
    writeFile(in("skip.nocv"), "being written");
    start();
    EXPECT_TRUE(uploadedOnce(out("interrupted.pdf")));
    EXPECT_TRUE(uploadedOnce(out("waiting.pdf")));
    EXPECT_EQ(recorder.attempts(out("skip.nocv")), 0);
    EXPECT_TRUE(fs::exists(in("skip.nocv")));
}

TEST_F(Service, ItemsWaitingInIncomingAtTheStartAreLookedAtOnce)
{
    // Seen twice, an item not yet filled would have its first wait cut short and begun again.
    fs::create_directories(folders.in);
    constexpr int LEFT = 20;
    for (int i = 0; i < LEFT; ++i)
        writeFile(in("unfilled-" + std::to_string(i) + ".pdf"), "");
    start();
    ASSERT_TRUE(waits.reach(LEFT));
    // The extra 300 ms gives a second, duplicated wait time to appear before the list is checked.
    std::this_thread::sleep_for(300ms);
    // Exactly twenty waits, each of 4 s.
    EXPECT_EQ(waits.secs(), std::vector<std::int64_t>(LEFT, 4));
}

TEST_F(Service, AllOfABurstIsScheduledExactlyOnce)
{
    start();
    constexpr int BURST = 10'000;
    for (int i = 0; i < BURST; ++i) {
        const std::string name = "burst-" + std::to_string(i) + ".pdf";
        // O_EXCL makes each name a new file; open, write and close are called directly so the
        // burst arrives quickly, each file closed after its single byte.
        const int fd = ::open(in(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
    }
    ASSERT_TRUE(waitFor(
        [&] { return recorder.allAttempts().size() == BURST && service->svc().activeUploadCount() == 0; }, 300s));
    for (const auto& [path, attempts] : recorder.allAttempts())
        ASSERT_EQ(attempts, 1) << path;
    EXPECT_TRUE(fs::is_empty(folders.in));
    EXPECT_TRUE(waitFor([&] { return fs::is_empty(folders.out); }, 5s)) << "the outcomes go after the items";
}

TEST_F(Service, AwkwardNamesTravelLikeAnyOther)
{
    start();
    const std::string names[] = {"with blanks.pdf", "quote\"d.pdf", "R&D.pdf", "Grüße 日本.pdf",
                                 std::string(251, 'n') + ".pdf"};
    for (const std::string& name : names)
        drop(name);
    for (const std::string& name : names)
        EXPECT_TRUE(uploadedOnce(out(name))) << name;
}

TEST_F(Service, ATakenBackupNameAtTheLengthLimitIsShortenedToFit)
{
    start(cfg(R"({"BackupExpireSecs": 4294967295})"));
    // 255 bytes, the most a name may have; "ü" takes two bytes, so a careless cut splits one.
    std::string name = "x";
    for (int i = 0; i < 123; ++i)
        name += "\xC3\xBC";
    name += "eend.pdf";
    // 1 + 123×2 + 8 = 255 bytes.
    ASSERT_EQ(name.size(), 255u);
    drop(name, "first");
    ASSERT_TRUE(waitFor([&] { return fs::exists(backup(name)); }, 10s)) << serviceLog();
    // The same name again: the second backup needs a different name that still fits within 255
    // bytes.
    drop(name, "second");
    std::string kept;
    ASSERT_TRUE(waitFor(
        [&] {
            for (const fs::directory_entry& e : fs::directory_iterator(folders.backup))
                if (e.path().filename() != name && readFile(e.path()) == "second")
                    kept = e.path().filename().string();
            return !kept.empty();
        },
        10s))
        << serviceLog();
    EXPECT_LE(kept.size(), 255u);
    EXPECT_TRUE(kept.starts_with("x\xC3\xBC")) << kept;
    EXPECT_TRUE(kept.ends_with(".pdf")) << kept;
    EXPECT_NE(kept.find('_'), std::string::npos) << kept;
    // An underscore right after the lead byte "\xC3" would mean the shortening split a two-byte
    // "ü".
    EXPECT_EQ(kept.find("\xC3_"), std::string::npos) << "cut inside a character: " << kept;
    EXPECT_TRUE(waitFor([&] { return fs::is_empty(folders.out); }, 5s)) << "the outcomes go after the items";
    EXPECT_FALSE(logHas("Deleting the item instead"));
}

TEST_F(Service, ANewlineInANameStaysInsideItsLogLine)
{
    start();
    // The newline is followed by text shaped like the start of a log line.
    const std::string name = "evil\n2026-Dec-12 12:00:00 [1]: FORGED.pdf";
    drop(name);
    ASSERT_TRUE(uploadedOnce(out(name)));
    // In the log, the newline is written as "&x0A", keeping the whole name on one line.
    ASSERT_TRUE(waitForLog("Upload of \"" + out("evil").string() + "&x0A2026-Dec-12 12:00:00 [1]: FORGED.pdf\" took"))
        << serviceLog();
    // No raw newline followed by the forged text may appear in the log.
    EXPECT_EQ(serviceLog().find("\n2026-Dec-12 12:00:00 [1]: FORGED"), std::string::npos) << serviceLog();
}

TEST_F(Service, StopEndsEveryWaitPromptly)
{
    // One item waits for the server (asked to come back in 10 minutes), one for its content.
    recorder.decideWith([](const fs::path&, int) { return AttemptResult{false, RetryOrder::serverWait(600)}; });
    start();
    drop("paused-by-server.pdf");
    drop("never-filled.pdf", "");
    ASSERT_TRUE(waitForLog("Server paused upload of " + logQuoted(out("paused-by-server.pdf")) + " for 600secs"));
    ASSERT_TRUE(waitForLog("Cannot move " + logQuoted(in("never-filled.pdf"))));
    // The two waits are recorded in no fixed order, so they are sorted before comparing.
    ASSERT_TRUE(waits.reach(2));
    auto asked = waits.secs();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::int64_t>{4, 600}));
    // Stopping must take less than 3 s, even though the waits under way are 600 s and 4 s.
    EXPECT_TRUE(service->stop(3s));
    EXPECT_TRUE(logHas("Discontinuing upload of " + logQuoted(out("paused-by-server.pdf")) +
                       " because service is stopping/pausing"));
    EXPECT_TRUE(fs::exists(out("paused-by-server.pdf"))) << "a discontinued item stays where it is";
    EXPECT_TRUE(fs::exists(in("never-filled.pdf")));
}

TEST_F(Service, StateChangesFollowTheirTable)
{
    start();
    CVZuziSvc& svc = service->svc();
    // From running, neither resuming nor running is an accepted request.
    EXPECT_FALSE(svc.changeState(SvcState::Resuming));
    EXPECT_TRUE(logHas("Invlaid svc state change requested. Current: running, requested: resuming"));
    EXPECT_FALSE(svc.changeState(SvcState::Running));

    drop("before-pause.pdf");
    ASSERT_TRUE(uploadedOnce(out("before-pause.pdf")));
    EXPECT_TRUE(svc.changeState(SvcState::Pausing));
    ASSERT_TRUE(waitForLog("Svc paused. Listenning for UI requests only"));
    // While paused, a request to reconfigurate is ignored and logged as such.
    EXPECT_FALSE(svc.changeState(SvcState::Reconfigurating));
    EXPECT_TRUE(logHas("Svc state change ignored from pausing to reconfigurating"));

    drop("during-pause.pdf");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder.attempts(out("during-pause.pdf")), 0) << "nothing moves while paused";
    EXPECT_TRUE(svc.changeState(SvcState::Resuming));
    // Resuming scans Incoming again, finding the item dropped while paused.
    EXPECT_TRUE(uploadedOnce(out("during-pause.pdf"))) << "the restart scan finds what came meanwhile";

    EXPECT_TRUE(service->stop());
    EXPECT_FALSE(svc.changeState(SvcState::ShuttingDown)) << "a second stop is refused";
}

TEST_F(Service, PauseWithCleaningEmptiesTheWorkFoldersButKeepsThemAndWhatLinksPointTo)
{
    // Every attempt gets a 600 s server wait, so the item stays in Outgoing during the cleaning.
    recorder.decideWith([](const fs::path&, int) { return AttemptResult{false, RetryOrder::serverWait(600)}; });
    start();
    drop("in-outgoing.pdf");
    ASSERT_TRUE(waitForLog("Server paused upload of " + logQuoted(out("in-outgoing.pdf"))));
    writeFile(in("empty-in-incoming.pdf"), "");
    ASSERT_TRUE(waitForLog("Cannot move " + logQuoted(in("empty-in-incoming.pdf"))));
    const fs::path elsewhere = folders.root.path() / "elsewhere";
    fs::create_directories(elsewhere);
    writeFile(elsewhere / "kept.pdf", "kept");
    // The links in Outgoing point at a folder and a file outside the work folders.
    fs::create_directory_symlink(elsewhere, out("link to a folder"));
    fs::create_symlink(elsewhere / "kept.pdf", out("link to a file"));
    fs::create_directories(out("nested/deeper"));
    fs::create_directory_symlink(elsewhere, out("nested/deeper/link"));
    EXPECT_TRUE(service->svc().changeState(SvcState::Cleaning));
    // Items, not the entries inside them; each named.
    ASSERT_TRUE(waitForLog("Cleaned 1 item(s) from " + logQuoted(folders.in)));
    EXPECT_TRUE(logHas("Cleaned 4 item(s) from " + logQuoted(folders.out)));
    EXPECT_TRUE(logHas("Discarded \"nested\" from " + logQuoted(folders.out)));
    EXPECT_TRUE(logHas("Discarded \"empty-in-incoming.pdf\" from " + logQuoted(folders.in)));
    for (const fs::path& folder : {folders.in, folders.out}) {
        // symlink_status checks that each work folder is still a real directory and was not
        // replaced by a link.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder))) << folder;
        EXPECT_TRUE(fs::is_empty(folder)) << folder;
    }
    // Cleaning removed the links, not the file they point to.
    EXPECT_EQ(readFile(elsewhere / "kept.pdf"), "kept");
    EXPECT_TRUE(waitFor([&] { return service->svc().paused(); }, 5s));
}

TEST_F(Service, MissingCredentialsLeaveTheServicePaused)
{
    folders.writeConfig(cfg(R"({"AccountId": "", "PublicKey": ""})"));
    // RunningService is used directly because Service::start would wait for a running service, and
    // this test needs it paused.
    RunningService svc(recorder);
    ASSERT_TRUE(svc.start());
    // The operator is told which keys to add, and where.
    EXPECT_TRUE(
        waitForLog("ERR:Service configuration is missing authentication information! Service can not upload any "
                   "items. Missing keys: \"AccountId\", \"PublicKey\" in " +
                   logQuoted(ProductPaths::defCfgPath()) + "\n"))
        << serviceLog();
    EXPECT_TRUE(waitForLog("WARNING:Failed to prepare for running. Pausing svc"));
    EXPECT_TRUE(svc.svc().paused());
    // Clients are told the same: the keys, and the file they go into.
    const Ipc::PauseReason why = svc.svc().pauseReason();
    EXPECT_EQ(why.kind, Ipc::PauseReason::Kind::MissingKeys);
    EXPECT_EQ(why.missingKeys, (std::vector<std::string>{"AccountId", "PublicKey"}));
    EXPECT_EQ(why.detail, "in " + logQuoted(ProductPaths::defCfgPath()));
    // Credentials supplied later take effect on resume: the configuration is read again.
    folders.writeConfig();
    EXPECT_TRUE(svc.svc().changeState(SvcState::Resuming));
    EXPECT_TRUE(waitFor([&] { return !svc.svc().paused(); }, 10s));
}

TEST_F(Service, AConfigurationThatDoesNotParseIsNamedAsTheReasonNotItsMissingKeys)
{
    folders.writeConfig();
    writeFile(ProductPaths::defCfgPath(), "{\"AccountId\": \"acct\",\n \"SpoolerId\": 5,,\n}");
    RunningService svc(recorder);
    ASSERT_TRUE(svc.start());
    ASSERT_TRUE(waitForLog("WARNING:Failed to prepare for running. Pausing svc")) << serviceLog();
    const Ipc::PauseReason why = svc.svc().pauseReason();
    EXPECT_EQ(why.kind, Ipc::PauseReason::Kind::InvalidConfiguration);
    EXPECT_TRUE(why.missingKeys.empty());
    // Where, as a compiler says it.
    EXPECT_EQ(why.detail, logQuoted(ProductPaths::defCfgPath()) +
                              ":2:17: error: syntax error while parsing object key - unexpected ','; expected string "
                              "literal");
}

TEST_F(Service, APauseSaysWhoOrderedItAndUntilWhen)
{
    start();
    using Kind = Ipc::PauseReason::Kind;
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // An until of 0 means the pause has no end; otherwise until must lie between before + secs and
    // now() + secs, bracketing the moment of the order.
    auto pauseAndLift = [&](const std::function<void()>& order, Kind kind, std::int64_t secs) {
        const std::int64_t before = now();
        order();
        ASSERT_TRUE(
            waitFor([&] { return service->svc().paused() && service->svc().state() == SvcState::Pausing; }, 5s));
        const Ipc::PauseReason why = service->svc().pauseReason();
        EXPECT_EQ(why.kind, kind);
        if (secs == 0) {
            EXPECT_EQ(why.until, 0);
        } else {
            EXPECT_GE(why.until, before + secs);
            EXPECT_LE(why.until, now() + secs);
        }
        ASSERT_TRUE(service->svc().changeState(SvcState::Resuming));
        ASSERT_TRUE(waitFor([&] { return !service->svc().paused(); }, 10s));
    };
    pauseAndLift([&] { service->svc().changeState(SvcState::Pausing); }, Kind::Administrator, 0);
    pauseAndLift([&] { service->svc().serverPaused(3600); }, Kind::Server, 3600);
    // A pause of the longest length lasts until lifted: it has no end to show.
    pauseAndLift([&] { service->svc().serverPaused(UploadRunI::UNLIMITED_PAUSE_SECS); }, Kind::Server, 0);
    // One second short of the limit, the pause has an end to report.
    pauseAndLift([&] { service->svc().serverPaused(UploadRunI::UNLIMITED_PAUSE_SECS - 1); }, Kind::Server,
                 UploadRunI::UNLIMITED_PAUSE_SECS - 1);
}

TEST_F(Service, AnIncomingPathThatIsAFileCannotRun)
{
    // A plain file stands where the Incoming folder should be.
    writeFile(folders.in, "not a folder");
    folders.writeConfig();
    RunningService svc(recorder);
    ASSERT_TRUE(svc.start());
    EXPECT_TRUE(waitForLog("ERR:Service failed to access configured folders! Error: "));
    EXPECT_TRUE(waitForLog("Unable to access service folders. Service can not upload any items."));
    EXPECT_TRUE(svc.svc().paused());
    const Ipc::PauseReason why = svc.svc().pauseReason();
    EXPECT_EQ(why.kind, Ipc::PauseReason::Kind::InvalidConfiguration);
    EXPECT_TRUE(why.detail.starts_with("the folders cannot be used: ")) << why.detail;
}

TEST_F(Service, ExpiredBackupsArePurgedWhenEveryRunStartsButTheRejectedFolderStays)
{
    // Backups of 4 s: "old.pdf" was kept before this run, longer ago than that.
    fs::create_directories(folders.backup / ".rejected");
    writeFile(backup("old.pdf"), "old");
    // 4.5 s makes old.pdf older than the 4 s expiry before the run begins.
    std::this_thread::sleep_for(4500ms);
    writeFile(folders.backup / ".rejected" / "recent-reject.pdf", "r");
    start(cfg(R"({"BackupExpireSecs": 4})"));
    drop("new.pdf");
    ASSERT_TRUE(waitFor([&] { return fs::exists(backup("new.pdf")); }, 20s));
    EXPECT_TRUE(waitFor([&] { return !fs::exists(backup("old.pdf")); }, 5s));
    // The rejected file is younger than 4 s, and the folder stays.
    EXPECT_TRUE(fs::exists(folders.backup / ".rejected" / "recent-reject.pdf"));

    // Put there behind the service's back while paused, and due before the next run: that run
    // lists the folders again as it starts.
    ASSERT_TRUE(service->svc().changeState(SvcState::Pausing));
    ASSERT_TRUE(waitFor([&] { return service->svc().paused(); }, 5s));
    writeFile(backup("sneaked.pdf"), "sneaked");
    // sneaked.pdf is now past its 4 s expiry, but no run is active to purge it.
    std::this_thread::sleep_for(4500ms);
    EXPECT_TRUE(fs::exists(backup("sneaked.pdf")));
    ASSERT_TRUE(service->svc().changeState(SvcState::Resuming));
    EXPECT_TRUE(waitFor([&] { return !fs::exists(backup("sneaked.pdf")); }, 5s));
}

TEST_F(Service, CurrentUploadsAreReported)
{
    recorder.decideWith([](const fs::path&, int) { return AttemptResult{false, RetryOrder::serverWait(600)}; });
    start();
    drop("shown.pdf");
    ASSERT_TRUE(waitForLog("Server paused upload of " + logQuoted(out("shown.pdf"))));
    // now is read after the server's wait began, so nextAttempt may lie slightly less than 600 s
    // ahead.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    json::Object response;
    service->svc().reportUploads(response);
    const json::Array vals = response.get("vals").asArray();
    ASSERT_EQ(vals.size(), 1u) << vals.toText();
    const json::Object entry = vals.at(0).asObject();
    EXPECT_EQ(entry.get("name").asString(), "shown.pdf");
    EXPECT_EQ(entry.get("sts").asString(), "0% Uploaded");
    // The server's 600 s wait is when the item is tried next.
    const std::int64_t next = entry.get("nextAttempt").asInteger();
    // The bounds allow for the seconds between the start of the 600 s wait and now.
    EXPECT_GE(next, now.count() + 598);
    EXPECT_LE(next, now.count() + 601);
}

} // namespace
