/*
 * Shared reporting for the commands. fail writes a line to standard error and remembers its text,
 * which failureJson and jsonFallback repeat in the JSON object. answer turns a service's yes or no
 * into a done line or a REFUSED failure. printJson writes at most one JSON object per session, and
 * only when a script asked for JSON. fetchSettings is the first request of each command that needs
 * the service's configuration.
 */
#include "CVZuzi/cvzuzi/Cli.h"

#include "CVZuzi/core/Unreachable.h"
#include "common/commands/Commands.h"
#include "foundation/platform/ProductPaths.h"
#include "foundation/platform/Text.h"

#include <iostream>

namespace Cli {

json::Object failureJson(int code, const std::string& error)
{
    json::Object o;
    o.set("ok", code == DONE).set("exit", code);
    if (!error.empty())
        o.set("error", error);
    return o;
}

int Session::fail(int code, const std::string& text) const
{
    err << "cvzuzi: " << text << "\n";
    // Kept so that failureJson, through status or jsonFallback, can repeat the text in the JSON
    // object.
    lastFailure = text;
    return code;
}

int Session::unreachable(const std::string& error) const
{
    // A non-empty socket failure means the local socket was tried too, so the text names both the
    // socket path and the network address.
    const std::string socketFailure = runner.localSocketFailure();
    const std::string tried = socketFailure.empty() ? unreachableText(runner.address(), error)
                                                    : unreachableText(ProductPaths::ipcSocketPath().string(),
                                                                      socketFailure, runner.address(), error);
    return fail(UNREACHABLE, tried +
                                 "\nIs it running? Start it with 'systemctl start corvane-zuzi' (without systemd, run "
                                 "'CVZuziSvc -test'), or name another one with --host HOST:PORT.");
}

int Session::answer(bool ok, const std::string& received, const std::string& doneText, json::Object reply) const
{
    const std::string msg = escapeControls(received);
    const std::string refusal = "the service refused: " + msg;
    // The JSON is printed before fail is called, so that it carries msg and the refusal; in JSON
    // mode fail still writes the line to standard error.
    if (inv.json) {
        reply.set("ok", ok);
        if (!msg.empty())
            reply.set("msg", msg);
        // A refusal has the shape of every other failure, its own members beside.
        if (!ok)
            reply.set("exit", REFUSED).set("error", refusal);
        printJson(reply);
    }
    if (!ok)
        return fail(REFUSED, refusal);
    if (!inv.json)
        out << doneText << (msg.empty() ? "" : " " + msg) << "\n";
    return DONE;
}

void Session::printJson(const json::Object& o) const
{
    // Standard output carries JSON only when a script asked for it.
    if (printedJson || !inv.json)
        return;
    printedJson = true;
    out << o.toText(true) << "\n";
}

void Session::jsonFallback(int code) const
{
    if (inv.json)
        printJson(failureJson(code, lastFailure));
}

std::unique_ptr<Settings> fetchSettings(const Session& s, int& code)
{
    auto get = std::make_shared<Ipc::GetCfg>(s.runner.processor());
    const CmdRunner::Outcome outcome = s.runner.run(get);
    if (!outcome.answered) {
        code = s.unreachable(outcome.error);
        return nullptr;
    }
    std::unique_ptr<Settings> settings = get->pSetts();
    // A configuration that does not check out ends the command as REFUSED, with no settings
    // returned.
    if (!settings->valid()) {
        code = s.fail(REFUSED, "the service sent a configuration that is not valid");
        return nullptr;
    }
    return settings;
}

} // namespace Cli
