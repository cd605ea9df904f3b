#pragma once

namespace Encrypt {

// Makes sure OpenSSL's library state is set up before keys are used. It never cleans OpenSSL up:
// libcurl in the same process uses OpenSSL too, and OpenSSL cannot be set up again once cleaned
// up; OpenSSL frees its state by itself when the process exits.
class InitOpenSSL {
public:
    InitOpenSSL();
};

} // namespace Encrypt
