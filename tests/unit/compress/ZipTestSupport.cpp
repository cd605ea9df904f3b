/*
 * Runs outside tools as child processes with a 300-second limit and turns their output into values
 * the tests compare: Python's zipfile listing through a script, unzip's test mode, and sha1sum.
 * zipError turns a thrown Compress::ZipExc into its message text. Two generators build repeatable
 * sample content.
 */
#include "tests/unit/compress/ZipTestSupport.h"

#include "foundation/compress/ZipExc.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <sstream>

namespace ziptest {

using namespace std::chrono_literals;

std::vector<ReadEntry> pythonEntries(const fs::path& archive)
{
    const cvtest::RunResult result = cvtest::run({"/usr/bin/python3", ZIPCHECK_SCRIPT, archive.string()}, {}, 300s);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<ReadEntry> entries;
    std::istringstream lines(result.out);
    // Each output line is one entry: name, size, SHA-1 and stamp separated by tabs, then the flag
    // field.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        ReadEntry entry;
        std::string size, flag;
        std::getline(fields, entry.name, '\t');
        std::getline(fields, size, '\t');
        std::getline(fields, entry.sha1, '\t');
        std::getline(fields, entry.stamp, '\t');
        std::getline(fields, flag);
        entry.utf8Flagged = flag == "utf8";
        entry.size = std::stoull(size);
        entries.push_back(entry);
    }
    return entries;
}

bool unzipAccepts(const fs::path& archive)
{
    const cvtest::RunResult result = cvtest::run({"unzip", "-tqq", archive.string()}, {}, 300s);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    return result.exitCode == 0;
}

std::string sha1Of(const fs::path& file)
{
    const cvtest::RunResult result = cvtest::run({"sha1sum", file.string()}, {}, 300s);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // sha1sum prints the 40 hex digits of the hash first.
    return result.out.substr(0, 40);
}

std::string zipError(const std::function<void()>& action) { return cvtest::thrownText<Compress::ZipExc>(action); }

std::string randomBytes(std::size_t size, unsigned seed)
{
    // A fixed seed gives the same bytes on every run.
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

std::string textBytes(std::size_t size)
{
    std::string text;
    for (int line = 0; text.size() < size; ++line)
        text += "Line " + std::to_string(line) + " of a document that compresses well.\n";
    // The last line is cut mid-way so the text is exactly size bytes. A size of 0 gives an empty
    // string.
    text.resize(size);
    return text;
}

} // namespace ziptest
