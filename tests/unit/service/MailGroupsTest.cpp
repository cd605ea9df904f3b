/*
 * Checks that MailGroups sends the first mail of each kind at once and holds the later ones of
 * that kind for a window. Held mails come back as one summary from due() when the window ends, or
 * from flush() when stopping, and nextDue() tells when the earliest open window ends.
 */
#include "service/core/MailGroups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = MailGroups::Clock;

TEST(MailGroups, TheFirstMailOfAKindGoesAtOnceAndTheOthersInItsWindowGoAsOneSummary)
{
    // The 10-minute window starts with the first mail of a kind, at t0, not with the last held
    // one.
    MailGroups groups(10min);
    const Clock::time_point t0{};
    // post returns the text to send at once, or a value that tests false when the mail is held.
    EXPECT_EQ(groups.post("Rejected upload", "Rejected upload. \"a.pdf\"\nServer answer: no", t0),
              "Rejected upload. \"a.pdf\"\nServer answer: no");
    // Another kind has a window of its own.
    EXPECT_EQ(groups.post("Failed to upload", "Failed to upload \"x.pdf\".", t0), "Failed to upload \"x.pdf\".");
    for (int i = 0; i < 12; ++i)
        EXPECT_FALSE(
            groups.post("Rejected upload", "Rejected upload. \"" + std::to_string(i) + ".pdf\"\nmore", t0 + 2s));
    EXPECT_EQ(groups.nextDue(), t0 + 10min);
    // One nanosecond before the window ends, nothing is due.
    EXPECT_TRUE(groups.due(t0 + 10min - 1ns).empty());

    const std::vector<std::string> summaries = groups.due(t0 + 10min);
    ASSERT_EQ(summaries.size(), 1u) << "the other kind held nothing, and closes quietly";
    // The summary lists the first 10 held mails by their first lines and counts the remaining 2.
    std::string expected = "Rejected upload: 12 more in the last 10 minutes, held to keep the mails few:\n";
    for (int i = 0; i < 10; ++i)
        expected += "Rejected upload. \"" + std::to_string(i) + ".pdf\"\n";
    EXPECT_EQ(summaries[0], expected + "and 2 more (see the log)\n");

    // A summary opened the next window: the flood goes on being held ...
    EXPECT_EQ(groups.nextDue(), t0 + 20min);
    EXPECT_FALSE(groups.post("Rejected upload", "Rejected upload. \"late.pdf\"", t0 + 15min));
    // ... while the quiet kind's next mail goes at once.
    EXPECT_TRUE(groups.post("Failed to upload", "Failed to upload \"y.pdf\".", t0 + 15min));
    EXPECT_EQ(groups.due(t0 + 20min),
              std::vector<std::string>{"Rejected upload: 1 more in the last 10 minutes, held to keep the mails few:\n"
                                       "Rejected upload. \"late.pdf\"\n"});
    // A window that ends with nothing held closes: the next mail goes at once.
    EXPECT_TRUE(groups.due(t0 + 30min).empty());
    EXPECT_TRUE(groups.post("Rejected upload", "Rejected upload. \"again.pdf\"", t0 + 31min));
}

TEST(MailGroups, AStopSumsUpWhatIsHeldAndAQuotedLineIsCut)
{
    MailGroups groups(1min);
    const Clock::time_point t0{};
    EXPECT_TRUE(groups.post("Failed to upload", "first", t0));
    // The quoted first line is cut from 400 characters to 300, and the second line is left out.
    EXPECT_FALSE(groups.post("Failed to upload", std::string(400, 'x') + "\nsecond line", t0 + 1s));
    EXPECT_EQ(groups.flush(), std::vector<std::string>{"Failed to upload: 1 more in the last 1 minute, held to keep "
                                                       "the mails few:\n" +
                                                       std::string(300, 'x') + "\n"});
    EXPECT_TRUE(groups.flush().empty());
    // With nothing held, no window is open and nextDue gives no time.
    EXPECT_FALSE(groups.nextDue());
}

} // namespace
