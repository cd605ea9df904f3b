/*
 * Tests Settings, the service's settings record. Reading JSON is lenient: values of the wrong type
 * or out of range fall back to defaults, and the reserved extensions and folders are repaired.
 * serialize writes back only what differs from a default, apart from the repaired lists and
 * folders. Further cases cover equality, the dump text, extension and folder lookups built lazily
 * and shared across threads, id parsing, and reconfig with its short key names, change report and
 * requested pause.
 */
#include "common/settings/Settings.h"
#include "foundation/platform/ProductPaths.h"
#include "foundation/platform/Text.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

namespace {

using namespace cvtest;

json::Object obj(const std::string& text) { return json::strToObject(text); }
Settings fromJson(const std::string& text) { return Settings(obj(text)); }
// The default folders sit under this directory.
fs::path cvzuziDir() { return ProductPaths::corvaneSystemConfigDir() / "CVZuzi"; }

const char* const DEFAULT_ACCEPTED =
    R"(["pdf","ps","xps","oxps","xml","json","js","csv","xls","xlsx","ods","zip","tar","enm","cvw"])";

TEST(Settings, EmptyObjectGivesRepairedDefaults)
{
    const Settings s = fromJson("{}");
    EXPECT_EQ(s.ignoredExtensions().list(), json::strToArray(R"(["nocv","ds_store","db"])"));
    EXPECT_EQ(s.srvAcceptedFileExts().list(), json::strToArray(DEFAULT_ACCEPTED));
    EXPECT_EQ(s.incomingDir(), cvzuziDir() / "Incoming");
    EXPECT_EQ(s.outgoingDir(), cvzuziDir() / "Outgoing");
    EXPECT_EQ(s.backupDir(), cvzuziDir() / "Backup");
    EXPECT_EQ(s.rejectedDir(), cvzuziDir() / "Backup" / ".rejected");
    EXPECT_EQ(s.uploadThreadsCount(), 2u);
    EXPECT_EQ(s.ipcPort(), 45654);
    EXPECT_EQ(s.maxConnIdleTime(), 600u);
    EXPECT_FALSE(s.ipcListenAll()) << "loopback only";
    EXPECT_EQ(s.minFileCountToZip(), 10u);
    EXPECT_FALSE(s.mustBackup());
    EXPECT_EQ(s.inetCfg().fields(), Inet::InetCfg(Inet::InetCfg::Fields{.agentTag = s.inetCfg().agentTag()}).fields())
        << "default sites; the proxy flags are read like every other key";
    EXPECT_EQ(s.emailCfg(), Inet::EmailCfg());
    // A node id of 0 means unset, which still counts as valid.
    EXPECT_TRUE(s.valid()) << "node id 0";
    EXPECT_FALSE(s.hasCredentials());
    EXPECT_EQ(Settings::OLD_CFG_FILE_PATH(), cvzuziDir() / "config.json");
    EXPECT_EQ(Settings::IPC_DEFAULT_SVC_PORT_STR(), "45654");

    // Even from an empty object, the repaired extension lists and the three folders are written
    // out. Other defaults are not.
    json::Object expected = obj(R"({"IgnoredExtension":["nocv","ds_store","db"]})");
    expected.set("SrvFileExts", json::strToArray(DEFAULT_ACCEPTED));
    expected.set("ReceiveFolder", (cvzuziDir() / "Incoming").string());
    expected.set("SpoolFolder", (cvzuziDir() / "Outgoing").string());
    expected.set("BackupFolder", (cvzuziDir() / "Backup").string());
    EXPECT_EQ(s.serialize(), expected);
}

TEST(Settings, FullRecordSurvivesWritingAndReading)
{
    const Settings s({.account = "acct",
                      .nodeId = 77,
                      .keyId = 5,
                      .keyData = "KEY",
                      .ignoredExts = Settings::CfgFileExts(json::strToArray(R"(["tmp"])")),
                      .srvAcceptedExts = Settings::CfgFileExts(json::strToArray(R"(["pdf"])")),
                      .incomingDir = "/in",
                      .outgoingDir = "/out",
                      .inet = {.srvUrl = "a.example",
                               .srvUrl2 = "b.example",
                               .useProxy = true,
                               .proxyUri = "http://px:3128",
                               .authWithProxy = true,
                               .proxyAuthMethod = "Basic",
                               .proxyUser = "pu",
                               .proxyPassword = "pp"},
                      .backupExpireSecs = 86400,
                      .backupDir = "/bak",
                      .trace = true,
                      .allowRemote = true,
                      .minFilesToZip = 3,
                      .useDirName = true,
                      .email = {.smtpUrl = "mail",
                                .sender = "from@x",
                                .recipient = "to@x",
                                .overSsl = true,
                                .enableAuth = true,
                                .user = "su",
                                .password = "sp"}});
    EXPECT_EQ(s.nodeId(), 77);
    // The reserved extensions are appended after "tmp" because "nocv" is absent.
    EXPECT_EQ(s.ignoredExtensions().list(), json::strToArray(R"(["tmp","nocv","ds_store","db"])"));
    EXPECT_EQ(s.rejectedDir(), fs::path("/bak/.rejected"));
    EXPECT_TRUE(s.hasCredentials());
    const json::Object written = s.serialize();
    // MinFilesToZip is written as the count minus 10, so 3 files become -7.
    EXPECT_EQ(written.get("MinFilesToZip").asInteger(), -7);
    EXPECT_EQ(written.get("SpoolerId").asInteger(), 77);
    EXPECT_EQ(written.get("SmtpHost").asString(), "smtp://mail");
    const Settings back(written);
    EXPECT_EQ(back, s);
    EXPECT_EQ(back.minFileCountToZip(), 3u);

    Settings other = back;
    // The check builds the ignored-extension lookup set inside the copy, yet the copy still equals
    // s.
    EXPECT_TRUE(other.isIgnoredExtension("x.tmp")) << "a built lookup set takes no part in equality";
    EXPECT_EQ(other, s);
    other.setKeyData("OTHER");
    EXPECT_NE(other, s);
}

TEST(Settings, ListeningOnEveryInterfaceIsWrittenOnlyWhenSet)
{
    const Settings all = fromJson(R"({"IpcListenAll":true})");
    EXPECT_TRUE(all.ipcListenAll());
    EXPECT_TRUE(all.serialize().get("IpcListenAll").isTrue());
    // The key round-trips through serialize, and it makes a record differ from the defaults.
    EXPECT_EQ(Settings(all.serialize()), all);
    EXPECT_NE(all, fromJson("{}"));
    EXPECT_FALSE(fromJson(R"({"IpcListenAll":"true"})").ipcListenAll()) << "a boolean only";
}

TEST(Settings, TheMetricsFileIsWrittenOnlyWhenSet)
{
    const Settings set = fromJson(R"({"MetricsFile":"/var/lib/prometheus/node-exporter/cvzuzi.prom"})");
    EXPECT_EQ(set.metricsFile(), "/var/lib/prometheus/node-exporter/cvzuzi.prom");
    EXPECT_EQ(set.serialize().get("MetricsFile").asString(), "/var/lib/prometheus/node-exporter/cvzuzi.prom");
    EXPECT_EQ(Settings(set.serialize()), set);
    EXPECT_NE(set, fromJson("{}"));
    EXPECT_NE(set.dump().find("\nMetrics written to \"/var/lib/prometheus/node-exporter/cvzuzi.prom\"\n"),
              std::string::npos);
    // A non-text value leaves the metrics file empty, and then it is neither written nor shown in
    // the dump.
    const Settings unset = fromJson(R"({"MetricsFile":7})");
    EXPECT_TRUE(unset.metricsFile().empty()) << "a text only";
    EXPECT_TRUE(unset.serialize().get("MetricsFile").isAbsent());
    EXPECT_EQ(unset.dump().find("Metrics"), std::string::npos);
}

TEST(Settings, NumbersAreReadLenientlyAndStayInRange)
{
    constexpr std::uint32_t U32MAX = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        const char* json;
        std::uint32_t threads, idle, minZip, backup;
        std::uint16_t port;
    } cases[] = {
        {R"({"IpcPort":0,"ConcurrentUploads":0,"MaxConnIdleSecs":0})", 2, 600, 10, 0, 45654},
        {R"({"IpcPort":8080,"ConcurrentUploads":4,"MaxConnIdleSecs":30,"MinFilesToZip":5})", 4, 30, 15, 0, 8080},
        {R"({"IpcPort":"8080","ConcurrentUploads":4.0,"MinFilesToZip":"5","BackupExpireSecs":"60"})", 2, 600, 10, 0,
         45654},
        {R"({"BackupExpireSecs":0,"BackupEnabled":true})", 2, 600, 10, U32MAX, 45654},
        {R"({"BackupExpireSecs":120,"BackupEnabled":true})", 2, 600, 10, 120, 45654},
        {R"({"BackupEnabled":"true"})", 2, 600, 10, 0, 45654},
        // Out of range: never cut to the low bits (65536 would be port 0, 2^32 zero threads or no backups).
        {R"({"IpcPort":65536,"ConcurrentUploads":4294967296,"MaxConnIdleSecs":-1,"BackupExpireSecs":4294967296})", 2,
         600, 10, U32MAX, 45654},
        {R"({"IpcPort":-1,"ConcurrentUploads":-1,"BackupExpireSecs":-5,"MinFilesToZip":-20})", 2, 600, 0, U32MAX,
         45654},
        {R"({"MinFilesToZip":9223372036854775807,"BackupExpireSecs":4294967295})", 2, 600, U32MAX, U32MAX, 45654},
        {R"({"MinFilesToZip":-9223372036854775807})", 2, 600, 0, 0, 45654},
    };
    for (const auto& c : cases) {
        const Settings s = fromJson(c.json);
        EXPECT_EQ(s.uploadThreadsCount(), c.threads) << c.json;
        EXPECT_EQ(s.maxConnIdleTime(), c.idle) << c.json;
        EXPECT_EQ(s.minFileCountToZip(), c.minZip) << c.json;
        EXPECT_EQ(s.backupExpireSecs(), c.backup) << c.json;
        EXPECT_EQ(s.ipcPort(), c.port) << c.json;
    }
}

TEST(Settings, TheRescanPeriodIsPositiveAndWrittenOnlyWhenNotFiveMinutes)
{
    // Zero, negative, above-32-bit and text values all fall back to the 300-second default, and
    // only a value other than 300 is written.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"{}", 300},
        {R"({"RescanSecs":1})", 1},
        {R"({"RescanSecs":0})", 300},
        {R"({"RescanSecs":-1})", 300},
        {R"({"RescanSecs":4294967295})", 4294967295u},
        {R"({"RescanSecs":4294967296})", 300},
        {R"({"RescanSecs":"60"})", 300},
    };
    for (const auto& [json, secs] : cases) {
        const Settings s = fromJson(json);
        EXPECT_EQ(s.rescanSecs(), secs) << json;
        EXPECT_EQ(s.serialize().get("RescanSecs").isAbsent(), secs == 300) << json;
        EXPECT_EQ(Settings(s.serialize()).rescanSecs(), secs) << json;
    }
    EXPECT_NE(fromJson(R"({"RescanSecs":60})").dump().find("\nIncoming rescanned every 60s\n"), std::string::npos);
}

TEST(Settings, BackupModesAreWrittenAndShown)
{
    const Settings forever = fromJson(R"({"BackupEnabled":true})");
    // The no-expiry mode is written as 4294967295 rather than as BackupEnabled, and it reads back
    // as BACKUP_NO_EXPIRE.
    EXPECT_EQ(forever.serialize().get("BackupExpireSecs").asInteger(), 4294967295);
    EXPECT_FALSE(forever.serialize().get("BackupEnabled").isTrue()) << "read, never written";
    EXPECT_NE(forever.dump().find("\nBackup enabled, no expire\n"), std::string::npos);
    EXPECT_EQ(Settings(forever.serialize()).backupExpireSecs(), Settings::BACKUP_NO_EXPIRE);
    // 172800 seconds is shown with its whole days, 172800 / 86400 = 2.
    EXPECT_NE(fromJson(R"({"BackupExpireSecs":172800})").dump().find("\nBackup items expire in 172800s (2 day(s) )\n"),
              std::string::npos);
}

TEST(Settings, WrongTypesReadAsEmptyAndAreRepaired)
{
    // Each key has the wrong JSON type. Text keys read as empty, folders and lists fall back to
    // their repaired defaults, and booleans read as false. An integer 1 is not taken as true.
    const Settings s = fromJson(R"({"AccountId":12,"PublicKey":true,"ReceiveFolder":5,"SpoolFolder":null,
        "IgnoredExtension":"pdf","SrvFileExts":{"a":1},"EnableLogging":"true","UseDirName":1,"SrvURL":[1]})");
    EXPECT_EQ(s.account(), "");
    EXPECT_EQ(s.keyData(), "");
    EXPECT_EQ(s.incomingDir(), cvzuziDir() / "Incoming");
    EXPECT_EQ(s.outgoingDir(), cvzuziDir() / "Outgoing");
    EXPECT_EQ(s.ignoredExtensions().list(), json::strToArray(R"(["nocv","ds_store","db"])"));
    EXPECT_EQ(s.srvAcceptedFileExts().list(), json::strToArray(DEFAULT_ACCEPTED));
    EXPECT_FALSE(s.mustTrace());
    EXPECT_FALSE(s.useDirName());
    EXPECT_EQ(s.inetCfg().srvUrl(), Inet::InetCfg::DEFAULT_SITE);
}

TEST(Settings, IdsFromIntegersOrDecimalText)
{
    struct Case {
        const char* value;
        std::int64_t id;
    } cases[] = {
        {"1234", 1234},  {R"("1234")", 1234}, {R"("  42x")", 42},
        {R"("abc")", 0}, {R"("")", 0},        {"null", 0},
        {"1.5", 0},      {R"("-1")", -1},     {R"("99999999999999999999")", 0},
        {"-1", -1},      {R"(["7"])", 0},
    };
    for (const auto& c : cases) {
        const Settings s = fromJson(std::string(R"({"SpoolerId":)") + c.value + R"(,"KeyId":)" + c.value + "}");
        EXPECT_EQ(s.nodeId(), c.id) << c.value;
        EXPECT_EQ(s.keyId(), c.id) << c.value;
    }
    struct Kind {
        const char* value;
        Settings::NodeIdKind kind;
    } kinds[] = {{"0", Settings::NodeIdKind::Unset},       {"1", Settings::NodeIdKind::Issued},
                 {"-1", Settings::NodeIdKind::Impossible}, {R"("-1")", Settings::NodeIdKind::Impossible},
                 {"-2", Settings::NodeIdKind::Impossible}, {R"("abc")", Settings::NodeIdKind::Unset}};
    for (const auto& k : kinds) {
        const Settings s = fromJson(std::string(R"({"SpoolerId":)") + k.value + "}");
        EXPECT_EQ(s.nodeIdKind(), k.kind) << k.value;
        EXPECT_EQ(s.valid(), k.kind != Settings::NodeIdKind::Impossible) << k.value;
    }
    // A negative node id is not written back.
    EXPECT_EQ(fromJson(R"({"SpoolerId":-1})").serialize().get("SpoolerId").isAbsent(), true);

    Settings s = fromJson(R"({"AccountId":"a","PublicKey":"k","SpoolerId":3})");
    // Credentials need an account, a key and a key id; here the key id is still 0.
    EXPECT_FALSE(s.hasCredentials()) << "key id missing";
    // setKeyId takes a JSON value, so decimal text is parsed as it is when read from a file.
    s.setKeyId(json::Value("9"));
    EXPECT_TRUE(s.hasCredentials());
    EXPECT_EQ(s.strKeyId(), "9");
    s.setAccount("");
    EXPECT_FALSE(s.hasCredentials());
}

TEST(Settings, ReservedIgnoredExtensionsAddedOnlyWhenMissing)
{
    // "NOCV" matches the reserved "nocv" regardless of letter case, and then no reserved entry is
    // appended. With only "db" present, all three are appended, so "db" appears twice.
    EXPECT_EQ(fromJson(R"({"IgnoredExtension":["tmp","NOCV"]})").ignoredExtensions().list(),
              json::strToArray(R"(["tmp","NOCV"])"));
    EXPECT_EQ(fromJson(R"({"IgnoredExtension":["db"]})").ignoredExtensions().list(),
              json::strToArray(R"(["db","nocv","ds_store","db"])"));
}

TEST(Settings, NonTextExtensionEntriesGiveTheTypeError)
{
    EXPECT_THROW(
        {
            try {
                // The ignored list is checked while the record is built, so a non-text entry
                // throws right away.
                fromJson(R"({"IgnoredExtension":["tmp",3]})");
            } catch (const json::Exc& e) {
                EXPECT_STREQ(e.what(), "JSON error: Wrong type: integer. Expected type: string");
                throw;
            }
        },
        json::Exc);
    const Settings s = fromJson(R"({"SrvFileExts":["pdf",{"x":1}]})");
    // The accepted list is checked only when the lookup set is first built, so construction
    // succeeds and the first lookup throws.
    EXPECT_THROW(s.checkPathForAcceptedExts("a.pdf"), json::Exc) << "the accepted set is built on first use";
}

TEST(Settings, ExtensionQuestions)
{
    TempDir dir;
    const Settings s = fromJson(R"({"IgnoredExtension":["tmp"],"SrvFileExts":["pdf",".CSV","zip","enm"]})");
    // Extensions match case-insensitively, and a name without a dot has no extension at all.
    EXPECT_TRUE(s.isIgnoredExtension("a/b.NoCv"));
    EXPECT_TRUE(s.isIgnoredExtension(".DS_Store")) << "a leading dot starts the extension";
    EXPECT_TRUE(s.isIgnoredExtension("x.TMP"));
    EXPECT_FALSE(s.isIgnoredExtension("tmp"));
    // Archives and "enm" files are not zipped again, while a plain file or a directory can be.
    EXPECT_FALSE(s.canZip("report.ZIP"));
    EXPECT_FALSE(s.canZip("x.enm"));
    EXPECT_TRUE(s.canZip("x.pdf"));
    EXPECT_TRUE(s.canZip(dir.path()));

    // An empty path means accepted; otherwise the refused path comes back.
    EXPECT_EQ(s.checkPathForAcceptedExts("x.Csv"), fs::path());
    EXPECT_EQ(s.checkPathForAcceptedExts("x.zip"), fs::path()) << "archives are fine on their own";
    EXPECT_EQ(s.checkPathForAcceptedExts("x.exe"), fs::path("x.exe"));
    EXPECT_EQ(s.checkPathForAcceptedExts("x.nocv"), fs::path()) << "ignored, not refused";

    struct Folder {
        std::vector<std::string> files;
        std::vector<std::string> dirs;
        std::string bad;
    } folders[] = {
        {{"a.pdf", "b.csv", "c.tmp"}, {}, ""}, {{"a.pdf", "b.enm"}, {}, "b.enm"}, {{"a.pdf", "b.zip"}, {}, "b.zip"},
        {{"a.pdf", "b.doc"}, {}, "b.doc"},     {{"a.pdf"}, {"sub"}, "sub"},       {{"a.pdf"}, {"sub.pdf"}, "sub.pdf"},
        {{"a.pdf"}, {"sub.tmp"}, ""},
    };
    int n = 0;
    for (const auto& f : folders) {
        const fs::path folder = dir.path() / std::to_string(n++);
        fs::create_directories(folder);
        for (const auto& name : f.files)
            writeFile(folder / name, "x");
        for (const auto& name : f.dirs)
            fs::create_directory(folder / name);
        EXPECT_EQ(s.checkPathForAcceptedExts(folder), f.bad.empty() ? fs::path() : folder / f.bad) << folder;
    }

    const Settings acceptAll = Settings(obj("{}"));
    Settings copy = acceptAll;
    // Reconfig replaces the accepted list, and the rebuilt lookup uses the new one, so "a.pdf" is
    // now refused.
    EXPECT_EQ(copy.reconfig(obj(R"({"accept_xtn":["Doc"]})")), "Reconfigured settings: accepted file types");
    EXPECT_EQ(copy.checkPathForAcceptedExts("a.pdf"), fs::path("a.pdf")) << "lookups follow the new list";
    EXPECT_EQ(copy.checkPathForAcceptedExts("a.DOC"), fs::path());
}

// Upload threads share one settings object; its lookup sets are built on first use.
TEST(Settings, ExtensionLookupsFromManyThreads)
{
    const Settings s = fromJson(R"({"SrvFileExts":["pdf","csv"],"IgnoredExtension":["tmp"]})");
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    // Eight threads each run 200 rounds, and the atomic counter counts a round only when all three
    // lookups answer correctly.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 200; ++j)
                right += s.checkPathForAcceptedExts("a.PDF").empty() && s.isIgnoredExtension("b.tmp") &&
                         !s.checkPathForAcceptedExts("c.doc").empty();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(right, 8 * 200);
}

TEST(Settings, DumpListsEverySettingWithoutTheKey)
{
    const Settings s = fromJson(R"({"AccountId":"acct","SpoolerId":"12","KeyId":3,"PublicKey":"SECRETKEY",
        "ReceiveFolder":"/data/in \"q\"&","SmtpHost":"mail","SmtpSender":"f@x","SmtpRecipient":"t@x",
        "SmtpPass":"SMTPSECRET","ProxyPassword":"PXSECRET","EnableLogging":true,"EnableCurlDbgLog":true})");
    // Only "not empty" is shown for the key, and the passwords do not appear. In the quoted
    // folder, each "&" is doubled and each quote is preceded by "&".
    const std::string expected =
        "Account Id: acct\nNode Id: 12\nKey Id: 3\nKey: not empty\n"
        "Ignored extensions: [\"nocv\",\"ds_store\",\"db\"]\n"
        "Incoming Folder: \"/data/in &\"q&\"&&\"\n"
        "Outgoing Folder: " +
        logQuoted(cvzuziDir() / "Outgoing") + "\n" + "Server URL 1: " + Inet::InetCfg::DEFAULT_SITE +
        "\nServer URL 2: " + Inet::InetCfg::DEFAULT_SITE2 +
        "\nProxy disabled\n"
        "Backup disabled\n"
        "Backup folder " +
        logQuoted(cvzuziDir() / "Backup") + "\n" + "Rejected folder " +
        logQuoted(cvzuziDir() / "Backup" / ".rejected") + "\n" +
        "Trace logging enabled\nRemote clients cannot configure the service\nZip uploads with 10 or more files\n"
        "Not using folder name\n"
        "SMTP URL: smtp://mail\nSMTP recipient: t@x\nSMTP sender: f@x\nSecure SMTP not enabled\n"
        "SMTP authentication not enabled\nSMTP not using default credentials\nSMTP user: \n"
        "Server accepted extensions: " +
        std::string(DEFAULT_ACCEPTED) + "\n" +
        "Max upload threads: 2\nIPC TCP port: 45654\nMaximum idle connection time: 600s\nIncoming rescanned every "
        "300s\nIP4 is not forced\n"
        "cURL debug tracing is enabled\n";
    EXPECT_EQ(s.dump(), expected);
    EXPECT_EQ(fromJson("{}").dump().find("cURL debug"), std::string::npos) << "only with trace logging";
}

TEST(Settings, ReconfigAppliesChangesAndReports)
{
    const Settings base = fromJson(R"({"AccountId":"acct","SrvURL2":"https://b.example/","BackupExpireSecs":60})");

    Settings same = base;
    std::int64_t pause = 99;
    // Values equal to the current ones, an empty primary site, a site without its trailing slash
    // and an empty extension list change nothing. The report is empty and the pause stays
    // untouched.
    EXPECT_EQ(same.reconfig(obj(R"({"account":"acct","enable_logging":false,"enable_remote_clients":false,
        "zip_min_files":10,"backup_expire_secs":60,"primary_site":"","secondary_site":"https://b.example",
        "accept_xtn":[]})"),
                            &pause),
              "");
    EXPECT_EQ(same, base);
    EXPECT_EQ(pause, 99);

    Settings s = base;
    // The report lists changes in a fixed order. "c.example/cv" gains a scheme and a trailing
    // slash, and a backup expiry of 0 turns backup off here.
    EXPECT_EQ(s.reconfig(obj(R"({"account":"new","enable_logging":true,"enable_remote_clients":true,"zip_min_files":3,
        "backup_expire_secs":0,"primary_site":"a.example","secondary_site":"c.example/cv","accept_xtn":["pdf"],
        "service_stop":30})"),
                         &pause),
              "Reconfigured settings: account; extra logging; configuration from remote clients; zip min files; "
              "backup; server address; alternative server address; accepted file types; "
              "requested service pause for 30s");
    EXPECT_EQ(pause, 30);
    EXPECT_EQ(s.account(), "new");
    EXPECT_TRUE(s.mustTrace() && s.allowRemote());
    EXPECT_EQ(s.minFileCountToZip(), 3u);
    EXPECT_FALSE(s.mustBackup());
    EXPECT_EQ(s.inetCfg().srvUrl(), "https://a.example/");
    EXPECT_EQ(s.inetCfg().srvUrl2(), "https://c.example/cv/");
    EXPECT_EQ(s.srvAcceptedFileExts().list(), json::strToArray(R"(["pdf"])"));

    Settings t = base;
    // A negative stop is reported as a suspension, and an expiry above 32 bits becomes no expiry.
    EXPECT_EQ(t.reconfig(obj(R"({"service_stop":-1,"backup_expire_secs":4294967296})"), &pause),
              "Reconfigured settings: backup; requested service suspension!");
    EXPECT_EQ(pause, -1);
    EXPECT_EQ(t.backupExpireSecs(), Settings::BACKUP_NO_EXPIRE);
    // Without a pause pointer, a requested stop is not reported.
    EXPECT_EQ(t.reconfig(obj(R"({"service_stop":-1})")), "") << "no pause value asked for";
}

TEST(Settings, ReconfigWithWrongTypesThrowsAndKeepsEarlierChanges)
{
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"account":"x","enable_logging":"yes"})", "JSON error: Wrong type: string. Expected type: boolean"},
        {R"({"account":"x","zip_min_files":"3"})", "JSON error: Wrong type: string. Expected type: integer"},
        {R"({"account":"x","accept_xtn":"pdf"})", "JSON error: Wrong type: string. Expected type: array"},
        {R"({"account":"x","accept_xtn":["pdf",1]})", "JSON error: Wrong type: integer. Expected type: string"},
        {R"({"account":"x","accept_xtn":[null]})", "JSON error: Wrong type: null. Expected type: string"},
    };
    for (const auto& c : cases) {
        Settings s = fromJson("{}");
        try {
            // "account" is applied before the bad member throws, so the change stays after the
            // exception.
            s.reconfig(obj(c.json));
            ADD_FAILURE() << c.json;
        } catch (const json::Exc& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_EQ(s.account(), "x") << c.json;
    }
    Settings s = fromJson("{}");
    // A null account is a wrong type too and throws rather than clearing the account.
    EXPECT_THROW(s.reconfig(obj(R"({"account":null})")), json::Exc);
}

} // namespace
