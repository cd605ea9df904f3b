#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

// A small file of the service's own in the product folder (a stored pause, the Outgoing folders
// in use): written whole and flushed before it takes its name, readable by its owner alone, and
// read strictly.
namespace OwnFile {

struct Found {
    enum class Kind {
        Missing,    // no such file
        Read,       // `text` is what it holds
        Foreign,    // not the service's own (a link, another owner, writable by others): ignored
        Unreadable, // the service's own, but it cannot be read or is larger than allowed
    };
    Kind kind = Kind::Missing;
    std::string text;
    std::string problem;      // Foreign, Unreadable: why
    std::int64_t written = 0; // Read, Unreadable: when it was last written (seconds since 1970), when known
};

Found read(const std::filesystem::path& file, std::size_t maxBytes);
// False, with why in *error, when it could not be written whole; nothing is left half-written.
bool write(const std::filesystem::path& file, const std::string& text, std::string* error);
// Removes it (a missing file is no failure); false, with why in *error, when it stays.
bool remove(const std::filesystem::path& file, std::string* error);

} // namespace OwnFile
