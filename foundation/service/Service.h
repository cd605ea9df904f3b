#pragma once

#include "foundation/NoCopy.h"
#include "foundation/service/ServiceControl.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// Turns a program into a service of the operating system: install, uninstall, start and stop
// from the command line, run under the service manager, or run in a terminal for a test.
class Service : NoCopyAssignMove {
public:
    static constexpr const char* TERM4SVC = "service";
    static constexpr const char* TEST_MODE_ARG = "-test";

    // What a service program supplies.
    class I {
    public:
        virtual ~I() = default;
        virtual bool init4Upkeep() { return true; }
        virtual bool initSvc() { return init4Upkeep(); }
        virtual void runSvc() = 0;
        // Asks runSvc to return; called from other threads at any time after initSvc succeeded.
        virtual void stopSvc() = 0;
        // Asks the run to read its configuration again (a hang-up); called like stopSvc. A
        // service without a configuration of its own to read has nothing to do.
        virtual void reloadSvc() {}
        virtual const std::string& svcName() const = 0;
        virtual const std::string& svcDescription() const;
        virtual const std::filesystem::path& fullPathToSvcExe() const;
    };

    static Service& inst();

    // Runs the command line; 0 on success, 1 when an error was reported.
    int main(int argc, const char* const* argv, std::unique_ptr<I> impl);

    const std::string& svcName() const { return m_impl->svcName(); }
    const std::string& svcDescription() const { return m_impl->svcDescription(); }
    I* serviceI() const { return m_impl.get(); }
    void signalStop();
    const std::string& lastError() const { return m_error; }

private:
    // Print: the usage or version asked for, printed and not logged.
    enum class Command { Run, Install, Uninstall, Start, Stop, Print, None };

    Service();
    ~Service();
    Command checkProgramArgs(const std::vector<std::string>& args, unsigned& startDelay);
    void callInstall();
    void install();
    void callUninstall();
    void callStartOSSvc(unsigned delaySecs);
    void startOSSvc();
    void callStopOSSvc();
    void stopOSSvc();
    void runAsService();
    // A hang-up asks the run to read its configuration again: true when that was the signal.
    bool reloadsOn(ControlSignal signal);
    void runInConsole();
    void setUsage();
    void setOsError(const std::string& text, int osError);
    // Opens the manager and the installed service and reads its state; false with the error set.
    bool openAndQuery(const char* notInstalledError, ServiceControlI::Status& status);
    ServiceControlI& control();

    bool m_console = false;
    std::unique_ptr<I> m_impl;
    std::string m_account;
    std::string m_password;
    std::string m_error;
    std::string m_output;
    int m_svcExitCode = 0;
    std::unique_ptr<ServiceControlI> m_control;
};
