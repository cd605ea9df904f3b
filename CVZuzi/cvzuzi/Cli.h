#pragma once
// cvzuzi: sees and steers a running service from a shell, over the same connection the desktop
// client uses.

#include "CVZuzi/core/CmdRunner.h"
#include "common/settings/Settings.h"
#include "foundation/json/Json.h"

#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

namespace Cli {

enum ExitCode : int {
    DONE = 0,
    REFUSED = 1,     // the service (or its configuration) said no
    UNREACHABLE = 2, // no answer from the service
    TEST_FAILED = 3, // a configuration test failed
    USAGE = 4,       // the command line, or a file or folder it names, is wrong
};

// One run's command line, parsed.
struct Invocation {
    std::string command;            // "status", "pause", ..., "config show"; empty with --help alone
    std::vector<std::string> args;  // paths and files
    std::optional<std::string> host;
    bool json = false;
    bool help = false;
    bool deleteAll = false;
    bool move = false;
    bool thisNode = false;
};

// Throws UsageError on an unknown command or option, or missing or surplus arguments.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
Invocation parse(const std::vector<std::string>& args);
// The help of one command, or of the tool when the command is empty.
std::string helpText(const std::string& command);

// What every command works with: the parsed line, the runner and the two output streams.
struct Session {
    const Invocation& inv;
    CmdRunner& runner;
    std::ostream& out;
    std::ostream& err;
    bool colour; // standard output is a terminal that takes colours

    // "cvzuzi: " + text on the error stream; returns the code.
    int fail(int code, const std::string& text) const;
    // The service did not answer: says so and returns UNREACHABLE.
    int unreachable(const std::string& error) const;
    // An order's answer: ok (DONE, `doneText` and the service's note) or refused (REFUSED, why).
    int answer(bool ok, const std::string& msg, const std::string& doneText) const;
    void printJson(const json::Object& o) const;
};

int status(const Session& s);
int pause(const Session& s);
int resume(const Session& s);
int recent(const Session& s);
int drop(const Session& s);
int configShow(const Session& s);
int configTest(const Session& s);
int configSave(const Session& s);

// The service's settings, or nothing after reporting why (the returned code is set then).
std::unique_ptr<Settings> fetchSettings(const Session& s, int& code);

} // namespace Cli
