#pragma once

namespace Encrypt {

// Keeps OpenSSL's library state alive. The last holder to go calls OpenSSL's global clean-up,
// after which OpenSSL cannot be used again in the process: a program that uses RSA holds one
// for its whole run, and every Rsa holds another.
class InitOpenSSL {
public:
    InitOpenSSL();
    ~InitOpenSSL();
    InitOpenSSL(const InitOpenSSL&);
    InitOpenSSL& operator=(const InitOpenSSL&) = default;
};

} // namespace Encrypt
