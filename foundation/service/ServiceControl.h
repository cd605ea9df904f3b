#pragma once
// What the service host needs from the operating system's service manager.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class ServiceControlI {
public:
    enum class State { Stopped, StartPending, Running, StopPending, Other };
    struct Status {
        State state = State::Other;
        std::uint32_t waitHintMs = 0; // how long the manager gives the service to stop
    };
    // Reported to the manager while the service runs.
    enum class Report { StartPending, Running, Reloading, StopPending, Stopped };

    virtual ~ServiceControlI() = default;

    // Each operation returns 0 or the operating system's error code.
    virtual int openManager() = 0;
    // The manager runs on this machine and can start and stop services (a container often has none).
    virtual bool managerRuns() const = 0;
    virtual bool isInstalled(const std::string& name) = 0;
    virtual int create(const std::string& name, const std::string& description, const std::filesystem::path& program,
                       const std::string& account) = 0;
    virtual int remove(const std::string& name) = 0;
    virtual int start(const std::string& name) = 0;
    virtual int stop(const std::string& name) = 0;
    virtual int query(const std::string& name, Status& status) = 0;

    // Runs `serviceEntry` as the manager's service, on this thread; an error code when this
    // process was not started by the manager.
    virtual int runDispatcher(const std::function<void()>& serviceEntry) = 0;
    virtual int report(Report state, const std::string& text) = 0;

    // What the operator is told, in the manager's own terms: that the manager cannot be asked
    // (it does not run here), and how to run the service when the dispatcher failed.
    virtual std::string cannotAskManagerText() const = 0;
    virtual std::string notStartedByManagerText() const = 0;
};

std::unique_ptr<ServiceControlI> makeServiceControl();

// What a signal asks of a run: to stop (Ctrl+C, kill, quit), or to read its configuration
// again (hang-up, as daemons do).
enum class ControlSignal { Stop, Reload };

// Delivers the control signals to a handler on a thread of its own. Create it before any other
// thread, so that every thread leaves these signals to it.
class ControlSignals {
public:
    explicit ControlSignals(std::function<void(ControlSignal)> handler);
    ~ControlSignals();
    ControlSignals(const ControlSignals&) = delete;
    ControlSignals& operator=(const ControlSignals&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
