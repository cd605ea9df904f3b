#include "CVZuzi/cvzuzi/Cli.h"

#include "common/commands/Commands.h"
#include "foundation/platform/Platform.h"

#include <iostream>

namespace Cli {

int Session::fail(int code, const std::string& text) const
{
    err << "cvzuzi: " << text << "\n";
    return code;
}

int Session::unreachable(const std::string& error) const
{
    return fail(UNREACHABLE, "cannot reach the service at " + runner.address().str() + ": " + error);
}

int Session::answer(bool ok, const std::string& received, const std::string& doneText) const
{
    const std::string msg = escapeControls(received);
    if (inv.json) {
        json::Object o;
        o.set("ok", ok);
        if (!msg.empty())
            o.set("msg", msg);
        printJson(o);
    }
    if (!ok)
        return fail(REFUSED, "the service refused: " + msg);
    if (!inv.json)
        out << doneText << (msg.empty() ? "" : " " + msg) << "\n";
    return DONE;
}

void Session::printJson(const json::Object& o) const
{
    out << o.toText(true) << "\n";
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
    if (!settings->valid()) {
        code = s.fail(REFUSED, "the service sent a configuration that is not valid");
        return nullptr;
    }
    return settings;
}

} // namespace Cli
