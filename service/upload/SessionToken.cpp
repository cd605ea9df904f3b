/*
 * Builds the "get_session" parameters: the key id, and a token of the current Unix time in
 * seconds, account and node as JSON, encrypted with the account's public RSA key and
 * base64-encoded. The parsed key is cached for the whole process under a mutex.
 */
#include "service/upload/SessionToken.h"

#include "foundation/encrypt/Base64.h"
#include "foundation/encrypt/Rsa.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace {

std::shared_ptr<const Encrypt::Rsa> publicKey(const std::string& keyData)
{
    // Reading a key is far dearer than using it, and every item of a run uses the same one.
    static std::mutex mutex;
    static std::string cachedData;
    static std::shared_ptr<const Encrypt::Rsa> cached;
    std::lock_guard lock(mutex);
    // The key text is compared, so a changed configuration's key is read afresh; callers still
    // holding the old shared_ptr keep a valid key.
    if (!cached || cachedData != keyData) {
        cached = std::make_shared<const Encrypt::Rsa>(keyData, Encrypt::Rsa::Key::Public);
        cachedData = keyData;
    }
    return cached;
}

} // namespace

json::Object sessionParams(const Settings& s)
{
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    json::Object tokenSource;
    tokenSource.set("time", static_cast<long long>(now.count())).set("account", s.account()).set("node", s.strNodeId());
    const MemBuffer<1> sealed = publicKey(s.keyData())->encrypt(tokenSource.toText());
    json::Object params;
    params.set("key_id", s.strKeyId()).set("token", base64::encode(sealed.data(), sealed.size()));
    return params;
}
