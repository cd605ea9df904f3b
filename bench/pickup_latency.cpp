// Pick-up latency: how long after a file is dropped into Incoming it lies in Outgoing, for the
// service against the floor of a minimal inotify loop doing the same move, in the same run, one
// drop to each in turn. Prints median and 99th percentile of both and their ratios.
//   pickup_latency [files] [rename|cp]   (default 200 rename)
// rename: the file is written aside and renamed in; the clock starts at the rename.
// cp: the file is written in place, as `cp` does; the clock starts once its writer closed it
//     (the floor reacts to the close).
#include "foundation/platform/ConfigFiles.h"
#include "foundation/platform/ProductPaths.h"
#include "service/core/CVZuziSvc.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Waits for a name to be moved into the folder; one inotify instance per watched folder.
class Arrivals {
public:
    explicit Arrivals(const fs::path& folder) : m_fd(inotify_init1(IN_CLOEXEC))
    {
        inotify_add_watch(m_fd, folder.c_str(), IN_MOVED_TO | IN_CREATE);
    }
    ~Arrivals() { close(m_fd); }
    // Until `name` arrives; other names (the service's own marks) are passed over.
    void waitFor(const std::string& name)
    {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = read(m_fd, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                if (e->len > 0 && name == e->name)
                    return;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }

private:
    int m_fd;
};

// A session that has nothing to do: the item is in Outgoing when it is asked to upload.
class NoUpload : public UploadSessionI {
public:
    boost::asio::awaitable<bool> upload(ItemWait) override { co_return true; }
    RetryOrder retryOrder() const override { return {}; }
};

struct Stats {
    double median, p99;
};

Stats stats(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// One drop of a 10 KiB document into `in`; microseconds until it is in `out`.
double dropOne(const std::string& name, bool inPlace, const fs::path& stage, const fs::path& in, Arrivals& out)
{
    const std::string content(10240, 'x');
    Clock::time_point start;
    if (inPlace) {
        std::ofstream file(in / name, std::ios::binary);
        file << content << std::flush;
        start = Clock::now();
        file.close();
    } else {
        std::ofstream(stage / name, std::ios::binary) << content;
        start = Clock::now();
        fs::rename(stage / name, in / name);
    }
    out.waitFor(name);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    const int files = argc > 1 ? std::atoi(argv[1]) : 200;
    const bool inPlace = argc > 2 && std::string(argv[2]) == "cp";
    char pattern[] = "/tmp/cvz-pickup-XXXXXX";
    const fs::path root = mkdtemp(pattern);
    setenv("CORVANE_PROGRAMDATA", root.c_str(), 1);
    for (const char* dir : {"stage", "in", "out", "bck", "floor-in", "floor-out"})
        fs::create_directories(root / dir);

    // The floor: the least a watcher must do, read the event and rename the file.
    std::vector<double> floor, service;
    {
        std::atomic<bool> stop{false};
        const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        inotify_add_watch(fd, (root / "floor-in").c_str(), inPlace ? IN_CLOSE_WRITE : IN_MOVED_TO);
        std::thread mover([&] {
            alignas(inotify_event) char buffer[4096];
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0)
                    continue;
                const ssize_t n = read(fd, buffer, sizeof buffer);
                for (ssize_t at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                    fs::rename(root / "floor-in" / e->name, root / "floor-out" / e->name);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                }
            }
            close(fd);
        });

        // The service, in this process, with its real monitor, scheduler and item lifecycle.
        json::Object cfg;
        cfg.set("AccountId", "bench").set("SpoolerId", 1).set("KeyId", 1).set("PublicKey", "unused");
        cfg.set("ReceiveFolder", (root / "in").string()).set("SpoolFolder", (root / "out").string());
        cfg.set("BackupFolder", (root / "bck").string()).set("BackupExpireSecs", 4294967295LL);
        ConfigFiles::saveCfg(cfg, ProductPaths::defCfgPath());
        CVZuziSvc svc([](ItemOnDisk&, UploadRunI&, UploadReportsI&, ItemHandle, UploadProgress) {
            return std::make_unique<NoUpload>();
        });
        if (!svc.initSvc())
            return 1;
        std::thread loop([&] { svc.runSvc(); });
        while (svc.paused())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Arrivals floorOut(root / "floor-out"), serviceOut(root / "out");
        for (int i = 0; i < files; ++i) {
            const std::string name = "doc" + std::to_string(i) + ".pdf";
            floor.push_back(dropOne(name, inPlace, root / "stage", root / "floor-in", floorOut));
            service.push_back(dropOne(name, inPlace, root / "stage", root / "in", serviceOut));
        }
        svc.stopSvc();
        loop.join();
        stop = true;
        mover.join();
    }
    fs::remove_all(root);

    const Stats f = stats(floor), s = stats(service);
    std::printf("files: %d, %s\n", files, inPlace ? "written in place (cp), from the close" : "renamed in");
    std::printf("floor   (inotify + rename): median %8.1f us   p99 %8.1f us\n", f.median, f.p99);
    std::printf("service (Incoming->Outgoing): median %8.1f us   p99 %8.1f us\n", s.median, s.p99);
    std::printf(
        "ratio service/floor: median %.2fx   p99 %.2fx   (goals: median <= 3x; written in place: p99 < 50 ms)\n",
        s.median / f.median, s.p99 / f.p99);
    return 0;
}
