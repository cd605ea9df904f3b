// Which folder layouts the service accepts for Incoming, Outgoing and Backup.
#include "service/config_check/FolderRules.h"
#include "foundation/platform/Text.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace cvtest;

// ReceiveFolder, SpoolFolder and BackupFolder are the Incoming, Outgoing and Backup folders named
// in the messages.
Settings withFolders(const std::string& in, const std::string& out, const std::string& backup)
{
    json::Object o;
    o.set("ReceiveFolder", in).set("SpoolFolder", out).set("BackupFolder", backup);
    return Settings(o);
}

struct Layout {
    const char* in;
    const char* out;
    const char* backup;
    const char* problem; // empty: accepted
};

TEST(FolderRules, EachFolderAbsoluteNotTheRootAndNoneInsideAnother)
{
    // Paths are compared by folder, not by text: "/data/in" and "/data/inbox" are apart. A
    // trailing slash still names the same folder. "/data/in/.." stands for "/data", so "/data/out"
    // lies inside it, yet the message quotes each folder as written. "/" and "//" both count as
    // the root.
    const Layout cases[] = {
        {"/data/in", "/data/out", "/data/bck", ""},
        // Folders that only share the start of their names are apart.
        {"/data/in", "/data/inbox", "/data/in.bck", ""},
        {"/data/inbox", "/data/in", "/data/i", ""},
        {"/data/in", "/data/in/box", "/data/bck",
         R"(The Outgoing folder "/data/in/box" must not be the same as or inside the Incoming folder "/data/in")"},
        {"/data/in", "/data/out", "/data/in/",
         R"(The Incoming folder "/data/in" must not be the same as or inside the Backup folder "/data/in/")"},
        {"/data/in/sub", "/data/out", "/data",
         R"(The Incoming folder "/data/in/sub" must not be the same as or inside the Backup folder "/data")"},
        {"/data/in/..", "/data/out", "/bck",
         R"(The Outgoing folder "/data/out" must not be the same as or inside the Incoming folder "/data/in/..")"},
        {"data/in", "/data/out", "/data/bck", R"(The Incoming folder "data/in" must be an absolute path)"},
        {"/data/in", "/", "/data/bck", R"(The Outgoing folder "/" must not be the root folder)"},
        {"/data/in", "/data/out", "//", R"(The Backup folder "//" must not be the root folder)"},
        {"/a", "/b", "/c", ""},
    };
    for (const Layout& c : cases) {
        SCOPED_TRACE(std::string(c.in) + " " + c.out + " " + c.backup);
        EXPECT_EQ(folderLayoutProblem(withFolders(c.in, c.out, c.backup)), c.problem);
    }
}

TEST(FolderRules, NoFolderInASystemTreeNorASharedFolderItselfButFoldersBelowThem)
{
    // A system tree is rejected both as a folder itself and for anything below it, and any "lib"
    // name counts. Names that only begin alike, such as "/li" or "/binder", pass. A shared folder
    // is rejected only as itself: "/var/lib" fails, but "/var/lib/in" passes.
    const std::pair<const char*, bool> cases[] = {
        // The system's trees, all of them (a "lib" of any ending), and names that only begin alike.
        {"/bin/in", false},
        {"/boot/in", false},
        {"/dev/in", false},
        {"/etc/in", false},
        {"/lib/in", false},
        {"/lib64/in", false},
        {"/libexec", false},
        {"/proc/in", false},
        {"/sbin/in", false},
        {"/sys/in", false},
        {"/usr/local/in", false},
        {"/usr", false},
        {"/li/in", true},
        {"/usrdata/in", true},
        {"/binder", true},
        // The shared folders themselves, as written or with a trailing slash; what lies below them.
        {"/home", false},
        {"/root/", false},
        {"/run", false},
        {"/tmp", false},
        {"/var", false},
        {"/var/lib", false},
        {"/home/u/in", true},
        {"/root/in", true},
        {"/run/in", true},
        {"/tmp/in", true},
        {"/var/in", true},
        {"/var/lib/in", true}};
    for (const auto& [folder, accepted] : cases) {
        SCOPED_TRACE(folder);
        // The expected message quotes the folder exactly as given, including a trailing slash.
        EXPECT_EQ(folderLayoutProblem(withFolders(folder, "/data/out", "/data/bck")),
                  accepted ? ""
                           : R"(The Incoming folder ")" + std::string(folder) +
                                 R"(" is a system or shared folder, which the service never takes)");
    }
}

// The link is followed, so "alias/out" counts as inside "in". The message still quotes the path
// through the link.
TEST(FolderRules, ALinkCannotHideThatTwoFoldersAreOne)
{
    TempDir dir;
    fs::create_directories(dir.path() / "in");
    fs::create_directory_symlink(dir.path() / "in", dir.path() / "alias");
    const std::string in = (dir.path() / "in").string();
    EXPECT_EQ(
        folderLayoutProblem(withFolders(in, (dir.path() / "alias" / "out").string(), (dir.path() / "bck").string())),
        "The Outgoing folder " + logQuoted(dir.path() / "alias" / "out") +
            " must not be the same as or inside the Incoming folder " + logQuoted(fs::path(in)));
    // "aliasout" only begins like the link's name, so it is a separate folder and passes.
    EXPECT_EQ(folderLayoutProblem(withFolders(in, (dir.path() / "aliasout").string(), (dir.path() / "bck").string())),
              "");
}

// An empty MetricsFile is accepted. Otherwise the file needs an absolute path and a name before
// ".prom", and a system folder is rejected even when reached through a link.
TEST(FolderRules, AMetricsFileIsAPromFileOutsideTheSystemTrees)
{
    TempDir dir;
    fs::create_directory_symlink("/etc", dir.path() / "to-etc");
    const std::string inLinkedEtc = (dir.path() / "to-etc" / "x.prom").string();
    const struct {
        std::string file;
        std::string problem; // empty: accepted
    } cases[] = {
        {"", ""},
        {"/var/lib/prometheus/node-exporter/cvzuzi.prom", ""},
        {"/tmp/cvzuzi.prom", ""},
        {"cvzuzi.prom", R"(The metrics file "cvzuzi.prom" ("MetricsFile") must be an absolute path ending in ".prom")"},
        {"/var/lib/x/cvzuzi.txt",
         R"(The metrics file "/var/lib/x/cvzuzi.txt" ("MetricsFile") must be an absolute path ending in ".prom")"},
        {"/var/lib/x/.prom",
         R"(The metrics file "/var/lib/x/.prom" ("MetricsFile") must be an absolute path ending in ".prom")"},
        {"/etc/cron.d/x.prom",
         R"(The metrics file "/etc/cron.d/x.prom" ("MetricsFile") is in a system folder, which the service never writes to)"},
        {"/usr/x.prom",
         R"(The metrics file "/usr/x.prom" ("MetricsFile") is in a system folder, which the service never writes to)"},
        {"/lib64/x.prom",
         R"(The metrics file "/lib64/x.prom" ("MetricsFile") is in a system folder, which the service never writes to)"},
        {inLinkedEtc, "The metrics file " + logQuoted(fs::path(inLinkedEtc)) +
                          R"( ("MetricsFile") is in a system folder, which the service never writes to)"},
    };
    for (const auto& c : cases) {
        json::Object o;
        // The folders are valid ones, so only MetricsFile decides the result.
        o.set("ReceiveFolder", "/data/in").set("SpoolFolder", "/data/out").set("BackupFolder", "/data/bck");
        o.set("MetricsFile", c.file);
        EXPECT_EQ(folderLayoutProblem(Settings(o)), c.problem) << c.file;
    }
}

} // namespace
