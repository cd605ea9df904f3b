#include "foundation/encrypt/Rsa.h"

#include "foundation/encrypt/Base64.h"
#include "foundation/encrypt/DerKey.h"
#include "foundation/encrypt/InitOpenSSL.h"
#include "foundation/log/Log.h"

#include <limits>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace Encrypt {

namespace {

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct DecoderFree {
    void operator()(OSSL_DECODER_CTX* ctx) const { OSSL_DECODER_CTX_free(ctx); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct OpenSslFree {
    void operator()(void* memory) const { OPENSSL_free(memory); }
};
struct BnFree {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Empties this thread's OpenSSL error queue; its texts one per line, or nothing.
std::string takeOpenSslErrors()
{
    std::string texts;
    char text[256];
    while (const unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, text, sizeof text);
        if (!texts.empty())
            texts += '\n';
        texts += text;
    }
    return texts;
}

// Errors left by earlier, unrelated OpenSSL calls of this thread must not be taken for ours.
void discardStaleErrors()
{
    const std::string errors = takeOpenSslErrors();
    if (!errors.empty())
        Log::line(LogPriority::Warning) << "RSA engine discarding the following errors:\n" << errors;
}

void logEngineErrors()
{
    const std::string errors = takeOpenSslErrors();
    if (!errors.empty())
        Log::line(LogPriority::Error) << "RSA engine errors:\n" << errors;
}

// Key texts are never encrypted: there is nobody to ask for a pass phrase.
int noPassphrase(char*, size_t, size_t*, const OSSL_PARAM*, void*) { return 0; }

// The decoded key, to be owned by the caller, or null.
EVP_PKEY* decodeKey(std::string_view data, const char* type, const char* structure, int selection)
{
    EVP_PKEY* key = nullptr;
    const std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> decoder(
        OSSL_DECODER_CTX_new_for_pkey(&key, type, structure, "RSA", selection, nullptr, nullptr));
    if (!decoder || !OSSL_DECODER_CTX_set_passphrase_cb(decoder.get(), noPassphrase, nullptr))
        return nullptr;
    auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t left = data.size();
    if (OSSL_DECODER_from_data(decoder.get(), &bytes, &left))
        return key;
    EVP_PKEY_free(key);
    return nullptr;
}

using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// OpenSSL from 3.2 on answers a bad padding on decryption with random bytes instead of an error
// unless told otherwise; a wrong key or a damaged token must stay a "Decryption failure".
bool reportPaddingFailures([[maybe_unused]] EVP_PKEY_CTX* ctx)
{
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
    unsigned int implicitRejection = 0;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &implicitRejection),
        OSSL_PARAM_construct_end(),
    };
    return EVP_PKEY_CTX_set_params(ctx, params) > 0;
#else
    return true;
#endif
}

} // namespace

struct Rsa::Engine {
    // One PKCS#1 v1.5 operation as OpenSSL splits it: set up, an optional extra step, run.
    struct Primitive {
        int (*init)(EVP_PKEY_CTX*);
        int (*run)(EVP_PKEY_CTX*, unsigned char*, std::size_t*, const unsigned char*, std::size_t);
        bool (*prepare)(EVP_PKEY_CTX*) = nullptr;
    };

    explicit Engine(bool isPrivate) : m_private(isPrivate) {}

    void setFromPem(std::string_view keyText);
    void setFromXceedKey(std::string_view keyText);
    std::size_t modulusBytes() const { return static_cast<std::size_t>(EVP_PKEY_get_size(m_key.get())); }
    // Runs the operation into a buffer of the modulus size; throws Exc(failure) when it fails.
    MemBuffer<1> transform(const Primitive& primitive, const void* bytes, std::size_t length,
                           const char* failure) const;

    InitOpenSSL m_init;
    bool m_private;
    std::unique_ptr<EVP_PKEY, PkeyFree> m_key;
};

Rsa::Rsa(const void* keyBytes, std::size_t length, Key key)
    : Rsa(std::string_view(static_cast<const char*>(keyBytes), length), key)
{
}

Rsa::Rsa(std::string_view keyText, Key key)
{
    auto engine = std::make_unique<Engine>(key == Key::Private);
    discardStaleErrors();
    try {
        // OpenSSL counts sizes in int; no key comes anywhere near that.
        if (keyText.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
            throw Exc("RSA failure: invalid key");
        if (keyText.starts_with("-----"))
            engine->setFromPem(keyText);
        else
            engine->setFromXceedKey(keyText);
        if (!engine->m_key)
            throw Exc("RSA failure: invalid key");
    } catch (const Exc&) {
        logEngineErrors();
        throw;
    }
    logEngineErrors();
    m_engine = std::move(engine);
}

Rsa::~Rsa() = default;

void Rsa::Engine::setFromPem(std::string_view keyText)
{
    if (m_private) {
        // An unencrypted RSA private key, PKCS#1 or PKCS#8.
        m_key.reset(decodeKey(keyText, "PEM", nullptr, EVP_PKEY_KEYPAIR));
        return;
    }
    // A public key must be the PKCS#1 form, the block named "RSA PUBLIC KEY"; other blocks are passed over.
    const std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long derSize = 0;
    while (bio && PEM_read_bio(bio.get(), &name, &header, &der, &derSize)) {
        const std::unique_ptr<char, OpenSslFree> nameOwner(name), headerOwner(header);
        const std::unique_ptr<unsigned char, OpenSslFree> derOwner(der);
        if (std::string_view(name) == PEM_STRING_RSA_PUBLIC) {
            m_key.reset(decodeKey({reinterpret_cast<const char*>(der), static_cast<std::size_t>(derSize)}, "DER",
                                  "type-specific", EVP_PKEY_PUBLIC_KEY));
            return;
        }
    }
}

void Rsa::Engine::setFromXceedKey(std::string_view keyText)
{
    const MemBuffer<0> der = base64::decode(keyText.data(), keyText.size());
    const PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    const std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> builder(OSSL_PARAM_BLD_new());
    if (!ctx || !builder)
        throw Exc("RSA encryption mem error! RSA_new() failed.");

    const std::span<const std::uint8_t> bytes(der.data(), static_cast<std::size_t>(der.size()));
    std::optional<detail::DerRsaKey> parts;
    if (m_private)
        parts = detail::readPkcs8PrivateKey(bytes);
    if (!parts)
        parts = detail::readSubjectPublicKeyInfo(bytes);
    if (!parts)
        throw Exc("RSA encryption key format conversion error!");

    static const char* const NAMES[] = {
        OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
        OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
        OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
    };
    std::vector<std::unique_ptr<BIGNUM, BnFree>> numbers;
    for (std::size_t i = 0; i < parts->numbers.size(); ++i) {
        const auto& magnitude = parts->numbers[i];
        numbers.emplace_back(BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr));
        if (!numbers.back() || !OSSL_PARAM_BLD_push_BN(builder.get(), NAMES[i], numbers.back().get()))
            return;
    }
    const std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(builder.get()));
    EVP_PKEY* key = nullptr;
    if (params && EVP_PKEY_fromdata_init(ctx.get()) > 0 &&
        EVP_PKEY_fromdata(ctx.get(), &key, parts->isPrivate() ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) >
            0)
        m_key.reset(key);
}

MemBuffer<1> Rsa::encrypt(const void* bytes, std::size_t length) const
{
    const std::size_t k = m_engine->modulusBytes();
    if (length > k) {
        Log::line(LogPriority::Error) << "RSA failed to encrypt data with too big size " << length << " since it is > "
                                      << k;
        throw Exc("Encryption failure");
    }
    // With a private key: the signing primitive (PKCS#1 type 1 padding, no digest).
    static constexpr Engine::Primitive withPrivate{EVP_PKEY_sign_init, EVP_PKEY_sign};
    static constexpr Engine::Primitive withPublic{EVP_PKEY_encrypt_init, EVP_PKEY_encrypt};
    return m_engine->transform(m_engine->m_private ? withPrivate : withPublic, bytes, length, "RSA Encryption failure");
}

MemBuffer<1> Rsa::decrypt(const void* bytes, std::size_t length) const
{
    const std::size_t k = m_engine->modulusBytes();
    if (length != k) {
        Log::line(LogPriority::Error) << "RSA failed to decrypt data with invalid size " << length
                                      << " since it is != " << k;
        throw Exc("Decryption failure");
    }
    static constexpr Engine::Primitive withPrivate{EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, reportPaddingFailures};
    static constexpr Engine::Primitive withPublic{EVP_PKEY_verify_recover_init, EVP_PKEY_verify_recover};
    return m_engine->transform(m_engine->m_private ? withPrivate : withPublic, bytes, length, "Decryption failure");
}

MemBuffer<1> Rsa::Engine::transform(const Primitive& primitive, const void* bytes, std::size_t length,
                                    const char* failure) const
{
    discardStaleErrors();
    const std::size_t k = modulusBytes();
    auto result = MemBuffer<1>::forOverwrite(k);
    std::size_t produced = k;
    const auto* in = static_cast<const unsigned char*>(bytes);
    const PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key.get(), nullptr));
    const bool done = ctx && primitive.init(ctx.get()) > 0 &&
                      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
                      (!primitive.prepare || primitive.prepare(ctx.get())) &&
                      primitive.run(ctx.get(), result.data(), &produced, in, length) > 0;
    logEngineErrors();
    if (!done)
        throw Exc(failure);
    result.resize(produced);
    return result;
}

} // namespace Encrypt
