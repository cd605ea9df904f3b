#include "tests/integration/inet/Peers.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace inettest {

using namespace cvtest;

namespace {

unsigned short waitForPortFile(const fs::path& file, ChildProcess& proc, const char* what)
{
    if (!waitFor([&] { return fs::exists(file); }, 20s))
        throw std::runtime_error(std::string(what) + " did not start: " + proc.stderrText() + proc.stdoutText());
    return static_cast<unsigned short>(std::stoi(readFile(file)));
}

} // namespace

TestCa::TestCa(const fs::path& dir)
    : caPem(dir / "ca.pem"), serverPem(dir / "server.pem"), serverKey(dir / "server.key")
{
    const RunResult r = run({CVTEST_SOURCE_DIR "/../../../scripts/make-test-ca", dir.string()});
    if (r.exitCode != 0)
        throw std::runtime_error("make-test-ca failed: " + r.err);
}

RefServer::RefServer(const TestCa* tls) : m_tls(tls)
{
    std::vector<std::string> argv = {(binDir() / "refserver").string(),
                                     "--data",
                                     (m_dir.path() / "data").string(),
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--port-file",
                                     (m_dir.path() / "port").string()};
    if (tls)
        argv.insert(argv.end(), {"--tls-cert", tls->serverPem.string(), "--tls-key", tls->serverKey.string()});
    m_proc.emplace(argv);
    m_port = waitForPortFile(m_dir.path() / "port", *m_proc, "refserver");
}

std::string RefServer::site() const
{
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + "/";
}

std::string RefServer::curl(std::vector<std::string> args) const
{
    std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "*"};
    if (m_tls)
        argv.insert(argv.end(), {"--cacert", m_tls->caPem.string()});
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = run(argv);
    if (r.exitCode != 0)
        throw std::runtime_error("curl failed: " + r.err);
    return r.out;
}

void RefServer::control(const std::string& command) const
{
    const std::string reply =
        curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", command, site() + "_control"});
    ASSERT_NE(reply.find("\"ok\":true"), std::string::npos) << command << " -> " << reply;
}

std::string RefServer::logText() const { return curl({site() + "_control/log"}); }

TinyProxy::TinyProxy(const std::string& user, const std::string& password)
{
    m_port = freeLoopbackPort();
    std::string conf = "Port " + std::to_string(m_port) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n" +
                       "Allow 127.0.0.1\nLogLevel Info\nLogFile \"" + (m_dir.path() / "tinyproxy.log").string() +
                       "\"\n";
    if (!user.empty())
        conf += "BasicAuth " + user + " " + password + "\n";
    writeFile(m_dir.path() / "tinyproxy.conf", conf);
    m_proc.emplace(std::vector<std::string>{"tinyproxy", "-d", "-c", (m_dir.path() / "tinyproxy.conf").string()});
    if (!waitFor([&] { return logText().find("listening on") != std::string::npos || !m_proc->running(); }, 20s) ||
        !m_proc->running())
        throw std::runtime_error("tinyproxy did not start: " + m_proc->stderrText() + logText());
}

SmtpRecorder::SmtpRecorder(const TestCa* starttls, const std::string& auth, const std::string& refuseRcpt,
                           const std::string& deferRcpt)
{
    std::vector<std::string> argv = {
        "/usr/bin/python3", CVTEST_SOURCE_DIR "/smtp_recorder.py", "--dir", m_dir.path().string(),
        "--port-file",      (m_dir.path() / "port").string()};
    if (starttls)
        argv.insert(argv.end(),
                    {"--tls-cert", starttls->serverPem.string(), "--tls-key", starttls->serverKey.string()});
    if (!auth.empty())
        argv.insert(argv.end(), {"--auth", auth});
    if (!refuseRcpt.empty())
        argv.insert(argv.end(), {"--refuse-rcpt", refuseRcpt});
    if (!deferRcpt.empty())
        argv.insert(argv.end(), {"--defer-rcpt", deferRcpt});
    m_proc.emplace(argv);
    m_port = waitForPortFile(m_dir.path() / "port", *m_proc, "smtp_recorder.py");
}

int SmtpRecorder::messageCount() const
{
    int n = 0;
    while (fs::exists(m_dir.path() / (std::to_string(n + 1) + ".json")))
        ++n;
    return n;
}

} // namespace inettest
