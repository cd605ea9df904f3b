/*
 * Tests ArchiveFile as a file read and written at byte offsets. Opening creates a missing file
 * empty and keeps an existing one, while a folder or a path through a missing folder gives
 * nothing. Writes may leave gaps that read back as zeros. A read returns the exact length asked
 * for or is refused when it would pass the end. Offsets past 4 GiB are kept whole, and resize both
 * cuts and zero-extends.
 */
#include "foundation/compress/ArchiveFile.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using Compress::ArchiveFile;

namespace {

// A refused read gives "(refused)", so each check compares one string whether or not the read
// succeeded.
std::string readBack(const ArchiveFile& file, std::uint64_t offset, std::size_t length)
{
    std::string bytes(length, '?');
    return file.readAt(offset, bytes.data(), length) ? bytes : "(refused)";
}

bool write(ArchiveFile& file, std::uint64_t offset, const std::string& bytes)
{
    return file.writeAt(offset, bytes.data(), bytes.size());
}

} // namespace

TEST(ArchiveFile, CreatesAMissingFileEmptyAndKeepsAnExistingOne)
{
    cvtest::TempDir dir;
    auto fresh = ArchiveFile::open(dir.path() / "new.zip");
    ASSERT_TRUE(fresh);
    // Preset to 99 so that a 0 afterwards proves size wrote it.
    std::uint64_t size = 99;
    ASSERT_TRUE(fresh->size(size));
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(fresh->close());

    cvtest::writeFile(dir.path() / "old.zip", "kept bytes");
    auto old = ArchiveFile::open(dir.path() / "old.zip");
    ASSERT_TRUE(old);
    EXPECT_EQ(readBack(*old, 0, 10), "kept bytes");
}

TEST(ArchiveFile, WritesAndReadsAtOffsetsAndReadsNothingPastTheEnd)
{
    cvtest::TempDir dir;
    const auto path = dir.path() / "a.zip";
    auto file = ArchiveFile::open(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(write(*file, 0, "head"));
    ASSERT_TRUE(write(*file, 8, "tail"));
    ASSERT_TRUE(write(*file, 2, "AD"));
    std::uint64_t size = 0;
    ASSERT_TRUE(file->size(size));
    EXPECT_EQ(size, 12u);
    // Traced: "head" at 0, then "AD" at 2 overwrites "ad". Bytes 4 to 7 were never written and
    // read as zeros, and "tail" fills 8 to 11, for a size of 12.
    EXPECT_EQ(readBack(*file, 0, 12), std::string("heAD\0\0\0\0tail", 12));
    // Exactly the length asked for, or a refusal: a read that would end past the end is refused.
    EXPECT_EQ(readBack(*file, 8, 4), "tail");
    // 8 plus 5 ends at 13, past the size of 12, so the whole read is refused rather than
    // shortened.
    EXPECT_EQ(readBack(*file, 8, 5), "(refused)");
    EXPECT_EQ(readBack(*file, 12, 1), "(refused)");
    EXPECT_TRUE(file->close());
    EXPECT_EQ(cvtest::readFile(path), std::string("heAD\0\0\0\0tail", 12));
}

TEST(ArchiveFile, OffsetsBeyondFourGibibytesAreNotCutShort)
{
    cvtest::TempDir dir;
    auto file = ArchiveFile::open(dir.path() / "large.zip");
    ASSERT_TRUE(file);
    // Cut to 32 bits, this offset would become 5, where "near" is written next, so reading "far"
    // back proves the offset was not cut short.
    const std::uint64_t past4GiB = (std::uint64_t{1} << 32) + 5; // sparse: nothing between is written
    ASSERT_TRUE(write(*file, past4GiB, "far"));
    ASSERT_TRUE(write(*file, 5, "near"));
    std::uint64_t size = 0;
    ASSERT_TRUE(file->size(size));
    EXPECT_EQ(size, past4GiB + 3);
    EXPECT_EQ(readBack(*file, past4GiB, 3), "far");
    EXPECT_EQ(readBack(*file, 5, 4), "near");
    ASSERT_TRUE(file->resize(0));
}

TEST(ArchiveFile, ResizeCutsAndGrowsWithZeros)
{
    cvtest::TempDir dir;
    auto file = ArchiveFile::open(dir.path() / "a.zip");
    ASSERT_TRUE(file);
    ASSERT_TRUE(write(*file, 0, "abcdef"));
    ASSERT_TRUE(file->resize(3));
    std::uint64_t size = 0;
    ASSERT_TRUE(file->size(size));
    EXPECT_EQ(size, 3u);
    // Growing from 3 to 5 adds two zero bytes after the kept "abc".
    ASSERT_TRUE(file->resize(5));
    EXPECT_EQ(readBack(*file, 0, 5), std::string("abc\0\0", 5));
}

TEST(ArchiveFile, AFolderOrAPathThroughAMissingFolderIsNoArchive)
{
    cvtest::TempDir dir;
    EXPECT_FALSE(ArchiveFile::open(dir.path()));
    EXPECT_FALSE(ArchiveFile::open(dir.path() / "missing" / "a.zip"));
}
