#include "foundation/encrypt/InitOpenSSL.h"

#include <openssl/crypto.h>

namespace Encrypt {

InitOpenSSL::InitOpenSSL()
{
    // Explicit, so that a failure shows here rather than in the first key operation.
    OPENSSL_init_crypto(0, nullptr);
}

} // namespace Encrypt
