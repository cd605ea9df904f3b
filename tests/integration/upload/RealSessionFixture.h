#pragma once
// The service in this process with the real upload session against refserver on loopback, on
// folders of the test's own: for what only the inside shows (hooks, waits, the run's state).

#include "foundation/platform/ConfigFiles.h"
#include "foundation/platform/ProductPaths.h"
#include "service/upload/Uploader.h"
#include "tests/integration/refserver/RefServerHarness.h"
#include "tests/integration/service_core/ServiceFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

namespace cvtest {

struct RealSessionFixture : ::testing::Test {
    rstest::RefServer server;
    ServiceFolders folders;
    WaitRecorder waits; // outlives the service
    std::optional<CVZuziSvc> svc;
    std::thread loop;

    RealSessionFixture()
    {
        truncateServiceLog();
        server.start();
    }
    ~RealSessionFixture() override { stop(); }

    // Saves settings for the server's account and the folders, as the test adjusts them, starts
    // the run and waits until it is not paused (unless told not to).
    void startService(const std::function<void(json::Object&)>& adjust = {}, bool waitForRun = true)
    {
        const rstest::Account& a = server.account();
        json::Object cfg;
        cfg.set("AccountId", a.id).set("SpoolerId", a.node).set("KeyId", a.keyId);
        cfg.set("PublicKey", readFile(a.publicKey)).set("SrvURL", server.url("")).set("SrvURL2", server.url(""));
        cfg.set("ReceiveFolder", folders.in.string()).set("SpoolFolder", folders.out.string());
        cfg.set("BackupFolder", folders.backup.string()).set("BackupExpireSecs", 4294967295LL);
        if (adjust)
            adjust(cfg);
        ASSERT_TRUE(ConfigFiles::saveCfg(cfg, ProductPaths::defCfgPath()));
        svc.emplace(&Uploader::make);
        ASSERT_TRUE(svc->initSvc());
        loop = std::thread([this] { svc->runSvc(); });
        if (waitForRun) {
            ASSERT_TRUE(waitFor([&] { return !svc->paused(); }, 10s));
        }
    }
    // Stops the run; true when it returned within the time.
    bool stop(std::chrono::milliseconds within = 5s)
    {
        if (!loop.joinable())
            return true;
        std::atomic<bool> returned = false;
        std::thread stopper([&] {
            svc->stopSvc();
            loop.join();
            returned = true;
        });
        const bool inTime = waitFor([&] { return returned.load(); }, within);
        stopper.join();
        return inTime;
    }
    // How many PUTs the server was sent.
    int puts() const
    {
        const rstest::Json log = server.requestLog();
        const json_t* entries = rstest::at(log.get(), {"entries"});
        int count = 0;
        for (size_t i = 0; i < json_array_size(entries); ++i)
            count += rstest::str(rstest::at(json_array_get(entries, i), {"method"})) == "PUT";
        return count;
    }
};

} // namespace cvtest
