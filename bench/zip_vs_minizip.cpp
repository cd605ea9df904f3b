// Zips the regular files directly inside a folder with our Compress::Zip and with minizip's writer
// (as the service zipped before), each side in a child process of its own so that its peak
// memory is its own; rounds alternate between the two. Prints each side's median time and
// largest peak memory, and the speed ratio.
//
//   zip_vs_minizip LEVEL FOLDER WORKDIR ROUNDS
#include "foundation/compress/Zip.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ioapi.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The read buffer for the minizip side; each chunk read is passed to minizip whole.
constexpr std::size_t BLOCK_SIZE = 1'048'576;

void zipOurs(int level, const fs::path& folder, const fs::path& archive)
{
    Compress::Zip zip(archive, level);
    // A false return becomes an exception, so the child exits with 1 and the parent stops the
    // comparison.
    if (!zip.addListedFiles(folder, listItem(folder, ListDepth::TopLevel), ""))
        throw std::runtime_error("stopped");
    zip.close();
}

// minizip's writer as the service drove it: 64-bit file functions, raw deflate, 1 MiB blocks.
void zipMinizip(int level, const fs::path& folder, const fs::path& archive)
{
    // Zero-initialised, then filled with minizip's stdio file functions for 64-bit offsets.
    zlib_filefunc64_def files{};
    fill_fopen64_filefunc(&files);
    zipFile zip = zipOpen2_64(archive.c_str(), APPEND_STATUS_CREATE, nullptr, &files);
    if (!zip)
        throw std::runtime_error("cannot create " + archive.string());
    std::vector<fs::path> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file())
            names.push_back(entry.path());
    // directory_iterator gives no fixed order; sorting adds entries in the same order on every
    // run.
    std::sort(names.begin(), names.end());
    // The buffer is left uninitialised because fread overwrites every byte it reports.
    const auto block = std::make_unique_for_overwrite<char[]>(BLOCK_SIZE);
    for (const fs::path& name : names) {
        // The zeroed info leaves each entry's date and attributes at zero.
        zip_fileinfo info{};
        const std::string entryName = name.filename().string();
        std::FILE* in = std::fopen(name.c_str(), "rb");
        // raw 0 lets minizip deflate the data itself, with window bits -MAX_WBITS, memory level 8,
        // no password and no zip64 flag; a file that cannot be opened throws before anything is
        // added.
        if (!in || zipOpenNewFileInZip4_64(zip, entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                           level, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, 0, 0, 0) != ZIP_OK)
            throw std::runtime_error("cannot add " + entryName);
        // Reads 1 MiB at a time until fread returns 0 at the end of the file or on an error.
        for (std::size_t got; (got = std::fread(block.get(), 1, BLOCK_SIZE, in)) > 0;)
            if (zipWriteInFileInZip(zip, block.get(), static_cast<unsigned>(got)) != ZIP_OK)
                throw std::runtime_error("cannot write " + entryName);
        std::fclose(in);
        if (zipCloseFileInZip(zip) != ZIP_OK)
            throw std::runtime_error("cannot close " + entryName);
    }
    if (zipClose(zip, nullptr) != ZIP_OK)
        throw std::runtime_error("cannot close " + archive.string());
}

// seconds is wall time from just before the fork to the reaped exit; peakKiB comes from ru_maxrss,
// which Linux reports in kilobytes.
struct Run {
    double seconds;
    long peakKiB;
};

// Runs one side in a child; its time and peak memory as the parent sees them.
Run runInChild(const std::function<void()>& side)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    // _exit skips atexit handlers and the flush of stdio buffers copied from the parent, which
    // would otherwise print the parent's pending output a second time.
    if (child == 0) {
        try {
            side();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zip_vs_minizip: %s\n", e.what());
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    // wait4 also returns the child's resource use. A failed fork, a wait error, a death by signal
    // or a nonzero exit all end the whole program with 1.
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "zip_vs_minizip: a side failed\n");
        std::exit(1);
    }
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), usage.ru_maxrss};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // With an even count this takes the upper of the two middle values.
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: zip_vs_minizip LEVEL FOLDER WORKDIR ROUNDS\n");
        return 2;
    }
    const int level = std::atoi(argv[1]);
    const fs::path folder = argv[2];
    // Both archives go into WORKDIR and are removed at the start of each round, so each side
    // creates a fresh archive; the last round's archives remain for the size report.
    const fs::path ours = fs::path(argv[3]) / "ours.zip";
    const fs::path theirs = fs::path(argv[3]) / "minizip.zip";
    // At least one round, so median never indexes an empty vector; a non-numeric ROUNDS gives atoi
    // 0 and so one round.
    const int rounds = std::max(1, std::atoi(argv[4]));

    std::vector<double> ourTimes, theirTimes;
    long ourPeak = 0, theirPeak = 0;
    // Within each round ours runs first and minizip second, each in its own child.
    for (int round = 0; round < rounds; ++round) {
        fs::remove(ours);
        fs::remove(theirs);
        const Run a = runInChild([&] { zipOurs(level, folder, ours); });
        const Run b = runInChild([&] { zipMinizip(level, folder, theirs); });
        ourTimes.push_back(a.seconds);
        theirTimes.push_back(b.seconds);
        // Times are reported as medians, but peak memory as the largest over all rounds.
        ourPeak = std::max(ourPeak, a.peakKiB);
        theirPeak = std::max(theirPeak, b.peakKiB);
    }
    std::printf("ours (Compress::Zip): %.3f s median, peak memory %ld KiB, archive %ju bytes\n", median(ourTimes),
                ourPeak, static_cast<std::uintmax_t>(fs::file_size(ours)));
    std::printf("minizip:              %.3f s median, peak memory %ld KiB, archive %ju bytes\n", median(theirTimes),
                theirPeak, static_cast<std::uintmax_t>(fs::file_size(theirs)));
    // minizip's median over ours, e.g. 2.0 s / 1.6 s = 1.25x; above 1 means Compress::Zip is
    // faster.
    std::printf("speed ratio ours/minizip: %.2fx  (goal >= 1.0x)\n", median(theirTimes) / median(ourTimes));
    return 0;
}
