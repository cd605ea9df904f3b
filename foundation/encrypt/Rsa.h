#pragma once

#include "foundation/NoCopy.h"
#include "foundation/encrypt/MemBuffer.h"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string_view>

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
    ~Rsa();

    // Both give the modulus size in bytes.
    MemBuffer<1> encrypt(std::string_view text) const { return encrypt(text.data(), text.size()); }
    MemBuffer<1> encrypt(const void* bytes, std::size_t length) const;
    MemBuffer<1> decrypt(const void* bytes, std::size_t length) const;

private:
    // The key as the crypto library holds it, and the operations on it.
    struct Engine;
    std::unique_ptr<const Engine> m_engine;
};

} // namespace Encrypt
