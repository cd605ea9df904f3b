#pragma once
// What the Internet client's tests share: configurations and a fixture that sets up the test
// thread's handle and puts the process-wide flags and environment back afterwards.

#include "foundation/inet/InetCfg.h"
#include "foundation/inet/ThreadInet.h"
#include "foundation/log/Log.h"
#include "tests/integration/inet/Peers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace inettest {

constexpr const char* AGENT = "1.2.3";

inline Inet::InetCfg noProxyCfg(const std::string& site)
{
    return Inet::InetCfg({.srvUrl = site, .srvUrl2 = site, .agentTag = AGENT});
}

inline Inet::InetCfg proxyCfg(const std::string& site, const std::string& proxy, bool auth = false,
                              Inet::InetCfg::ProxyAuthMethod method = Inet::InetCfg::Auto, const std::string& user = {},
                              const std::string& password = {}, bool accountCreds = false)
{
    return Inet::InetCfg({.srvUrl = site,
                          .srvUrl2 = site,
                          .useProxy = true,
                          .proxyUri = proxy,
                          .authWithProxy = auth,
                          .useAccountCreds = accountCreds,
                          .proxyAuthMethod = Inet::InetCfg::proxyAuthMethodFromEnum(method),
                          .proxyUser = user,
                          .proxyPassword = password,
                          .agentTag = AGENT});
}

inline Inet::InetCfg systemProxyCfg(const std::string& site)
{
    return Inet::InetCfg(
        {.srvUrl = site, .srvUrl2 = site, .useProxy = true, .useDefaultProxy = true, .agentTag = AGENT});
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { m_old ? (void)::setenv(m_name, m_old->c_str(), 1) : (void)::unsetenv(m_name); }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class InetTest : public ::testing::Test {
protected:
    static const TestCa& ca()
    {
        static cvtest::TempDir dir;
        static TestCa ca(dir.path());
        return ca;
    }
    // Every test starts on a thread whose handle was never set up.
    void SetUp() override { Inet::threadShutdown(); }
    void TearDown() override
    {
        g_LogVerbose = false;
        Inet::ThreadInet::g_curlDbgLog = false;
    }
    static void initForServer(const Inet::InetCfg& cfg)
    {
        Inet::ThreadInet::inst().init(cfg, {.forServer = true, .forceInit = true});
    }
    // libcurl trusts the throw-away CA only through this variable.
    ScopedEnv m_caBundle{"CORVANE_CA_BUNDLE", ca().caPem.string()};
};

} // namespace inettest
