/*
 * Runs the program either as an OS service or in a console, depending on its command line. main
 * turns the arguments into one command, runs it, and at the end prints and logs whatever m_error
 * and m_output collected. Install, uninstall, start and stop first call the implementation's
 * init4Upkeep and then use one ServiceControlI that is created on first use. A run hands over to
 * the implementation's initSvc, runSvc, stopSvc and reloadSvc. While a run lasts, a ControlSignals
 * object turns Reload into reloadSvc and any other control signal into stopSvc. Methods record
 * their messages in m_error and m_output instead of printing them, so main decides what is shown
 * and which exit status results.
 */
#include "foundation/service/Service.h"

#include "foundation/NoCase.h"
#include "foundation/log/Log.h"
#include "foundation/platform/ProductPaths.h"
#include "foundation/platform/Terminal.h"
#include "foundation/service/ServiceControl.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace {

// Stored in m_svcExitCode when initSvc fails under the service manager; main turns any nonzero
// code into exit status 1.
constexpr int INIT_FAILED_EXIT_CODE = 1610;
// Limits for using the manager's wait hint in stopOSSvc: a hint inside [STOP_WAIT_MIN_MS,
// STOP_WAIT_MAX_MS] becomes the time limit, and any other hint gives STOP_WAIT_DEFAULT_MS. For
// example, a hint of 10000 gives a 10 s limit, while a hint of 0 or 3000 gives 66666 ms.
constexpr std::uint32_t STOP_WAIT_MIN_MS = 6'667;
constexpr std::uint32_t STOP_WAIT_MAX_MS = 66'665;
constexpr std::uint32_t STOP_WAIT_DEFAULT_MS = 66'666;
constexpr auto STOP_POLL_INTERVAL = std::chrono::milliseconds(333);

} // namespace

// By default there is no description; the empty string is a function-local static, so the returned
// reference stays valid after the call.
const std::string& Service::I::svcDescription() const
{
    static const std::string none;
    return none;
}

const std::filesystem::path& Service::I::fullPathToSvcExe() const { return ProductPaths::exeFullPath(); }

// One Service per process, built once on the first call even when several threads call at the same
// moment.
Service& Service::inst()
{
    static Service service;
    return service;
}

Service::Service() = default;
Service::~Service() = default;

// Created on first use and then kept, so every command and the run share one ServiceControlI
// object.
ServiceControlI& Service::control()
{
    if (!m_control)
        m_control = makeServiceControl();
    return *m_control;
}

// Does nothing before main has an implementation, or after main has released it at its end.
void Service::signalStop()
{
    if (m_impl)
        m_impl->stopSvc();
}

// Overwrites any earlier error and appends the code in decimal: ("Failed to open Service
// Manager!", 13) gives "Failed to open Service Manager! OS error code:13".
void Service::setOsError(const std::string& text, int osError)
{
    m_error = text + " OS error code:" + std::to_string(osError);
}

int Service::main(int argc, const char* const* argv, std::unique_ptr<I> impl)
{
    m_impl = std::move(impl);
    // argv[0] is skipped; with argc 0 the list is empty and checkProgramArgs returns Run.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (g_LogVerbose)
        for (std::size_t i = 0; i < args.size(); ++i)
            Log::line(LogPriority::Trace) << "ProgramArg " << i + 1 << " : \"" << args[i] << "\"";

    unsigned startDelay = 0;
    switch (checkProgramArgs(args, startDelay)) {
    case Command::Install:
        callInstall();
        break;
    case Command::Uninstall:
        callUninstall();
        break;
    case Command::Start:
        callStartOSSvc(startDelay);
        break;
    case Command::Stop:
        callStopOSSvc();
        break;
    case Command::None:
        break;
    case Command::Print:
        // Asked for the usage or the version only: printed, and nothing written anywhere.
        std::cout << m_output << std::endl;
        m_output.clear();
        break;
    case Command::Run:
        // In test mode checkProgramArgs left the banner in m_output; it is logged and printed here
        // and then cleared, so the end of main does not print it a second time.
        if (!m_output.empty()) {
            Log::line(LogPriority::Notice) << m_output;
            std::cout << m_output << std::endl;
        }
        // Warnings, errors and info lines show on the terminal too; the rest is in the log.
        if (m_console)
            std::cout << "Log file: " << Log::getLogFilePath().string() << std::endl;
        // Messages from argument parsing are dropped here, so what main reports at its end comes
        // only from the run.
        m_error.clear();
        m_output.clear();
        // Echo to stderr lasts only for the run and is switched off before the stop line is
        // logged.
        Log::echoToStderr(true);
        if (m_console)
            runInConsole();
        else
            runAsService();
        Log::echoToStderr(false);
        Log::line(LogPriority::Notice) << svcName() << " stopped.";
        break;
    }

    // Exit status 1 when the run recorded a nonzero exit code or any step left an error; otherwise
    // 0.
    int result = m_svcExitCode != 0 ? 1 : 0;
    if (!m_error.empty()) {
        Log::line(LogPriority::Error) << m_error;
        std::cerr << m_error << std::endl;
        result = 1;
    }
    if (!m_output.empty()) {
        Log::line(LogPriority::Notice) << m_output;
        std::cout << m_output << std::endl;
    }
    // Releasing the implementation here makes any later signalStop a no-op.
    m_impl.reset();
    return result;
}

// Scans left to right and returns at the first command word, so later arguments are not checked:
// "i user pass extra" installs and ignores "extra". The test-mode argument only sets console mode
// and scanning continues. The words i, u, start and stop match in any case, while --help, -h and
// --version must match exactly. An unrecognized argument gives None with the usage text, and an
// error already set is kept.
Service::Command Service::checkProgramArgs(const std::vector<std::string>& args, unsigned& startDelay)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasNext = i + 1 < args.size();
        if (equalsNoCase(arg, "i")) {
            // The account and the password are the next two arguments when they are present; "i"
            // alone leaves both empty, and callInstall then prompts.
            if (hasNext)
                m_account = args[i + 1];
            if (i + 2 < args.size())
                m_password = args[i + 2];
            return Command::Install;
        }
        if (equalsNoCase(arg, "u"))
            return Command::Uninstall;
        if (equalsNoCase(arg, "start")) {
            // A missing or non-numeric delay gives 0: "start 30" waits 30 s, "start soon" does not
            // wait.
            startDelay = hasNext ? static_cast<unsigned>(std::strtoul(args[i + 1].c_str(), nullptr, 10)) : 0;
            return Command::Start;
        }
        if (equalsNoCase(arg, "stop"))
            return Command::Stop;
        if (arg == "--help" || arg == "-h") {
            setUsage();
            return Command::Print;
        }
        if (arg == "--version") {
            m_output = ProductPaths::exeName().string() + " " + CVZ_VERSION_TEXT;
            return Command::Print;
        }
        if (arg == TEST_MODE_ARG) {
            m_console = true;
            m_output = "Running " + svcName() + " in test mode. Press Ctrl+C for clean stop";
            continue;
        }
        if (m_error.empty())
            m_error = "Unrecognized command arguments.";
        setUsage();
        return Command::None;
    }
    return Command::Run;
}

void Service::callInstall()
{
    // With no account given, the account is read from stdin and any password from the command line
    // is dropped. Pressing Enter leaves the account empty, which skips the password prompt.
    if (m_account.empty()) {
        std::cout << "Account name to run the " << TERM4SVC << " under (press Enter for default):" << std::flush;
        std::getline(std::cin, m_account);
        if (!m_account.empty() && m_account.back() == '\r')
            m_account.pop_back();
        m_password.clear();
    }
    // The service manager here runs services under an account without its password; the
    // prompt stays so that scripts written for the command line keep working.
    if (!m_account.empty() && m_password.empty())
        m_password = Terminal::readPassCin("Enter password for \"" + m_account + "\" account:");
    // Every maintenance command first runs init4Upkeep and stops with an error when it fails.
    if (!m_impl->init4Upkeep()) {
        m_error = "Installation error: Initialization failed";
        return;
    }
    install();
    m_password.clear();
    if (m_error.empty())
        m_output = std::string("Installed ") + TERM4SVC + " \"" + svcName() + "\" to run as user \"" + m_account + "\"";
}

// Refuses to install a second time under the same name; create receives the name, description,
// executable path and account.
void Service::install()
{
    ServiceControlI& sc = control();
    if (const int err = sc.openManager())
        return setOsError("Failed to open Service Manager!", err);
    if (sc.isInstalled(svcName())) {
        m_error = "The service is already installed!";
        return;
    }
    if (const int err = sc.create(svcName(), svcDescription(), m_impl->fullPathToSvcExe(), m_account))
        setOsError("Failed to create the service!", err);
}

void Service::callUninstall()
{
    if (!m_impl->init4Upkeep()) {
        m_error = "Uninstallation error: Initialization failed";
        return;
    }
    ServiceControlI& sc = control();
    if (const int err = sc.openManager())
        return setOsError("Failed to open Service Manager!", err);
    // A service that is not installed is reported with ENOENT as its OS code.
    if (!sc.isInstalled(svcName()))
        return setOsError("Failed to open the service!", ENOENT);
    if (const int err = sc.remove(svcName()))
        return setOsError("Failed to delete the service!", err);
    m_output = std::string("Uninstalled ") + TERM4SVC + " \"" + svcName() + "\"";
}

void Service::callStartOSSvc(unsigned delaySecs)
{
    if (!m_impl->init4Upkeep()) {
        m_error = std::string("Start ") + TERM4SVC + " error: Initialization failed";
        return;
    }
    // The delay comes after init4Upkeep and before the manager is asked to start the service.
    if (delaySecs != 0) {
        Log::line(LogPriority::Notice) << "Waiting " << delaySecs << "secs before starting the " << TERM4SVC;
        std::this_thread::sleep_for(std::chrono::seconds(delaySecs));
    }
    startOSSvc();
    if (m_error.empty())
        m_output = std::string("Started ") + TERM4SVC + " \"" + svcName() + "\"";
}

void Service::startOSSvc()
{
    ServiceControlI& sc = control();
    ServiceControlI::Status status;
    if (!openAndQuery("Failed to start the service - check if it is installed properly!", status))
        return;
    // Only a stopped service is started; every other state becomes an error, and nothing is asked
    // of the manager.
    switch (status.state) {
    case ServiceControlI::State::Stopped:
        if (const int err = sc.start(svcName()))
            setOsError("Failed to start the service - check permissions!", err);
        break;
    case ServiceControlI::State::StartPending:
        m_error = "Can not start the service - it is already starting";
        break;
    case ServiceControlI::State::Running:
        m_error = "Can not start the service - it is already running";
        break;
    case ServiceControlI::State::StopPending:
        m_error = "Can not start the service - it is currently stopping";
        break;
    case ServiceControlI::State::Other:
        m_error = "Can not start the service - it is not stopped";
        break;
    }
}

// Checks in order that the manager runs, opens it, checks that the service is installed, then
// reads its status. The first step that fails sets m_error and makes this return false, so callers
// only need to return.
bool Service::openAndQuery(const char* notInstalledError, ServiceControlI::Status& status)
{
    ServiceControlI& sc = control();
    if (!sc.managerRuns())
        m_error = sc.cannotAskManagerText();
    else if (const int err = sc.openManager())
        setOsError("Failed to open Service Manager!", err);
    else if (!sc.isInstalled(svcName()))
        setOsError(notInstalledError, ENOENT);
    else if (const int err = sc.query(svcName(), status))
        setOsError("Failed to query the service status - check permissions!", err);
    else
        return true;
    return false;
}

void Service::callStopOSSvc()
{
    if (!m_impl->init4Upkeep()) {
        m_error = std::string("Stop ") + TERM4SVC + " error: Initialization failed";
        return;
    }
    stopOSSvc();
    if (m_error.empty())
        m_output = std::string("Stopped ") + TERM4SVC + " \"" + svcName() + "\"";
}

void Service::stopOSSvc()
{
    ServiceControlI& sc = control();
    ServiceControlI::Status status;
    if (!openAndQuery("Failed to stop the service - check it is installed properly!", status))
        return;
    const auto started = std::chrono::steady_clock::now();
    // Each round sends stop unless the service is already stopping, waits STOP_POLL_INTERVAL and
    // queries again, so a service that stays Running is sent stop once per round.
    while (status.state != ServiceControlI::State::Stopped) {
        if (status.state != ServiceControlI::State::StopPending)
            if (const int err = sc.stop(svcName()))
                return setOsError("Failed to stop the service - check permissions!", err);
        std::this_thread::sleep_for(STOP_POLL_INTERVAL);
        if (const int err = sc.query(svcName(), status))
            return setOsError("Failed to query the service status - check permissions!", err);
        // The limit is recomputed from the latest hint each round but is always measured from
        // before the first round.
        const std::uint32_t limitMs = status.waitHintMs >= STOP_WAIT_MIN_MS && status.waitHintMs <= STOP_WAIT_MAX_MS
                                          ? status.waitHintMs
                                          : STOP_WAIT_DEFAULT_MS;
        if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(limitMs)) {
            m_error = "Waiting for the service to stop takes too long. Try stopping it manually.";
            return;
        }
    }
}

void Service::runAsService()
{
    ServiceControlI& sc = control();
    // A failed status report is logged and otherwise ignored; the run goes on.
    auto report = [&sc](ServiceControlI::Report state, const std::string& text) {
        if (const int err = sc.report(state, text))
            Log::line(LogPriority::Error) << "Failed to set service status. Ignored error: " << err;
    };
    // The callback holds the whole run; a nonzero result from runDispatcher is taken to mean that
    // the manager did not start this process.
    const int err = sc.runDispatcher([&] {
        // The handler lives only inside the callback. Signals are handled on its thread while the
        // service runs, and they get their default action again once the callback returns, after
        // Stopped has been reported.
        ControlSignals controlHandler([&](ControlSignal signal) {
            // The manager waits for the reload to end.
            if (signal == ControlSignal::Reload) {
                report(ServiceControlI::Report::Reloading, "Reloading its configuration");
                reloadsOn(signal);
                report(ServiceControlI::Report::Running, "Running");
                return;
            }
            report(ServiceControlI::Report::StopPending, "Stopping");
            Log::line(LogPriority::Notice) << svcName() << " stopping...";
            // StopPending is reported before the implementation is asked to stop.
            m_impl->stopSvc();
        });
        // Only now: a control signal from here on reaches the run.
        Log::line(LogPriority::Notice) << "Starting " << svcName();
        report(ServiceControlI::Report::StartPending, "Initializing");
        if (m_impl->initSvc()) {
            report(ServiceControlI::Report::Running, "Running");
            Log::line(LogPriority::Notice) << svcName() << " is now running";
            m_impl->runSvc();
        } else {
            // Even after an init failure Stopped is still reported below, and this exit code makes
            // main return 1.
            m_svcExitCode = INIT_FAILED_EXIT_CODE;
        }
        report(ServiceControlI::Report::Stopped, "Stopped");
    });
    // The usage text is set as well, so the error is followed by how to run the program.
    if (err) {
        m_error = sc.notStartedByManagerText();
        setUsage();
    }
}

// Used by both run modes; returns true only for Reload, after reloadSvc has run on the signal
// thread.
bool Service::reloadsOn(ControlSignal signal)
{
    if (signal != ControlSignal::Reload)
        return false;
    Log::line(LogPriority::Notice) << svcName() << " reading its configuration again...";
    m_impl->reloadSvc();
    return true;
}

// Unlike runAsService, nothing is reported to a manager; an init failure leaves its message in
// m_error, so main exits with 1.
void Service::runInConsole()
{
    ControlSignals consoleHandler([this](ControlSignal signal) {
        if (reloadsOn(signal))
            return;
        Log::line(LogPriority::Notice) << "Exit signal received. Stopping gracefully...";
        m_impl->stopSvc();
    });
    // Only now: a control signal from here on reaches the run.
    Log::line(LogPriority::Notice) << "Starting " << svcName();
    if (m_impl->initSvc())
        m_impl->runSvc();
    else
        m_error = "Initialization failed! Contact customer service for help";
}

// Replaces m_output with the usage text; an error stays in m_error, which main prints first.
void Service::setUsage()
{
    const std::string exe = ProductPaths::exeName().string();
    const std::string svc = TERM4SVC;
    m_output = "To install run as admininstrator/root:\t\t" + exe +
               " I [user] [pass]\nTo uninstall run as admininstrator/root:\t" + exe +
               " U\nTo do a test run (no installation required):\t" + exe + " " + TEST_MODE_ARG;
    m_output += "\n\nArgumant can be one of :\ni, I - installation. Register the " + svc +
                " and start it.\n\tOptionally specify credentials as additional argumants.\n\tWhen user is not "
                "specified default credentials are used.\n\tAdditional installation arguments:\n";
    m_output += "\t\"domain\\user\" - user account to run the service under.\n\t\tSpecify \"\" to be prompted for "
                "credentials.\n";
    m_output += "\t\"password\" - the user's password.\n";
    m_output += "u, U - uninstall. Stop and unregister the " + svc + ".\nstart - start stopped " + svc +
                ".\n\tOptioanlly specify as additional argument number of seconds\n\tto wait before starting the " +
                svc + ".\nstop - stop the " + svc + ".\n" + TEST_MODE_ARG +
                " - run as consolle/terminal application. Send Ctrl+C for clean stop.\n\nAfter normal installation "
                "manage as any other " +
                svc + ".";
}
