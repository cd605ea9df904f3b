#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// An administrator's pause, kept in the product folder so that a restart keeps the service
// paused until it is resumed. The file is the service's own: written whole and flushed before it
// takes its name, readable by its owner alone, and read strictly.
namespace StoredPause {

struct Record {
    std::int64_t since = 0; // when the pause was ordered, seconds since 1970
    std::string by;         // who ordered it, as the log names a client
};

// What a start finds.
struct Found {
    enum class Kind {
        None,    // no stored pause: the service runs
        Pause,   // a pause: the service stays paused
        Damaged, // the service's own file, unreadable: it stays paused, as its writer meant
        Foreign, // not the service's own (a link, another owner, writable by others): ignored
    };
    Kind kind = Kind::None;
    Record record;       // Pause; for Damaged, `since` is when the file was written and `by` empty
    std::string problem; // Damaged, Foreign: why
};

// The file beside the service's configuration file.
std::filesystem::path file();

Found read(const std::filesystem::path& file);
// False, with why in *error, when it could not be written whole; nothing is left half-written.
bool write(const std::filesystem::path& file, const Record& record, std::string* error);
// Removes it (a missing file is no failure); false, with why in *error, when it stays.
bool remove(const std::filesystem::path& file, std::string* error);

} // namespace StoredPause
