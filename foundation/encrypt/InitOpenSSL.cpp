#include "foundation/encrypt/InitOpenSSL.h"

#include <atomic>

#include <openssl/crypto.h>

namespace Encrypt {

namespace {
std::atomic<long> g_holders{0};
} // namespace

InitOpenSSL::InitOpenSSL() { g_holders.fetch_add(1); }

InitOpenSSL::InitOpenSSL(const InitOpenSSL&) : InitOpenSSL() {}

InitOpenSSL::~InitOpenSSL() {
    if (g_holders.fetch_sub(1) == 1)
        OPENSSL_cleanup();
}

} // namespace Encrypt
