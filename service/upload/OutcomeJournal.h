#pragma once

#include "service/upload/UploadedMark.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The outcomes the server gave for the items of one folder, kept in an append-only file there
// (".outcomes"), which the scans pass by (hidden). A record is written to the file at once, so a
// killed process loses none; it reaches the disk with the next sync, which takes everything
// recorded since the one before with one flush. When the file is opened (at a start) and when it
// has grown, it is written anew with the records in force only; with none in force, it goes.
//
// A line is "U " (uploaded), "R " (rejected) or "- " (forgotten), then the item's name in hex,
// then a newline: any name fits, and a line cut short by a crash is told from a whole one. An
// outcome whose session is still to be closed is followed by "S ", the item's name in hex, a
// blank and the session's id in hex (a line earlier versions pass over).
class OutcomeJournal {
public:
    using Outcome = UploadedMark::Outcome;

    static constexpr const char* FILE_NAME = ".outcomes";

    // Opens the folder's record, or makes it. What it held for items that are gone is dropped,
    // and marks an earlier version left beside items are taken up (and removed). Throws when the
    // record cannot be opened or written.
    explicit OutcomeJournal(const std::filesystem::path& folder);
    ~OutcomeJournal();
    OutcomeJournal(const OutcomeJournal&) = delete;
    OutcomeJournal& operator=(const OutcomeJournal&) = delete;

    // Records the item's outcome, with the session that gave it while that is still to be
    // closed, or forgets it (nullopt). Throws, with nothing recorded, when the file cannot take it.
    void record(const std::string& item, std::optional<Outcome> outcome, const std::string& openSession = {});
    std::optional<Outcome> find(const std::string& item) const;
    // The session still to be closed that gave the item's outcome, or "".
    std::string openSession(const std::string& item) const;

    // Flushes what was recorded since the last sync (and writes the file anew when it grew, or
    // was removed under us). Failures are logged, and the records flushed again at the next sync.
    void sync();

    // The record of `folder` shared by the whole process; throws as the constructor does.
    static OutcomeJournal& of(const std::filesystem::path& folder);
    // Syncs every shared record now; otherwise that happens ~100 ms after something is recorded.
    static void syncAll();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

namespace UploadedMark {
// A name as lower-case hex digits, and back (nothing when the text is no such digits).
std::string toHex(std::string_view bytes);
std::optional<std::string> fromHex(std::string_view digits);

// The items and outcomes the marks of earlier versions in `folder` name, and the mark files to
// remove once they are recorded anew.
struct OldMarks {
    std::vector<std::pair<std::string, Outcome>> outcomes;
    std::vector<std::filesystem::path> files;
};
OldMarks findOldMarks(const std::filesystem::path& folder);
} // namespace UploadedMark
