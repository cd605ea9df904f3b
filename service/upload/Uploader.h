#pragma once

#include "common/settings/Settings.h"
#include "foundation/NoCopy.h"
#include "foundation/json/Json.h"
#include "service/upload/UploadSession.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

class CVZuziSvc;
namespace Encrypt {
class Rsa;
class sha1;
} // namespace Encrypt

// Carries one item through server upload sessions: opens a session with an RSA token, checks
// and packs the content, sends every file with a resumable PUT, compares the server's list of
// names, sizes and SHA-1 digests with its own, and closes (or discards) the session.
class Uploader : public UploadSessionI, NoCopyAssignMove {
public:
    Uploader(std::filesystem::path itemPath, CVZuziSvc& svc, UploadProgress progress);

    bool upload() override;
    std::int64_t retryAfter() const override { return m_retryAfter; }
    const std::filesystem::path& itemPath() const override { return m_itemPath; }

    // The service's factory for real sessions.
    static std::unique_ptr<UploadSessionI> make(const std::filesystem::path& outPath, CVZuziSvc& svc,
                                                UploadProgress progress);

private:
    struct FileRecord {
        std::uint64_t size = 0;
        std::string sha1;
    };

    const Settings& settings() const;
    bool attempt();
    static std::shared_ptr<const Encrypt::Rsa> publicKey(const std::string& keyData);
    bool getSession();
    void applyReconfig(const json::Object& reconfig, bool& ok);
    void prepareContent();
    void moveIntoSessionFolder(const std::filesystem::path& offending);
    void zipUploadPath();
    bool uploadFolder();
    bool uploadFile(const std::filesystem::path& file, std::uint64_t folderBytesDone, std::uint64_t folderTotal);
    std::uint64_t bytesOnServer(const std::filesystem::path& file);
    static void addFileTail(Encrypt::sha1& digest, const std::filesystem::path& file, std::uint64_t from);
    void verifySession();
    void endSession(bool discard);
    json::Object callRpc(const std::string& method, const json::Object& params) const;
    std::string siteUrl(const std::string& path) const;

    std::unique_ptr<Settings> m_ownSettings; // a configuration the server sent during this item's life
    std::map<std::string, FileRecord> m_files;
    CVZuziSvc& m_svc;
    std::filesystem::path m_itemPath;
    std::filesystem::path m_uploadPath;
    std::string m_sessionId;
    bool m_useSecondary = false;
    std::string m_site; // of the current attempt
    std::int64_t m_retryAfter = RETRY_AFTER_NOT_SET;
    UploadProgress m_progress;
};
