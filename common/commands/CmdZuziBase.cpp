/*
 * Passes a command on to this system's processor interface, and writes and reads the ok/msg answer
 * that several commands share.
 */
#include "common/commands/CmdZuziBase.h"

#include "common/commands/CmdProcessorZuziI.h"
#include "foundation/log/Log.h"

namespace Ipc {

void CmdZuziBase::accept(CmdProcessorI& processor)
{
    // A processor of any other kind leaves the command unhandled, with only an error logged.
    if (auto* zuzi = dynamic_cast<CmdProcessorZuziI*>(&processor))
        accept(*zuzi);
    else
        Log::line(LogPriority::Error) << "Ipc " << name() << " handed to a processor that cannot handle it";
}

json::Object OkMsg::serialize() const
{
    json::Object o;
    if (ok)
        o.set("ok", true);
    if (!msg.empty())
        o.set("msg", msg);
    return o;
}

// An absent or non-true "ok" reads as false and an absent "msg" as empty, which mirrors serialize
// leaving them out.
OkMsg OkMsg::read(const json::Object& o) { return {o.get("ok").isTrue(), o.get("msg").strOrEmpty()}; }

} // namespace Ipc
