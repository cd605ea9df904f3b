/*
 * Tests Encrypt::Rsa against the openssl command-line tool. One 2048-bit key is generated once per
 * suite in a temporary folder and kept in every PEM, DER and base64 form the class reads. Tokens
 * made by the class are handed to openssl through files and must come back as the plain text. The
 * class must also decrypt what the matching key encrypts. Further cases feed broken key texts,
 * oversized or damaged input and leftover OpenSSL errors, and compare the exception texts and the
 * lines added to the product log after a LogMark.
 */
#include "foundation/encrypt/Rsa.h"
#include "foundation/encrypt/Base64.h"
#include "foundation/log/Log.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/encrypt/EncryptTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

#include <openssl/err.h>

namespace {

namespace fs = std::filesystem;
using Encrypt::Rsa;

// Prepends the program name, so args[1] is the openssl subcommand named in the error. A nonzero
// exit throws with the tool's stderr; otherwise the tool's stdout is returned unchanged, which
// lets tests compare decrypted output directly with the plain text.
std::string runOpenssl(std::vector<std::string> args)
{
    args.insert(args.begin(), "openssl");
    const cvtest::RunResult result = cvtest::run(args);
    if (result.exitCode != 0)
        throw std::runtime_error("openssl " + args[1] + " failed: " + result.err);
    return result.out;
}

// Returns the file as the system base64 tool prints it, line breaks included, so the class is also
// given wrapped base64 and not only the single-line form from b64.
std::string base64Tool(const fs::path& file)
{
    const cvtest::RunResult result = cvtest::run({"base64", file.string()});
    if (result.exitCode != 0)
        throw std::runtime_error("base64 failed: " + result.err);
    return result.out;
}

// One RSA key in every text form the class reads, made by the openssl tool.
struct KeyForms {
    fs::path privatePem; // PKCS#8 "PRIVATE KEY"
    std::string pkcs8Pem;
    std::string traditionalPem;      // "RSA PRIVATE KEY"
    std::string rsaPublicPem;        // "RSA PUBLIC KEY"
    fs::path spkiPem;                // "PUBLIC KEY"
    std::string spkiDer, spkiBase64; // SubjectPublicKeyInfo, base64 with the tool's line breaks
    std::string pkcs8Der, pkcs8Base64;

    // Generates a fresh key of the given size and derives every other form from that one file; a
    // failing openssl run throws out of the constructor. Every file name starts with a stem
    // holding the bit count, so smaller keys built later in the same folder never overwrite the
    // shared key's files, whose paths the tests still use.
    KeyForms(const fs::path& dir, int bits)
    {
        const std::string stem = (dir / ("key" + std::to_string(bits))).string();
        privatePem = stem + ".pem";
        spkiPem = stem + ".spki.pem";
        runOpenssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(bits), "-out",
                    privatePem.string()});
        runOpenssl({"rsa", "-in", privatePem.string(), "-traditional", "-out", stem + ".rsa.pem"});
        runOpenssl({"rsa", "-in", privatePem.string(), "-RSAPublicKey_out", "-out", stem + ".rsapub.pem"});
        runOpenssl({"rsa", "-in", privatePem.string(), "-pubout", "-out", spkiPem.string()});
        runOpenssl({"rsa", "-in", privatePem.string(), "-pubout", "-outform", "DER", "-out", stem + ".spki.der"});
        runOpenssl(
            {"pkcs8", "-topk8", "-nocrypt", "-in", privatePem.string(), "-outform", "DER", "-out", stem + ".pk8.der"});
        pkcs8Pem = cvtest::readFile(privatePem);
        traditionalPem = cvtest::readFile(stem + ".rsa.pem");
        rsaPublicPem = cvtest::readFile(stem + ".rsapub.pem");
        spkiDer = cvtest::readFile(stem + ".spki.der");
        spkiBase64 = base64Tool(stem + ".spki.der");
        pkcs8Der = cvtest::readFile(stem + ".pk8.der");
        pkcs8Base64 = base64Tool(stem + ".pk8.der");
    }
};

// Single-line base64 of DER bytes, used where a test edits the DER before handing it to the class.
std::string b64(const std::string& der) { return base64::encode(der.data(), der.size()); }

std::string text(const MemBuffer<1>& buffer) { return std::string(buffer.view()); }

class RsaKeys : public ::testing::Test {
protected:
    // Builds the folder and the 2048-bit key once for the whole suite. They are static pointers so
    // they outlive each fixture, and they are freed only in TearDownTestSuite.
    static void SetUpTestSuite()
    {
        s_dir = new cvtest::TempDir;
        s_key = new KeyForms(s_dir->path(), 2048);
    }
    static void TearDownTestSuite()
    {
        delete s_key;
        delete s_dir;
    }

    // Writes the bytes into the suite folder and returns the path for openssl's -in; a reused name
    // overwrites the previous file.
    static fs::path file(const std::string& name, const MemBuffer<1>& bytes)
    {
        const fs::path path = s_dir->path() / name;
        cvtest::writeFile(path, std::string(bytes.view()));
        return path;
    }

    // Constructs an Rsa from the text and returns the exception's message, or "no exception" when
    // construction succeeds. Exceptions of any other type escape to the test.
    static std::string exceptionText(const std::string& keyText, Rsa::Key kind)
    {
        try {
            Rsa rsa(keyText, kind);
        } catch (const Rsa::Exc& e) {
            return e.what();
        }
        return "no exception";
    }

    static inline cvtest::TempDir* s_dir = nullptr;
    static inline KeyForms* s_key = nullptr;
    // Plain text for the round trips; at 27 bytes it fits well within the 245 bytes one 2048-bit
    // block allows.
    const std::string m_token = "node-0042:upload:1767225600";
};

TEST_F(RsaKeys, TokensFromThePublicKeyOpenWithOpensslAndThePrivateKey)
{
    const KeyForms& key = *s_key;
    const std::pair<const char*, std::string> publicForms[] = {{"RSA PUBLIC KEY PEM", key.rsaPublicPem},
                                                               {"base64 DER SubjectPublicKeyInfo", key.spkiBase64}};
    const std::pair<const char*, std::string> privateForms[] = {{"PKCS#8 PEM", key.pkcs8Pem},
                                                                {"RSA PRIVATE KEY PEM", key.traditionalPem},
                                                                {"base64 DER PKCS#8", key.pkcs8Base64}};
    // A 2048-bit modulus is 256 bytes, so each token must be exactly that long. Openssl decrypts
    // it with its default padding, and each of the three private-key forms must give back the same
    // text.
    for (const auto& [form, keyText] : publicForms) {
        SCOPED_TRACE(form);
        const Rsa publicKey(keyText.data(), keyText.size(), Rsa::Key::Public);
        const MemBuffer<1> token = publicKey.encrypt(m_token);
        ASSERT_EQ(token.size(), 256u);
        EXPECT_EQ(runOpenssl(
                      {"pkeyutl", "-decrypt", "-inkey", key.privatePem.string(), "-in", file("token", token).string()}),
                  m_token);
        for (const auto& [privateForm, privateText] : privateForms)
            EXPECT_EQ(text(Rsa(privateText, Rsa::Key::Private).decrypt(token.data(), token.size())), m_token)
                << privateForm;
    }
}

TEST_F(RsaKeys, PrivateKeyEncryptionIsRecoveredWithThePublicKey)
{
    const KeyForms& key = *s_key;
    const Rsa publicKey(key.spkiBase64, Rsa::Key::Public);
    // Encrypting with the private key is what openssl -verifyrecover undoes with the public key.
    // Each private form's output must therefore be recovered both by the tool and by the class's
    // own public-key decrypt.
    for (const std::string& privateText : {key.pkcs8Pem, key.traditionalPem, key.pkcs8Base64}) {
        const MemBuffer<1> signature = Rsa(privateText, Rsa::Key::Private).encrypt(m_token);
        ASSERT_EQ(signature.size(), 256u);
        EXPECT_EQ(runOpenssl({"pkeyutl", "-verifyrecover", "-pubin", "-inkey", key.spkiPem.string(), "-in",
                              file("signature", signature).string()}),
                  m_token);
        EXPECT_EQ(text(publicKey.decrypt(signature.data(), signature.size())), m_token);
    }
}

// Small keys have short DER lengths (512 bits) and one-byte long forms (1024 bits); a length
// written in the longest form, with leading zero bytes, is still read.
TEST_F(RsaKeys, DerLengthsInShortAndLongForm)
{
    for (const int bits : {512, 1024}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        const KeyForms small(s_dir->path(), bits);
        // DER's second byte is the first length byte. A 512-bit key's SubjectPublicKeyInfo is
        // short enough for the short form, 0x5c, while a 1024-bit key needs 0x81 followed by one
        // length byte.
        ASSERT_EQ(static_cast<unsigned char>(small.spkiDer[1]), bits == 512 ? 0x5c : 0x81);
        const MemBuffer<1> token = Rsa(small.spkiBase64, Rsa::Key::Public).encrypt("short");
        EXPECT_EQ(runOpenssl({"pkeyutl", "-decrypt", "-inkey", small.privatePem.string(), "-in",
                              file("small", token).string()}),
                  "short");
        EXPECT_EQ(text(Rsa(small.pkcs8Base64, Rsa::Key::Private).decrypt(token.data(), token.size())), "short");
    }
    const KeyForms& key = *s_key;
    // Takes its copy by value. A 2048-bit key's outer length is 0x82 plus two bytes; replacing the
    // 0x82 with 0x84 00 00 writes the same value in four bytes, the first two of them zero.
    auto fourByteLength = [](std::string der) {
        EXPECT_EQ(static_cast<unsigned char>(der[1]), 0x82);
        return der.replace(1, 1, std::string("\x84\0\0", 3));
    };
    // The edited keys must still work as a pair: what the rewritten public key encrypts, the
    // rewritten PKCS#8 key decrypts.
    const MemBuffer<1> token = Rsa(b64(fourByteLength(key.spkiDer)), Rsa::Key::Public).encrypt(m_token);
    EXPECT_EQ(text(Rsa(b64(fourByteLength(key.pkcs8Der)), Rsa::Key::Private).decrypt(token.data(), token.size())),
              m_token);
}

TEST_F(RsaKeys, BadKeyTextsGiveTheirErrors)
{
    const KeyForms& key = *s_key;
    // Texts that reach the DER and base64 path give the conversion error; texts recognised as PEM
    // give the invalid-key error.
    const std::string conversion = "RSA encryption key format conversion error!";
    const std::string invalid = "RSA failure: invalid key";
    const std::string& der = key.spkiDer;
    std::string indefinite = der;
    // Replacing 0x82 and its two length bytes with 0x80 gives the indefinite-length form. The next
    // edit puts 0x85 and three zeros in front of the two length bytes, five length bytes in all.
    indefinite.replace(1, 3, "\x80");
    std::string fiveLengthBytes = der;
    fiveLengthBytes.replace(1, 1, std::string("\x85\0\0\0", 4));
    // With no -out, openssl writes an encrypted PKCS#8 PEM to stdout. The class is given no
    // passphrase, so it must refuse this key.
    const std::string encryptedPem = runOpenssl(
        {"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-passout", "pass:secret", "-in", key.privatePem.string()});
    const struct {
        const char* what;
        std::string keyText;
        Rsa::Key kind;
        // Each case refers to one of the two message strings above, which outlive the table.
        const std::string& message;
    } cases[] = {
        {"plain words", "this is not a key", Rsa::Key::Public, conversion},
        {"empty text", "", Rsa::Key::Public, conversion},
        {"base64 of random bytes", b64(enctest::testBytes(294)), Rsa::Key::Public, conversion},
        {"DER cut by one byte", b64(der.substr(0, der.size() - 1)), Rsa::Key::Public, conversion},
        {"DER cut in half", b64(der.substr(0, der.size() / 2)), Rsa::Key::Public, conversion},
        {"DER cut inside the first length", b64(der.substr(0, 3)), Rsa::Key::Public, conversion},
        {"PKCS#8 cut, as a private key", b64(key.pkcs8Der.substr(0, key.pkcs8Der.size() - 20)), Rsa::Key::Private,
         conversion},
        {"indefinite length", b64(indefinite), Rsa::Key::Public, conversion},
        {"length of five bytes", b64(fiveLengthBytes), Rsa::Key::Public, conversion},
        {"PEM with a broken body", "-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n",
         Rsa::Key::Public, invalid},
        {"PEM public key not in the RSA form", cvtest::readFile(key.spkiPem), Rsa::Key::Public, invalid},
        {"PEM public key given as private", key.rsaPublicPem, Rsa::Key::Private, invalid},
        {"PEM private key given as public", key.pkcs8Pem, Rsa::Key::Public, invalid},
        {"encrypted PEM private key", encryptedPem, Rsa::Key::Private, invalid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exceptionText(c.keyText, c.kind), c.message) << c.what;
}

TEST_F(RsaKeys, SizesBeyondTheModulusAreRefusedWithALogLine)
{
    // The expected sizes assume the 2048-bit suite key, whose tokens are 256 bytes.
    const Rsa publicKey(s_key->rsaPublicPem, Rsa::Key::Public);
    const Rsa privateKey(s_key->pkcs8Pem, Rsa::Key::Private);
    const std::string bytes = enctest::testBytes(300);

    // The padding takes 11 bytes of the 256: 245 fit.
    EXPECT_EQ(publicKey.encrypt(bytes.data(), 245).size(), 256u);
    EXPECT_EQ(privateKey.encrypt(bytes.data(), 245).size(), 256u);

    struct Case {
        const char* what;
        std::function<void()> call;
        const char* exception;
        const char* logLine; // empty: the refusal comes from OpenSSL, not from the size check
    };
    // Only sizes past the modulus reach the logging size checks: 300 is more than 256 for
    // encryption, and 255 is not exactly 256 for decryption. 246 passes the size check but exceeds
    // the 245 the padding allows, so OpenSSL refuses it with a different message and no size-check
    // line.
    const Case cases[] = {
        {"300 bytes encrypted", [&] { publicKey.encrypt(bytes.data(), 300); }, "Encryption failure",
         "ERR:RSA failed to encrypt data with too big size 300 since it is > 256\n"},
        {"246 bytes encrypted", [&] { publicKey.encrypt(bytes.data(), 246); }, "RSA Encryption failure", ""},
        {"255 bytes decrypted", [&] { privateKey.decrypt(bytes.data(), 255); }, "Decryption failure",
         "ERR:RSA failed to decrypt data with invalid size 255 since it is != 256\n"},
    };
    for (const Case& c : cases) {
        // The mark is set anew for each case, so has() sees only log text written during that
        // call.
        const cvtest::LogMark mark(Log::getLogFilePath());
        try {
            c.call();
            // Reached only when the call returned instead of throwing.
            ADD_FAILURE() << c.what;
        } catch (const Rsa::Exc& e) {
            EXPECT_STREQ(e.what(), c.exception) << c.what;
        }
        if (*c.logLine) {
            EXPECT_TRUE(mark.has(c.logLine)) << c.what << ": " << mark.text();
        }
    }
}

TEST_F(RsaKeys, DamagedTokensFailToDecryptAndOpensslsTextsGoToTheLog)
{
    const Rsa publicKey(s_key->spkiBase64, Rsa::Key::Public);
    const Rsa privateKey(s_key->traditionalPem, Rsa::Key::Private);
    MemBuffer<1> token = publicKey.encrypt(m_token);
    // Flips the low bit of one byte in the middle of the token, which damages what the decrypt
    // checks.
    token.data()[100] ^= 0x01;
    const cvtest::LogMark mark(Log::getLogFilePath());
    // The damaged token is tried with the public key too; both attempts must throw the same
    // message, and OpenSSL's error lines must follow the engine header in the log.
    for (const Rsa* rsa : {&privateKey, &publicKey}) {
        try {
            rsa->decrypt(token.data(), token.size());
            FAIL() << "a damaged token decrypted";
        } catch (const Rsa::Exc& e) {
            EXPECT_STREQ(e.what(), "Decryption failure");
        }
    }
    EXPECT_NE(mark.text().find("ERR:RSA engine errors:\nerror:"), std::string::npos) << mark.text();
}

TEST_F(RsaKeys, ErrorsLeftByEarlierCallsAreLoggedAndDiscarded)
{
    // Pushes an error onto OpenSSL's per-thread error queue before any Rsa call, as an earlier
    // unrelated failure would.
    ERR_raise(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
    const cvtest::LogMark mark(Log::getLogFilePath());
    const Rsa publicKey(s_key->spkiBase64, Rsa::Key::Public);
    const std::string log = mark.text();
    // The constructor must log the leftover error as discarded and add no error of its own. The
    // later encrypt must still succeed, so a stale queue entry is not taken for a failure of this
    // key.
    EXPECT_NE(log.find("RSA engine discarding the following errors:\nerror:"), std::string::npos) << log;
    EXPECT_EQ(log.find("RSA engine errors:"), std::string::npos) << "a good key leaves no errors of its own";
    EXPECT_EQ(publicKey.encrypt(m_token).size(), 256u);
}

} // namespace
