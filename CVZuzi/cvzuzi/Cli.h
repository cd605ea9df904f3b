#pragma once
// cvzuzi: sees and steers a running service from a shell, over the same connection the desktop
// client uses.

#include "CVZuzi/core/CmdRunner.h"
#include "common/settings/Settings.h"
#include "foundation/json/Json.h"

#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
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
    std::string command;           // "status", "pause", ..., "config show"; empty with --help alone
    std::vector<std::string> args; // paths and files
    std::optional<std::string> host;
    bool json = false;
    bool help = false;
    bool deleteAll = false;
    bool move = false;
    bool thisNode = false;
    bool verbose = false; // status: the names of the waiting items too
    bool force = false;   // config save: save in spite of the file's problems or lost backups
    bool live = false;    // config test FILE: the service tests it too (folders, sites, account)
    bool mail = false;    // config test: the service sends a test mail too
    bool version = false;
};

// Throws UsageError on an unknown command or option, or missing or surplus arguments.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
Invocation parse(const std::vector<std::string>& args);
// Whether the raw command line asks for JSON: a line that does not parse still answers in JSON.
bool wantsJson(const std::vector<std::string>& args);
// The port of a --host text, checked: "host", "host:", "host:PORT", "[v6]:PORT" or a bare IPv6
// address; throws UsageError when PORT is not a number from 1 to 65535.
void checkHostPort(const std::string& host);
// The help of one command, or of the tool when the command is empty.
std::string helpText(const std::string& command);

// What every command works with: the parsed line, the runner and the two output streams.
// With --json a run prints exactly one object: the command's own, or, when it printed none, the
// failure that ended it (see jsonFallback).
struct Session {
    const Invocation& inv;
    CmdRunner& runner;
    std::ostream& out;
    std::ostream& err;
    bool colour; // standard output is a terminal that takes colours
    mutable bool printedJson = false;
    mutable std::string lastFailure;

    // "cvzuzi: " + text on the error stream; returns the code.
    int fail(int code, const std::string& text) const;
    // The service did not answer: says so and returns UNREACHABLE.
    int unreachable(const std::string& error) const;
    // An order's answer: ok (DONE, `doneText` and the service's note) or refused (REFUSED, why).
    // With --json the answer's members go into `reply`.
    int answer(bool ok, const std::string& msg, const std::string& doneText, json::Object reply = {}) const;
    // With --json, prints the run's one object; a second one is never printed. Without, nothing.
    void printJson(const json::Object& o) const;
    // After the command: with --json and no object printed yet, the object that says how it ended.
    void jsonFallback(int code) const;
};

// The object a --json run prints when the command printed none: {"ok", "exit", "error"}.
json::Object failureJson(int code, const std::string& error);

int status(const Session& s);
int pause(const Session& s);
int resume(const Session& s);
int retry(const Session& s);
int recent(const Session& s);
int drop(const Session& s);
int configShow(const Session& s);
int configTest(const Session& s);
int configSave(const Session& s);

// The service's settings, or nothing after reporting why (the returned code is set then).
std::unique_ptr<Settings> fetchSettings(const Session& s, int& code);

} // namespace Cli
