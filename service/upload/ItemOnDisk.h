#pragma once

#include "foundation/NoCopy.h"
#include "foundation/platform/ItemTree.h"
#include "service/upload/UploadedMark.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// An item in Outgoing and its one owner there, shared by the item and its session: where it is
// (packed into an archive or moved into a session folder, it is there from then on), the outcome
// recorded for it, and its disposal into a folder that keeps it, or its deletion.
class ItemOnDisk : NoCopyAssignMove {
public:
    // `path` is where the item is in Outgoing, or is moved to from Incoming.
    explicit ItemOnDisk(std::filesystem::path path) : m_path(std::move(path)) {}

    const std::filesystem::path& path() const { return m_path; }
    // The item is now at `path`: a session folder it was moved into.
    void movedTo(std::filesystem::path path) { m_path = std::move(path); }

    // An archive of an earlier item of this name, whole or being made, is still in the way of this one.
    bool archiveInTheWay() const;
    // Packs the item into its archive, which takes its place: `list` lists it for reading (the
    // item first) once the archive's name is known to be free. Throws when the archive cannot be
    // made or `goOn` ends it first; nothing is left of the archive then.
    void packIntoArchive(const std::function<std::vector<ItemEntry>()>& list, const std::function<bool()>& goOn);
    // For the start of a run, before Outgoing is listed: an archive an earlier run made whole
    // takes its name and its packed item goes; a partial one goes, its item being still there.
    static void finishPacking(const std::filesystem::path& outgoing);

    std::optional<UploadedMark::Outcome> recordedOutcome() const { return UploadedMark::read(m_path); }
    // The server's session that gave the outcome while it is still to be closed, or "".
    std::string sessionLeftOpen() const { return UploadedMark::openSession(m_path); }
    // A failure is logged (the item may then go up again after a restart), never thrown.
    void recordOutcome(UploadedMark::Outcome outcome, const std::string& openSession = {}) const;
    // False, with the reason in *error, when the outcome is kept.
    bool forgetOutcome(std::string* error) const { return UploadedMark::remove(m_path, error); }
    // See UploadedMark::forgetIfGone.
    bool forgetOutcomeOfAnItemGone() const { return UploadedMark::forgetIfGone(m_path); }

    // Bytes of its regular files; what cannot be read counts 0.
    std::uint64_t bytes() const;
    // Its name, or those of the entries of a folder, as logs and mails show them.
    std::string names() const;
    // Moves it into `folder` under a free name, or deletes it when `folder` is empty; returns
    // where it is kept (empty when deleted). Throws when it cannot, the item staying in Outgoing.
    std::filesystem::path dispose(const std::filesystem::path& folder);

private:
    // The archive, whole under its partial name and its item put aside, takes its name; the item
    // goes (what is left of it is removed at the next start). Throws when it cannot take its name.
    static void finishArchive(const std::filesystem::path& partial);
    // Deletes it through descriptors, never following it; throws when it cannot.
    void remove();

    std::filesystem::path m_path;
};
