// config show, test and save: the service's configuration, seen, tried and replaced.
#include "CVZuzi/cvzuzi/Cli.h"

#include "common/commands/Commands.h"
#include "common/commands/TestCfg.h"
#include "common/settings/SettingsCheck.h"
#include "common/settings/SettingsSchema.h"
#include "foundation/platform/Text.h"

#include <fstream>
#include <iostream>
#include <sstream>

namespace Cli {

namespace {

namespace fs = std::filesystem;

// Members that hold what opens sessions or mailboxes: never printed, and "***" in a file means
// "keep the service's own".
const std::vector<std::string>& secrets()
{
    static const std::vector<std::string> names = SettingsSchema::namesWith(SettingsSchema::Secret);
    return names;
}
constexpr const char* MASK = SettingsSchema::SECRET_MASK;

json::Object masked(json::Object settings)
{
    for (const std::string& key : secrets())
        if (!settings.get(key).strOrEmpty().empty())
            settings.set(key, MASK);
    return settings;
}

json::Object toJson(const SettingsCheck::Problem& p)
{
    json::Object o;
    o.set("kind", SettingsCheck::kindName(p.kind)).set("message", p.message);
    if (p.line > 0)
        o.set("line", p.line);
    if (p.column > 0)
        o.set("column", p.column);
    if (!p.key.empty())
        o.set("key", p.key);
    return o;
}

// A configuration file the user wrote, as it reads: its members, and what the check found wrong.
struct CheckedFile {
    std::optional<json::Object> members;
    json::Array problems;
};

// Nothing after reporting why: a file that cannot be read or does not parse is unusable (the
// returned code is set then). Each problem of a file that parses is reported, as a compiler
// would, and comes back for the caller to decide on. Nothing is asked of the service.
CheckedFile checkFile(const Session& s, const std::string& file, int& code)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) {
        code = s.fail(USAGE, "cannot read " + logQuoted(fs::path(file)));
        return {};
    }
    SettingsCheck::Result checked = SettingsCheck::check(text.str());
    if (const std::optional<std::string> exposed =
            SettingsCheck::exposureWarning(file, checked.settings ? &*checked.settings : nullptr))
        s.err << escapeControls(*exposed) << "\n";
    CheckedFile result;
    for (const SettingsCheck::Problem& problem : checked.problems) {
        result.problems.append(toJson(problem));
        if (problem.kind == SettingsCheck::Problem::Kind::Syntax) {
            code = s.fail(USAGE, SettingsCheck::format(file, problem) + "\nNothing was sent to the service.");
            return {};
        }
        s.err << escapeControls(SettingsCheck::format(file, problem)) << "\n";
    }
    result.members = std::move(checked.settings);
    return result;
}

// A configuration file's settings, and what the check found wrong with it.
struct FileSettings {
    std::unique_ptr<Settings> settings;
    json::Array problems;
};

// The file checked as checkFile does; a secret written "***" is then the service's own.
FileSettings settingsFromFile(const Session& s, const std::string& file, int& code)
{
    CheckedFile checked = checkFile(s, file, code);
    if (!checked.members)
        return {};
    json::Object o = *checked.members;
    // A secret shown as "***" is the service's own: an administrator is sent it and it goes back
    // as it was; for anyone else the service keeps its saved one when the member is missing.
    std::optional<json::Object> current;
    for (const std::string& key : secrets()) {
        if (o.get(key).strOrEmpty() != MASK)
            continue;
        if (!current) {
            const std::unique_ptr<Settings> service = fetchSettings(s, code);
            if (!service)
                return {};
            current = service->serialize();
        }
        const std::string secret = current->get(key).strOrEmpty();
        if (secret.empty())
            o.erase(key);
        else
            o.set(key, secret);
    }
    return {std::make_unique<Settings>(o), std::move(checked.problems)};
}

std::string problemsText(std::size_t count, const std::string& file)
{
    return std::to_string(count) + " problem(s) in " + logQuoted(fs::path(file));
}

enum class LineKind { Pass, Warning, Error, Detail, Heading };

LineKind kindOf(const std::string& line)
{
    if (line.starts_with(Ipc::TestCfg::TST_LINE_START_ERR))
        return LineKind::Error;
    if (line.starts_with(Ipc::TestCfg::TST_LINE_START_WARN))
        return LineKind::Warning;
    if (line.starts_with(Ipc::TestCfg::TST_LINE_START_PASS))
        return LineKind::Pass;
    if (line.starts_with(Ipc::TestCfg::TST_LINE_START_DESCR))
        return LineKind::Detail;
    return LineKind::Heading;
}

const char* kindName(LineKind kind)
{
    switch (kind) {
    case LineKind::Pass:
        return "pass";
    case LineKind::Warning:
        return "warning";
    case LineKind::Error:
        return "error";
    case LineKind::Detail:
        return "detail";
    case LineKind::Heading:
        return "heading";
    }
    return "";
}

// ANSI colours: passes green, warnings yellow, failures red, headings bold.
const char* colourOf(LineKind kind)
{
    switch (kind) {
    case LineKind::Pass:
        return "\033[32m";
    case LineKind::Warning:
        return "\033[33m";
    case LineKind::Error:
        return "\033[31m";
    case LineKind::Heading:
        return "\033[1m";
    case LineKind::Detail:
        return "";
    }
    return "";
}

} // namespace

int configShow(const Session& s)
{
    int code = DONE;
    const std::unique_ptr<Settings> settings = fetchSettings(s, code);
    if (!settings)
        return code;
    const json::Object shown = masked(settings->serialize());
    if (s.inv.json)
        s.printJson(shown);
    else
        s.out << json::setOStreamIdent{4} << json::sortedKeys << shown << "\n";
    return DONE;
}

namespace {

// "config test FILE" alone: the file is checked here, as the service would check it, and nothing
// is asked of the service, which need not run.
int configTestFile(const Session& s)
{
    const std::string& file = s.inv.args.front();
    int code = DONE;
    const CheckedFile checked = checkFile(s, file, code);
    if (!checked.members)
        return code;
    if (checked.problems.size() > 0)
        code = s.fail(TEST_FAILED, problemsText(checked.problems.size(), file) + ": correct them before saving it");
    else if (!s.inv.json)
        s.out << logQuoted(fs::path(file))
              << ": the configuration is valid. Nothing was asked of the service; --live also tests its folders, "
                 "server sites and account there.\n";
    if (s.inv.json) {
        json::Object o;
        o.set("ok", code == DONE).set("exit", code);
        if (code != DONE)
            o.set("error", s.lastFailure);
        o.set("passed", code == DONE).set("live", false).set("tested", "file");
        o.set("problems", checked.problems).set("lines", json::Array());
        s.printJson(o);
    }
    return code;
}

} // namespace

int configTest(const Session& s)
{
    const bool ofFile = !s.inv.args.empty();
    if (ofFile && !s.inv.live && !s.inv.mail)
        return configTestFile(s);
    int code = DONE;
    FileSettings checked;
    if (ofFile)
        checked = settingsFromFile(s, s.inv.args.front(), code);
    else
        checked.settings = fetchSettings(s, code);
    const std::unique_ptr<Settings>& settings = checked.settings;
    if (!settings)
        return code;
    if (!ofFile && !s.inv.json)
        s.out << "Testing the settings the service runs with (no FILE given):" << std::endl;
    // An operator's test leaves the host as it was: no folder made, no mail unless asked for.
    auto test = std::make_shared<Ipc::TestCfg>(s.runner.processor(), *settings,
                                               Ipc::TestReach{.makeFolders = false, .sendMail = s.inv.mail});
    json::Array lines;
    std::size_t count = 0;
    bool failed = false, refused = false;
    const CmdRunner::Outcome outcome = s.runner.runTest(test, [&](const std::string& received) {
        const std::string line = escapeControls(received);
        const LineKind kind = kindOf(line);
        failed |= kind == LineKind::Error || line == "Invalid configuration! No tests executed";
        // The service turns a client that may not test away with one failure line.
        refused |=
            ++count == 1 && line.starts_with(std::string(Ipc::TestCfg::TST_LINE_START_ERR) + "Permission denied");
        if (s.inv.json) {
            json::Object o;
            o.set("kind", kindName(kind)).set("text", line);
            lines.append(o);
        } else if (s.colour && *colourOf(kind) != '\0') {
            s.out << colourOf(kind) << line << "\033[0m" << std::endl;
        } else {
            s.out << line << std::endl;
        }
    });
    if (!outcome.answered)
        return s.unreachable(outcome.error);
    failed |= checked.problems.size() > 0;
    code = failed ? TEST_FAILED : DONE;
    if (refused)
        code = s.fail(REFUSED, "the service refused the test");
    else if (checked.problems.size() > 0)
        code = s.fail(TEST_FAILED,
                      problemsText(checked.problems.size(), s.inv.args.front()) + ": correct them before saving it");
    else if (failed)
        s.lastFailure = "a configuration test failed";
    if (s.inv.json) {
        // The shape of every failure (ok, exit, error), with the test's own members beside.
        json::Object o;
        o.set("ok", code == DONE).set("exit", code);
        if (code != DONE)
            o.set("error", s.lastFailure);
        o.set("passed", !failed).set("live", true).set("tested", ofFile ? "file" : "running");
        o.set("problems", checked.problems).set("lines", lines);
        s.printJson(o);
    }
    return code;
}

int configSave(const Session& s)
{
    int code = DONE;
    const FileSettings checked = settingsFromFile(s, s.inv.args.front(), code);
    if (!checked.settings)
        return code;
    json::Object reply;
    reply.set("problems", checked.problems);
    const std::string retry =
        ".\nCorrect the file, or save it as it is with 'cvzuzi config save --force " + s.inv.args.front() + "'.";
    if (checked.problems.size() > 0 && !s.inv.force) {
        const std::string why = problemsText(checked.problems.size(), s.inv.args.front()) + ", reported above";
        s.printJson(reply.set("ok", false).set("saved", false).set("exit", TEST_FAILED).set("error", why));
        return s.fail(TEST_FAILED, "nothing saved: " + why + retry);
    }
    // The service itself refuses a save that would delete what it keeps, unless forced.
    auto save = std::make_shared<Ipc::SaveCfg>(s.runner.processor(), *checked.settings, s.inv.force);
    const CmdRunner::Outcome outcome = s.runner.run(save);
    if (!outcome.answered)
        return s.unreachable(outcome.error);
    const std::string deleting = escapeControls(save->deleting());
    if (!deleting.empty())
        reply.set("backupLoss", deleting);
    if (!save->savedOK() && !deleting.empty()) {
        s.printJson(reply.set("ok", false).set("saved", false).set("exit", TEST_FAILED).set("error", deleting));
        return s.fail(TEST_FAILED, "nothing saved: " + deleting + retry);
    }
    if (save->savedOK() && !deleting.empty())
        s.err << "cvzuzi: saved with --force: " << deleting << "\n";
    return s.answer(save->savedOK(), save->respMsg(), "Configuration saved.", reply);
}

} // namespace Cli
