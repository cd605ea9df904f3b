/*
 * Tests base64::encode and base64::decode against fixed vectors, against the base64 tool's output
 * for many lengths, and on dirty input. The two local helpers wrap the pointer-and-length
 * overloads. Other tests call the NUL-terminated overloads directly. The decode tests pin down the
 * rules: characters outside the alphabet are skipped, decoding stops at the first '=', leftover
 * characters are kept only when they make whole bytes, and an explicit length counts past a NUL.
 */
#include "foundation/encrypt/Base64.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/encrypt/EncryptTestSupport.h"

#include <gtest/gtest.h>

namespace {

// decode returns an object whose view() holds the bytes; they are copied into a string.
std::string decoded(std::string_view text) { return std::string(base64::decode(text.data(), text.size()).view()); }

std::string encoded(std::string_view bytes) { return base64::encode(bytes.data(), bytes.size()); }

TEST(Base64, MatchesTheRfcVectorsBothWays)
{
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(encoded(bytes), text);
        EXPECT_EQ(decoded(text), bytes);
        // TO_NUL tells encode to read up to the terminating NUL rather than a given length.
        EXPECT_EQ(base64::encode(bytes.c_str(), base64::TO_NUL), text) << "up to the NUL";
        EXPECT_EQ(std::string(base64::decode(text.c_str()).view()), bytes) << "up to the NUL";
    }
}

// Every length from 0 to 100 and some longer ones, so each tail and the fast loops are covered.
TEST(Base64, AgreesWithTheBase64Tool)
{
    cvtest::TempDir dir;
    std::vector<std::size_t> sizes;
    for (std::size_t size = 0; size <= 100; ++size)
        sizes.push_back(size);
    sizes.insert(sizes.end(), {1000, 4096, 65'537});
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        // Adding 7 to the size as the seed gives each length its own content.
        const std::string bytes = enctest::testBytes(size, static_cast<std::uint32_t>(size) + 7);
        const auto file = dir.path() / "bytes";
        cvtest::writeFile(file, bytes);
        // With -w0 the tool writes one unbroken line, which must equal encode's output exactly.
        const cvtest::RunResult tool = cvtest::run({"base64", "-w0", file.string()});
        ASSERT_EQ(tool.exitCode, 0) << tool.err;
        EXPECT_EQ(encoded(bytes), tool.out);
        // The tool's usual output breaks lines every 76 characters.
        const cvtest::RunResult wrapped = cvtest::run({"base64", file.string()});
        ASSERT_EQ(wrapped.exitCode, 0) << wrapped.err;
        // The wrapped output's line breaks, including the final one, must be skipped by decode.
        EXPECT_EQ(decoded(wrapped.out), bytes);
    }
}

TEST(Base64, DecodeSkipsEverythingOutsideTheAlphabet)
{
    const std::string bytes = enctest::testBytes(300, 3);
    const std::string clean = encoded(bytes);
    // Blanks, line breaks, NULs, high bytes and punctuation at every place give the same bytes.
    const std::string junk[] = {" ", "\r\n", std::string(1, '\0'), "\x80\xff", "-_.", "\t \n\n"};
    for (const std::string& j : junk) {
        // Every seventh position, including the very end of the text.
        for (std::size_t at = 0; at <= clean.size(); at += 7) {
            std::string text = clean;
            text.insert(at, j);
            ASSERT_EQ(decoded(text), bytes) << "junk at " << at;
        }
        std::string everywhere;
        for (const char c : clean)
            everywhere += j + c;
        EXPECT_EQ(decoded(everywhere), bytes);
    }
}

TEST(Base64, DecodeStopsAtTheFirstPadding)
{
    // Decoding stops at the first '=' even when valid groups follow it.
    EXPECT_EQ(decoded("Zm9v=YmFy"), "foo");
    EXPECT_EQ(decoded("Zm8=Zm9v"), "fo");
    EXPECT_EQ(decoded("Zm9vYmFyZm9vYmFy=Zm9vYmFy"), "foobarfoobar") << "also in a clean stretch";
    EXPECT_EQ(decoded("=Zm9v"), "");
}

TEST(Base64, DecodeOfIncompleteGroups)
{
    // Five characters give one full group of three bytes. The sixth character holds only 6 bits,
    // less than a byte, so it is dropped. Six characters give one more byte from 12 bits, and
    // seven give two from 18 bits.
    EXPECT_EQ(decoded("Zm9vY"), "foo") << "a single character left over is ignored";
    EXPECT_EQ(decoded("Zm9vYg"), "foob");
    EXPECT_EQ(decoded("Zm9vYmE"), "fooba");
    EXPECT_EQ(decoded("Z"), "");
    // A length of 4 stops decoding after "Zm9v".
    EXPECT_EQ(std::string(base64::decode("Zm9vYmFy", 4).view()), "foo") << "the length given ends the text";
}

TEST(Base64, DecodeStopsAtTheNulOnlyWithoutALength)
{
    const char text[] = "Zm9v\0YmFy";
    EXPECT_EQ(std::string(base64::decode(text).view()), "foo");
    // sizeof counts the terminator, so sizeof text - 1 is 9 and covers both halves; the embedded
    // NUL is then skipped like any other junk.
    EXPECT_EQ(std::string(base64::decode(text, sizeof text - 1).view()), "foobar");
}

} // namespace
