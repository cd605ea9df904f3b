#pragma once
// Reading of the DER key structures that come base64-encoded in key texts: a PKCS#8 private key
// holding a PKCS#1 RSA private key, and an X.509 SubjectPublicKeyInfo holding an RSA public key.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Encrypt::detail {

// The key's numbers as big-endian magnitudes pointing into the DER bytes: modulus and public
// exponent, then for a private key the private exponent, the two primes, the two CRT exponents
// and the coefficient.
struct DerRsaKey {
    std::vector<std::span<const std::uint8_t>> numbers;
    bool isPrivate() const { return numbers.size() > 2; }
};

std::optional<DerRsaKey> readPkcs8PrivateKey(std::span<const std::uint8_t> der);
std::optional<DerRsaKey> readSubjectPublicKeyInfo(std::span<const std::uint8_t> der);

} // namespace Encrypt::detail
