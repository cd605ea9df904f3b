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
    const Cli::Session session{inv, runner, std::cout, std::cerr, stdoutTakesColours()};
    static const std::map<std::string, int (*)(const Cli::Session&)> handlers{
        {"status", Cli::status},           {"pause", Cli::pause},
        {"resume", Cli::resume},           {"recent", Cli::recent},
        {"drop", Cli::drop},               {"config show", Cli::configShow},
        {"config test", Cli::configTest},  {"config save", Cli::configSave},
    };
    return handlers.at(inv.command)(session);
}

} // namespace

int main(int argc, char** argv)
{
    ClientConfig::placeLogInUserFolder();
    Cli::Invocation inv;
    try {
        inv = Cli::parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const Cli::UsageError& e) {
        std::cerr << "cvzuzi: " << e.what() << "\nTry 'cvzuzi --help'.\n";
        return Cli::USAGE;
    }
    if (inv.help) {
        std::cout << Cli::helpText(inv.command);
        return Cli::DONE;
    }
    try {
        const int code = runCommand(inv);
        std::cout.flush();
        return code;
    } catch (const std::exception& e) {
        Log::line(LogPriority::Error) << "cvzuzi " << inv.command << " failed: " << e.what();
        std::cerr << "cvzuzi: " << inv.command << " failed: " << e.what() << "\n";
        return Cli::USAGE;
    }
}
