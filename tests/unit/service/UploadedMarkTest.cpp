// The record of what the server is done with: one outcome for every item, whatever its name,
// kept across a killed process, a line cut short and an earlier version's marks.
#include "service/upload/UploadedMark.h"
#include "service/upload/OutcomeJournal.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <span>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace cvtest;
using UploadedMark::Outcome;

std::string longName(char last) { return std::string(240, 's') + std::string(15, last); }

std::string twoByteCharacters()
{
    std::string name = "xx";
    while (name.size() < 253)
        name += "\xC3\xBC";
    return name;
}

// Runs `body` in a child process, which ends as `body` leaves it (exit status 2 when it throws);
// its wait status.
int inChild(const std::function<void()>& body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            body();
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

TEST(UploadedMark, EveryItemKeepsAnOutcomeOfItsOwnAcrossARestart)
{
    const TempDir dir;
    const struct {
        const char* what;
        std::string name;
        Outcome outcome;
    } cases[] = {
        {"255 bytes", longName('a'), Outcome::Uploaded},
        {"255 bytes sharing the start of another", longName('b'), Outcome::Rejected},
        {"two-byte characters", twoByteCharacters(), Outcome::Uploaded},
        {"no UTF-8 at all", std::string(255, '\x80'), Outcome::Rejected},
        {"a line of the record in its name", "a\nU 41\n", Outcome::Rejected},
        {"short", "x", Outcome::Uploaded},
    };
    for (const auto& c : cases)
        writeFile(dir.path() / c.name, "document");
    {
        OutcomeJournal journal(dir.path());
        for (const auto& c : cases)
            journal.record(c.name, c.outcome);
        journal.record(cases[0].name, std::nullopt);
    }
    OutcomeJournal again(dir.path());
    EXPECT_EQ(again.find(cases[0].name), std::nullopt) << "forgotten, and forgetting one leaves the others";
    for (const auto& c : std::span(cases).subspan(1))
        EXPECT_EQ(again.find(c.name), c.outcome) << c.what;
    EXPECT_EQ(again.find("a"), std::nullopt) << "no item is another's";
}

// The outcome is on disk at once, for any later process; only a power cut waits for the flush.
TEST(UploadedMark, AKilledProcessLosesNoOutcome)
{
    const TempDir dir;
    for (const char* name : {"first", "second", "third"})
        writeFile(dir.path() / name, "document");
    const int status = inChild([&] {
        UploadedMark::write(dir.path() / "first", Outcome::Uploaded);
        UploadedMark::write(dir.path() / "second", Outcome::Rejected);
        UploadedMark::write(dir.path() / "third", Outcome::Uploaded);
        UploadedMark::remove(dir.path() / "third");
        ::raise(SIGKILL);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    const OutcomeJournal journal(dir.path());
    EXPECT_EQ(journal.find("first"), Outcome::Uploaded);
    EXPECT_EQ(journal.find("second"), Outcome::Rejected);
    EXPECT_EQ(journal.find("third"), std::nullopt);
}

// A crash between an item's disposal and the forgetting of its outcome: a later item of the same
// name goes up, at a start and while the service runs.
TEST(UploadedMark, AnOutcomeLeftByAnItemGoneNeverPassesForALaterOneOfItsName)
{
    const TempDir dir;
    const fs::path item = dir.path() / "scan.pdf";
    writeFile(item, "first");
    OutcomeJournal(dir.path()).record("scan.pdf", Outcome::Uploaded);
    fs::remove(item);
    const OutcomeJournal reopened(dir.path());
    writeFile(item, "second");
    EXPECT_EQ(reopened.find("scan.pdf"), std::nullopt) << "at a start";

    const fs::path other = dir.path() / "other.pdf";
    writeFile(other, "first");
    UploadedMark::write(other, Outcome::Uploaded);
    EXPECT_TRUE(UploadedMark::forgetIfGone(other));
    EXPECT_EQ(UploadedMark::read(other), Outcome::Uploaded) << "kept while its item is there";
    fs::remove(other);
    EXPECT_TRUE(UploadedMark::forgetIfGone(other));
    writeFile(other, "second");
    EXPECT_EQ(UploadedMark::read(other), std::nullopt) << "while running";
}

TEST(UploadedMark, ALineCutShortOrDamagedSpoilsNoOtherOutcome)
{
    const TempDir dir;
    for (const char* name : {"a", "b", "c"})
        writeFile(dir.path() / name, "document");
    OutcomeJournal(dir.path()).record("a", Outcome::Uploaded);
    {
        std::ofstream damage(dir.path() / ".outcomes", std::ios::app | std::ios::binary);
        damage << "R 6\nU zz\nX 61\nU 6" << std::string(3, '\0');
    }
    {
        OutcomeJournal journal(dir.path());
        EXPECT_EQ(journal.find("a"), Outcome::Uploaded);
        EXPECT_EQ(journal.find("b"), std::nullopt);
        journal.record("b", Outcome::Rejected);
    }
    const OutcomeJournal journal(dir.path());
    EXPECT_EQ(journal.find("a"), Outcome::Uploaded);
    EXPECT_EQ(journal.find("b"), Outcome::Rejected) << "a record after the damage is whole";
}

// A record the disk cannot take (here: past the file size limit) is refused whole: the file is
// cut back, and the records after it are read.
TEST(UploadedMark, ARecordTheDiskCannotTakeIsRefusedAndSpoilsNothing)
{
    const TempDir dir;
    const std::string big = std::string(200, 'b');
    for (const std::string& name : {std::string("a"), big, std::string("c")})
        writeFile(dir.path() / name, "document");
    OutcomeJournal(dir.path()).record("a", Outcome::Uploaded);
    const int status = inChild([&] {
        OutcomeJournal journal(dir.path());
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{fs::file_size(dir.path() / ".outcomes") + 50, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const std::string refused = thrownText<std::runtime_error>([&] { journal.record(big, Outcome::Uploaded); });
        const bool kept = refused.find("Cannot record the upload outcome") != std::string::npos && !journal.find(big);
        journal.record("c", Outcome::Rejected);
        ::_exit(kept ? 0 : 1);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the record was refused with a clear error";
    const OutcomeJournal journal(dir.path());
    EXPECT_EQ(journal.find("a"), Outcome::Uploaded);
    EXPECT_EQ(journal.find(big), std::nullopt);
    EXPECT_EQ(journal.find("c"), Outcome::Rejected);
}

// A start writes the record anew; where it cannot (a full disk, here a file size limit that takes
// nothing more; or a folder in the way of the new file), the records read stay in force, and new
// ones go after them, after a line a crash cut short too.
TEST(UploadedMark, RecordsReadStayInForceWhenTheRecordCannotBeWrittenAnew)
{
    const TempDir dir;
    for (const char* name : {"a", "b", "c", "gone"})
        writeFile(dir.path() / name, "document");
    {
        OutcomeJournal journal(dir.path());
        journal.record("a", Outcome::Uploaded);
        journal.record("b", Outcome::Rejected);
        journal.record("gone", Outcome::Uploaded);
    }
    fs::remove(dir.path() / "gone"); // its line makes the record worth writing anew
    const int status = inChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit full{0, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &full);
        const OutcomeJournal journal(dir.path());
        ::_exit(journal.find("a") == Outcome::Uploaded && journal.find("b") == Outcome::Rejected ? 0 : 1);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "on a full disk";

    {
        std::ofstream cut(dir.path() / ".outcomes", std::ios::app | std::ios::binary);
        cut << "U 6";
    }
    fs::create_directory(dir.path() / ".outcomes.new");
    {
        OutcomeJournal journal(dir.path());
        EXPECT_EQ(journal.find("a"), Outcome::Uploaded) << "with the new file in the way";
        EXPECT_EQ(journal.find("b"), Outcome::Rejected);
        journal.record("c", Outcome::Uploaded);
    }
    fs::remove(dir.path() / ".outcomes.new");
    const OutcomeJournal journal(dir.path());
    EXPECT_EQ(journal.find("a"), Outcome::Uploaded);
    EXPECT_EQ(journal.find("b"), Outcome::Rejected);
    EXPECT_EQ(journal.find("c"), Outcome::Uploaded) << "a record after the cut line is whole";
    EXPECT_EQ(journal.find("gone"), std::nullopt);
}

// 4,096 lines, with more than half of them out of force, and the file is written anew; with
// none in force, it goes.
TEST(UploadedMark, TheRecordIsWrittenAnewOnceItHasGrown)
{
    const TempDir dir;
    writeFile(dir.path() / "kept", "document");
    const fs::path file = dir.path() / ".outcomes";
    OutcomeJournal journal(dir.path());
    journal.record("kept", Outcome::Uploaded);
    for (int i = 0; i < 2047; ++i) {
        journal.record("gone", Outcome::Uploaded);
        journal.record("gone", std::nullopt);
    }
    const std::uintmax_t grown = fs::file_size(file);
    journal.sync();
    EXPECT_EQ(fs::file_size(file), grown) << "4,095 lines stay";
    journal.record("gone", Outcome::Rejected);
    journal.sync();
    EXPECT_LT(fs::file_size(file), 64u) << "4,096 lines are written anew";
    EXPECT_EQ(OutcomeJournal(dir.path()).find("gone"), std::nullopt) << "an item gone keeps no outcome";
    EXPECT_EQ(journal.find("kept"), Outcome::Uploaded);
    journal.record("kept", std::nullopt);
    journal.record("gone", std::nullopt);
    journal.sync();
    EXPECT_FALSE(fs::exists(file)) << "with no outcome in force, the folder is as it was";
}

// Uploads record and forget from several threads while the flusher syncs and writes the record
// anew: every outcome in force at the end is on disk, and none other.
TEST(UploadedMark, OutcomesRecordedFromManyThreadsWhileFlushedAreAllKept)
{
    const TempDir dir;
    constexpr int THREADS = 4;
    constexpr int ITEMS = 1500;
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < ITEMS; ++i)
            writeFile(dir.path() / (std::to_string(t) + "-" + std::to_string(i)), "d");
    std::atomic<bool> done{false};
    std::thread flusher([&] {
        while (!done)
            UploadedMark::flush();
    });
    std::vector<std::thread> uploads;
    for (int t = 0; t < THREADS; ++t)
        uploads.emplace_back([&, t] {
            for (int i = 0; i < ITEMS; ++i) {
                const fs::path item = dir.path() / (std::to_string(t) + "-" + std::to_string(i));
                UploadedMark::write(item, i % 2 ? Outcome::Rejected : Outcome::Uploaded);
                if (i % 3 != 0)
                    UploadedMark::remove(item);
            }
        });
    for (std::thread& upload : uploads)
        upload.join();
    done = true;
    flusher.join();
    UploadedMark::flush();
    const OutcomeJournal reopened(dir.path());
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < ITEMS; ++i) {
            const std::string name = std::to_string(t) + "-" + std::to_string(i);
            const std::optional<Outcome> expected =
                i % 3 != 0 ? std::nullopt : std::optional(i % 2 ? Outcome::Rejected : Outcome::Uploaded);
            ASSERT_EQ(reopened.find(name), expected) << name;
        }
}

// Marks as earlier versions wrote them, a file beside the item naming it whole (under a cut
// name for long names): each counts for the very item it names, and is then removed.
TEST(UploadedMark, MarksOfAnEarlierVersionAreTakenUpForTheItemsTheyName)
{
    const TempDir dir;
    const std::string first = longName('a');
    const std::string second = longName('b');
    for (const std::string& name : {first, second, std::string("plain"), std::string(3, '\x80')})
        writeFile(dir.path() / name, "document");
    writeFile(dir.path() / ("." + first.substr(0, 238) + ".done"),
              R"({"item": ")" + first + R"(", "outcome": "uploaded"})");
    writeFile(dir.path() / ".plain.done", R"({"item": "plain", "outcome": "rejected"})");
    writeFile(dir.path() / ".x.done", R"({"item_hex": "808080", "outcome": "rejected"})");
    writeFile(dir.path() / ".gone.done", R"({"item": "gone", "outcome": "uploaded"})");
    writeFile(dir.path() / ".elsewhere.done", R"({"item": "../plain", "outcome": "uploaded"})");
    writeFile(dir.path() / ".broken.done", "{");

    EXPECT_EQ(UploadedMark::read(dir.path() / first), Outcome::Uploaded);
    EXPECT_EQ(UploadedMark::read(dir.path() / second), std::nullopt) << "sharing the mark's name is not its outcome";
    EXPECT_EQ(UploadedMark::read(dir.path() / "plain"), Outcome::Rejected);
    EXPECT_EQ(UploadedMark::read(dir.path() / std::string(3, '\x80')), Outcome::Rejected);
    EXPECT_EQ(UploadedMark::read(dir.path() / "gone"), std::nullopt);
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".done")) << entry.path() << " is taken up and removed";
    EXPECT_EQ(OutcomeJournal(dir.path()).find("plain"), Outcome::Rejected) << "and kept in the record";
}

TEST(UploadedMark, TheRecordsOwnFilesAreNoItems)
{
    for (const char* name : {".outcomes", ".outcomes.new", ".scan.pdf.done"})
        EXPECT_TRUE(UploadedMark::isMark(name)) << name;
    for (const char* name : {"outcomes", "scan.pdf", ".done", "..done", "scan.done"})
        EXPECT_FALSE(UploadedMark::isMark(name)) << name;
}

} // namespace
