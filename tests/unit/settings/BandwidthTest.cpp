#include "common/settings/Bandwidth.h"
#include "common/settings/Settings.h"
#include "common/settings/SettingsCheck.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

using Bandwidth::Limit;
constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t OFF = Bandwidth::UNLIMITED;

Limit parsed(const std::string& text)
{
    auto result = Limit::parse(text);
    if (const auto* error = std::get_if<Bandwidth::Error>(&result))
        ADD_FAILURE() << text << ": " << error->text();
    return std::holds_alternative<Limit>(result) ? std::get<Limit>(result) : Limit{};
}

std::int64_t weekSecond(int day, int hour, int minute, int second = 0)
{
    return ((day * 24 + hour) * 60 + minute) * 60 + second;
}

TEST(Bandwidth, RatesAndTheirUnits)
{
    const struct {
        const char* text;
        std::uint64_t bytesPerSec;
    } cases[] = {
        {"off", OFF},
        {"OFF", OFF},
        {"0", 0},
        {"512k", 512 * KIB},
        {"512K", 512 * KIB},
        {"512", 512 * KIB},
        {"2M", 2 * MIB},
        {"2m", 2 * MIB},
        {"1G", 1024 * MIB},
        {" 200k ", 200 * KIB},
        {"999999999k", 999'999'999 * KIB},
    };
    const auto now = std::chrono::system_clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Bandwidth::InForce f = parsed(c.text).at(now);
        EXPECT_EQ(f.bytesPerSec, c.bytesPerSec);
        EXPECT_FALSE(f.until);
    }
    EXPECT_TRUE(parsed("off").off());
    EXPECT_FALSE(parsed("0").off());
}

// Every fault is named with the character where it is, 1-based.
TEST(Bandwidth, FaultsAreRefusedWithTheirPosition)
{
    const struct {
        const char* text;
        std::size_t position;
        const char* says;
    } cases[] = {
        {"", 1, "empty"},
        {"   ", 1, "empty"},
        {"fast", 1, "not a rate"},
        {"512x", 4, "not a unit"},
        {"512kb", 5, "after the rate"},
        {"1000000000k", 1, "too large"},
        {"25:00,1M", 1, "hour 25"},
        {"24:00,1M", 1, "hour 24"},
        {"08:60,1M", 4, "minute 60"},
        {"08:5,1M", 4, "two digits"},
        {"08:500,1M", 4, "two digits"},
        {"123:00,1M", 1, "HH:MM"},
        {":30,1M", 1, "HH:MM"},
        {"Mon-08:00", 10, "\",\""},
        {"8:00,fast", 6, "not a rate"},
        {"8:00,", 6, "missing"},
        {"08:00 1M", 6, "\",\""},
        {"08:00,1M 18:00,off Sat-0:00,2x", 30, "not a unit"},
        {"Mon08:00,1M", 4, "\"-\""},
        {"Mon-Fri08:00,1M", 8, "\"-\""},
        {"Mon-Fry-08:00,1M", 5, "HH:MM"},
        {"Tues-08:00,1M", 4, "\"-\""},
        {"08:00,1M\n", 9, "no place"},
        {"08:00;1M", 6, "\",\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = Limit::parse(c.text);
        ASSERT_TRUE(std::holds_alternative<Bandwidth::Error>(result));
        const Bandwidth::Error& e = std::get<Bandwidth::Error>(result);
        EXPECT_EQ(e.position, c.position) << e.message;
        EXPECT_NE(e.message.find(c.says), std::string::npos) << e.message;
        EXPECT_EQ(e.text().rfind("at character " + std::to_string(c.position) + ": ", 0), 0u) << e.text();
    }
}

TEST(Bandwidth, TheSlotThatBeganLastIsInForceRoundTheWeek)
{
    const Limit l = parsed("Mon-Fri-08:00,256k Mon-Fri-18:00,off Sat-00:00,2M 23:59,0");
    const auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(1'000'000);
    const struct {
        std::int64_t at;
        std::uint64_t bytesPerSec;
        std::int64_t untilSecs; // from `at`; -1: none
    } cases[] = {
        // Monday: before 08:00 the week's last slot (Sunday 23:59, held) is still in force.
        {weekSecond(0, 7, 59, 59), 0, 1},
        {weekSecond(0, 8, 0), 256 * KIB, 10 * 3600},
        {weekSecond(0, 17, 59, 59), 256 * KIB, 1},
        {weekSecond(0, 18, 0), OFF, 5 * 3600 + 59 * 60},
        // 23:59 begins every day, also on weekdays.
        {weekSecond(0, 23, 58, 59), OFF, 1},
        {weekSecond(0, 23, 59), 0, 8 * 3600 + 60},
        {weekSecond(4, 18, 0), OFF, 5 * 3600 + 59 * 60},
        {weekSecond(5, 0, 0), 2 * MIB, 23 * 3600 + 59 * 60},
        {weekSecond(5, 23, 59), 0, 8 * 3600 + 24 * 3600 + 60},
        {weekSecond(6, 12, 0), 0, 20 * 3600},
        // Sunday 23:59 holds until Monday 08:00, round the end of the week.
        {weekSecond(6, 23, 59, 30), 0, 8 * 3600 + 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        const Bandwidth::InForce f = l.atWeekSecond(c.at, now);
        EXPECT_EQ(f.bytesPerSec, c.bytesPerSec);
        ASSERT_EQ(f.until.has_value(), c.untilSecs >= 0);
        if (f.until) {
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*f.until - now).count(), c.untilSecs);
        }
    }
}

TEST(Bandwidth, DayRangesWrapAndTheLaterWrittenOfTwoEqualStartsWins)
{
    const Limit wrap = parsed("sat-MON-10:00,1M 10:00,off");
    const auto now = std::chrono::system_clock::time_point{};
    // Tuesday to Friday the slot without a day, written later, wins at the same minute.
    EXPECT_EQ(wrap.atWeekSecond(weekSecond(0, 10, 0), now).bytesPerSec, OFF);
    EXPECT_EQ(wrap.atWeekSecond(weekSecond(2, 10, 0), now).bytesPerSec, OFF);
    const Limit firstWins = parsed("10:00,off Sat-Mon-10:00,1M");
    for (int day : {5, 6, 0}) {
        EXPECT_EQ(firstWins.atWeekSecond(weekSecond(day, 10, 0), now).bytesPerSec, MIB) << day;
    }
    for (int day : {1, 2, 3, 4}) {
        EXPECT_EQ(firstWins.atWeekSecond(weekSecond(day, 10, 0), now).bytesPerSec, OFF) << day;
    }
    // One slot alone is in force all week, with nothing to end it.
    const Bandwidth::InForce single = parsed("Wed-12:00,0").atWeekSecond(weekSecond(0, 0, 0), now);
    EXPECT_EQ(single.bytesPerSec, 0u);
    EXPECT_FALSE(single.until);
}

// The local time zone for a test's span, put back afterwards.
class LocalZone {
public:
    explicit LocalZone(const char* zone)
    {
        if (const char* was = std::getenv("TZ"))
            m_was = was;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~LocalZone()
    {
        if (m_was)
            ::setenv("TZ", m_was->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    std::optional<std::string> m_was;
};

// Fixed instants, never the machine's clock: the slot in force on each day of the week, in the
// local time of two zones, across midnight and across the week's end, with a day range that wraps.
TEST(Bandwidth, TheWeekdayOfAnInstantIsTakenInLocalTimeWithMondayFirst)
{
    const Limit l = parsed("Sat-Mon-06:00,1M Tue-Fri-06:00,256k Sun-22:00,0");
    // 2026-12-14 00:00:00 UTC, a Monday.
    constexpr std::int64_t MONDAY_UTC = 1'797'206'400;
    const struct {
        const char* zone;
        std::int64_t utcOffsetSecs;
    } zones[] = {{"UTC0", 0}, {"XST-10", 10 * 3600}, {"YST7", -7 * 3600}};
    const struct {
        int day; // 0 Monday .. 6 Sunday of that week, local time
        int hour;
        std::uint64_t bytesPerSec;
        std::int64_t untilSecs; // from the instant
    } cases[] = {
        // Sunday 22:00 holds over midnight, round the week, until Monday 06:00.
        {0, 3, 0, 3 * 3600},
        {0, 12, MIB, 18 * 3600},
        // Monday's slot goes on over midnight until Tuesday's begins.
        {1, 3, MIB, 3 * 3600},
        {1, 12, 256 * KIB, 4 * 24 * 3600 - 6 * 3600},
        {2, 12, 256 * KIB, 3 * 24 * 3600 - 6 * 3600},
        {3, 12, 256 * KIB, 2 * 24 * 3600 - 6 * 3600},
        {4, 12, 256 * KIB, 24 * 3600 - 6 * 3600},
        {5, 3, 256 * KIB, 3 * 3600},
        {5, 12, MIB, 34 * 3600},
        {6, 12, MIB, 10 * 3600},
        {6, 23, 0, 7 * 3600},
    };
    for (const auto& z : zones) {
        const LocalZone local(z.zone);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(z.zone) + " day " + std::to_string(c.day) + " " + std::to_string(c.hour) + "h");
            const std::int64_t localSecs = MONDAY_UTC + (c.day * 24 + c.hour) * 3600;
            const auto instant =
                std::chrono::system_clock::time_point{} + std::chrono::seconds(localSecs - z.utcOffsetSecs);
            const Bandwidth::InForce f = l.at(instant);
            EXPECT_EQ(f.bytesPerSec, c.bytesPerSec);
            ASSERT_TRUE(f.until);
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*f.until - instant).count(), c.untilSecs);
        }
    }
}

TEST(Bandwidth, TheSettingIsStoredSparselyAndCheckedWithItsPosition)
{
    Settings s{json::Object()};
    EXPECT_EQ(s.bandwidthLimit(), "off");
    EXPECT_TRUE(s.serialize().get("BandwidthLimit").isAbsent());
    s.setBandwidthLimit("Mon-08:00,0");
    EXPECT_EQ(Settings(s.serialize()).bandwidthLimit(), "Mon-08:00,0");

    const std::string account =
        R"("AccountId": "a", "SpoolerId": 5, "KeyId": 7, "PublicKey": "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----")";
    auto problems = [&](const std::string& value) {
        return SettingsCheck::check("{" + account + ",\n \"BandwidthLimit\": " + value + "}").problems;
    };
    EXPECT_TRUE(problems(R"("Mon-Fri-08:00,256k Mon-Fri-18:00,off Sat-00:00,2M")").empty());
    const auto bad = problems(R"("08:00,1M 25:00,1M")");
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].line, 2);
    EXPECT_EQ(bad[0].key, "BandwidthLimit");
    EXPECT_NE(bad[0].message.find("at character 10: the hour 25 is past 23"), std::string::npos) << bad[0].message;
    // A server may set it too, with a text that parses.
    Settings fromServer{json::Object()};
    const struct {
        const char* reconfig;
        const char* report;
        const char* limit;
    } orders[] = {
        {R"({"bandwidth_limit":"Mon-Fri-08:00,256k"})", "Reconfigured settings: bandwidth limit", "Mon-Fri-08:00,256k"},
        {R"({"bandwidth_limit":"Mon-Fri-08:00,256k"})", "", "Mon-Fri-08:00,256k"},
        {R"({"bandwidth_limit":"25:00,1M"})", "", "Mon-Fri-08:00,256k"},
        {R"({"bandwidth_limit":512})", "", "Mon-Fri-08:00,256k"},
        {R"({"bandwidth_limit":"off"})", "Reconfigured settings: bandwidth limit", "off"},
    };
    for (const auto& o : orders) {
        EXPECT_EQ(fromServer.reconfig(json::strToObject(o.reconfig)), o.report) << o.reconfig;
        EXPECT_EQ(fromServer.bandwidthLimit(), o.limit) << o.reconfig;
    }

    const auto notText = problems("512");
    ASSERT_EQ(notText.size(), 1u);
    EXPECT_EQ(notText[0].kind, SettingsCheck::Problem::Kind::Type);
}

} // namespace
