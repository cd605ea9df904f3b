/*
 * Keeps accounts and upload sessions in a data folder and mirrors them in two in-memory maps under
 * one mutex. The constructor creates the folders and loads every readable session and account;
 * unreadable ones are skipped with a log line. save() writes a session's state.json through a
 * temporary file and a rename. Each session holds running SHA-1 digests per file name, and a
 * digest counts only while its FileStamp still matches the file: takeDigest() removes it when a
 * PUT starts, keepDigest() puts it back afterwards, and sha1Of() uses it or hashes the file from
 * disk.
 */
#include "Store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace refsrv {

namespace {

// Whole seconds since the Unix epoch.
int64_t now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An unopenable file yields "", which callers treat as missing: loadAccounts skips an empty pem,
// and jsonParse fails for sessions.
std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Write to a temporary name and rename, so a crash never leaves half a state file behind.
void writeAtomically(const fs::path& path, const std::string& text, mode_t mode = 0644)
{
    // The temporary file sits in the same folder, so the rename stays on one filesystem and
    // replaces the old file in one step.
    fs::path tmp = path;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::runtime_error("cannot write " + tmp.string());
    size_t done = 0;
    // The loop retries short writes and EINTR; a zero-byte write counts as failure.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + tmp.string());
        }
        done += size_t(n);
    }
    ::close(fd);
    fs::rename(tmp, path);
}

} // namespace

Store::Store(fs::path dir) : m_dir(std::move(dir))
{
    // Creating both folders first keeps the loaders' directory_iterator from throwing on a fresh
    // data folder.
    fs::create_directories(m_dir / "accounts");
    fs::create_directories(m_dir / "sessions");
    loadSessions();
    loadAccounts();
}

// One plain file name inside the session's folder: no separators, no "." or "..", nothing that
// a terminal or a log line would misread. Dots inside a name ("report..pdf") are fine.
bool Store::validName(std::string_view name)
{
    if (name.empty() || name.size() > 255 || name == "." || name == "..")
        return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}

bool Store::validSessionId(std::string_view id)
{
    // Uppercase hex is refused, so each session has one spelling; both loadSessions and session()
    // filter with this.
    return id.size() == 32 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool Store::validAccountId(std::string_view id)
{
    // Without '/' and without a leading dot, an id is always a single ordinary folder name under
    // accounts.
    if (id.empty() || id.size() > 64 || id[0] == '.')
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
               c == '.' || c == '@';
    });
}

void Store::loadSessions()
{
    for (const auto& entry : fs::directory_iterator(m_dir / "sessions")) {
        std::string id = entry.path().filename().string();
        // Stray files and folders with other names in sessions are skipped silently.
        if (!entry.is_directory() || !validSessionId(id))
            continue;
        std::string error;
        Json state = jsonParse(slurp(entry.path() / "state.json"), &error);
        if (!json_is_object(state.get())) {
            std::cerr << "refserver: ignoring session " << id << " with unreadable state.json " << error << "\n";
            continue;
        }
        auto s = std::make_shared<Session>();
        s->id = id;
        s->account = jsonString(state.get(), "account").value_or("");
        s->node = jsonInt(state.get(), "node").value_or(0);
        s->keyId = jsonInt(state.get(), "key_id").value_or(0);
        s->created = jsonInt(state.get(), "created").value_or(0);
        s->ended = jsonInt(state.get(), "ended").value_or(0);
        // Fields missing from state.json default to "", 0 and "open", so a state without "state"
        // counts as open.
        s->state = jsonString(state.get(), "state").value_or("open");
        s->verified = json_is_true(json_object_get(state.get(), "verified"));
        if (json_t* cf = json_object_get(state.get(), "client_files"))
            s->clientFiles = jsonCopy(cf);
        m_sessions.emplace(id, std::move(s));
    }
}

void Store::loadAccounts()
{
    for (const auto& entry : fs::directory_iterator(m_dir / "accounts")) {
        if (!entry.is_directory())
            continue;
        Json meta = jsonParse(slurp(entry.path() / "account.json"));
        std::string pem = slurp(entry.path() / "private.pem");
        auto id = jsonString(meta.get(), "AccountId");
        auto node = jsonInt(meta.get(), "SpoolerId");
        auto keyId = jsonInt(meta.get(), "KeyId");
        // This runs again from createAccount and accountByKeyId, so a key id that is already
        // loaded is skipped and the first account keeps it; a folder that lacks any field or the
        // pem is skipped silently.
        if (!id || !node || !keyId || pem.empty() || m_accounts.count(*keyId))
            continue;
        try {
            crypto::Pkey key = crypto::loadPrivatePem(pem);
            // Ownership moves from the Pkey into a shared_ptr that frees with EVP_PKEY_free, so
            // copies of Account share one key.
            m_accounts[*keyId] = Account{*id, *node, *keyId, std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free)};
        } catch (const std::exception& e) {
            std::cerr << "refserver: ignoring account " << entry.path().filename() << ": " << e.what() << "\n";
        }
    }
}

Account Store::createAccount(const NewAccount& request, crypto::Pkey& keyOut)
{
    std::lock_guard lock(m_mutex);
    Account a;
    a.id = request.id.value_or("acct-" + crypto::randomHex(6));
    if (!validAccountId(a.id))
        throw std::runtime_error("invalid account id: " + a.id);
    a.node = request.node.value_or(crypto::randomId());
    // Reloading first picks up accounts made by another process before a key id is chosen.
    loadAccounts();
    // With a requested keyId this runs once; otherwise it draws again until the id is unused, and
    // the check below refuses a requested id that is taken.
    do {
        a.keyId = request.keyId.value_or(crypto::randomId());
    } while (!request.keyId && m_accounts.count(a.keyId));
    if (m_accounts.count(a.keyId))
        throw std::runtime_error("key id already in use: " + std::to_string(a.keyId));
    // For example, a requested key id of 0 is refused here.
    if (a.node <= 0 || a.keyId <= 0)
        throw std::runtime_error("node and key ids must be positive");
    fs::path dir = m_dir / "accounts" / a.id;
    // A folder that exists is refused even when it did not load as an account.
    if (fs::exists(dir))
        throw std::runtime_error("account exists already: " + a.id);
    // The key is generated only after every check has passed, so a refused request writes nothing.
    keyOut = crypto::generateRsa(request.bits);
    fs::create_directories(dir);
    writeAtomically(dir / "private.pem", crypto::privatePem(keyOut.get()), 0600);
    writeAtomically(dir / "public.pem", crypto::publicPkcs1Pem(keyOut.get()));
    Json meta = jsonOwn(json_pack("{s:s, s:I, s:I, s:I}", "AccountId", a.id.c_str(), "SpoolerId", json_int_t(a.node),
                                  "KeyId", json_int_t(a.keyId), "created", json_int_t(now())));
    writeAtomically(dir / "account.json", jsonText(meta.get(), JSON_INDENT(4)) + "\n");
    // keyOut keeps its own reference and the shared_ptr frees another, so each can be released
    // independently.
    EVP_PKEY_up_ref(keyOut.get());
    a.key = std::shared_ptr<EVP_PKEY>(keyOut.get(), EVP_PKEY_free);
    m_accounts[a.keyId] = a;
    return a;
}

std::optional<Account> Store::accountByKeyId(int64_t keyId)
{
    std::lock_guard lock(m_mutex);
    auto it = m_accounts.find(keyId);
    if (it == m_accounts.end()) {
        // An account made by "--init-account" while the server runs.
        loadAccounts();
        it = m_accounts.find(keyId);
        if (it == m_accounts.end())
            return std::nullopt;
    }
    return it->second;
}

std::shared_ptr<Session> Store::createSession(const Account& account)
{
    auto s = std::make_shared<Session>();
    s->id = crypto::randomHex(16);
    s->account = account.id;
    s->node = account.node;
    s->keyId = account.keyId;
    s->created = now();
    // The folder is created before the lock is taken; the lock covers only save() and the map
    // insert. filesDir creates the session folder that state.json goes into.
    fs::create_directories(filesDir(*s));
    std::lock_guard lock(m_mutex);
    save(*s);
    m_sessions.emplace(s->id, s);
    return s;
}

std::shared_ptr<Session> Store::session(std::string_view id)
{
    // Malformed ids such as "../x" are refused before any lookup.
    if (!validSessionId(id))
        return nullptr;
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(id);
    return it == m_sessions.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Session>> Store::allSessions()
{
    std::lock_guard lock(m_mutex);
    // The pointers are copied so the caller can walk the sessions without holding the lock.
    std::vector<std::shared_ptr<Session>> out;
    for (auto& [id, s] : m_sessions)
        out.push_back(s);
    return out;
}

FileStamp stampOf(const struct stat& st)
{
    // mtime becomes nanoseconds (sec * 1000000000 + nsec), and the inode tells a replaced file
    // from one of the same size and time.
    return {uint64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, uint64_t(st.st_ino)};
}

std::vector<StoredFile> Store::storedFiles(const Session& s) const
{
    std::vector<StoredFile> out;
    std::error_code ec;
    // The error_code form turns a missing files folder into an empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator(filesDir(s), ec)) {
        struct stat st {};
        // Entries that vanished or are not regular files are skipped.
        if (::stat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        out.push_back({entry.path().filename().string(), stampOf(st)});
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
    return out;
}

std::optional<crypto::Sha1> Store::takeDigest(Session& s, std::string_view name, const FileStamp& stamp)
{
    std::lock_guard lock(m_mutex);
    // The entry is erased whether it matches or not, so a file being written never has a stale
    // digest.
    auto it = s.digests.find(name);
    if (it == s.digests.end())
        return std::nullopt;
    std::optional<crypto::Sha1> sha1;
    // If the file changed outside the last PUT (different size, mtime or inode), nothing is
    // returned and the caller has to hash from the start.
    if (it->second.stamp == stamp)
        sha1 = std::move(it->second.sha1);
    s.digests.erase(it);
    return sha1;
}

void Store::keepDigest(Session& s, std::string_view name, crypto::Sha1 sha1, const FileStamp& stamp)
{
    // When the digest's size() differs from the file size, no digest is kept and sha1Of hashes the
    // file from disk.
    if (sha1.size() != stamp.size)
        return;
    std::lock_guard lock(m_mutex);
    if (s.state != "open")
        return; // ended while this PUT ran: no more bytes come
    s.digests.insert_or_assign(std::string(name), RunningDigest{std::move(sha1), stamp});
}

std::optional<std::string> Store::sha1Of(const Session& s, const StoredFile& f)
{
    {
        std::lock_guard lock(m_mutex);
        auto it = s.digests.find(f.name);
        // The digest is used only when its stamp equals the one storedFiles() just read; the lock
        // is released before the disk is read.
        if (it != s.digests.end() && it->second.stamp == f.stamp)
            return it->second.sha1.hex();
    }
    return crypto::sha1File(filePath(s, f.name));
}

void Store::save(const Session& s)
{
    // These keys are the ones loadSessions() reads back.
    Json state =
        jsonOwn(json_pack("{s:s, s:s, s:I, s:I, s:I, s:s, s:I, s:b}", "id", s.id.c_str(), "account", s.account.c_str(),
                          "node", json_int_t(s.node), "key_id", json_int_t(s.keyId), "created", json_int_t(s.created),
                          "state", s.state.c_str(), "ended", json_int_t(s.ended), "verified", int(s.verified)));
    // client_files is written only once the service has sent its view.
    if (s.clientFiles)
        json_object_set(state.get(), "client_files", s.clientFiles.get());
    writeAtomically(m_dir / "sessions" / s.id / "state.json", jsonText(state.get(), JSON_INDENT(2)) + "\n");
}

} // namespace refsrv
