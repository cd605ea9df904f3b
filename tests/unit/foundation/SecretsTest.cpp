// What goes into a trace line of a server call keeps no secret.
#include "foundation/inet/Secrets.h"

#include <gtest/gtest.h>

namespace {

TEST(MaskSecrets, TokensPasswordsAndKeysAreMaskedEverythingElseKept)
{
    const struct {
        const char* text;
        const char* masked;
    } cases[] = {
        {R"({"method":"get_session","params":{"key_id":"7","token":"c2VjcmV0"}})",
         R"({"method":"get_session","params":{"key_id":"7","token":"***"}})"},
        {R"({"ProxyPassword" : "p\"w", "SmtpPass":"x", "PublicKey":"MII", "SmtpUser":"me"})",
         R"({"ProxyPassword" : "***", "SmtpPass":"***", "PublicKey":"***", "SmtpUser":"me"})"},
        // A piece of a body cut off inside the secret, or just after its name.
        {R"({"params":{"token":"c2VjcmV0YWJj)", R"({"params":{"token":"***)"},
        {R"({"params":{"token":)", R"({"params":{"token":)"},
        // A secret's name as a value, a number under a secret's name: nothing to hide.
        {R"({"name":"token","api_key":42})", R"({"name":"token","api_key":42})"},
        {"http://user:pa:ss@proxy:3128/ and https://host/path?q=a@b",
         "http://user:***@proxy:3128/ and https://host/path?q=a@b"},
        {"http://user@proxy:3128", "http://user@proxy:3128"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Inet::maskSecrets(c.text), c.masked) << c.text;
}

} // namespace
