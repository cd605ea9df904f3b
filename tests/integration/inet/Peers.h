#pragma once
// The real peers of the Internet client's tests, each started on a free loopback port and
// stopped when its object goes.

#include "tests/support/TestSupport.h"

#include <optional>
#include <string>

namespace inettest {

namespace fs = std::filesystem;

// A peer program of a test: its own folder, its process, the loopback port it serves on.
class LoopbackPeer {
public:
    unsigned short port() const { return m_port; }

protected:
    cvtest::TempDir m_dir;
    std::optional<cvtest::ChildProcess> m_proc;
    unsigned short m_port = 0;
};

// The throw-away CA and the server certificate for 127.0.0.1 (scripts/make-test-ca).
struct TestCa {
    explicit TestCa(const fs::path& dir);
    fs::path caPem, serverPem, serverKey;
};

// The reference upload server, over HTTP or, given a CA, HTTPS.
class RefServer : public LoopbackPeer {
public:
    explicit RefServer(const TestCa* tls = nullptr);
    std::string site() const; // ends in "/"
    // POST /_control with a command object; fails the test unless it is accepted.
    void control(const std::string& command) const;
    // The request log's entries since the last clearLog().
    std::string logText() const;
    void clearLog() const { control(R"({"action":"clear_log"})"); }

private:
    std::string curl(std::vector<std::string> args) const;

    const TestCa* m_tls;
};

// tinyproxy, optionally with BasicAuth.
class TinyProxy : public LoopbackPeer {
public:
    TinyProxy(const std::string& user = {}, const std::string& password = {});
    std::string uri() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string logText() const { return cvtest::readFile(m_dir.path() / "tinyproxy.log"); }
};

// aiosmtpd recording every message it accepts (smtp_recorder.py).
class SmtpRecorder : public LoopbackPeer {
public:
    // STARTTLS required with the CA's server certificate; AUTH required as "user:password";
    // mail to refuseRcpt refused (550), to deferRcpt put off (450).
    explicit SmtpRecorder(const TestCa* starttls = nullptr, const std::string& auth = {},
                          const std::string& refuseRcpt = {}, const std::string& deferRcpt = {});
    std::string url() const { return "smtp://127.0.0.1:" + std::to_string(m_port); }
    int messageCount() const;
    // Message n (from 1) as received, and its envelope as JSON text.
    std::string message(int n) const { return cvtest::readFile(m_dir.path() / (std::to_string(n) + ".eml")); }
    std::string envelope(int n) const { return cvtest::readFile(m_dir.path() / (std::to_string(n) + ".json")); }
};

} // namespace inettest
