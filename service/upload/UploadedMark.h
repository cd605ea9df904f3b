#pragma once

#include <filesystem>
#include <optional>
#include <string>

// That the server is done with an item in Outgoing: it went up and was verified, or it was
// rejected. The outcome is recorded before the item is disposed of and forgotten once the item
// is gone, so that after any restart or crash a recorded item is only disposed of, never sent
// again. Outcomes live in their folder's journal (OutcomeJournal), known by the item's whole name.
// A killed process loses none; a power cut at worst the last ~100 ms of them, whose items then go
// up once more: an item is never lost.
namespace UploadedMark {

enum class Outcome { Uploaded, Rejected };

// Whether `path` is one of the record's own files (or a mark an earlier version left), which a
// scan passes by.
bool isMark(const std::filesystem::path& path);

// Records the outcome, with the server's session that gave it while that is still to be closed;
// throws on failure.
void write(const std::filesystem::path& item, Outcome outcome, const std::string& openSession = {});
// The outcome recorded for the item, if any.
std::optional<Outcome> read(const std::filesystem::path& item);
// The session still to be closed that gave the item's outcome, or "".
std::string openSession(const std::filesystem::path& item);
// Forgets the item's outcome; false (and the reason in *error) when it is kept.
bool remove(const std::filesystem::path& item, std::string* error = nullptr);
// Forgets the outcome of an item that is gone (its disposal done, its forgetting not), so that a
// later item of the same name is not taken for a done one. False while such an outcome stays.
bool forgetIfGone(const std::filesystem::path& item);
// Every outcome recorded so far reaches the disk (at a stop).
void flush();

} // namespace UploadedMark
