#pragma once
// The data folder: accounts with their keys, upload sessions with their stored files.
//
//   DIR/accounts/<AccountId>/account.json  {"AccountId","SpoolerId","KeyId","created"}
//   DIR/accounts/<AccountId>/private.pem   the account's RSA private key (PKCS#8, mode 0600)
//   DIR/accounts/<AccountId>/public.pem    its public key as handed to the service (PKCS#1 PEM)
//   DIR/sessions/<session id>/state.json   {"id","account","node","key_id","created","state",
//                                           "ended","verified","client_files"}
//   DIR/sessions/<session id>/files/<name> the bytes stored for each file, written as they arrive
//
// Everything lives on disk, so a restarted server knows every session and resumes uploads from
// the bytes already stored. state is "open", "completed" or "discarded"; "verified" and
// "client_files" (the service's last "session_state") are written when the session ends.
//
// Each file's SHA-1 is kept up as its bytes arrive, so that "session_state" need not read the
// file again; after a restart, or whenever a file holds bytes the running digest did not see,
// the file is hashed from disk.

#include "Crypto.h"
#include "Json.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace refsrv {

namespace fs = std::filesystem;

struct Account {
    std::string id;
    int64_t node = 0;
    int64_t keyId = 0;
    std::shared_ptr<EVP_PKEY> key;
};

// Tells one state of a stored file from another: a running digest counts only while the file is
// still exactly as the PUT that fed it left it.
struct FileStamp {
    uint64_t size = 0;
    int64_t mtimeNs = 0;
    uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp stampOf(const struct stat& st);

struct RunningDigest {
    crypto::Sha1 sha1;
    FileStamp stamp; // of the file when the digest had seen all of it
};

struct Session {
    std::string id;
    std::string account;
    int64_t node = 0;
    int64_t keyId = 0;
    int64_t created = 0;
    int64_t ended = 0;
    std::string state = "open";
    bool verified = false;
    Json clientFiles;                                          // the service's own view, from its last "session_state"
    std::set<std::string> busy;                                // names with a PUT in progress (not persisted)
    std::map<std::string, RunningDigest, std::less<>> digests; // not persisted either
};

struct StoredFile {
    std::string name;
    FileStamp stamp;
};

class Store {
public:
    explicit Store(fs::path dir);

    struct NewAccount {
        std::optional<std::string> id;
        std::optional<int64_t> node;
        std::optional<int64_t> keyId;
        int bits = 2048;
    };
    // Creates the account's folder and key pair; returns it with the key pair.
    Account createAccount(const NewAccount& request, crypto::Pkey& keyOut);
    std::optional<Account> accountByKeyId(int64_t keyId);

    std::shared_ptr<Session> createSession(const Account& account);
    std::shared_ptr<Session> session(std::string_view id);
    std::vector<std::shared_ptr<Session>> allSessions();

    fs::path filesDir(const Session& s) const { return m_dir / "sessions" / s.id / "files"; }
    fs::path filePath(const Session& s, std::string_view name) const { return filesDir(s) / std::string(name); }
    std::vector<StoredFile> storedFiles(const Session& s) const;

    // The running digest for a PUT into a file that is now as `stamp` says: the one that saw
    // every byte of it, or nothing. Either way the file has none until keepDigest().
    std::optional<crypto::Sha1> takeDigest(Session& s, std::string_view name, const FileStamp& stamp);
    // Keeps the digest of a file now as `stamp` says, when it saw exactly its bytes.
    void keepDigest(Session& s, std::string_view name, crypto::Sha1 sha1, const FileStamp& stamp);
    // The SHA-1 of a stored file in hex, from its running digest when that is still good, else
    // read from disk; nothing when the file cannot be read.
    std::optional<std::string> sha1Of(const Session& s, const StoredFile& f);

    // Guards every Session field; held only for short bookkeeping, never during file I/O.
    std::mutex& mutex() { return m_mutex; }
    // Writes state.json atomically; the caller holds mutex().
    void save(const Session& s);

    static bool validName(std::string_view name);
    static bool validSessionId(std::string_view id);
    static bool validAccountId(std::string_view id);

private:
    void loadSessions();
    void loadAccounts();

    fs::path m_dir;
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Session>, std::less<>> m_sessions;
    std::map<int64_t, Account> m_accounts; // by key id
};

} // namespace refsrv
