#include "common/settings/SettingsCheck.h"
#include "common/settings/Settings.h"
#include "foundation/platform/Text.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using Kind = SettingsCheck::Problem::Kind;

// The account keys, so that a case shows only its own problem.
const std::string ACCOUNT =
    R"("AccountId": "acct", "SpoolerId": 5, "KeyId": 7, "PublicKey": "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----")";

std::vector<SettingsCheck::Problem> problemsOf(const std::string& members)
{
    // An empty members string adds no separating comma, so the object holds just the account keys.
    return SettingsCheck::check("{" + ACCOUNT + (members.empty() ? "" : ", " + members) + "}").problems;
}

TEST(SettingsCheck, ATypoIsNamedWithItsLineAndTheClosestKey)
{
    const std::string text = "{\n"
                             "    \"AccountId\": \"acct\", \"SpoolerId\": 5, \"KeyId\": 7, \"PublicKey\": \"***\",\n"
                             "    \"SrvFileExts\": [\n"
                             "        \"pdf\", \"BackupExpireSec: \"\n"
                             "    ],\n"
                             "    \"Nested\": {\"BackupExpireSec\": 1},\n"
                             "    \"BackupExpireSec\": 86400,\n"
                             "    \"ipcport\": 4000\n"
                             "}\n";
    const SettingsCheck::Result r = SettingsCheck::check(text);
    // Exactly three problems are expected: "Nested", "BackupExpireSec" and "ipcport". The text in
    // the array and the key inside Nested add none.
    ASSERT_EQ(r.problems.size(), 3u);
    // Keys inside texts and nested objects are not taken for the file's own.
    EXPECT_EQ(r.problems[0].kind, Kind::Unknown);
    EXPECT_EQ(r.problems[0].line, 6);
    // Nested is unknown at the top level, and its own members are not checked again as top-level
    // keys.
    EXPECT_EQ(r.problems[0].key, "Nested");
    EXPECT_EQ(r.problems[1].line, 7);
    EXPECT_EQ(r.problems[1].key, "BackupExpireSec");
    // The suggestion is the known key closest to the typo; here one dropped letter separates them.
    EXPECT_NE(r.problems[1].message.find("did you mean \"BackupExpireSecs\"?"), std::string::npos)
        << r.problems[1].message;
    EXPECT_EQ(r.problems[2].line, 8);
    // The suggestion is found even though the typo differs from IpcPort only in letter case.
    EXPECT_NE(r.problems[2].message.find("did you mean \"IpcPort\"?"), std::string::npos) << "letter case";
    // rfind with position 0 matches only at the start, so this checks the "file:line: error: "
    // prefix that format puts before the message.
    EXPECT_EQ(SettingsCheck::format("cfg.json", r.problems[1]).rfind("cfg.json:7: error: unknown key", 0), 0u);
    // Unknown keys still leave the Result with settings; only a syntax failure takes them away, as
    // a later test shows.
    ASSERT_TRUE(r.settings.has_value());
}

// Each limit is tried on both sides, with the first failing value just past it. Number-like text
// and fractions are type errors here, even though Settings itself reads text leniently.
TEST(SettingsCheck, ValuesOfTheWrongTypeOrOutOfRangeOnBothSidesOfEachLimit)
{
    // A problem of nullopt means the member must give no problem at all.
    struct Case {
        std::string member;
        std::optional<Kind> problem;
    };
    // The worked limits are: BackupExpireSecs allows 0 to 4294967295, the 32-bit maximum; IpcPort
    // allows 1 to 65535; ConcurrentUploads and RescanSecs start at 1. MinFilesToZip is stored as
    // the count minus 10 (3 files is written as -7), so its allowed range -10 to 4294967285 maps
    // to counts of 0 to 4294967295. The choice "ntlm" passes despite its letter case, while
    // "Kerberos" is a Range problem.
    const Case cases[] = {
        {R"("BackupExpireSecs": "one day")", Kind::Type},
        {R"("BackupExpireSecs": 1.5)", Kind::Type},
        {R"("BackupExpireSecs": -1)", Kind::Range},
        {R"("BackupExpireSecs": 0)", std::nullopt},
        {R"("BackupExpireSecs": 4294967295)", std::nullopt},
        {R"("BackupExpireSecs": 4294967296)", Kind::Range},
        {R"("IpcPort": 0)", Kind::Range},
        {R"("IpcPort": 1)", std::nullopt},
        {R"("IpcPort": 65535)", std::nullopt},
        {R"("IpcPort": 65536)", Kind::Range},
        {R"("IpcPort": "45654")", Kind::Type},
        {R"("MinFilesToZip": -10)", std::nullopt},
        {R"("MinFilesToZip": -11)", Kind::Range},
        {R"("MinFilesToZip": 4294967285)", std::nullopt},
        {R"("MinFilesToZip": 4294967286)", Kind::Range},
        {R"("ConcurrentUploads": 0)", Kind::Range},
        {R"("ConcurrentUploads": 1)", std::nullopt},
        {R"("RescanSecs": 0)", Kind::Range},
        {R"("MaxConnIdleSecs": 4294967295)", std::nullopt},
        {R"("MaxConnIdleSecs": 4294967296)", Kind::Range},
        {R"("EnableLogging": "true")", Kind::Type},
        {R"("EnableLogging": true)", std::nullopt},
        {R"("ReceiveFolder": 5)", Kind::Type},
        {R"("SrvFileExts": ["pdf", 3])", Kind::Type},
        {R"("SrvFileExts": "pdf")", Kind::Type},
        {R"("IgnoredExtension": ["tmp"])", std::nullopt},
        {R"("ProxyAuthenticationMethod": "ntlm")", std::nullopt},
        {R"("ProxyAuthenticationMethod": "Kerberos")", Kind::Range},
        {R"("SmtpPass": null)", Kind::Type},
    };
    for (const Case& c : cases) {
        const auto problems = problemsOf(c.member);
        if (!c.problem) {
            // gtest evaluates the streamed message only when the expectation fails, so front() is
            // called only when the list is not empty.
            EXPECT_TRUE(problems.empty()) << c.member << ": " << problems.front().message;
            continue;
        }
        // ASSERT ends the whole test at the first case with a different count, so later cases then
        // go unchecked.
        ASSERT_EQ(problems.size(), 1u) << c.member;
        EXPECT_EQ(problems[0].kind, *c.problem) << c.member << ": " << problems[0].message;
        EXPECT_EQ(problems[0].line, 1) << c.member;
    }
}

TEST(SettingsCheck, AccountKeysMustBeThereAndIdsPositive)
{
    struct Case {
        std::string text;
        std::vector<std::string> missing;
        std::size_t otherProblems;
    };
    // A zero id counts as Missing and also gives one more problem. Text "12" is accepted as an id,
    // but "12abc" is read as 12 and reported as a type error instead of as missing. An empty
    // AccountId counts as missing.
    const Case cases[] = {
        {"{}", {"AccountId", "SpoolerId", "KeyId", "PublicKey"}, 0},
        {R"({"AccountId": "a", "SpoolerId": "12", "KeyId": 7, "PublicKey": "***"})", {}, 0}, // the service's own key
        {R"({"AccountId": "", "SpoolerId": 12, "KeyId": 7, "PublicKey": "***"})", {"AccountId"}, 0},
        {R"({"AccountId": "a", "SpoolerId": "12abc", "KeyId": 7, "PublicKey": "***"})",
         {},
         1}, // read as 12: a type error
        {R"({"AccountId": "a", "SpoolerId": 0, "KeyId": 1, "PublicKey": "***"})", {"SpoolerId"}, 1},
        {R"({"AccountId": "a", "SpoolerId": 1, "KeyId": "0", "PublicKey": "***"})", {"KeyId"}, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::string> missing;
        std::size_t others = 0;
        for (const SettingsCheck::Problem& p : SettingsCheck::check(c.text).problems) {
            if (p.kind == Kind::Missing) {
                missing.push_back(p.key);
                // A missing key has no place in the file, so its line is 0.
                EXPECT_EQ(p.line, 0);
            } else {
                ++others;
            }
        }
        // The keys are compared as a vector, so Missing problems must come in the order AccountId,
        // SpoolerId, KeyId, PublicKey.
        EXPECT_EQ(missing, c.missing) << c.text;
        EXPECT_EQ(others, c.otherProblems) << c.text;
    }
}

TEST(SettingsCheck, AFileThatDoesNotParseSaysWhereAndNothingElse)
{
    struct Case {
        std::string text;
        int line;
        int column;
    };
    const Case cases[] = {
        {"{\n    \"IpcPort\": 4000,\n    \"RescanSecs\" 60\n}", 3, 19}, // the token it stumbled on ends there
        {"{\n    \"IpcPort\": 4000,\n    \"IpcPort\": 5000\n}", 3, 13}, // given twice: which one counts?
        {"[1, 2]", 1, 1},
        {"", 1, 0},
    };
    for (const Case& c : cases) {
        const SettingsCheck::Result r = SettingsCheck::check(c.text);
        // A file that does not parse reports that one problem and nothing about its keys.
        ASSERT_EQ(r.problems.size(), 1u) << c.text;
        EXPECT_EQ(r.problems[0].kind, Kind::Syntax) << c.text;
        EXPECT_EQ(r.problems[0].line, c.line) << c.text << ": " << r.problems[0].message;
        EXPECT_EQ(r.problems[0].column, c.column) << c.text << ": " << r.problems[0].message;
        // Without a parsed object, no settings come back.
        EXPECT_FALSE(r.settings.has_value());
    }
}

TEST(SettingsCheck, EveryKeyTheServiceWritesIsKnown)
{
    // Every field set away from its default, so that the service writes every key it has.
    Settings s(json::strToObject(R"({"IpcPort": 4000, "ConcurrentUploads": 3, "MaxConnIdleSecs": 60,
        "RescanSecs": 30, "IpcForceIP4": true, "IpcListenAll": true, "EnableCurlDbgLog": true,
        "MetricsFile": "/var/lib/prometheus/node-exporter/corvane.prom", "BandwidthLimit": "Mon-Fri-08:00,256k"})"));
    // Every field is given a value away from its default, so serialize writes a key for each of
    // them.
    Settings full({.account = "acct",
                   .nodeId = 5,
                   .keyId = 7,
                   .keyData = "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n",
                   .ignoredExts = Settings::CfgFileExts(json::strToArray(R"(["tmp"])")),
                   .srvAcceptedExts = Settings::CfgFileExts(json::strToArray(R"(["pdf"])")),
                   .incomingDir = "/srv/in",
                   .outgoingDir = "/srv/out",
                   .inet = {.srvUrl = "https://a.test/",
                            .srvUrl2 = "https://b.test/",
                            .useProxy = true,
                            .proxyUri = "http://proxy.test:3128",
                            .useDefaultProxy = true,
                            .authWithProxy = true,
                            .useAccountCreds = true,
                            .proxyAuthMethod = "NTLM",
                            .proxyUser = "user",
                            .proxyPassword = "pass"},
                   .backupExpireSecs = 86400,
                   .backupDir = "/srv/backup",
                   .trace = true,
                   .allowRemote = true,
                   .minFilesToZip = 3,
                   .useDirName = true,
                   .email = {.smtpUrl = "mail.test",
                             .sender = "svc@test",
                             .recipient = "ops@test",
                             .overSsl = true,
                             .enableAuth = true,
                             .useDefaultCreds = true,
                             .user = "smtpuser",
                             .password = "smtppass"}});
    json::Object written = full.serialize();
    const json::Object extra = s.serialize();
    for (const char* key : {"IpcPort", "ConcurrentUploads", "MaxConnIdleSecs", "RescanSecs", "IpcForceIP4",
                            "IpcListenAll", "EnableCurlDbgLog", "MetricsFile", "BandwidthLimit"})
        written.set(key, extra.get(key));
    // 41 is the schema's 42 keys minus BackupEnabled, which the settings read but never write.
    EXPECT_EQ(written.size(), 41u);
    const SettingsCheck::Result r = SettingsCheck::check(written.toText());
    // Each problem fails the test separately with its own message, so one run names every key the
    // check does not know.
    for (const SettingsCheck::Problem& p : r.problems)
        ADD_FAILURE() << p.message;
}

// A file that is no JSON object still tells the port its clients use, where it names one whole.
TEST(SettingsCheck, APortIsFoundInAFileThatDoesNotParse)
{
    // The port must be a whole unquoted integer after the exact key "IpcPort", with any
    // whitespace, including tabs and newlines, around the colon. The first value from 1 to 65535
    // wins, so 0 is passed over for 7. Values above 65535 give nothing rather than a prefix, as do
    // a quoted value, a longer key name and a key with no value.
    const struct {
        const char* text;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {R"({"AccountId": "a",, "IpcPort": 45655, "SpoolerId")", 45655},
        {"{\n  \"IpcPort\"\t :\n 1,", 1},
        {R"({"IpcPort": 65535)", 65535},
        {R"({"IpcPort": 65536)", std::nullopt},
        {R"({"IpcPort": 0, "IpcPort": 7})", 7}, // the first usable one
        {R"({"IpcPort": 4565)", 4565},
        {R"({"IpcPort": 1234567)", std::nullopt},
        {R"({"IpcPort": "45655")", std::nullopt},
        {R"({"IpcPortX": 45655)", std::nullopt},
        {R"({"IpcPort")", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SettingsCheck::findIpcPort(c.text), c.port) << c.text;
}

// The example is clean but for the key an administrator pastes in: left as it is, it is named.
TEST(SettingsCheck, TheShippedExampleAsksOnlyForTheKey)
{
    // The example file's path comes from the CVZ_EXAMPLE_CONFIG macro.
    std::ifstream in(CVZ_EXAMPLE_CONFIG);
    std::ostringstream text;
    text << in.rdbuf();
    // A missing or unreadable file stops the test here, before any checks on an empty text.
    ASSERT_FALSE(text.str().empty());
    const std::vector<SettingsCheck::Problem> problems = SettingsCheck::check(text.str()).problems;
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].key, "PublicKey");
    // The message must begin with this text; the rest may explain further.
    EXPECT_EQ(problems[0].message.rfind("\"PublicKey\" is no public key in PEM form", 0), 0u) << problems[0].message;
}

TEST(SettingsCheck, APublicKeyMustBeInPemForm)
{
    // Accepted forms are a PUBLIC KEY block, and an RSA PUBLIC KEY block with CRLF line ends and a
    // leading newline. The empty key is reported only as Missing, and "***" is kept as a mask.
    // Named as bad are a body that is plain prose, an empty body, bare base64 with no armor lines,
    // text before the header, and a block without its END line.
    const struct {
        const char* key;
        bool named;
    } cases[] = {
        {"-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8A\nMIIBCgKCAQEAx+/=\n-----END PUBLIC KEY-----\n",
         false},
        {"\n-----BEGIN RSA PUBLIC KEY-----\r\nMIIB\r\n-----END RSA PUBLIC KEY-----", false},
        {"", false},    // missing, said as such
        {"***", false}, // a client's mask: the saved key stays
        {"-----BEGIN PUBLIC KEY-----\nPaste the account's public key here.\n-----END PUBLIC KEY-----\n", true},
        {"-----BEGIN PUBLIC KEY-----\n\n-----END PUBLIC KEY-----\n", true},
        {"MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8A", true},
        {"key -----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n", true},
        {"-----BEGIN PUBLIC KEY-----\nMIIB\n", true},
    };
    for (const auto& c : cases) {
        json::Object cfg;
        // The key is set as a JSON string, so toText escapes its newlines, and the check reads
        // them back as real line breaks.
        cfg.set("AccountId", "acct").set("SpoolerId", 5).set("KeyId", 7).set("PublicKey", c.key);
        bool named = false;
        for (const SettingsCheck::Problem& p : SettingsCheck::check(cfg.toText()).problems)
            named = named || (p.key == "PublicKey" && p.kind != Kind::Missing);
        EXPECT_EQ(named, c.named) << c.key;
    }
}

TEST(SettingsCheck, EachProblemSaysWhatTheServiceDoesWithIt)
{
    // The service never falls back to a default, drops a key or sends without a limit: it refuses.
    const std::string refused = "; the service takes no configuration with it: a save is refused, a reload keeps "
                                "the running settings, and a start leaves the service paused";
    for (const char* member : {R"("IpcPrt": 4000)", R"("IpcPort": "4000")", R"("IpcPort": 0)",
                               R"("ProxyAuthenticationMethod": "Kerberos")", R"("BandwidthLimit": "25:00,1M")"}) {
        const std::vector<SettingsCheck::Problem> problems =
            SettingsCheck::checkKeys(json::strToObject(std::string("{") + member + "}"));
        ASSERT_EQ(problems.size(), 1u) << member;
        const std::string& message = problems[0].message;
        // Only the tail is compared. A message shorter than the wording is compared whole, so the
        // failure output shows it.
        EXPECT_EQ(message.size() > refused.size() ? message.substr(message.size() - refused.size()) : message, refused)
            << member;
    }
}

TEST(SettingsCheck, AFileOthersCanReadIsNamed)
{
    namespace fs = std::filesystem;
    const cvtest::TempDir dir;
    const fs::path file = dir.path() / "cfg.json";
    cvtest::writeFile(file, "{}");
    // These are octal permission modes. Owner-only read or write passes, while read access for the
    // group (0640) or others (0604) is named.
    for (const auto& [mode, named] : {std::pair{0600, false}, {0400, false}, {0640, true}, {0604, true}}) {
        fs::permissions(file, static_cast<fs::perms>(mode));
        EXPECT_EQ(SettingsCheck::exposureWarning(file).has_value(), named) << std::oct << mode;
    }
    // The loop leaves the file at 0604, so a warning exists to dereference. Without settings
    // given, it assumes the file holds the account's key.
    EXPECT_EQ(*SettingsCheck::exposureWarning(file),
              logQuoted(file) +
                  ": warning: users other than its owner can read this file, which holds the account's "
                  "key; make it private: chmod 600 " +
                  logQuoted(file));

    // What the file holds, where known: secrets masked as `cvzuzi config show` writes them expose nothing.
    const std::string warned = ": warning: users other than its owner can read this file, which holds ";
    // With the parsed settings given, the warning names what the file actually holds. Masked "***"
    // secrets and an empty password expose nothing. Any real password reads as "a password", while
    // a real PublicKey, even alongside a password, reads as "the account's key".
    for (const auto& [held, named] : {std::pair<const char*, const char*>{R"({})", nullptr},
                                      {R"({"PublicKey": "***", "SmtpPass": "***", "ProxyPassword": ""})", nullptr},
                                      {R"({"PublicKey": "-----BEGIN PUBLIC KEY-----"})", "the account's key"},
                                      {R"({"PublicKey": "***", "SmtpPass": "s3cret"})", "a password"},
                                      {R"({"ProxyPassword": "s3cret"})", "a password"},
                                      {R"({"SmtpPass": "s3cret", "PublicKey": "MIIB"})", "the account's key"}}) {
        const json::Object settings = json::strToObject(held);
        const std::optional<std::string> warning = SettingsCheck::exposureWarning(file, &settings);
        if (!named)
            EXPECT_FALSE(warning.has_value()) << held << *warning;
        else
            EXPECT_NE(warning.value_or("").find(warned + named + ";"), std::string::npos) << held;
    }
}

} // namespace
