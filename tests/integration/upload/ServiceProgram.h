/*
 * Runs the service program in test mode against a RefServer, giving each instance its own
 * temporary root that holds its Incoming, Outgoing and Backup folders, its config and its log. A
 * test calls configure to write the JSON config, then start to launch the program and wait for a
 * log line; stop, kill and peakRssKiB all use the process that start created. drop assembles items
 * outside Incoming and renames them in. The Upload fixture starts the server before each test,
 * polls the server's verified documents for arrivals and lists the Content-Range header of each
 * logged PUT.
 */
#pragma once
// The service program against refserver over loopback, each with folders of the test's own.

#include "tests/integration/refserver/RefServerHarness.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace cvtest {

using rstest::RefServer;

// A CVZuziSvc program in test mode with its own product folder and working folders.
class ServiceProgram {
public:
    fs::path in() const { return m_root.path() / "Incoming"; }
    fs::path out() const { return m_root.path() / "Outgoing"; }
    fs::path backup() const { return m_root.path() / "Backup"; }
    fs::path rejected() const { return backup() / ".rejected"; }
    fs::path configFile() const { return m_root.path() / "Corvane" / "CVZuziSvcConfig.json"; }
    fs::path logFile() const { return m_root.path() / "Corvane" / "log" / "CVZuziSvc.log"; }

    // The configuration of a node of the server's account; `extra` is merged over it.
    void configure(const RefServer& server, const std::string& primary, const std::string& secondary,
                   const std::string& extra = "{}")
    {
        const rstest::Account& a = server.account();
        rstest::Json cfg = rstest::parseJson(extra);
        // Keys already present in `extra` win. The unused new value is released with json_decref,
        // because json_object_set_new takes over the reference only when it is called.
        auto setDefault = [&](const char* key, json_t* value) {
            if (!json_object_get(cfg.get(), key))
                json_object_set_new(cfg.get(), key, value);
            else
                json_decref(value);
        };
        setDefault("AccountId", json_string(a.id.c_str()));
        setDefault("SpoolerId", json_integer(a.node));
        setDefault("KeyId", json_integer(a.keyId));
        setDefault("PublicKey", json_string(readFile(a.publicKey).c_str()));
        setDefault("SrvURL", json_string(primary.c_str()));
        setDefault("SrvURL2", json_string(secondary.c_str()));
        setDefault("ReceiveFolder", json_string(in().c_str()));
        setDefault("SpoolFolder", json_string(out().c_str()));
        setDefault("BackupFolder", json_string(backup().c_str()));
        setDefault("BackupExpireSecs", json_integer(4294967295LL));
        // The service answers clients on this port; services of other tests may run beside it.
        setDefault("IpcPort", json_integer(freeLoopbackPort()));
        fs::create_directories(configFile().parent_path());
        writeFile(configFile(), rstest::dumpJson(cfg.get()));
    }
    void configure(const RefServer& server, const std::string& extra = "{}")
    {
        // Primary and secondary URLs are the same server here, so failover goes nowhere else.
        configure(server, server.url(""), server.url(""), extra);
    }

    void start(const std::string& startedWhen = "Svc running")
    {
        ChildProcess::Options o;
        // Points the program at this test's root, which is why configFile and logFile lie under
        // m_root/Corvane.
        o.env = {{"CORVANE_PROGRAMDATA", m_root.path().string()}};
        o.logFile = logFile();
        m_process =
            std::make_unique<ChildProcess>(std::vector<std::string>{(binDir() / "CVZuziSvc").string(), "-test"}, o);
        // ASSERT_TRUE returns only from start. The calling test keeps running unless it checks for
        // fatal failures.
        ASSERT_TRUE(waitForLog(startedWhen)) << log();
    }
    void stop(std::chrono::milliseconds within = 20s)
    {
        m_process->signal(SIGINT);
        // A clean stop means exit code 0 within `within`. Any other code or no exit fails.
        ASSERT_EQ(m_process->waitExit(within), std::optional<int>(0)) << log();
    }
    // The wait result is ignored. m_process stays set, and a later start replaces it.
    void kill() { m_process->signal(SIGKILL), m_process->waitExit(10s); }
    // The most memory the program ever held (its peak resident set), in KiB.
    long peakRssKiB() const
    {
        // Reads the status of the live process, for example the line "VmHWM:   51234 kB". stol
        // skips the leading spaces and stops at " kB", giving 51234. The method returns -1 when no
        // such line exists.
        std::istringstream status(readFile("/proc/" + std::to_string(m_process->pid()) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmHWM:"))
                return std::stol(line.substr(6));
        return -1;
    }

    std::string log() const { return m_log.text(); }
    bool waitForLog(const std::string& text, std::chrono::milliseconds within = 30s) const
    {
        return m_log.waitFor(text, within);
    }
    // A file or folder put together outside and renamed into Incoming, as careful programs do.
    void drop(const std::string& name, const std::map<std::string, std::string>& folderFiles)
    {
        // The counter keeps each aside name unique. The rename within the same root lets the
        // service see the item only once it is complete.
        const fs::path aside = m_root.path() / ("aside-" + std::to_string(++m_dropped));
        fs::create_directories(aside);
        for (const auto& [file, bytes] : folderFiles)
            writeFile(aside / file, bytes);
        fs::rename(aside, in() / name);
    }
    void drop(const std::string& name, const std::string& bytes)
    {
        const fs::path aside = m_root.path() / ("aside-" + std::to_string(++m_dropped));
        writeFile(aside, bytes);
        fs::rename(aside, in() / name);
    }

private:
    TempDir m_root;
    // Declared after m_root because members initialise in declaration order, and logFile() needs
    // m_root's path.
    LogMark m_log{logFile(), LogMark::Start};
    std::unique_ptr<ChildProcess> m_process;
    int m_dropped = 0;
};

struct Upload : ::testing::Test {
    RefServer server;
    ServiceProgram service;
    Upload() { server.start(); }

    bool arrives(const std::string& name, std::chrono::milliseconds within = 60s)
    {
        // Polls every 100 ms until the named document has at least one verified copy.
        return waitFor([&] { return server.verifiedDocuments().count(name) > 0; }, within, 100ms);
    }
    std::vector<std::string> loggedPutRanges()
    {
        std::vector<std::string> ranges;
        const rstest::Json log = server.requestLog();
        const json_t* entries = rstest::at(log.get(), {"entries"});
        // One entry per PUT, in the order the server logged the requests.
        for (size_t i = 0; i < json_array_size(entries); ++i) {
            const json_t* e = json_array_get(entries, i);
            if (rstest::str(rstest::at(e, {"method"})) == "PUT")
                ranges.push_back(rstest::str(rstest::at(e, {"headers", "Content-Range"})));
        }
        return ranges;
    }
};

} // namespace cvtest
