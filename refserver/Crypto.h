#pragma once
// The few OpenSSL operations the reference server needs. It deliberately shares nothing with
// the service's own SHA-1, base64 and RSA code, so that it checks the service independently.

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace refsrv::crypto {

std::string randomHex(size_t bytes);
// A positive id below 2^31, for node and key ids.
int64_t randomId();

struct PkeyRelease {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyRelease>;

Pkey generateRsa(int bits);
Pkey loadPrivatePem(const std::string& pem);
std::string privatePem(EVP_PKEY* key);       // PKCS#8 "PRIVATE KEY"
std::string publicPkcs1Pem(EVP_PKEY* key);   // PKCS#1 "RSA PUBLIC KEY"
std::string publicSpkiBase64(EVP_PKEY* key); // base64 of the DER SubjectPublicKeyInfo, one line

// RSA PKCS#1 v1.5 with the private key; nothing when the input is not a valid block for the key.
std::optional<std::string> rsaDecrypt(EVP_PKEY* key, std::string_view cipher);

// Strict base64 (RFC 4648 alphabet, "=" padding); line breaks are tolerated, nothing else.
std::optional<std::string> base64Decode(std::string_view text);
std::string base64Encode(std::string_view bytes);

// A SHA-1 fed piece by piece; its hex digest can be read at any point and the hash goes on.
class Sha1 {
public:
    Sha1();
    void update(const void* data, size_t size);
    // The digest of the bytes so far in lower-case hex (40 characters), as the service sends it.
    std::string hex() const;
    uint64_t size() const { return m_size; } // bytes hashed

private:
    struct CtxRelease {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, CtxRelease> m_ctx;
    uint64_t m_size = 0;
};

// SHA-1 of a file's bytes in lower-case hex; nothing when it cannot be read.
std::optional<std::string> sha1File(const std::filesystem::path& path);

} // namespace refsrv::crypto
