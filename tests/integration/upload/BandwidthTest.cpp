// The upload bandwidth budget with the service in this process against refserver: one budget
// shared by every upload, a hold that fails nothing, and a timetable's next slot taking hold
// during an upload without restarting it.
#include "foundation/inet/ThreadInet.h"
#include "foundation/platform/Text.h"
#include "tests/integration/upload/RealSessionFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

using namespace cvtest;
using Clock = std::chrono::steady_clock;

struct BandwidthLimit : RealSessionFixture {
    void start(const std::string& limit, int uploadThreads = 2)
    {
        startService([&](json::Object& cfg) {
            cfg.set("ConcurrentUploads", uploadThreads);
            cfg.set("BandwidthLimit", limit);
        });
    }
    void drop(const std::string& name, std::size_t bytes)
    {
        std::string content(bytes, '\0');
        for (std::size_t i = 0; i < bytes; ++i)
            content[i] = static_cast<char>((i * 7919) >> 5);
        writeFile(folders.root.path() / "aside", content);
        fs::rename(folders.root.path() / "aside", folders.in / name);
    }
    bool uploaded(const std::string& name) const { return fs::exists(folders.backup / name); }
    std::uint64_t failures() const
    {
        std::uint64_t sum = 0;
        for (const auto& [kind, count] : svc->figures().failures)
            sum += count;
        return sum;
    }
    // Bytes of the file the server holds so far (in any session).
    std::uint64_t storedBytes(const std::string& name) const
    {
        std::error_code ec;
        std::uint64_t bytes = 0;
        for (const fs::directory_entry& s : fs::directory_iterator(server.dataDir() / "sessions", ec))
            if (const auto size = fs::file_size(s.path() / "files" / name, ec); !ec)
                bytes = std::max<std::uint64_t>(bytes, size);
        return bytes;
    }
    void setLimit(const std::string& limit)
    {
        ASSERT_EQ(svc->saveSettings([&](Settings& draft) {
            draft.setBandwidthLimit(limit);
            return true;
        }),
                  CVZuziSvc::Save::InForce);
    }
};

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// "HH:MM" of the local time `minutes` from the minute now.
std::string localMinute(std::time_t now, int minutes)
{
    const std::time_t t = now + minutes * 60;
    std::tm local{};
    localtime_r(&t, &local);
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
    return text;
}

// 2 x 2 MiB at 200 KiB/s shared is 20.5 s; were the budget each upload's own, half that.
TEST_F(BandwidthLimit, OneBudgetIsSharedByEveryUpload)
{
    start("200k", 2);
    EXPECT_NE(metricsText(svc->figures()).find("\ncvzuzi_bandwidth_limit_bytes_per_second 204800\n"),
              std::string::npos);
    const Clock::time_point begin = Clock::now();
    drop("a.pdf", 2 << 20);
    drop("b.pdf", 2 << 20);
    ASSERT_TRUE(waitFor([&] { return uploaded("a.pdf") && uploaded("b.pdf"); }, 40s)) << serviceLog();
    const double took = secondsSince(begin);
    EXPECT_GE(took, 18.5);
    EXPECT_LE(took, 24.6);
    EXPECT_EQ(puts(), 2);
    std::printf("2 x 2 MiB at 200k: %.2f s\n", took);
}

TEST_F(BandwidthLimit, OneMiBPerSecondSendsEightMiBInEightSeconds)
{
    start("1M", 2);
    const Clock::time_point begin = Clock::now();
    drop("eight.pdf", 8 << 20);
    ASSERT_TRUE(waitFor([&] { return uploaded("eight.pdf"); }, 30s)) << serviceLog();
    const double took = secondsSince(begin);
    EXPECT_GE(took, 7.2);
    EXPECT_LE(took, 9.6);
    std::printf("8 MiB at 1M: %.2f s\n", took);
}

// A slot of 0 holds a document without a failure; a save of "off" sends it at once.
TEST_F(BandwidthLimit, AHeldSlotFailsNothingAndASaveOfOffSendsAtOnce)
{
    const std::time_t now = std::time(nullptr);
    // Held since the minute before, for an hour; outside that the timetable is "off".
    start(localMinute(now, -1) + ",0 " + localMinute(now, 60) + ",off", 2);
    drop("held.pdf", 300 * 1024);
    drop("small.pdf", 1000); // its body goes with the request's head: the budget holds it too
    std::this_thread::sleep_for(6s);
    EXPECT_FALSE(uploaded("held.pdf"));
    EXPECT_FALSE(uploaded("small.pdf"));
    EXPECT_EQ(puts(), 0);
    EXPECT_EQ(failures(), 0u);
    EXPECT_NE(metricsText(svc->figures()).find("\ncvzuzi_bandwidth_limit_bytes_per_second 0\n"), std::string::npos);
    // Clients are told the hold and when it ends: the off slot's minute, an hour on.
    const Ipc::ServiceTotals told = Ipc::ServiceTotals::fromJson(svc->totals().toJson());
    EXPECT_EQ(told.bandwidthLimit, 0);
    EXPECT_EQ(told.bandwidthUntil, now - now % 60 + 3600);
    const Clock::time_point saved = Clock::now();
    setLimit("off");
    ASSERT_TRUE(waitFor([&] { return uploaded("held.pdf") && uploaded("small.pdf"); }, 10s)) << serviceLog();
    EXPECT_LE(secondsSince(saved), 3.0);
    EXPECT_EQ(puts(), 2);
    EXPECT_EQ(failures(), 0u);
    // Without a limit the metric is absent, and clients are told of none.
    EXPECT_EQ(metricsText(svc->figures()).find("cvzuzi_bandwidth_limit"), std::string::npos);
    EXPECT_EQ(Ipc::ServiceTotals::fromJson(svc->totals().toJson()).bandwidthLimit, -1);
}

// A held item waits without its worker: with one upload slot, the next item still goes to
// Outgoing and into a session of its own.
TEST_F(BandwidthLimit, AHeldUploadHoldsNoWorker)
{
    start("0", 1);
    drop("first.pdf", 300 * 1024);
    ASSERT_TRUE(waitForLog("Uploading file " + logQuoted(folders.out / "first.pdf"))) << serviceLog();
    drop("second.pdf", 300 * 1024);
    EXPECT_TRUE(waitForLog("Uploading file " + logQuoted(folders.out / "second.pdf"), 10s)) << serviceLog();
    EXPECT_FALSE(fs::exists(folders.in / "second.pdf"));
    EXPECT_EQ(puts(), 0);
    EXPECT_EQ(failures(), 0u);
    setLimit("off");
    EXPECT_TRUE(waitFor([&] { return uploaded("first.pdf") && uploaded("second.pdf"); }, 10s)) << serviceLog();
    EXPECT_EQ(failures(), 0u);
}

// A save of a new limit holds within a second and the upload in flight goes on (one PUT).
TEST_F(BandwidthLimit, ASavedLimitHoldsWithinASecondWithoutARestart)
{
    start("64k", 1);
    drop("long.pdf", 3 << 20);
    ASSERT_TRUE(waitFor([&] { return storedBytes("long.pdf") > 0; }, 10s)) << serviceLog();
    std::this_thread::sleep_for(2s);
    const Clock::time_point saved = Clock::now();
    setLimit("0");
    // Held: what the server holds stops growing within a second (what was in the socket lands).
    std::this_thread::sleep_for(1s);
    const std::uint64_t heldAt = storedBytes("long.pdf");
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(storedBytes("long.pdf"), heldAt);
    EXPECT_EQ(failures(), 0u);
    // The run goes on: no new run waits for the held upload to end.
    EXPECT_EQ(svc->state(), SvcState::Running);
    setLimit("off");
    ASSERT_TRUE(waitFor([&] { return uploaded("long.pdf"); }, 10s)) << serviceLog();
    EXPECT_LE(secondsSince(saved), 4.0 + 3.0);
    EXPECT_EQ(puts(), 1) << "the upload was restarted";
    EXPECT_EQ(failures(), 0u);
}

// A budget slower than the minimum rate of a PUT does not make it a stalled one: the no-progress
// limit counts only time the budget did not hold the body back. (Shortened here: 4 KiB/s for 2 s.)
TEST_F(BandwidthLimit, ABudgetBelowTheMinimumRateIsNoStall)
{
    const Inet::ThreadInet::Limits before = Inet::ThreadInet::limits();
    Inet::ThreadInet::setLimits(
        {.connectSecs = 30, .stallSecs = 2, .callDeadlineSecs = 300, .minPutBytesPerSec = 4096});
    start("1k", 1);
    drop("slow.pdf", 1 << 20);
    ASSERT_TRUE(waitFor([&] { return storedBytes("slow.pdf") > 0; }, 10s)) << serviceLog();
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(failures(), 0u) << serviceLog();
    setLimit("off");
    ASSERT_TRUE(waitFor([&] { return uploaded("slow.pdf"); }, 10s)) << serviceLog();
    EXPECT_EQ(puts(), 1) << "the slow upload was given up";
    EXPECT_EQ(failures(), 0u);
    Inet::ThreadInet::setLimits(before);
}

// A timetable built round the test's clock: 64k until the next minute, 2M from it. The rate
// the server sees changes within a second of the minute, and the upload is not restarted.
TEST_F(BandwidthLimit, TheNextSlotTakesHoldDuringAnUpload)
{
    std::time_t now = std::time(nullptr);
    // At least 4 s of the slow slot, so the upload is under way before the minute.
    while (now % 60 > 54) {
        std::this_thread::sleep_for(1s);
        now = std::time(nullptr);
    }
    start(localMinute(now, 0) + ",64k " + localMinute(now, 1) + ",2M", 1);
    const auto boundary = std::chrono::system_clock::from_time_t(now - now % 60 + 60);
    drop("crossing.pdf", 16 << 20);
    // Samples of what the server holds, each second until the upload is done.
    struct Sample {
        double atSecs; // from the minute
        std::uint64_t bytes;
    };
    std::vector<Sample> samples;
    ASSERT_TRUE(waitFor(
        [&] {
            samples.push_back({std::chrono::duration<double>(std::chrono::system_clock::now() - boundary).count(),
                               storedBytes("crossing.pdf")});
            return uploaded("crossing.pdf");
        },
        120s, 100ms))
        << serviceLog();
    EXPECT_EQ(puts(), 1) << "the upload was restarted";
    // Before the minute no more than 64 KiB/s (and a bucket); from a second after it, 2 MiB/s.
    auto bytesAt = [&](double secs) {
        const Sample* best = &samples.front();
        for (const Sample& s : samples)
            if (s.atSecs <= secs)
                best = &s;
        return best->bytes;
    };
    const double firstSecs = samples.front().atSecs;
    ASSERT_LT(firstSecs, -3.0);
    EXPECT_LE(bytesAt(-0.1), static_cast<std::uint64_t>((-0.1 - firstSecs + 1) * 64 * 1024) + 256 * 1024);
    const std::uint64_t fast = bytesAt(3.0) - bytesAt(1.0);
    EXPECT_GE(fast, 2u * 1024 * 1024 * 8 / 10) << "2 MiB/s did not hold a second after the minute";
    EXPECT_LE(fast, 2u * 2 * 1024 * 1024 * 12 / 10);
}

} // namespace

namespace {

// With the budget's own progress check in place of libcurl's, a server that goes silent still
// ends the attempt at the no-progress limit (shortened here to 3 s), and the next one sends it.
TEST_F(BandwidthLimit, ASilentServerStillEndsTheAttempt)
{
    const Inet::ThreadInet::Limits before = Inet::ThreadInet::limits();
    Inet::ThreadInet::setLimits(
        {.connectSecs = 30, .stallSecs = 3, .callDeadlineSecs = 300, .minPutBytesPerSec = 1024});
    waits.shorten(1'000'000);
    start("10M", 1);
    server.control(R"({"action":"delay","ms":8000,"method":"PUT"})");
    drop("silent.pdf", 300 * 1024);
    ASSERT_TRUE(waitFor([&] { return uploaded("silent.pdf"); }, 30s)) << serviceLog();
    EXPECT_TRUE(logHas("Timeout was reached")) << serviceLog();
    EXPECT_EQ(puts(), 2);
    Inet::ThreadInet::setLimits(before);
}

} // namespace

namespace {

// A hold on the way longer than the held-close time (shortened here to 2 s) closes the PUT's
// connection before a server's idle limit would, with no failure: the upload goes on from what
// the server holds once the limit lets it, and the server verifies the whole document.
TEST_F(BandwidthLimit, ALongHoldClosesTheConnectionAndResumesWithoutAFailure)
{
    const Inet::ThreadInet::Limits before = Inet::ThreadInet::limits();
    Inet::ThreadInet::setLimits(
        {.connectSecs = 30, .stallSecs = 4, .callDeadlineSecs = 300, .minPutBytesPerSec = 1024});
    start("64k", 1);
    drop("resumed.pdf", 3 << 20);
    ASSERT_TRUE(waitFor([&] { return storedBytes("resumed.pdf") > 0; }, 10s)) << serviceLog();
    setLimit("0");
    ASSERT_TRUE(waitForLog("File upload held by the bandwidth limit: its connection is closed", 6s)) << serviceLog();
    EXPECT_EQ(puts(), 1);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(puts(), 1) << "a held upload connects again only once the limit lets it";
    setLimit("off");
    ASSERT_TRUE(waitFor([&] { return uploaded("resumed.pdf"); }, 10s)) << serviceLog();
    EXPECT_EQ(puts(), 2);
    EXPECT_EQ(failures(), 0u) << serviceLog();
    Inet::ThreadInet::setLimits(before);
}

} // namespace
