// config show, test and save: the service's configuration, seen, tried and replaced.
#include "CVZuzi/cvzuzi/Cli.h"

#include "common/commands/Commands.h"
#include "common/commands/TestCfg.h"
#include "foundation/platform/Platform.h"

#include <fstream>
#include <iostream>

namespace Cli {

namespace {

namespace fs = std::filesystem;

// Members that hold what opens sessions or mailboxes: never printed, and "***" in a file means
// "keep the service's own".
constexpr const char* SECRETS[] = {"ProxyPassword", "SmtpPass", "PublicKey"};
constexpr const char* MASK = "***";

json::Object masked(json::Object settings)
{
    for (const char* key : SECRETS)
        if (!settings.get(key).strOrEmpty().empty())
            settings.set(key, MASK);
    return settings;
}

// The settings of a file the user wrote; nothing after reporting why.
std::unique_ptr<Settings> settingsFromFile(const Session& s, const std::string& file, int& code)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        code = s.fail(USAGE, "cannot read " + quoted(fs::path(file)));
        return nullptr;
    }
    json::Object o;
    try {
        in >> o;
    } catch (const json::Exc& e) {
        code = s.fail(USAGE, quoted(fs::path(file)) + " is not a JSON object: " + e.what());
        return nullptr;
    }
    // A secret shown as "***" is the service's own: an administrator is sent it and it goes back
    // as it was; for anyone else the service keeps its saved one when the member is missing.
    std::optional<json::Object> current;
    for (const char* key : SECRETS) {
        if (o.get(key).strOrEmpty() != MASK)
            continue;
        if (!current) {
            const std::unique_ptr<Settings> service = fetchSettings(s, code);
            if (!service)
                return nullptr;
            current = service->serialize();
        }
        const std::string secret = current->get(key).strOrEmpty();
        if (secret.empty())
            o.erase(key);
        else
            o.set(key, secret);
    }
    return std::make_unique<Settings>(o);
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
    case LineKind::Pass: return "pass";
    case LineKind::Warning: return "warning";
    case LineKind::Error: return "error";
    case LineKind::Detail: return "detail";
    case LineKind::Heading: return "heading";
    }
    return "";
}

// ANSI colours: passes green, warnings yellow, failures red, headings bold.
const char* colourOf(LineKind kind)
{
    switch (kind) {
    case LineKind::Pass: return "\033[32m";
    case LineKind::Warning: return "\033[33m";
    case LineKind::Error: return "\033[31m";
    case LineKind::Heading: return "\033[1m";
    case LineKind::Detail: return "";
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

int configTest(const Session& s)
{
    int code = DONE;
    const std::unique_ptr<Settings> settings =
        s.inv.args.empty() ? fetchSettings(s, code) : settingsFromFile(s, s.inv.args.front(), code);
    if (!settings)
        return code;
    auto test = std::make_shared<Ipc::TestCfg>(s.runner.processor(), *settings);
    json::Array lines;
    std::size_t count = 0;
    bool failed = false, refused = false;
    const CmdRunner::Outcome outcome = s.runner.runTest(test, [&](const std::string& received) {
        const std::string line = escapeControls(received);
        const LineKind kind = kindOf(line);
        failed |= kind == LineKind::Error || line == "Invalid configuration! No tests executed";
        // The service turns a client that may not test away with one failure line.
        refused |= ++count == 1 && line.starts_with(std::string(Ipc::TestCfg::TST_LINE_START_ERR) + "Permission denied");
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
    if (s.inv.json) {
        json::Object o;
        o.set("passed", !failed).set("lines", lines);
        s.printJson(o);
    }
    if (refused)
        return s.fail(REFUSED, "the service refused the test");
    return failed ? TEST_FAILED : DONE;
}

int configSave(const Session& s)
{
    int code = DONE;
    const std::unique_ptr<Settings> settings = settingsFromFile(s, s.inv.args.front(), code);
    if (!settings)
        return code;
    auto save = std::make_shared<Ipc::SaveCfg>(s.runner.processor(), *settings);
    const CmdRunner::Outcome outcome = s.runner.run(save);
    if (!outcome.answered)
        return s.unreachable(outcome.error);
    return s.answer(save->savedOK(), save->respMsg(), "Configuration saved.");
}

} // namespace Cli
