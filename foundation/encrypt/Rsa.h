#pragma once

#include "foundation/NoCopy.h"
#include "foundation/encrypt/InitOpenSSL.h"
#include "foundation/encrypt/MemBuffer.h"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <openssl/types.h>

namespace Encrypt {

// RSA with PKCS#1 v1.5 padding. The key text is PEM ("RSA PUBLIC KEY", or an unencrypted RSA
// private key) or base64 of a DER key (SubjectPublicKeyInfo, or PKCS#8 for a private key).
// A private key does the private-key operations: encrypt signs, decrypt opens what the public
// key encrypted.
class Rsa : NoCopyAssignMove {
public:
    class Exc : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Which half of the key pair the text holds.
    enum class Key { Public, Private };

    Rsa(std::string_view keyText, Key key);
    Rsa(const void* keyBytes, std::size_t length, Key key);

    // Both give the modulus size in bytes.
    MemBuffer<1> encrypt(std::string_view text) const { return encrypt(text.data(), text.size()); }
    MemBuffer<1> encrypt(const void* bytes, std::size_t length) const;
    MemBuffer<1> decrypt(const void* bytes, std::size_t length) const;

private:
    struct KeyFree {
        void operator()(EVP_PKEY* key) const;
    };

    // One PKCS#1 v1.5 operation as OpenSSL splits it: set up, an optional extra step, run.
    struct Primitive {
        int (*init)(EVP_PKEY_CTX*);
        int (*run)(EVP_PKEY_CTX*, unsigned char*, std::size_t*, const unsigned char*, std::size_t);
        bool (*prepare)(EVP_PKEY_CTX*) = nullptr;
    };
    // Runs the operation into a buffer of the modulus size; throws Exc(failure) when it fails.
    MemBuffer<1> transform(const Primitive& primitive, const void* bytes, std::size_t length,
                           const char* failure) const;

    void setFromPem(std::string_view keyText);
    void setFromXceedKey(std::string_view keyText);
    std::size_t modulusBytes() const;

    InitOpenSSL m_init;
    bool m_private;
    std::unique_ptr<EVP_PKEY, KeyFree> m_key;
};

} // namespace Encrypt
