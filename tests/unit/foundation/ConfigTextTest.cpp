// Reading and replacing configuration files, on every platform.
#include "foundation/platform/ConfigFiles.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace cvtest;

// Each test gets a fresh folder. names() lists what is in it, to show that no temporary files were
// left behind.
struct ConfigText : ::testing::Test {
    TempDir dir;
    fs::path at(const std::string& name) const { return dir.path() / name; }
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            found.push_back(entry.path().filename().string());
        return found;
    }
};

TEST_F(ConfigText, AFileIsReadWholeUpToItsLimitAndRefusedPastIt)
{
    struct Case {
        std::size_t size;
        bool read;
    };
    // The limit passed is 16: a file of exactly 16 bytes is read, one of 17 is refused. The
    // refusal starts as "stale", so each case shows that it is cleared or overwritten.
    for (const Case c : {Case{0, true}, Case{1, true}, Case{16, true}, Case{17, false}, Case{4096, false}}) {
        SCOPED_TRACE(c.size);
        const std::string bytes(c.size, 'x');
        writeFile(at("cfg.json"), bytes);
        std::string refusal = "stale";
        const std::optional<std::string> text = ConfigFiles::readConfigText(at("cfg.json"), 16, refusal);
        if (c.read) {
            EXPECT_EQ(text, bytes);
            EXPECT_EQ(refusal, "");
        } else {
            EXPECT_FALSE(text);
            EXPECT_EQ(refusal, "holds more than 16 bytes");
        }
    }
}

TEST_F(ConfigText, NothingIsThereOrItIsNoFile)
{
    fs::create_directory(at("folder.json"));
    const struct {
        fs::path file;
        std::string refusal;
    } cases[] = {
        {at("missing.json"), ""},
        {at("missing/cfg.json"), ""},
        {at("folder.json"), "is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        std::string refusal = "stale";
        EXPECT_FALSE(ConfigFiles::readConfigText(c.file, 1024, refusal));
        EXPECT_EQ(refusal, c.refusal);
    }
}

TEST_F(ConfigText, ALinkIsNeverFollowed)
{
    writeFile(at("real.json"), "{}");
    if (!makeFileLink(at("real.json"), at("link.json")))
        GTEST_SKIP() << "this system makes no links (wine)";
    std::string refusal;
    EXPECT_FALSE(ConfigFiles::readConfigText(at("link.json"), 1024, refusal));
    EXPECT_EQ(refusal, "is a symbolic link, which is never followed");
}

TEST_F(ConfigText, AReplacementTakesTheNameWholeAndLeavesNothingElse)
{
    // Both replace functions share a signature and go through the same steps. The failing write
    // into a missing folder must leave no stray file, and cfg.json is removed so the second
    // function starts from nothing.
    for (const auto replace : {&ConfigFiles::replaceFileReadable, &ConfigFiles::replaceFileOwnerOnly}) {
        ASSERT_TRUE(replace(at("cfg.json"), "first"));
        EXPECT_EQ(readFile(at("cfg.json")), "first");
        ASSERT_TRUE(replace(at("cfg.json"), std::string(100'000, 'y')));
        EXPECT_EQ(readFile(at("cfg.json")), std::string(100'000, 'y'));
        EXPECT_FALSE(replace(at("missing/cfg.json"), "nowhere"));
        EXPECT_EQ(names(), std::vector<std::string>{"cfg.json"});
        fs::remove(at("cfg.json"));
    }
}

TEST_F(ConfigText, ReplacementsFromSeveralThreadsEachLandWhole)
{
    std::vector<std::thread> savers;
    std::atomic<int> failures{0};
    // Four threads each write 25 times; writer t writes 1000 + t copies of the letter 'a' + t.
    for (int t = 0; t < 4; ++t)
        savers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
                if (!ConfigFiles::replaceFileOwnerOnly(at("cfg.json"), std::string(1000 + t, char('a' + t))))
                    ++failures;
        });
    for (std::thread& saver : savers)
        saver.join();
    EXPECT_EQ(failures, 0);
    const std::string last = readFile(at("cfg.json"));
    ASSERT_GE(last.size(), 1000u);
    // The final length names the writer: 1002 bytes means t = 2 and all letters 'c'. A torn or
    // mixed write fails the comparison.
    const std::size_t t = last.size() - 1000;
    EXPECT_EQ(last, std::string(1000 + t, char('a' + t)));
    EXPECT_EQ(names(), std::vector<std::string>{"cfg.json"});
}

} // namespace
