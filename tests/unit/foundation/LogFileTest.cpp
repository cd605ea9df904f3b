/*
 * Tests of LogFile::openForAppend. A folder, a path in a missing folder, or a symbolic link yields
 * a handle that tests false. Otherwise text goes after the existing content, and sizeWhenOpened
 * reports the length found at opening.
 */
#include "foundation/log/LogFile.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(LogFile, AppendsAtTheEndAndTellsTheSizeItFound)
{
    cvtest::TempDir dir;
    const fs::path file = dir.path() / "svc.log";
    {
        auto log = LogFile::openForAppend(file);
        ASSERT_TRUE(log);
        EXPECT_EQ(log->sizeWhenOpened(), 0);
        log->append("first\n");
    }
    auto again = LogFile::openForAppend(file);
    ASSERT_TRUE(again);
    // 6 is the length of "first\n", written by the first handle, which closed at the end of its
    // block.
    EXPECT_EQ(again->sizeWhenOpened(), 6);
    again->append("second\n");
    // Closes the handle so the file is read only after the second line is written.
    again.reset();
    EXPECT_EQ(cvtest::readFile(file), "first\nsecond\n");
}

TEST(LogFile, NoLogInAFolderOrInAMissingFolder)
{
    cvtest::TempDir dir;
    fs::create_directory(dir.path() / "svc.log");
    EXPECT_FALSE(LogFile::openForAppend(dir.path() / "svc.log"));
    EXPECT_FALSE(LogFile::openForAppend(dir.path() / "missing" / "svc.log"));
}

TEST(LogFile, ALinkUnderTheLogsNameIsNotWrittenThrough)
{
    cvtest::TempDir dir;
    const fs::path target = dir.path() / "elsewhere";
    cvtest::writeFile(target, "untouched");
    std::error_code error;
    fs::create_symlink(target, dir.path() / "svc.log", error);
    if (error)
        GTEST_SKIP() << "no symbolic link here: " << error.message();
    auto log = LogFile::openForAppend(dir.path() / "svc.log");
    // Appends only if opening succeeded, so a followed link would change the target and the final
    // check would catch it.
    if (log)
        log->append("written through\n");
    EXPECT_FALSE(log);
    // restrictLogFile is also run on the link, and the target must still read "untouched"
    // afterwards.
    restrictLogFile(dir.path() / "svc.log");
    EXPECT_EQ(cvtest::readFile(target), "untouched");
}
