#pragma once
// Archive checks shared by the zip tests: outside readers and sample content.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ziptest {

namespace fs = std::filesystem;

// An entry as Python's zipfile reads it.
struct ReadEntry {
    std::string name;
    std::uint64_t size = 0;
    std::string sha1;
    std::string stamp;        // "YYYY-MM-DD hh:mm:ss"
    bool utf8Flagged = false; // the name is flagged as UTF-8; otherwise read as code page 437
};

// Every entry in archive order; fails the test when zipfile cannot read the archive.
std::vector<ReadEntry> pythonEntries(const fs::path& archive);
// Info-ZIP's `unzip -t` accepts the archive.
bool unzipAccepts(const fs::path& archive);
// sha1sum of a file.
std::string sha1Of(const fs::path& file);

// The message of the Compress::ZipExc the action throws, or a note that it threw none.
std::string zipError(const std::function<void()>& action);

std::string randomBytes(std::size_t size, unsigned seed);
std::string textBytes(std::size_t size);

} // namespace ziptest
