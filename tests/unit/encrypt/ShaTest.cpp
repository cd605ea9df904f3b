/*
 * Checks the SHA-1 class and the SHA-2 functions against the FIPS 180-4 example digests, and
 * against sha1sum and openssl dgst on files. It also checks that one-shot, piecewise and copied
 * hashing agree. The digest tests are parameterised over the two block implementations. Each test
 * switches the active path in SetUp, skips when the CPU lacks SHA extensions and restores the
 * previous path in TearDown, so the plain Sha1 tests run on whatever path was active before. The
 * remaining tests cover SHA-1's text forms, repeated finalize, reset, copying and unreadable
 * files.
 */
#include "foundation/encrypt/Sha1.h"
#include "foundation/encrypt/Sha2.h"
#include "foundation/encrypt/ShaBlocks.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/encrypt/EncryptTestSupport.h"

#include <gtest/gtest.h>

#include <ios>

namespace {

using Encrypt::sha1;
using Encrypt::detail::ShaPath;
namespace fs = std::filesystem;

const std::string ABC = "abc";
// The message is 56 bytes. After the 0x80 byte and the 8-byte length, 56 + 1 + 8 = 65 no longer
// fits a 64-byte block, so the padding spills into a second block.
const std::string TWO_BLOCKS_448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The message is 112 bytes, the same edge for SHA-384 and SHA-512. Their 128-byte blocks carry a
// 16-byte length, and 112 + 1 + 16 = 129.
const std::string TWO_BLOCKS_896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
// Exactly 15625 blocks of 64 bytes, so the padding takes a block of its own.
const std::string MILLION_A(1'000'000, 'a');

// Points at the shared message strings; each digest is lowercase hex, the form the tests compare
// against.
struct Vector {
    const std::string* message;
    const char* sha1;
    const char* sha224;
    const char* sha256;
    const char* sha384;
    const char* sha512;
};

// FIPS 180-4 example messages and their digests.
const std::string EMPTY;
const Vector VECTORS[] = {
    {&EMPTY, "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a"
     "538327af927da3e"},
    {&ABC, "a9993e364706816aba3e25717850c26c9cd0d89d", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2"
     "a9ac94fa54ca49f"},
    {&TWO_BLOCKS_448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c8452b",
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd7035"
     "4ec631238ca3445"},
    {&TWO_BLOCKS_896, "a49b2446a02c645bf419f995b67091253a04a259",
     "c97ca9a559850ce97a04a96def6d99a9e0e0e2ab14e6b8df265fc0b3",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039",
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545"
     "e96e55b874be909"},
    {&MILLION_A, "34aa973cd4c4daa4f61eeb2bdbad27316534016f", "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985",
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4"
     "eadb217ad8cc09b"},
};

// Runs every digest test on both block implementations: the portable one, and the one using
// the CPU's SHA extensions where this CPU has them.
class ShaOnPath : public ::testing::TestWithParam<ShaPath> {
protected:
    // Remembers the active path before selecting a new one. When selection fails the test is
    // skipped, and TearDown still restores the remembered path.
    void SetUp() override
    {
        m_before = Encrypt::detail::activeShaPath();
        if (!Encrypt::detail::selectShaPath(GetParam()))
            GTEST_SKIP() << "this CPU has no SHA extensions";
    }
    void TearDown() override { Encrypt::detail::selectShaPath(m_before); }

private:
    ShaPath m_before{};
};

// Readable suffixes for the generated test names, one per path.
INSTANTIATE_TEST_SUITE_P(Paths, ShaOnPath, ::testing::Values(ShaPath::Portable, ShaPath::ShaExtensions),
                         [](const auto& info) {
                             return info.param == ShaPath::Portable ? "Portable" : "ShaExtensions";
                         });

TEST_P(ShaOnPath, DigestsMatchTheStandardsExamples)
{
    for (const Vector& v : VECTORS) {
        SCOPED_TRACE("message of " + std::to_string(v.message->size()) + " bytes");
        // SHA-1 is asked for its hex form explicitly; the SHA-2 functions return hex text
        // directly.
        EXPECT_EQ(sha1(*v.message).strValue(sha1::REPORT_HEX), v.sha1);
        EXPECT_EQ(Encrypt::sha224(*v.message), v.sha224);
        EXPECT_EQ(Encrypt::sha256(*v.message), v.sha256);
        EXPECT_EQ(Encrypt::sha384(*v.message), v.sha384);
        EXPECT_EQ(Encrypt::sha512(*v.message), v.sha512);
    }
}

// Pieces that straddle the 64-byte blocks in every way must give the digest of the whole.
TEST_P(ShaOnPath, Sha1OfPiecesEqualsSha1OfTheWhole)
{
    const std::string data = enctest::testBytes(1000);
    const std::string whole = sha1(data).strValue();
    // Sizes straddle the padding edge at 55/56 and the block edges at 63 to 65 and 127 to 129; 999
    // leaves one byte for a second piece. std::min trims the last piece: with size 3 the loop ends
    // with a single byte at offset 999.
    for (const std::size_t piece : {1, 3, 55, 56, 63, 64, 65, 127, 128, 129, 999}) {
        // Built empty with true, fed through addData and closed by the explicit finalize.
        sha1 digest("", true);
        for (std::size_t at = 0; at < data.size(); at += piece)
            digest.addData(data.data() + at, std::min(piece, data.size() - at));
        digest.finalize();
        EXPECT_EQ(digest.strValue(), whole) << "pieces of " << piece;
    }
    // Starts from the first 100 bytes with true and takes the rest as a string_view.
    sha1 started(data.substr(0, 100), true);
    started.addData(std::string_view(data).substr(100));
    started.finalize();
    EXPECT_EQ(started.strValue(), whole);
}

// Files around the message block edges and the 32 KiB read blocks, checked against the system's tools.
TEST_P(ShaOnPath, FileDigestsAgreeWithSha1sumAndOpenssl)
{
    cvtest::TempDir dir;
    // Sizes cover the padding edges of one and two blocks (55 to 57, 119 and 120), the block
    // edges, the 32 KiB read block (32767 to 32769), two read blocks and an uneven size. Seeding
    // with the size makes each file's bytes differ.
    for (const std::size_t size : {0,   1,   55,  56,   57,     63,     64,     65,     119,    120,
                                   127, 128, 129, 1000, 32'767, 32'768, 32'769, 65'536, 65'600, 100'001}) {
        SCOPED_TRACE("file of " + std::to_string(size) + " bytes");
        const fs::path file = dir.path() / ("data" + std::to_string(size));
        const std::string bytes = enctest::testBytes(size, static_cast<std::uint32_t>(size));
        cvtest::writeFile(file, bytes);

        const cvtest::RunResult sum = cvtest::run({"sha1sum", file.string()});
        ASSERT_EQ(sum.exitCode, 0) << sum.err;
        // sha1sum prints the 40 hex digits before the file name.
        EXPECT_EQ(sha1(file).strValue(), sum.out.substr(0, 40));

        const std::pair<const char*, std::string (*)(std::string_view)> sha2[] = {{"-sha224", Encrypt::sha224},
                                                                                  {"-sha256", Encrypt::sha256},
                                                                                  {"-sha384", Encrypt::sha384},
                                                                                  {"-sha512", Encrypt::sha512}};
        for (const auto& [option, digest] : sha2) {
            // With -r, openssl prints the digest first and a space before the name, so the text up
            // to the first space is the digest.
            const cvtest::RunResult dgst = cvtest::run({"openssl", "dgst", option, "-r", file.string()});
            ASSERT_EQ(dgst.exitCode, 0) << dgst.err;
            EXPECT_EQ(digest(bytes), dgst.out.substr(0, dgst.out.find(' '))) << option;
        }
    }
}

TEST(Sha1, TextFormsComeFromTheSameDigestBytes)
{
    // This message's digest begins with the byte 0x0a and holds bytes below 10.
    const sha1 digest("digest 216");
    // The bytes 0x0a 0x2b 0xcb 0x00 give REPORT_DEC3 "010043203000", three digits each, so 20
    // bytes make 60 characters. REPORT_DEC drops the padding, giving "10" "43" "203" "0" and then
    // 0x17 as "23"; its first nine characters are "104320302".
    EXPECT_EQ(digest.strValue(sha1::REPORT_HEX), "0a2bcb0017c96b56084d7d8c48da6fa79d57ffd0");
    const std::string dec3 = digest.strValue(sha1::REPORT_DEC3);
    EXPECT_EQ(dec3.size(), 60u);
    EXPECT_EQ(dec3.substr(0, 12), "010043203000");
    std::string dec3FromRaw, decFromRaw;
    // Room for three digits and the terminator, enough for any byte up to 255.
    char number[4];
    for (std::size_t i = 0; i < sha1::SHA1HASHSIZE; ++i) {
        std::snprintf(number, sizeof number, "%03u", digest.rawValue()[i]);
        dec3FromRaw += number;
        decFromRaw += std::to_string(digest.rawValue()[i]);
    }
    EXPECT_EQ(dec3, dec3FromRaw);
    EXPECT_EQ(digest.strValue(sha1::REPORT_DEC), decFromRaw);
    EXPECT_EQ(decFromRaw.substr(0, 9), "104320302");
    // A value outside the named forms falls back to the plain decimal form.
    EXPECT_EQ(digest.strValue(static_cast<sha1::ReportType>(7)), decFromRaw) << "unknown forms give plain decimals";
}

TEST(Sha1, FinalizeTwiceKeepsTheDigestAndNewDataStartsANewOne)
{
    // Built without true, so the digest is already final; a second finalize must leave it
    // unchanged.
    sha1 digest(ABC);
    digest.finalize();
    EXPECT_EQ(digest.strValue(), VECTORS[1].sha1);

    // Data added after finalize starts a fresh digest instead of extending "abc", so the result is
    // that of TWO_BLOCKS_448 alone.
    digest.addData(TWO_BLOCKS_448);
    digest.finalize();
    EXPECT_EQ(digest.strValue(), VECTORS[2].sha1);

    // After reset and a finalize with no data, the digest is that of the empty message.
    digest.reset();
    digest.finalize();
    EXPECT_EQ(digest.strValue(), VECTORS[0].sha1);
}

TEST(Sha1, CopyCarriesTheStateAlong)
{
    // At 70 bytes, one full 64-byte block is processed and 6 bytes are buffered; the copy must
    // carry both.
    sha1 original(TWO_BLOCKS_896.substr(0, 70), true);
    sha1 copy = original;
    copy.addData(TWO_BLOCKS_896.substr(70));
    copy.finalize();
    EXPECT_EQ(copy.strValue(), VECTORS[3].sha1);
    // The original continues on its own, unaffected by what the copy added.
    original.addData("!");
    original.finalize();
    EXPECT_EQ(original.strValue(), sha1(TWO_BLOCKS_896.substr(0, 70) + "!").strValue());
}

TEST(Sha1, UnreadableFilesThrowTheStreamFailure)
{
    cvtest::TempDir dir;
    // A missing file and a folder both surface as the standard stream failure exception rather
    // than as a digest.
    EXPECT_THROW(sha1(dir.path() / "missing"), std::ios_base::failure);
    EXPECT_THROW(sha1(dir.path()), std::ios_base::failure) << "a folder";
}

} // namespace
