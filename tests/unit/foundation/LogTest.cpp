#include "foundation/log/Log.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <grp.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace cvtest;

struct LogProbe : ::testing::Test {
    TempProductFolder product;
    fs::path logFile() const { return product.logDir() / "logprobe.log"; }
    RunResult probe(std::vector<std::string> args)
    {
        args.insert(args.begin(), (binDir() / "logprobe").string());
        return run(args);
    }
};

TEST_F(LogProbe, LinesCarryTimeThreadAndPriorityPrefix)
{
    ASSERT_EQ(probe({"lines", "2:crit", "3:err", "4:warn", "5:note", "6:six", "7:hidden", "1:one"}).exitCode, 0);
    const std::string text = readFile(logFile());
    const std::regex head(
        R"(^\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d\d \d\d:\d\d:\d\d \[[0-9a-f]+\]: )");
    std::vector<std::string> bodies;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, head)) << line;
        bodies.push_back(m.suffix());
    }
    const std::vector<std::string> expected = {"ERR:[CRITICAL]crit", "ERR:err", "WARNING:warn", "note", "six",
                                               "ERR:[CRITICAL]one"};
    EXPECT_EQ(bodies, expected) << "trace lines stay out unless verbose";
}

// A line holds 16 KiB at most, its head included; the rest is cut, never in the middle of a
// UTF-8 character, and the line tells how many bytes were.
TEST_F(LogProbe, ALineIsCutAt16KiBAndSaysHowMuchWasCut)
{
    constexpr std::size_t MAX_LINE = 16 * 1024;
    const std::string fits(MAX_LINE - 40, 'f'); // a head is 33 bytes at most
    const std::string full(MAX_LINE, 'a');
    std::string accents;
    for (int i = 0; i < 9000; ++i)
        accents += "\u00e9";
    ASSERT_EQ(probe({"lines", "5:" + fits, "5:" + full, "4:" + accents}).exitCode, 0);
    std::istringstream lines(readFile(logFile()));
    std::vector<std::string> read;
    for (std::string line; std::getline(lines, line);)
        read.push_back(line);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_TRUE(read[0].ends_with(": " + fits)) << "kept whole";
    const std::size_t head = read[0].size() - fits.size();
    const std::string cutNote = " [" + std::to_string(head) + " bytes cut]";
    EXPECT_EQ(read[1].substr(head), std::string(MAX_LINE - head, 'a') + cutNote);

    const std::size_t warningHead = head + std::string("WARNING:").size();
    const std::string kept = read[2].substr(warningHead, read[2].rfind(" [") - warningHead);
    EXPECT_TRUE(accents.starts_with(kept));
    EXPECT_EQ(kept.size() % 2, 0u) << "a whole number of two-byte characters";
    EXPECT_LE(warningHead + kept.size(), MAX_LINE);
    EXPECT_GE(warningHead + kept.size(), MAX_LINE - 2);
    EXPECT_TRUE(read[2].ends_with(" [" + std::to_string(accents.size() - kept.size()) + " bytes cut]")) << read[2];
}

// A line a peer can repeat at its pace is written once an interval; those left out are summed up
// at the interval's end (or, taken before, by nobody twice).
TEST(LogRepeatsTest, OneLineAnIntervalAndTheOthersCountedOnce)
{
    LogRepeats repeats("Repeats", std::chrono::seconds(1));
    std::string note = "unset";
    EXPECT_TRUE(repeats.admit(note));
    EXPECT_EQ(note, "");
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(repeats.admit(note));
    EXPECT_EQ(repeats.takeLeftOut(), 5u);
    EXPECT_EQ(repeats.takeLeftOut(), 0u);
    EXPECT_FALSE(repeats.admit(note));
    EXPECT_FALSE(repeats.admit(note));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(repeats.takeLeftOut(), 0u) << "the interval's end took the two for its summary";
    EXPECT_TRUE(repeats.admit(note));
    EXPECT_EQ(note, "") << "nothing left out since they were summed up";
}

// Lines of one kind are counted apart for 32 keys; those of any further key are counted together,
// under the first of them written: lines may go unwritten, but every one is written or summed up.
TEST_F(LogProbe, KeyedRepeatsTellApart32KeysAndCountTheRestTogether)
{
    constexpr int TIMES = 3;
    struct Case {
        int keys;
        int written; // lines written as they came
    };
    for (const Case c : {Case{32, 32}, Case{33, 33}, Case{34, 33}, Case{40, 33}}) {
        SCOPED_TRACE("keys " + std::to_string(c.keys));
        fs::remove(logFile());
        ASSERT_EQ(probe({"keyed", "500", std::to_string(c.keys), std::to_string(TIMES)}).exitCode, 0);
        std::istringstream lines(readFile(logFile()));
        std::set<std::string> keysWritten;
        std::uint64_t written = 0, summedUp = 0, summaries = 0;
        const std::regex summary(R"(WARNING:Keyed repeats: (\d+) more like it left out of the log$)");
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (std::regex_search(line, m, summary)) {
                summedUp += std::stoull(m[1]);
                ++summaries;
            } else if (const std::size_t at = line.find("line of key"); at != std::string::npos) {
                keysWritten.insert(line.substr(at));
                ++written;
            } else {
                ADD_FAILURE() << line;
            }
        }
        EXPECT_EQ(written, static_cast<std::uint64_t>(c.written));
        EXPECT_EQ(keysWritten.size(), static_cast<std::size_t>(c.written)) << "each kept key written once";
        EXPECT_EQ(summaries, static_cast<std::uint64_t>(c.written)) << "one summary for each written";
        EXPECT_EQ(written + summedUp, static_cast<std::uint64_t>(c.keys * TIMES)) << "none lost";
    }
}

// A kind may end while the summary writer sleeps until its interval's end; the writer, woken by
// another kind, goes on with that one's summary and touches nothing of the kind that ended.
TEST(LogRepeatsTest, AKindEndedWhileItsSummaryIsAwaitedLeavesTheOthersSummedUp)
{
    std::string note;
    {
        LogRepeats ended("Ended", std::chrono::hours(1));
        EXPECT_TRUE(ended.admit(note));
        EXPECT_FALSE(ended.admit(note)); // its summary is due in an hour: the writer sleeps till then
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    LogRepeats later("Later", std::chrono::milliseconds(200));
    EXPECT_TRUE(later.admit(note));
    EXPECT_FALSE(later.admit(note)); // wakes the writer
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(later.takeLeftOut(), 0u) << "its interval's end took the one left out for its summary";
}

TEST_F(LogProbe, TraceLinesWhenVerbose)
{
    ASSERT_EQ(probe({"lines", "--verbose", "7:detail"}).exitCode, 0);
    EXPECT_NE(readFile(logFile()).find("]: TRACE:detail\n"), std::string::npos);
}

TEST_F(LogProbe, TheFolderIsReadableByAllTheFilesByTheAdministratorsOnly)
{
    ASSERT_FALSE(fs::exists(product.logDir()));
    ASSERT_EQ(probe({"lines", "5:first"}).exitCode, 0);
    struct stat st {};
    ASSERT_EQ(::stat(logFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "a log may hold what servers and users sent: not for everybody";
    // A root program's log belongs to the administrators' group where the machine has it.
    const struct group* admins = ::getgrnam("corvane");
    if (::geteuid() == 0 && admins != nullptr) {
        EXPECT_EQ(st.st_gid, admins->gr_gid);
    }
    ASSERT_EQ(::stat(product.logDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0022, 0u) << "nobody else may replace the files of a root service's log";
    EXPECT_EQ(st.st_mode & 0005, 0005u) << "everybody may look into the log folder";

    // A folder, a log and a rotated log left open to all by an older version are closed.
    fs::permissions(product.logDir(), fs::perms::all);
    const fs::path rotated = fs::path(logFile()).replace_extension("oldlog");
    writeFile(rotated, "older\n");
    for (const fs::path& file : {logFile(), rotated})
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(probe({"lines", "5:second"}).exitCode, 0);
    ASSERT_EQ(::stat(product.logDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0022, 0u);
    for (const fs::path& file : {logFile(), rotated}) {
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << file;
    }
    const std::string text = readFile(logFile());
    EXPECT_LT(text.find("first"), text.find("second")) << "a second run appends";
}

TEST_F(LogProbe, ALinkPlantedAsTheLogFileIsNotWrittenThrough)
{
    fs::create_directories(product.logDir());
    writeFile(product.path() / "root-only", "precious\n");
    fs::create_symlink(product.path() / "root-only", logFile());
    const RunResult r = probe({"lines", "--stderr", "5:note", "3:trouble"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(readFile(product.path() / "root-only"), "precious\n");
    EXPECT_NE(r.err.find("ERR:trouble\n"), std::string::npos) << "errors still reach standard error";
}

TEST_F(LogProbe, WarningsErrorsAndInfoLinesAlsoGoToStandardErrorWhenAsked)
{
    EXPECT_EQ(probe({"lines", "3:quiet", "6:quiet"}).err, "") << "only a service's run echoes its lines";
    const RunResult r = probe(
        {"lines", "--stderr", "5:note", "6:uploaded", "4:careful", "3:trouble", "2:disaster", "--verbose", "7:detail"});
    ASSERT_EQ(r.exitCode, 0);
    std::vector<std::string> bodies;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
        bodies.push_back(line.substr(line.find("]: ") + 3));
    EXPECT_EQ(bodies,
              (std::vector<std::string>{"uploaded", "WARNING:careful", "ERR:trouble", "ERR:[CRITICAL]disaster"}));
    EXPECT_NE(readFile(logFile()).find("]: note\n"), std::string::npos) << "every line still goes to the file";
}

TEST_F(LogProbe, AWarningIsOnDiskAtOnceWithEveryLineBeforeIt)
{
    const RunResult r = probe({"crash", "5:noted", "6:uploaded", "4:careful"});
    EXPECT_EQ(r.exitCode, 128 + SIGKILL);
    const std::string text = readFile(logFile());
    for (const char* body : {"]: noted\n", "]: uploaded\n", "]: WARNING:careful\n"})
        EXPECT_NE(text.find(body), std::string::npos) << body << " lost to a crash:\n" << text;
}

TEST_F(LogProbe, ANoticeReachesTheFileSoonWhileTheProgramRunsOn)
{
    ChildProcess probe({(binDir() / "logprobe").string(), "linger", "5:first", "6:second"});
    const LogMark log(logFile(), LogMark::Start);
    // Collected lines go out within a tenth of a second; the margin is for a loaded machine.
    EXPECT_TRUE(log.waitFor("]: first\n", 5s)) << log.text();
    EXPECT_TRUE(log.has("]: second\n")) << log.text();
    EXPECT_TRUE(probe.running());
}

TEST_F(LogProbe, EveryLaterLineReachesTheFileSoonToo)
{
    // Each line comes well after the one before has gone out: the writer must wake for every
    // one of them, not only for the first.
    ChildProcess probe({(binDir() / "logprobe").string(), "spaced", "400", "5:first", "6:second", "5:third"});
    const LogMark log(logFile(), LogMark::Start);
    for (const char* body : {"]: first\n", "]: second\n", "]: third\n"})
        EXPECT_TRUE(log.waitFor(body, 5s)) << body << " not written while the program runs:\n" << log.text();
    EXPECT_TRUE(probe.running());
}

TEST_F(LogProbe, RotatesOnlyOncePastTheLimit)
{
    fs::create_directories(product.logDir());
    writeFile(product.logDir() / "logprobe.oldlog", "older generation");
    constexpr std::uintmax_t limit = 34'603'008; // 33 MiB
    ASSERT_EQ(probe({"presize", "limit-line", std::to_string(limit)}).exitCode, 0);

    const std::string current = readFile(logFile());
    EXPECT_NE(current.find("limit-line-rotated"), std::string::npos);
    EXPECT_EQ(current.find("limit-line-not-rotated"), std::string::npos);
    const fs::path old = product.logDir() / "logprobe.oldlog";
    EXPECT_GT(fs::file_size(old), limit)
        << "the line that ended exactly at the limit did not rotate; the next head did";
    std::ifstream in(old, std::ios::binary);
    in.seekg(limit - 200);
    std::string tail((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(tail.find("limit-line\n"), std::string::npos);
    EXPECT_NE(tail.find("limit-line-not-rotated\n"), std::string::npos);
}

TEST_F(LogProbe, UnreachableLogFolderIsFatal)
{
    // The product folder cannot be created where a file stands.
    writeFile(product.productDir(), "not a folder");
    const RunResult r = probe({"lines", "5:x"});
    EXPECT_EQ(r.exitCode, 253) << "exit code -3";
    EXPECT_EQ(r.err.rfind("Fatal error: Failed to access the log file at " + logFile().string() + ". Error:\n", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find("\nEnsure the specified path is accessible and try again\n"), std::string::npos);
}

TEST_F(LogProbe, AToolThatFallsBackWritesItsLinesToStandardErrorAndGoesOn)
{
    writeFile(product.productDir(), "not a folder");
    const RunResult r = probe({"lines", "--fallback", "5:first", "7:hidden", "4:second"});
    EXPECT_EQ(r.exitCode, 0);
    std::istringstream lines(r.err);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);)
        got.push_back(line.find("]: ") == std::string::npos ? line : line.substr(line.find("]: ") + 3));
    ASSERT_EQ(got.size(), 3u) << r.err;
    EXPECT_EQ(got[0].rfind("Cannot write the log file " + logFile().string() + " (", 0), 0u) << got[0];
    EXPECT_EQ(got[1], "first");
    EXPECT_EQ(got[2], "WARNING:second");
}

} // namespace
