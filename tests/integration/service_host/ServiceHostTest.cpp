// The service program's command line, console run and systemd integration, driven as a user
// or systemd would drive them.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace cvtest;

const std::string USAGE = "To install run as admininstrator/root:\t\tCVZuziSvc I [user] [pass]\n"
                          "To uninstall run as admininstrator/root:\tCVZuziSvc U\n"
                          "To do a test run (no installation required):\tCVZuziSvc -test\n"
                          "\n"
                          "Argumant can be one of :\n"
                          "i, I - installation. Register the service and start it.\n"
                          "\tOptionally specify credentials as additional argumants.\n"
                          "\tWhen user is not specified default credentials are used.\n"
                          "\tAdditional installation arguments:\n"
                          "\t\"domain\\user\" - user account to run the service under.\n"
                          "\t\tSpecify \"\" to be prompted for credentials.\n"
                          "\t\"password\" - the user's password.\n"
                          "u, U - uninstall. Stop and unregister the service.\n"
                          "start - start stopped service.\n"
                          "\tOptioanlly specify as additional argument number of seconds\n"
                          "\tto wait before starting the service.\n"
                          "stop - stop the service.\n"
                          "-test - run as consolle/terminal application. Send Ctrl+C for clean stop.\n"
                          "\n"
                          "After normal installation manage as any other service.\n";

struct ServiceHost : ::testing::Test {
    TempProductFolder product;
    TempDir units;
    TempDir systemctlDir;

    // A run answers clients: on a port of its own, so that runs of other tests may go on beside it.
    void SetUp() override
    {
        fs::create_directories(product.productDir());
        writeFile(product.productDir() / "CVZuziSvcConfig.json",
                  "{\"IpcPort\": " + std::to_string(freeLoopbackPort()) + "}");
    }

    std::string svc() const { return (binDir() / "CVZuziSvc").string(); }
    ChildProcess::Options options(std::optional<std::string> stdinText = std::nullopt) const
    {
        ChildProcess::Options o;
        o.env = {{"CORVANE_SYSTEMD_UNIT_DIR", units.path().string()},
                 {"CORVANE_SYSTEMCTL", (fs::path(CVTEST_SOURCE_DIR) / "fake-systemctl").string()},
                 {"FAKE_SYSTEMCTL_DIR", systemctlDir.path().string()}};
        o.unsetEnv = {"NOTIFY_SOCKET", "INVOCATION_ID"};
        o.stdinText = std::move(stdinText);
        o.logFile = product.logDir() / "CVZuziSvc.log";
        return o;
    }
    RunResult svcRun(std::vector<std::string> args, std::optional<std::string> stdinText = std::nullopt)
    {
        args.insert(args.begin(), svc());
        return run(args, options(std::move(stdinText)), 120s);
    }
    void answerStates(const std::string& states, const std::string& timeout = "3min")
    {
        writeFile(systemctlDir.path() / "states", states);
        writeFile(systemctlDir.path() / "timeout", timeout + "\n");
    }
    std::string calls() const { return readFile(systemctlDir.path() / "calls"); }
    std::string logText() const { return readFile(product.logDir() / "CVZuziSvc.log"); }
    fs::path unitFile() const { return units.path() / "corvane-zuzi.service"; }
};

TEST_F(ServiceHost, UnknownArgumentsGiveTheUsageAndHelpAsksForIt)
{
    struct Case {
        const char* arg;
        int exitCode;
        const char* err;
    };
    // Asked for, the usage and the version are printed and nothing is written: no log is made.
    for (const Case& c :
         {Case{"--help", 0, ""}, Case{"-h", 0, ""}, Case{"-Test", 1, "Unrecognized command arguments.\n"},
          Case{"x", 1, "Unrecognized command arguments.\n"}}) {
        const RunResult r = svcRun({c.arg});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.arg;
        EXPECT_EQ(r.err, c.err) << c.arg;
        EXPECT_EQ(r.out, USAGE) << c.arg;
        EXPECT_EQ(logText().find("Unrecognized command arguments.") != std::string::npos, c.exitCode != 0) << c.arg;
    }
    fs::remove(product.logDir() / "CVZuziSvc.log");
    const RunResult version = svcRun({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "CVZuziSvc 7.0.1.0\n");
    EXPECT_FALSE(fs::exists(product.logDir() / "CVZuziSvc.log"));
}

TEST_F(ServiceHost, ConsoleRunStopsCleanlyOnEachTerminationSignal)
{
    for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
        ChildProcess service({svc(), "-test"}, options());
        ASSERT_TRUE(waitFor([&] { return logText().find("Starting Corvane Zuzi") != std::string::npos; }, 10s));
        const auto before = logText();
        service.signal(sig);
        const std::optional<int> code = service.waitExit(2s);
        ASSERT_TRUE(code.has_value()) << "signal " << sig << " did not stop the run promptly";
        EXPECT_EQ(*code, 0);
        EXPECT_EQ(service.stdoutText(), "Running Corvane Zuzi in test mode. Press Ctrl+C for clean stop\nLog file: " +
                                            (product.logDir() / "CVZuziSvc.log").string() + "\n");
        const std::string log = logText();
        EXPECT_NE(log.find("]: Exit signal received. Stopping gracefully...\n"), std::string::npos);
        EXPECT_NE(log.find("]: Corvane Zuzi stopped.\n"), std::string::npos);
        fs::remove(product.logDir() / "CVZuziSvc.log");
    }
}

TEST_F(ServiceHost, AHangUpReadsTheConfigurationAgainAndTheRunGoesOn)
{
    ChildProcess service({svc(), "-test"}, options());
    ASSERT_TRUE(waitFor([&] { return logText().find("Starting Corvane Zuzi") != std::string::npos; }, 10s));
    service.signal(SIGHUP);
    EXPECT_TRUE(waitFor(
        [&] { return logText().find("]: Corvane Zuzi reading its configuration again...\n") != std::string::npos; },
        10s));
    EXPECT_FALSE(service.waitExit(1s).has_value()) << "a hang-up stops nothing";
    service.signal(SIGTERM);
    EXPECT_EQ(service.waitExit(10s), std::optional<int>(0));
}

TEST_F(ServiceHost, StartedFromATerminalWithoutArgumentsCannotDispatch)
{
    const RunResult r = svcRun({});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Not started by systemd: 'systemctl start corvane-zuzi' starts the service, 'CVZuziSvc -test' "
                     "runs it in the foreground\n");
    EXPECT_EQ(r.out, USAGE);
}

TEST_F(ServiceHost, WithoutSystemdStartStopAndNoArgumentsNameTheForegroundRun)
{
    if (fs::exists("/run/systemd/system"))
        GTEST_SKIP() << "systemd runs on this machine";
    ChildProcess::Options without = options();
    without.env.erase("CORVANE_SYSTEMCTL");
    without.unsetEnv.push_back("CORVANE_SYSTEMCTL");
    const std::string foreground = "systemd does not run on this machine (a container?): run the service in the "
                                   "foreground with 'CVZuziSvc -test' instead; Ctrl+C or SIGTERM stops it\n";
    ASSERT_EQ(svcRun({"i"}, "\n").exitCode, 0) << "the unit may be installed all the same";
    for (const std::string command : {"start", "stop"}) {
        const RunResult r = run({svc(), command}, without, 60s);
        EXPECT_EQ(r.exitCode, 1) << command;
        EXPECT_EQ(r.err, "Cannot ask systemd: " + foreground) << command;
    }
    const RunResult r = run({svc()}, without, 60s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Not started by systemd, and " + foreground);
    EXPECT_EQ(r.out, USAGE);
}

TEST_F(ServiceHost, InstallWritesAUnitOnceAndUninstallRemovesIt)
{
    RunResult r = svcRun({"i"}, "\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Account name to run the service under (press Enter for default):"
                     "Installed service \"Corvane Zuzi\" to run as user \"\"\n");
    const std::string unit = readFile(unitFile());
    EXPECT_NE(unit.find("Description=Service used for reliable upload to Tarnell servers.\n"), std::string::npos);
    EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
    EXPECT_NE(unit.find("ExecStart=\"" + fs::canonical(svc()).string() + "\"\n"), std::string::npos);
    EXPECT_NE(unit.find("ExecReload=/bin/kill -HUP $MAINPID\n"), std::string::npos) << "systemctl reload";
    EXPECT_EQ(unit.find("User="), std::string::npos) << "no account means root";
    EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);
    EXPECT_EQ(calls(), "daemon-reload\nenable corvane-zuzi.service\n");

    r = svcRun({"I", "uploader", "secret"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "The service is already installed!\n");

    r = svcRun({"U"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Uninstalled service \"Corvane Zuzi\"\n");
    EXPECT_FALSE(fs::exists(unitFile()));

    r = svcRun({"u"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Failed to open the service! OS error code:" + std::to_string(ENOENT) + "\n");
}

TEST_F(ServiceHost, InstallUnderAnAccountAsksForItsPasswordButNeverStoresIt)
{
    const RunResult r = svcRun({"i", "uploader"}, "pa55word\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(
        r.out,
        "Enter password for \"uploader\" account:\nInstalled service \"Corvane Zuzi\" to run as user \"uploader\"\n");
    const std::string unit = readFile(unitFile());
    EXPECT_NE(unit.find("User=uploader\n"), std::string::npos);
    EXPECT_EQ(unit.find("pa55word"), std::string::npos);
    EXPECT_EQ(logText().find("pa55word"), std::string::npos);
}

// The manual pages the unit names are checked where the package installs them.
TEST_F(ServiceHost, GeneratedUnitPassesSystemdVerificationAndConfinesTheService)
{
    ASSERT_EQ(svcRun({"i", "root", "x"}).exitCode, 0);
    const RunResult verify = run({"systemd-analyze", "verify", "--man=no", unitFile().string()});
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;

    const RunResult security = run({"systemd-analyze", "security", "--offline=yes", unitFile().string()});
    const std::string marker = "Overall exposure level for corvane-zuzi.service: ";
    const std::size_t at = security.out.find(marker);
    ASSERT_NE(at, std::string::npos) << security.out << security.err;
    const double exposure = std::stod(security.out.substr(at + marker.size()));
    EXPECT_LE(exposure, 4.0) << security.out;

    const std::string unit = readFile(unitFile());
    for (const char* line :
         {"Documentation=man:CVZuziSvc(8) man:CVZuziSvcConfig.json(5)\n", "Wants=network-online.target\n",
          "After=network-online.target\n", "Restart=on-failure\n", "RuntimeDirectory=corvane-zuzi\n",
          "RuntimeDirectoryMode=0755\n", "StateDirectory=Corvane\n",
          "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
}

TEST_F(ServiceHost, InstallFailuresCarryTheOsErrorCode)
{
    ChildProcess::Options o = options();
    o.env["CORVANE_SYSTEMD_UNIT_DIR"] = (units.path() / "missing").string();
    RunResult r = run({svc(), "i", "root", "x"}, o);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Failed to open Service Manager! OS error code:" + std::to_string(ENOENT) + "\n");

    writeFile(systemctlDir.path() / "fail-enable", "5");
    r = svcRun({"i", "root", "x"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Failed to create the service! OS error code:5\n");
}

TEST_F(ServiceHost, StartActsOnTheCurrentState)
{
    ASSERT_EQ(svcRun({"i", "root", "x"}).exitCode, 0);
    const std::pair<const char*, const char*> cases[] = {
        {"activating", "Can not start the service - it is already starting\n"},
        {"active", "Can not start the service - it is already running\n"},
        {"deactivating", "Can not start the service - it is currently stopping\n"},
        {"maintenance", "Can not start the service - it is not stopped\n"},
    };
    for (auto [state, error] : cases) {
        answerStates(std::string(state) + "\n");
        const RunResult r = svcRun({"START"});
        EXPECT_EQ(r.exitCode, 1) << state;
        EXPECT_EQ(r.err, error);
    }
    answerStates("inactive\n");
    const RunResult r = svcRun({"-test", "Start", "x"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Started service \"Corvane Zuzi\"\n") << "start after -test does not run the console";
    EXPECT_NE(calls().find("start --no-block corvane-zuzi.service\n"), std::string::npos);
}

TEST_F(ServiceHost, StartWaitsTheGivenDelayFirst)
{
    ASSERT_EQ(svcRun({"i", "root", "x"}).exitCode, 0);
    answerStates("failed\n");
    const RunResult r = svcRun({"start", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(logText().find("]: Waiting 1secs before starting the service\n"), std::string::npos);
}

TEST_F(ServiceHost, StopWaitsUntilStopped)
{
    ASSERT_EQ(svcRun({"i", "root", "x"}).exitCode, 0);
    answerStates("active\ndeactivating\ndeactivating\ninactive\n");
    const RunResult r = svcRun({"stop"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Stopped service \"Corvane Zuzi\"\n");
    const std::string c = calls();
    EXPECT_NE(c.find("stop --no-block corvane-zuzi.service\n"), std::string::npos);
    EXPECT_EQ(c.find("stop --no-block"), c.rfind("stop --no-block")) << "no second stop while stopping";
}

TEST_F(ServiceHost, StopGivesUpAfterTheServicesStopTimeout)
{
    ASSERT_EQ(svcRun({"i", "root", "x"}).exitCode, 0);
    answerStates("deactivating\n", "7s");
    const auto started = std::chrono::steady_clock::now();
    const RunResult r = svcRun({"stop"});
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Waiting for the service to stop takes too long. Try stopping it manually.\n");
    EXPECT_GE(waited, 7s) << "a stop time-out within the accepted range is waited for in full";
}

TEST_F(ServiceHost, UnderSystemdReportsReadinessReloadsAndStopsOnSigterm)
{
    TempDir sockDir;
    const fs::path sockPath = sockDir.path() / "notify";
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sockPath.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval timeout{10, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    auto receiveUntil = [&](const std::string& word) {
        std::string all;
        char buffer[512];
        for (ssize_t n; all.find(word) == std::string::npos && (n = ::recv(sock, buffer, sizeof buffer, 0)) > 0;)
            all.append(buffer, static_cast<std::size_t>(n)) += '\n';
        return all.find(word) != std::string::npos;
    };

    ChildProcess::Options o = options();
    o.env["NOTIFY_SOCKET"] = sockPath.string();
    ChildProcess service({svc()}, o);
    EXPECT_TRUE(receiveUntil("READY=1"));
    // A reload is reported from its start, with its moment, until the service is ready again.
    service.signal(SIGHUP);
    std::string reload;
    for (char buffer[512]; reload.find("RELOADING=1") == std::string::npos;) {
        const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0) << "no RELOADING=1";
        reload.assign(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(reload.find("\nMONOTONIC_USEC="), std::string::npos) << reload;
    EXPECT_TRUE(receiveUntil("READY=1")) << "ready again after the reload";
    service.signal(SIGTERM);
    EXPECT_TRUE(receiveUntil("STOPPING=1"));
    const std::optional<int> code = service.waitExit(5s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    ::close(sock);
    const std::string log = logText();
    EXPECT_NE(log.find("]: Corvane Zuzi is now running\n"), std::string::npos);
    EXPECT_NE(log.find("]: Corvane Zuzi stopping...\n"), std::string::npos);
    EXPECT_NE(log.find("]: Corvane Zuzi stopped.\n"), std::string::npos);
}

} // namespace
