#pragma once

#include "common/settings/Settings.h"
#include "foundation/NoCopy.h"
#include "foundation/inet/ServerClient.h"
#include "foundation/json/Json.h"
#include "foundation/platform/ItemTree.h"
#include "service/upload/ItemOnDisk.h"
#include "service/upload/UploadHost.h"
#include "service/upload/UploadSession.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Encrypt {
class sha1;
}

// Carries one item through server upload sessions: opens a session with an RSA token, checks
// and packs the content, sends every file with a resumable PUT, compares the server's list of
// names, sizes and SHA-1 digests with its own, and closes (or discards) the session.
class Uploader : public UploadSessionI, NoCopyAssignMove {
public:
    Uploader(ItemOnDisk& onDisk, UploadRunI& host, UploadReportsI& reports, ItemHandle item, UploadProgress progress);

    boost::asio::awaitable<bool> upload(ItemWait wait) override;
    RetryOrder retryOrder() const override { return m_retryOrder; }
    std::string rejectionCause() const override { return m_rejectionCause; }
    std::vector<std::string> leftOut() const override { return m_leftOut; }
    boost::asio::awaitable<void> closeSessionLeftOpen(ItemWait wait) override;

    // For tests: called with the folder or file about to be read, once it is listed and before
    // anything in it is opened. Nothing but a test's own code can set it.
    using ListedHook = std::function<void(const std::filesystem::path& listed)>;
    static void setListedHook(ListedHook hook);

    // The service's factory for real sessions.
    static std::unique_ptr<UploadSessionI> make(ItemOnDisk& onDisk, UploadRunI& host, UploadReportsI& reports,
                                                ItemHandle item, UploadProgress progress);

private:
    struct FileRecord {
        std::uint64_t size = 0;
        std::string sha1;
    };
    // A PUT the server refused for good (a 4xx that no retry changes), and in how many attempts
    // in a row, each in a session of its own, it was refused the same way.
    struct Refusal {
        long status = 0;
        std::string answer;
        int attempts = 0;
    };

    const Settings& settings() const;
    boost::asio::awaitable<bool> attempt(const ItemWait& wait);
    bool getSession();
    // Takes up the settings the server sends; true when it paused the uploads.
    bool applyReconfig(const json::Object& reconfig);
    // Rejects the item when a name in it is no UTF-8 (no server call can carry it); true then.
    bool rejectUnsendableName();
    void prepareContent();
    void moveIntoSessionFolder(const std::filesystem::path& offending);
    void zipUploadPath();
    // Logs and keeps an entry of a folder that does not go up: an empty file, links, pipes,
    // sockets, devices, hard links.
    void leaveOut(const ItemEntry& entry);
    // The upload path's entries (itself first) as they are read from now on.
    std::vector<ItemEntry> listForReading(ListDepth depth) const;
    boost::asio::awaitable<bool> uploadFolder(const ItemWait& wait);
    boost::asio::awaitable<bool> uploadFile(const ItemWait& wait, const ItemEntry& listed,
                                            std::uint64_t folderBytesDone, std::uint64_t folderTotal);
    std::uint64_t bytesOnServer(const std::filesystem::path& file);
    // False when the service stopped meanwhile.
    bool addFileTail(Encrypt::sha1& digest, const ItemFile& file, std::uint64_t from) const;
    void verifySession();
    // Records the outcome, with the session to close (none for an item no session was opened for).
    void markVerified() const;
    // The session that gave the recorded outcome is closed (or given up): a restart leaves it be.
    void markSessionEnded() const;
    void noteRefusal(const std::optional<Refusal>& refused);
    // False when it was cut short by a stop: the session is still to be closed.
    boost::asio::awaitable<bool> endSession(const ItemWait& wait, bool discard);
    // Readies the calling thread's handle (an item may resume on any worker) and ties the
    // request to the service's state.
    void prepareCall(Inet::RequestI& request) const;

    std::unique_ptr<Settings> m_ownSettings; // a configuration the server sent during this item's life
    std::map<std::string, FileRecord> m_files;
    UploadRunI& m_host;
    UploadReportsI& m_reports;
    const ItemHandle m_item;
    ItemOnDisk& m_onDisk; // moved into a session folder or packed into an archive by an attempt
    std::string m_sessionId;
    // At the site of the current attempt.
    Inet::ServerClient m_server{[this](Inet::RequestI& request) { prepareCall(request); }};
    RetryOrder m_retryOrder;
    std::string m_rejectionCause;
    std::vector<std::string> m_leftOut; // of the current attempt: each entry's name and why
    Refusal m_refusal;
    std::optional<Refusal> m_attemptRefusal; // of the current attempt
    UploadProgress m_progress;
};
