// The command line: global options anywhere, one command, its own options and arguments.
#include "CVZuzi/cvzuzi/Cli.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>

namespace Cli {

namespace {

struct CommandSpec {
    const char* usage;
    const char* about;
    std::vector<std::string> options; // the command's own switches
    std::size_t minArgs;
    std::size_t maxArgs;
};

const std::map<std::string, CommandSpec>& commands()
{
    static const std::map<std::string, CommandSpec> table{
        {"status",
         {"status [-v|--verbose]",
          "Whether the service answers, whether it runs or why it is paused, how many items wait in Incoming and\n"
          "Outgoing (-v: their names, the first 100 of each), and the uploads in progress with their last error\n"
          "and next attempt.",
          {"-v", "--verbose"},
          0,
          0}},
        {"pause",
         {"pause [--delete-all [-v|--verbose]]",
          "Pauses the service. --delete-all also discards the items waiting for upload, in Incoming and\n"
          "Outgoing, and says how many went from each (-v: their names, the first 1000 of each; --json\n"
          "gives them in \"discardedNames\"); the service's log names every one.",
          {"--delete-all", "-v", "--verbose"},
          0,
          0}},
        {"resume", {"resume", "Resumes a paused service.", {}, 0, 0}},
        {"retry",
         {"retry [ITEM...]",
          "Tries the uploads that wait after a failure again now, instead of at their next attempt (the wait\n"
          "grows up to 1534 s): after freeing a full disk, say, or mending the network. With ITEMs (names as\n"
          "\"cvzuzi status\" shows them) only those; each one that does not wait to be retried (being\n"
          "uploaded, not yet released in Incoming, held by the server, or unknown) is named with why, and the\n"
          "exit code is 1. A paused service retries nothing: \"cvzuzi resume\" ends the pause.",
          {},
          0,
          SIZE_MAX}},
        {"drop",
         {"drop PATH... [--move]",
          "Sends files and folders to the service for upload, with a progress bar on a terminal. A file of\n"
          "a type the server does not accept, or a folder holding a sub-folder, refuses the whole drop.\n"
          "A folder's files go as one item; its name does not go with them: it arrives as a folder named\n"
          "tmp (tmp_1, ...), uploaded as tmp.zip where zipped (with UseDirName a set_title.json names it),\n"
          "and a folder of one file as that file. --move removes what was sent once the service confirmed\n"
          "it: files changed since they were sent stay, and a folder goes only when that leaves it empty.",
          {"--move"},
          1,
          SIZE_MAX}},
        {"config show",
         {"config show", "Prints the service's configuration as JSON; passwords and keys show as \"***\".", {}, 0, 0}},
        {"config test",
         {"config test [FILE] [--live] [--mail]",
          "Checks FILE (JSON, as \"config show\" prints it) here, as the service would read it, without asking\n"
          "the service anything: each unknown key (with the closest known one), value of the wrong type or out\n"
          "of range, account key that is missing or no key at all is reported with its line and makes the test\n"
          "fail (exit 3). --live then has the service test it for real, lines printed as the tests run: the\n"
          "values, its folders (a missing one is named, none is made), both server sites and the account (a\n"
          "session opened and closed). Without FILE the service tests the settings it runs with, as --live\n"
          "does. --mail also sends a test mail to the configured recipients; without it none is sent.",
          {"--live", "--mail"},
          0,
          1}},
        {"config save",
         {"config save FILE [--force]",
          "Makes FILE (JSON, as \"config show\" prints it) the service's configuration. A secret given as\n"
          "\"***\" or left out keeps the service's saved one. FILE is checked first, as \"config test FILE\"\n"
          "does: unknown keys, values of the wrong type or out of range, missing account keys, and a change\n"
          "that turns backups off while the Backup folder holds items (they would be deleted) save nothing\n"
          "(exit 3) unless --force is given.",
          {"--force"},
          1,
          1}},
        {"recent",
         {"recent [--this-node]",
          "The uploads in progress and what the server received recently for the account. --this-node\n"
          "lists only what this node uploaded.",
          {"--this-node"},
          0,
          0}},
    };
    return table;
}

const char* const TOOL_HELP = R"(Usage: cvzuzi [--host HOST[:PORT]] [--json] COMMAND [ARGS]

Sees and steers the Corvane Zuzi upload service.

Commands:
  status [-v]            is the service reachable, running or paused; what waits; uploads in progress
  pause [--delete-all]   pause the service (and discard waiting items, -v: naming them)
  resume                 resume a paused service
  retry [ITEM...]        try the uploads waiting after a failure again now (or only ITEMs)
  drop PATH... [--move]  send files and folders for upload
  config show            print the service's configuration (secrets as ***)
  config test [FILE]     check a configuration file here (--live: on the service too), or test the
                         service's running settings; --mail sends a test mail
  config save FILE       make FILE the service's configuration (--force: in spite of problems)
  recent [--this-node]   uploads in progress and recently received by the server

Options:
  --host HOST[:PORT]     the service to talk to (default: the client configuration, else localhost:45654);
                         localhost without a port tries the local socket first, with one that TCP port alone
  --json                 print results as JSON, for scripts
  --help                 this text, or a command's own (cvzuzi COMMAND --help)
  --version              the tool's version
)";

const char* const EXIT_CODES = "\nExit codes: 0 done, 1 refused by the service, 2 cannot reach the service, 3 a "
                               "configuration\ntest failed, 4 wrong command line or unusable file.\n";

bool allDigits(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

} // namespace

bool wantsJson(const std::vector<std::string>& args)
{
    const auto end = std::find(args.begin(), args.end(), "--");
    return std::find(args.begin(), end, "--json") != end;
}

void checkHostPort(const std::string& host)
{
    std::string port;
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string::npos || (close + 1 < host.size() && host[close + 1] != ':'))
            throw UsageError("--host \"" + host + "\": write an IPv6 address as [ADDRESS]:PORT");
        port = host.substr(std::min(close + 2, host.size()));
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
        port = host.substr(host.find(':') + 1);
    }
    if (port.empty())
        return; // the default port
    if (!allDigits(port) || port.size() > 5 || std::stoul(port) < 1 || std::stoul(port) > 65535)
        throw UsageError("--host \"" + host + "\": the port \"" + port + "\" is not a number from 1 to 65535");
}

Invocation parse(const std::vector<std::string>& args)
{
    Invocation inv;
    std::vector<std::string> words;
    std::vector<std::string> switches;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (optionsEnded || a.empty() || a[0] != '-' || a == "-") {
            words.push_back(a);
        } else if (a == "--") {
            optionsEnded = true;
        } else if (a == "--json") {
            inv.json = true;
        } else if (a == "--help" || a == "-h") {
            inv.help = true;
        } else if (a == "--version") {
            inv.version = true;
        } else if (a == "--host") {
            if (i + 1 == args.size())
                throw UsageError("--host needs HOST[:PORT]");
            inv.host = args[++i];
        } else if (a.starts_with("--host=")) {
            inv.host = a.substr(7);
        } else {
            switches.push_back(a);
        }
    }
    if (inv.host)
        checkHostPort(*inv.host);
    if (words.empty()) {
        if (!inv.help && !inv.version)
            throw UsageError("no command given");
        if (!switches.empty())
            throw UsageError("unknown option " + switches.front());
        return inv;
    }
    inv.command = words.front();
    std::size_t firstArg = 1;
    if (inv.command == "help") { // "cvzuzi help [COMMAND...]" is "cvzuzi [COMMAND...] --help"
        inv.help = true;
        words.erase(words.begin());
        if (words.empty()) {
            inv.command.clear();
            return inv;
        }
        inv.command = words.front();
    }
    if (inv.command == "config") {
        if (words.size() < 2) {
            if (inv.help) {
                inv.command = "config";
                return inv;
            }
            throw UsageError("config needs show, test or save");
        }
        inv.command += " " + words[1];
        firstArg = 2;
    }
    const auto spec = commands().find(inv.command);
    if (spec == commands().end())
        throw UsageError("unknown command \"" + inv.command + "\"");
    for (const std::string& sw : switches) {
        const std::vector<std::string>& allowed = spec->second.options;
        if (std::find(allowed.begin(), allowed.end(), sw) == allowed.end())
            throw UsageError("unknown option " + sw + " for " + inv.command);
        inv.deleteAll |= sw == "--delete-all";
        inv.verbose |= sw == "-v" || sw == "--verbose";
        inv.move |= sw == "--move";
        inv.thisNode |= sw == "--this-node";
        inv.force |= sw == "--force";
        inv.live |= sw == "--live";
        inv.mail |= sw == "--mail";
    }
    inv.args.assign(words.begin() + static_cast<std::ptrdiff_t>(firstArg), words.end());
    if (!inv.help && (inv.args.size() < spec->second.minArgs || inv.args.size() > spec->second.maxArgs))
        throw UsageError((inv.args.size() < spec->second.minArgs ? "missing arguments: " : "too many arguments: ") +
                         std::string("cvzuzi ") + spec->second.usage);
    return inv;
}

std::string helpText(const std::string& command)
{
    if (command.empty())
        return std::string(TOOL_HELP) + EXIT_CODES;
    if (command == "config") {
        std::string text = "Usage:\n";
        for (const char* sub : {"config show", "config test", "config save"})
            text += "  cvzuzi " + std::string(commands().at(sub).usage) + "\n";
        return text + "\n'cvzuzi config show --help' and so on tell more.\n";
    }
    const CommandSpec& spec = commands().at(command);
    return "Usage: cvzuzi [--host HOST[:PORT]] [--json] " + std::string(spec.usage) + "\n\n" + spec.about + "\n" +
           EXIT_CODES;
}

} // namespace Cli
