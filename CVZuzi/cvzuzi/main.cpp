// cvzuzi: sees and steers a running Corvane Zuzi service from a shell.
#include "CVZuzi/core/ClientConfig.h"
#include "CVZuzi/cvzuzi/Cli.h"
#include "CVZuzi/cvzuzi/Terminal.h"
#include "foundation/log/Log.h"

#include <cstdlib>
#include <iostream>
#include <map>

namespace {

bool stdoutTakesColours()
{
    const char* noColour = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    return Terminal::isTerminal(Terminal::Stream::Out) && (noColour == nullptr || *noColour == '\0') &&
           (term == nullptr || std::string(term) != "dumb");
}

int runCommand(const Cli::Invocation& inv)
{
    // What is wrong with the user's configuration file shows on the terminal as well as in the log.
    Log::echoToStderr(true);
    const ClientConfig& config = ClientConfig::inst();
    Log::echoToStderr(false);
    g_LogVerbose = config.preInitTrace();

    const Ipc::SvcProxy::HostPort address = inv.host ? Ipc::SvcProxy::HostPort::parse(*inv.host, config.svcPort())
                                                     : Ipc::SvcProxy::HostPort(config.svcHost(), config.svcPort());
    CmdRunner runner(address, config.timeouts());
    const Cli::Session session{inv, runner, std::cout, std::cerr, stdoutTakesColours(), false, {}};
    static const std::map<std::string, int (*)(const Cli::Session&)> handlers{
        {"status", Cli::status},          {"pause", Cli::pause},
        {"resume", Cli::resume},          {"retry", Cli::retry},
        {"recent", Cli::recent},          {"drop", Cli::drop},
        {"config show", Cli::configShow}, {"config test", Cli::configTest},
        {"config save", Cli::configSave},
    };
    int code = Cli::USAGE;
    try {
        code = handlers.at(inv.command)(session);
    } catch (const std::exception& e) {
        Log::line(LogPriority::Error) << "cvzuzi " << inv.command << " failed: " << e.what();
        code = session.fail(Cli::USAGE, inv.command + " failed: " + e.what());
    }
    session.jsonFallback(code);
    return code;
}

// A failure before any command ran: a text on standard error, and with --json its object too.
int failEarly(bool json, int code, const std::string& text, const std::string& hint)
{
    std::cerr << "cvzuzi: " << text << "\n" << hint;
    if (json)
        std::cout << Cli::failureJson(code, text).toText(true) << "\n";
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    // A user whose log folder cannot be written still gets the tool's answer and exit code.
    Log::fallBackToStderr(true);
    ClientConfig::placeLogInUserFolder();
    const std::vector<std::string> args(argv + 1, argv + argc);
    Cli::Invocation inv;
    try {
        inv = Cli::parse(args);
    } catch (const Cli::UsageError& e) {
        return failEarly(Cli::wantsJson(args), Cli::USAGE, e.what(), "Try 'cvzuzi --help'.\n");
    }
    if (inv.version) {
        if (inv.json)
            std::cout << json::Object().set("program", "cvzuzi").set("version", CVZ_VERSION_TEXT).toText(true) << "\n";
        else
            std::cout << "cvzuzi " << CVZ_VERSION_TEXT << "\n";
        return Cli::DONE;
    }
    if (inv.help) {
        std::cout << Cli::helpText(inv.command);
        return Cli::DONE;
    }
    try {
        const int code = runCommand(inv);
        std::cout.flush();
        return code;
    } catch (const std::exception& e) { // before the command ran: the client configuration, the address
        Log::line(LogPriority::Error) << "cvzuzi " << inv.command << " failed: " << e.what();
        return failEarly(inv.json, Cli::USAGE, inv.command + " failed: " + e.what(), "");
    }
}
