// The service manager on Linux is systemd: a unit file per service, systemctl for the
// operations, sd_notify for status reports.
#include "foundation/service/ServiceControl.h"
#include "foundation/service/SystemdUnit.h"

#include "foundation/platform/Environment.h"
#include "foundation/platform/Subprocess.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::uint64_t monotonicMicroseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000;
}

// Unit files give % and \ a meaning of their own.
std::string unitEscape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '%')
            out += "%%";
        else if (c == '\\' || c == '"')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out;
}

// Runs systemctl with the arguments; its exit code (or an errno when it could not run).
int systemctl(std::vector<std::string> args, std::string* output = nullptr)
{
    args.insert(args.begin(), envNonEmpty("CORVANE_SYSTEMCTL").value_or("systemctl"));
    std::string text;
    const int result = runCapturingOutput(args, text);
    if (output)
        *output = std::move(text);
    return result < 0 ? -result : result;
}

// A systemd time span such as "3min", "1min 30s", "500ms" or "infinity", in milliseconds.
std::uint32_t timeSpanMs(const std::string& span)
{
    if (span.empty() || span == "infinity")
        return UINT32_MAX;
    std::istringstream in(span);
    double totalMs = 0;
    std::string token;
    while (in >> token) {
        std::size_t unitAt = 0;
        const double value = std::stod(token, &unitAt);
        const std::string unit = token.substr(unitAt);
        static const std::pair<const char*, double> units[] = {
            {"us", 0.001}, {"ms", 1}, {"s", 1000}, {"", 1000}, {"min", 60'000}, {"h", 3'600'000}, {"d", 86'400'000}};
        const auto match = std::find_if(std::begin(units), std::end(units), [&](auto& u) { return unit == u.first; });
        if (match == std::end(units))
            return UINT32_MAX;
        totalMs += value * match->second;
    }
    return totalMs >= UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(totalMs);
}

} // namespace

std::string systemdUnitName(const std::string& serviceName)
{
    std::string unit;
    for (char c : serviceName)
        unit += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return unit + ".service";
}

std::string systemdUnitText(const std::string& description, const fs::path& program, const std::string& account)
{
    std::string unit = "[Unit]\nDescription=" + unitEscape(description) +
                       "\nDocumentation=man:CVZuziSvc(8) man:CVZuziSvcConfig.json(5)\n"
                       "Wants=network-online.target\nAfter=network-online.target\n\n"
                       "[Service]\nType=notify\nExecStart=\"" +
                       unitEscape(program.string()) +
                       "\"\n"
                       // A hang-up reads the configuration file again (systemctl reload).
                       "ExecReload=/bin/kill -HUP $MAINPID\n";
    if (!account.empty())
        unit += "User=" + unitEscape(account) + "\n";
    // The service parses what servers, clients and other users' files send it, as root: it keeps
    // only what taking over those files needs (reading, leasing, moving out of shared folders,
    // making them its own) and sees the system read-only. Its own state lives in the product
    // folder (/var/lib/Corvane), clients reach it through /run/corvane-zuzi; a folder configured
    // elsewhere is made writable by an administrator's drop-in (ReadWritePaths=).
    return unit + "TimeoutStopSec=180\n"
                  "Restart=on-failure\n"
                  "RestartSec=5s\n"
                  "StateDirectory=Corvane\n"
                  "RuntimeDirectory=corvane-zuzi\n"
                  "RuntimeDirectoryMode=0755\n"
                  "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER CAP_LEASE\n"
                  "NoNewPrivileges=yes\n"
                  "ProtectSystem=strict\n"
                  "ProtectHome=read-only\n"
                  "PrivateTmp=yes\n"
                  "PrivateMounts=yes\n"
                  "PrivateDevices=yes\n"
                  "ProtectKernelTunables=yes\n"
                  "ProtectKernelModules=yes\n"
                  "ProtectKernelLogs=yes\n"
                  "ProtectControlGroups=yes\n"
                  "ProtectClock=yes\n"
                  "ProtectHostname=yes\n"
                  "RestrictNamespaces=yes\n"
                  "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n"
                  "RestrictRealtime=yes\n"
                  "RestrictSUIDSGID=yes\n"
                  "LockPersonality=yes\n"
                  "MemoryDenyWriteExecute=yes\n"
                  "SystemCallArchitectures=native\n"
                  "SystemCallFilter=@system-service\n"
                  "SystemCallErrorNumber=EPERM\n"
                  "\n[Install]\nWantedBy=multi-user.target\n";
}

namespace {

class SystemdControl : public ServiceControlI {
public:
    SystemdControl() : m_unitDir(envNonEmpty("CORVANE_SYSTEMD_UNIT_DIR").value_or("/etc/systemd/system")) {}

    int openManager() override
    {
        std::error_code ec;
        if (!fs::is_directory(m_unitDir, ec))
            return ec ? ec.value() : ENOENT;
        return ::access(m_unitDir.c_str(), R_OK | X_OK) == 0 ? 0 : errno;
    }

    bool managerRuns() const override
    {
        // As sd_booted(3) tells; a stand-in systemctl (the tests') stands for a running systemd.
        std::error_code ec;
        return envNonEmpty("CORVANE_SYSTEMCTL") || fs::is_directory("/run/systemd/system", ec);
    }

    bool isInstalled(const std::string& name) override
    {
        std::error_code ec;
        return fs::exists(unitPath(name), ec);
    }

    int create(const std::string& name, const std::string& description, const fs::path& program,
               const std::string& account) override
    {
        const fs::path unit = unitPath(name);
        {
            std::ofstream out(unit, std::ios::trunc);
            out << systemdUnitText(description, program, account);
            out.close();
            if (!out) {
                const int err = errno ? errno : EIO;
                std::error_code ignored;
                fs::remove(unit, ignored);
                return err;
            }
        }
        if (const int err = systemctl({"daemon-reload"}))
            return err;
        return systemctl({"enable", systemdUnitName(name)});
    }

    int remove(const std::string& name) override
    {
        systemctl({"disable", systemdUnitName(name)}); // a unit that was never enabled is fine
        std::error_code ec;
        fs::remove(unitPath(name), ec);
        if (ec)
            return ec.value();
        return systemctl({"daemon-reload"});
    }

    int start(const std::string& name) override { return systemctl({"start", "--no-block", systemdUnitName(name)}); }
    int stop(const std::string& name) override { return systemctl({"stop", "--no-block", systemdUnitName(name)}); }

    int query(const std::string& name, Status& status) override
    {
        std::string text;
        if (const int err = systemctl({"show", "--property=ActiveState,TimeoutStopUSec", systemdUnitName(name)}, &text))
            return err;
        std::istringstream lines(text);
        std::string line;
        status = Status{};
        while (std::getline(lines, line)) {
            const std::size_t eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "ActiveState")
                status.state = value == "active" || value == "reloading"  ? State::Running
                               : value == "activating"                    ? State::StartPending
                               : value == "deactivating"                  ? State::StopPending
                               : value == "inactive" || value == "failed" ? State::Stopped
                                                                          : State::Other;
            else if (key == "TimeoutStopUSec")
                status.waitHintMs = timeSpanMs(value);
        }
        return 0;
    }

    int runDispatcher(const std::function<void()>& serviceEntry) override
    {
        // Only a process started by systemd has someone to report to.
        if (!envValue("NOTIFY_SOCKET") && !envValue("INVOCATION_ID"))
            return ENOTCONN;
        serviceEntry();
        return 0;
    }

    int report(Report state, const std::string& text) override
    {
        std::string message = "STATUS=" + text;
        if (state == Report::Running)
            message += "\nREADY=1";
        else if (state == Report::StopPending)
            message += "\nSTOPPING=1";
        else if (state == Report::Reloading)
            // The moment of the reload on the monotonic clock, which systemd compares with its own.
            message += "\nRELOADING=1\nMONOTONIC_USEC=" + std::to_string(monotonicMicroseconds());
        const int r = sd_notify(0, message.c_str());
        return r < 0 ? -r : 0;
    }

    std::string cannotAskManagerText() const override { return std::string("Cannot ask systemd: ") + WITHOUT_SYSTEMD; }

    std::string notStartedByManagerText() const override
    {
        if (!managerRuns())
            return std::string("Not started by systemd, and ") + WITHOUT_SYSTEMD;
        return "Not started by systemd: 'systemctl start corvane-zuzi' starts the service, 'CVZuziSvc -test' runs it "
               "in the foreground";
    }

private:
    // Where systemd does not run (a container), the service runs in the foreground.
    static constexpr const char* WITHOUT_SYSTEMD = "systemd does not run on this machine (a container?): run the "
                                                   "service in the foreground with 'CVZuziSvc -test' instead; Ctrl+C "
                                                   "or SIGTERM stops it";

    fs::path unitPath(const std::string& name) const { return m_unitDir / systemdUnitName(name); }

    fs::path m_unitDir;
};

} // namespace

std::unique_ptr<ServiceControlI> makeServiceControl() { return std::make_unique<SystemdControl>(); }
