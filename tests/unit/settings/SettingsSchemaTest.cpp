/*
 * Tests SettingsSchema, the table of keys through which settings are read from JSON into
 * Settings::Fields and written back. Each Key carries a name, a type, an integer range and roles,
 * and can copy its own field between Fields and give its written value. The tests pin the keys in
 * each role and their order, and check that every writable key round-trips alone through its own
 * field. They also check that the connection keys can be read and written on their own, and that
 * the README carries the generated reference table.
 */
#include "common/settings/SettingsSchema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using SettingsSchema::Key;
using SettingsSchema::Type;

std::vector<std::string> names(SettingsSchema::Role role) { return SettingsSchema::namesWith(role); }

TEST(SettingsSchema, EachRoleNamesItsKeys)
{
    // In the order a refused remote save names them.
    EXPECT_EQ(names(SettingsSchema::DataRoute), (std::vector<std::string>{"AccountId",
                                                                          "SpoolerId",
                                                                          "KeyId",
                                                                          "PublicKey",
                                                                          "ReceiveFolder",
                                                                          "SpoolFolder",
                                                                          "BackupFolder",
                                                                          "AllowRemoteConfig",
                                                                          "IpcListenAll",
                                                                          "SrvURL",
                                                                          "SrvURL2",
                                                                          "UseProxy",
                                                                          "UseDefaultProxy",
                                                                          "ProxyURI",
                                                                          "AuthenticateWithProxy",
                                                                          "UseAccountCredentials",
                                                                          "ProxyAuthenticationMethod",
                                                                          "ProxyUserName",
                                                                          "ProxyPassword",
                                                                          "SmtpHost",
                                                                          "SmtpSender",
                                                                          "SmtpRecipient",
                                                                          "SmtpOverSSL",
                                                                          "SmtpEnableAuth",
                                                                          "SmtpUseDefaultCreds",
                                                                          "SmtpUser",
                                                                          "SmtpPass",
                                                                          "MetricsFile"}));
    EXPECT_EQ(names(SettingsSchema::Secret), (std::vector<std::string>{"PublicKey", "ProxyPassword", "SmtpPass"}));
    EXPECT_EQ(names(SettingsSchema::Required),
              (std::vector<std::string>{"AccountId", "SpoolerId", "KeyId", "PublicKey"}));
    EXPECT_EQ(names(SettingsSchema::Connection),
              (std::vector<std::string>{"SrvURL", "SrvURL2", "UseProxy", "UseDefaultProxy", "ProxyURI",
                                        "AuthenticateWithProxy", "UseAccountCredentials", "ProxyAuthenticationMethod",
                                        "ProxyUserName", "ProxyPassword"}));
    EXPECT_EQ(names(SettingsSchema::ReadOnly), (std::vector<std::string>{"BackupEnabled"}));
    // 42 keys in all; BackupEnabled, the one ReadOnly key, is the only key left out of what the
    // service writes.
    EXPECT_EQ(SettingsSchema::keys().size(), 42u);
}

// A value of the key's type that is not its default.
json::Value otherValue(const Key& key)
{
    switch (key.type) {
    case Type::Text:
    case Type::PemKey:
        return "x";
    case Type::Path:
        return "/x";
    case Type::Url:
        return "https://x.example/";
    case Type::Boolean:
        return true;
    case Type::Integer:
        // If the minimum plus the range offset equals the default, the maximum is used instead, so
        // the value never equals the default and is always written.
        return static_cast<long long>(key.range.min + key.range.offset == key.range.def ? key.range.max
                                                                                        : key.range.min);
    case Type::Id:
        return 42;
    case Type::TextList:
        return json::strToArray(R"(["x"])");
    case Type::Choice:
        return "NTLM";
    case Type::Bandwidth:
        return "512k";
    }
    // This return is reached only for a type value outside the listed enumerators.
    return {};
}

TEST(SettingsSchema, EveryKeyIsReadWrittenAndCopiedAloneThroughItsOwnField)
{
    // An empty object gives every field its default, which is the baseline each key is compared
    // against.
    const Settings::Fields defaults = SettingsSchema::read(json::Object());
    for (const Key& key : SettingsSchema::keys()) {
        // A read-only key is never written, so a round trip through write could not reproduce it.
        if (key.is(SettingsSchema::ReadOnly))
            continue;
        json::Object file;
        file.set(key.name, otherValue(key));
        const Settings::Fields f = SettingsSchema::read(file);
        // Write must give back exactly the one key that was read, under the same name and value,
        // so no field leaks into another key.
        EXPECT_EQ(SettingsSchema::write(f), file) << key.name << ": written as read, and no other key with it";
        EXPECT_FALSE(f == defaults) << key.name;
        Settings::Fields copy = defaults;
        // Copying only this key's field onto the defaults must rebuild f entirely. This shows the
        // key's value lives in that one field.
        key.copy(f, copy);
        EXPECT_TRUE(copy == f) << key.name;
        EXPECT_TRUE(key.written(defaults).isAbsent()) << key.name << ": a default is not written";
    }
}

TEST(SettingsSchema, TheConnectionKeysAloneTravelWithARelayedCall)
{
    // The object mixes connection keys with SMTP and account keys, which must not be carried over.
    const json::Object all = json::strToObject(
        R"({"SrvURL":"https://a.example/","ProxyURI":"http://p:3128","ProxyPassword":"pw","SmtpHost":"smtp://m","AccountId":"a"})");
    const Inet::InetCfg::Fields inet = SettingsSchema::readConnection(all);
    EXPECT_EQ(inet.srvUrl, "https://a.example/");
    EXPECT_EQ(inet.proxyPassword, "pw");
    // Only the keys present and in the Connection role are written back. The SMTP host and account
    // id are left out.
    EXPECT_EQ(SettingsSchema::writeConnection(inet),
              json::strToObject(R"({"SrvURL":"https://a.example/","ProxyURI":"http://p:3128","ProxyPassword":"pw"})"));
}

TEST(SettingsSchema, TheReadmeShowsTheKeysTheServiceReads)
{
    // The README's path comes from the CVZ_README macro.
    std::ifstream in(CVZ_README);
    std::stringstream readme;
    readme << in.rdbuf();
    const std::string table = SettingsSchema::referenceTable();
    // The table must appear as one exact substring, so any difference in a line or in spacing
    // fails.
    EXPECT_NE(readme.str().find(table), std::string::npos) << "the README's table of keys must read, line for line:\n"
                                                           << table;
}

} // namespace
