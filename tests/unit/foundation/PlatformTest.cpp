#include "foundation/log/Log.h"
#include "foundation/platform/ConfigFiles.h"
#include "foundation/platform/Environment.h"
#include "foundation/platform/FileMoves.h"
#include "foundation/platform/ProductPaths.h"
#include "foundation/platform/Programs.h"
#include "foundation/platform/Text.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace cvtest;

std::string logText()
{
    Log::flush();
    return readFile(Log::getLogFilePath());
}

struct PlatformFiles : ::testing::Test {
    TempDir dir;
    fs::path at(const std::string& name) const { return dir.path() / name; }
};

TEST_F(PlatformFiles, MoveRenamesAndFallsBackToCopyAcrossVolumes)
{
    writeFile(at("a.txt"), "alpha");
    ASSERT_TRUE(FileMoves::move(at("a.txt"), at("b.txt")));
    EXPECT_EQ(readFile(at("b.txt")), "alpha");

    // /dev/shm is a memory file system: a rename there crosses volumes.
    const fs::path other = fs::path("/dev/shm") / ("cvtest-move-" + std::to_string(::getpid()));
    fs::create_directories(at("tree/sub"));
    writeFile(at("tree/sub/doc.pdf"), "pdf bytes");
    ASSERT_TRUE(FileMoves::move(at("tree"), other));
    EXPECT_FALSE(fs::exists(at("tree")));
    EXPECT_EQ(readFile(other / "sub/doc.pdf"), "pdf bytes");
    ASSERT_TRUE(FileMoves::move(other, at("back")));
    EXPECT_FALSE(fs::exists(other));
    EXPECT_EQ(readFile(at("back/sub/doc.pdf")), "pdf bytes");
}

TEST_F(PlatformFiles, MoveOntoSomethingIrreplaceableFailsWithWarning)
{
    writeFile(at("file"), "x");
    fs::create_directories(at("busy/inside"));
    EXPECT_FALSE(FileMoves::move(at("file"), at("busy")));
    EXPECT_EQ(readFile(at("file")), "x");
    EXPECT_NE(logText().find("WARNING:Attempt to move " + logQuoted(at("file")) + " to " + logQuoted(at("busy")) +
                             " failed! Cat: "),
              std::string::npos);
}

TEST_F(PlatformFiles, LockAndMoveWaitsForOtherHoldersToClose)
{
    // Both ways of telling: a write lease, and where the OS grants none, the search through /proc.
    for (const bool skipLeases : {false, true}) {
        SCOPED_TRACE(skipLeases ? "searching /proc" : "taking a lease");
        FileMoves::skipLeasesInUseCheck(skipLeases);
        writeFile(at("report.pdf"), "content");
        ChildProcess holder({"/bin/bash", "-c", "exec 3<\"$1\"; exec sleep 60", "holder", at("report.pdf").string()});
        ASSERT_TRUE(waitFor(
            [&] {
                std::error_code ec;
                for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(holder.pid()) + "/fd", ec))
                    if (fs::read_symlink(fd.path(), ec) == at("report.pdf"))
                        return true;
                return false;
            },
            10s));
        EXPECT_FALSE(FileMoves::lockAndMovePath(at("report.pdf"), at("out.pdf")));
        EXPECT_TRUE(fs::exists(at("report.pdf")));

        holder.signal(SIGKILL);
        holder.waitExit(10s);
        EXPECT_TRUE(FileMoves::lockAndMovePath(at("report.pdf"), at("out.pdf")));
        EXPECT_EQ(readFile(at("out.pdf")), "content");
        fs::remove(at("out.pdf"));
    }
    FileMoves::skipLeasesInUseCheck(false);
}

TEST_F(PlatformFiles, LockAndMoveNeverReplacesTargets)
{
    writeFile(at("f"), "new");
    writeFile(at("g"), "old");
    EXPECT_FALSE(FileMoves::lockAndMovePath(at("f"), at("g")));
    fs::create_directories(at("d1"));
    fs::create_directories(at("d2"));
    EXPECT_FALSE(FileMoves::lockAndMovePath(at("d1"), at("d2")));
    EXPECT_TRUE(FileMoves::lockAndMovePath(at("d1"), at("d3")));
    EXPECT_EQ(readFile(at("g")), "old");
}

TEST_F(PlatformFiles, CopyCopiesTreesButNeverIntoAnExistingFolder)
{
    fs::create_directories(at("src/a/b"));
    writeFile(at("src/a/b/x"), "1");
    writeFile(at("src/y"), "2");
    FileMoves::copy(at("src"), at("dst"));
    EXPECT_EQ(readFile(at("dst/a/b/x")), "1");
    EXPECT_EQ(readFile(at("dst/y")), "2");
    try {
        FileMoves::copy(at("src"), at("dst"));
        FAIL() << "copied into an existing folder";
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("CopyDir failed to create destination folder"), std::string::npos);
    }
}

TEST(PlatformExec, ReportsPidOrFailure)
{
    const char* sleepLong[] = {"sleep", "5", nullptr};
    EXPECT_NE(Programs::exec(sleepLong, 0), 0u) << "no wait: the process id at once";
    const char* quick[] = {"true", nullptr};
    EXPECT_NE(Programs::exec(quick, 10'000), 0u);
    const char* failing[] = {"false", nullptr};
    EXPECT_EQ(Programs::exec(failing, 10'000), 0u);
    EXPECT_NE(logText().find("ERR:Execution of false returned error. Exit status 1,"), std::string::npos);
    const char* slow[] = {"sleep", "3", nullptr};
    EXPECT_EQ(Programs::exec(slow, 100), 0u);
    EXPECT_NE(logText().find("ERR:Execution of sleep returned error. Exit status 333333,"), std::string::npos);
    const char* missing[] = {"/nonexistent/program", nullptr};
    EXPECT_EQ(Programs::exec(missing, 100), 0u);
    EXPECT_NE(logText().find("ERR:Failed to execute /nonexistent/program! Error code: 2"), std::string::npos);
}

TEST_F(PlatformFiles, ConfigFilesRoundTripSortedAndPrivate)
{
    json::Object cfg;
    cfg.set("b", 2).set("a", "secret");
    writeFile(at("old.json"), "{}");
    ASSERT_TRUE(ConfigFiles::saveCfg(cfg, at("new/cfg.json"), at("old.json")));
    EXPECT_EQ(readFile(at("new/cfg.json")), "{\n    \"a\": \"secret\",\n    \"b\": 2\n}");
    struct stat st {};
    ASSERT_EQ(::stat(at("new/cfg.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "configuration holds passwords";
    EXPECT_FALSE(fs::exists(at("old.json"))) << "a new location takes over from the old one";
    EXPECT_NE(logText().find("Configuration saved to " + logQuoted(at("new/cfg.json"))), std::string::npos);

    writeFile(at("old.json"), "{}");
    ASSERT_TRUE(ConfigFiles::saveCfg(cfg, at("new/cfg.json"), at("old.json")));
    EXPECT_TRUE(fs::exists(at("old.json"))) << "saving over an existing file leaves the old path alone";
    EXPECT_EQ(ConfigFiles::loadCfg(at("new/cfg.json")), cfg);
}

TEST_F(PlatformFiles, ConfigSavesReplaceTheFileWholeNeverWriteIntoIt)
{
    json::Object first;
    first.set("AccountId", "first").set("ProxyPassword", "one");
    ASSERT_TRUE(ConfigFiles::saveCfg(first, at("cfg.json")));
    // A reader (or a crash) in the middle of a save must find the old file whole: the new
    // text goes to a file of its own that then takes the name.
    std::ifstream oldReader(at("cfg.json"), std::ios::binary);
    const std::string before = readFile(at("cfg.json"));
    json::Object second;
    second.set("AccountId", "second");
    ASSERT_TRUE(ConfigFiles::saveCfg(second, at("cfg.json")));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(oldReader), {}), before) << "the old file was written into";
    EXPECT_EQ(ConfigFiles::loadCfg(at("cfg.json")), second);

    // Saves of one file from several threads at once: each lands whole, none leaves a temporary file.
    std::vector<std::thread> savers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        savers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                json::Object cfg;
                cfg.set("AccountId", "thread" + std::to_string(t)).set("Round", i);
                if (!ConfigFiles::saveCfg(cfg, at("cfg.json")))
                    ++failures;
            }
        });
    for (std::thread& saver : savers)
        saver.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(json::Object::fromValue(ConfigFiles::loadCfg(at("cfg.json"))).get("Round").intOrZero(), 49);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"cfg.json"});
}

TEST_F(PlatformFiles, LoadCfgFallsBackAndReportsBadFiles)
{
    writeFile(at("alt.json"), R"({"x":1})");
    EXPECT_EQ(ConfigFiles::loadCfg(at("missing.json"), at("alt.json")).toText(), R"({"x":1})");
    EXPECT_STREQ(ConfigFiles::loadCfg(at("missing.json")).typeName(), "null");
    writeFile(at("bad.json"), "{\"x\":");
    EXPECT_STREQ(ConfigFiles::loadCfg(at("bad.json")).typeName(), "null");
    EXPECT_NE(logText().find("WARNING:Failed to load config file " + logQuoted(at("bad.json")) + ". Error reading " +
                             logQuoted(at("bad.json")) + ". JSON error: Deserialization failure: "),
              std::string::npos);
    EXPECT_FALSE(ConfigFiles::saveCfg(json::Object(), at("bad.json/inside.json")));
}

TEST(PlatformText, ExpandEnvVars)
{
    ::setenv("CVTEST_NAME", "value", 1);
    ::unsetenv("CVTEST_UNSET");
    const std::pair<const char*, const char*> cases[] = {
        {"plain text", "plain text"},
        {"%CVTEST_NAME%", "value"},
        {"a%CVTEST_NAME%b%CVTEST_NAME%", "avaluebvalue"},
        {"%CVTEST_UNSET%", "%CVTEST_UNSET%"},
        {"100% of %CVTEST_NAME%", "100% of value"},
        {"%%", "%%"},
        {"trailing %", "trailing %"},
    };
    for (auto [in, out] : cases)
        EXPECT_EQ(expandEnvVars(in), out) << in;
}

TEST(PlatformText, Utf8ConversionsRoundTripAndRejectMalformedText)
{
    const std::string samples[] = {"", "ascii", "Grüße", "日本語", "emoji 😀"};
    for (const std::string& s : samples) {
        EXPECT_EQ(wide2utf8(utf82wide(s)), s);
        EXPECT_TRUE(isUtf8(s)) << s;
    }
    EXPECT_EQ(utf82wide("😀"), std::u16string(u"\xD83D\xDE00"));
    // A stray byte, a cut character, an overlong form, a surrogate, beyond U+10FFFF.
    const std::string malformed[] = {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
    for (const std::string& s : malformed) {
        EXPECT_TRUE(utf82wide(s).empty()) << s;
        EXPECT_FALSE(isUtf8(s)) << s;
    }
    EXPECT_TRUE(isUtf8("\xf4\x8f\xbf\xbf")) << "U+10FFFF is the last character";
    EXPECT_TRUE(wide2utf8(std::u16string(1, u'\xD800')).empty());
}

TEST(PlatformText, QuotedPathsEscapeQuotesAndAmpersands)
{
    EXPECT_EQ(logQuoted("/in/a b"), "\"/in/a b\"");
    EXPECT_EQ(logQuoted("/in/R&D \"v2\""), "\"/in/R&&D &\"v2&\"\"");
}

TEST(PlatformText, EveryControlByteAndEveryByteThatIsNoUtf8IsEscapedAndEveryOtherByteKept)
{
    for (int byte = 0; byte < 256; ++byte) {
        const std::string one(1, static_cast<char>(byte));
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "&x%02X", byte);
        // A byte from 0x80 on is no UTF-8 on its own.
        const bool escapes = byte <= 0x1F || byte == 0x7F || byte >= 0x80;
        EXPECT_EQ(escapeControls(one), escapes ? std::string(escaped) : one) << "byte " << byte;
    }
    // UTF-8 text goes through whole; a control byte next to it is escaped on its own.
    EXPECT_EQ(escapeControls("Grüße\t日本\x7F😀\n"), "Grüße&x09日本&x7F😀&x0A");
    EXPECT_EQ(logQuoted("/in/\x1B[31m é"), "\"/in/&x1B[31m é\"");
    // A name in another encoding (Latin-1 "Grüße"), a cut character, a session id with a newline.
    EXPECT_EQ(logQuoted("/in/Gr\xFC\xDF"
                        "e"),
              "\"/in/Gr&xFC&xDFe\"");
    EXPECT_EQ(logQuoted(std::string("a\xC3")), "\"a&xC3\"");
    EXPECT_EQ(logQuoted(std::string("id\nWARNING:forged")), "\"id&x0AWARNING:forged\"");
}

// A C1 control (U+009B opens a terminal's control sequence) or a bidi override (U+202E turns the
// rest of a line around) is escaped byte by byte; the characters on either side of each range pass.
TEST(PlatformText, CharactersThatSteerATerminalOrTheTextDirectionAreEscaped)
{
    const struct {
        const char* text;
        const char* escaped;
    } cases[] = {
        {"\u0080", "&xC2&x80"},
        {"\u009B[31m", "&xC2&x9B[31m"},
        {"\u009F", "&xC2&x9F"},
        {"\u00A0", "\u00A0"},
        {"\u2029", "\u2029"},
        {"\u202A", "&xE2&x80&xAA"},
        {"cod\u202Efdp.exe", "cod&xE2&x80&xAEfdp.exe"},
        {"\u202F", "\u202F"},
        {"\u2065", "\u2065"},
        {"\u2066", "&xE2&x81&xA6"},
        {"\u2069", "&xE2&x81&xA9"},
        {"\u206A", "\u206A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeControls(c.text), c.escaped) << c.text;
        EXPECT_EQ(logQuoted(c.text), std::string("\"") + c.escaped + "\"") << c.text;
    }
}

TEST(PlatformPaths, ProductFoldersFollowTheEnvironment)
{
    const fs::path data = std::getenv("CORVANE_PROGRAMDATA");
    EXPECT_EQ(ProductPaths::corvaneSystemConfigDir(), data / "Corvane");
    EXPECT_EQ(ProductPaths::corvaneLogDir(), data / "Corvane" / "log");
    EXPECT_EQ(ProductPaths::exeName(), "foundation_tests");
    EXPECT_EQ(ProductPaths::defCfgPath(), data / "Corvane" / "foundation_testsConfig.json");
    EXPECT_EQ(ProductPaths::resDir(), ProductPaths::exeDir() / "res");
    EXPECT_EQ(Log::getLogFilePath(), data / "Corvane" / "log" / "foundation_tests.log");
}

} // namespace
