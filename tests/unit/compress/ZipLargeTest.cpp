#include "foundation/compress/Zip.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/compress/Unzip.h"
#include "tests/unit/compress/ZipTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

using namespace ziptest;
using Compress::Unzip;
using Compress::Zip;

namespace {

constexpr std::uint64_t GIB4 = 4ull << 30;

// A sparse file of zeros with a few marks, so that misplaced bytes show in the digest.
void writeSparse(const fs::path& file, std::uint64_t size, const std::map<std::uint64_t, std::string>& marks)
{
    {
        std::ofstream create(file, std::ios::binary);
    }
    fs::resize_file(file, size);
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    for (const auto& [offset, text] : marks) {
        out.seekp(static_cast<std::streamoff>(offset));
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    ASSERT_TRUE(out.good());
}

// Checked by sizes and digests only: the entries are too large to print.
void expectEntries(const fs::path& archive, const std::vector<std::pair<std::string, fs::path>>& expected)
{
    const std::vector<ReadEntry> read = pythonEntries(archive);
    ASSERT_EQ(read.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(read[i].name, expected[i].first);
        EXPECT_EQ(read[i].size, fs::file_size(expected[i].second));
        EXPECT_EQ(read[i].sha1, sha1Of(expected[i].second)) << expected[i].first;
    }
}

} // namespace

TEST(ZipLarge, FileAbove4GiBGoesInZip64FormAndReadsBack)
{
    cvtest::TempDir tmp;
    const fs::path big = tmp.path() / "big.bin";
    const std::uint64_t size = GIB4 + 1'048'576 + 3;
    const std::map<std::uint64_t, std::string> marks = {{0, "head"}, {GIB4 - 2, "across"}, {size - 4, "tail"}};
    writeSparse(big, size, marks);
    const fs::path after = tmp.path() / "after.txt";
    cvtest::writeFile(after, "an entry behind the 4 GiB mark");

    const fs::path archive = tmp.path() / "big.zip";
    {
        Zip zip(archive, -1);
        zip.addFile("big.bin", big);
        zip.addFile("after.txt", after);
        zip.close();
    }
    EXPECT_TRUE(unzipAccepts(archive));
    expectEntries(archive, {{"big.bin", big}, {"after.txt", after}});

    // Debian's minizip reader takes no sizes from ZIP64 fields on 64-bit Linux: our Unzip lists
    // such an entry but must refuse its content rather than hand back wrong bytes. An entry
    // beyond 4 GiB with a small size reads back.
    Unzip unzip(archive);
    EXPECT_EQ(unzip.filePathsWithPrefix(""), (std::vector<std::string>{"big.bin", "after.txt"}));
    MemBuffer<0> data("keep", 4);
    EXPECT_EQ(zipError([&] { unzip.getFileData("big.bin", data); }), "Unzip failed to get info for file \"big.bin\"");
    EXPECT_EQ(data.view(), "keep");
    EXPECT_EQ(unzip.getExistingFileStrData("after.txt"), cvtest::readFile(after));
}

// Stored without compression, a file just below 4 GiB grows past 4 GiB in the archive.
TEST(ZipLarge, IncompressibleFileJustBelow4GiBStillCloses)
{
    cvtest::TempDir tmp;
    const fs::path file = tmp.path() / "stored.bin";
    writeSparse(file, 0xffffffffull - 65'536, {{0, "head"}, {1'000'000'000, "middle"}});
    const fs::path archive = tmp.path() / "stored.zip";
    {
        Zip zip(archive, 0);
        zip.addFile("stored.bin", file);
        zip.close();
    }
    EXPECT_GT(fs::file_size(archive), 0xffffffffull);
    EXPECT_TRUE(unzipAccepts(archive));
    expectEntries(archive, {{"stored.bin", file}});
}
