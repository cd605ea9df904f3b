#include "Crypto.h"

#include "foundation/ScopedFd_posix.h"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace refsrv::crypto {

namespace {

struct BioRelease {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioRelease>;

struct CtxRelease {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxRelease>;

std::string bioText(BIO* bio)
{
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, n > 0 ? size_t(n) : 0);
}

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("OpenSSL: ") + what); }

constexpr size_t kReadPiece = 1 << 20;

} // namespace

std::string randomHex(size_t bytes)
{
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), int(bytes)) != 1)
        fail("RAND_bytes failed");
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

int64_t randomId()
{
    uint32_t n = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1)
        fail("RAND_bytes failed");
    n &= 0x7fffffffu;
    return n < 1000 ? n + 1000 : n;
}

Pkey generateRsa(int bits)
{
    Pkey key(EVP_RSA_gen(unsigned(bits)));
    if (!key)
        fail("RSA key generation failed");
    return key;
}

Pkey loadPrivatePem(const std::string& pem)
{
    Bio bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key)
        fail("cannot read the private key");
    return key;
}

std::string privatePem(EVP_PKEY* key)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
        fail("cannot write the private key");
    return bioText(bio.get());
}

std::string publicPkcs1Pem(EVP_PKEY* key)
{
    // "type-specific" is PKCS#1 for RSA: the PEM label reads "RSA PUBLIC KEY", a form the service reads.
    OSSL_ENCODER_CTX* enc =
        OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "PEM", "type-specific", nullptr);
    if (!enc)
        fail("no PKCS#1 encoder");
    Bio bio(BIO_new(BIO_s_mem()));
    int ok = OSSL_ENCODER_to_bio(enc, bio.get());
    OSSL_ENCODER_CTX_free(enc);
    if (!ok)
        fail("cannot write the public key");
    return bioText(bio.get());
}

std::string publicSpkiBase64(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key, &der);
    if (n <= 0)
        fail("cannot write the public key");
    std::string out = base64Encode(std::string_view(reinterpret_cast<char*>(der), size_t(n)));
    OPENSSL_free(der);
    return out;
}

std::optional<std::string> rsaDecrypt(EVP_PKEY* key, std::string_view cipher)
{
    if (cipher.size() != size_t(EVP_PKEY_get_size(key)))
        return std::nullopt;
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
        return std::nullopt;
    size_t len = 0;
    auto in = reinterpret_cast<const unsigned char*>(cipher.data());
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, cipher.size()) <= 0)
        return std::nullopt;
    std::string out(len, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, cipher.size()) <= 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::optional<std::string> base64Decode(std::string_view text)
{
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    if (!ctx)
        return std::nullopt;
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int n = 0, tail = 0;
    EVP_DecodeInit(ctx);
    int rc = EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                              reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (rc >= 0)
        rc = EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
    EVP_ENCODE_CTX_free(ctx);
    if (rc < 0)
        return std::nullopt;
    out.resize(size_t(n + tail));
    return out;
}

std::string base64Encode(std::string_view bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

Sha1::Sha1() : m_ctx(EVP_MD_CTX_new())
{
    if (!m_ctx || EVP_DigestInit_ex(m_ctx.get(), EVP_sha1(), nullptr) != 1)
        fail("cannot start a SHA-1");
}

void Sha1::update(const void* data, size_t size)
{
    if (EVP_DigestUpdate(m_ctx.get(), data, size) != 1)
        fail("SHA-1 update failed");
    m_size += size;
}

std::string Sha1::hex() const
{
    // Finish a copy, so that more bytes can still follow.
    std::unique_ptr<EVP_MD_CTX, CtxRelease> done(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!done || EVP_MD_CTX_copy_ex(done.get(), m_ctx.get()) != 1 || EVP_DigestFinal_ex(done.get(), digest, &len) != 1)
        fail("SHA-1 final failed");
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned i = 0; i < len; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

std::optional<std::string> sha1File(const std::filesystem::path& path)
{
    ScopedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        return std::nullopt;
    Sha1 sha1;
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kReadPiece]);
    ssize_t n;
    while ((n = ::read(file.get(), buf.get(), kReadPiece)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        sha1.update(buf.get(), size_t(n));
    }
    return sha1.hex();
}

} // namespace refsrv::crypto
