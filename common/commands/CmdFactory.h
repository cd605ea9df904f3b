#pragma once

#include "common/commands/CmdProcessorZuziI.h"
#include "foundation/ipc/SvcStub.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace Ipc {

// The folder a drop is received into, asked for each drop as it arrives.
using DropFolder = std::function<std::filesystem::path()>;

// The service's commands by tag, each handed to the processor (held weakly: the processor owns
// the stub that owns this factory). Pings are answered by the stub alone. Drops are received into
// the folder `dropFolder` gives; `isAdmin` tells whose drops plain peers' drops never keep out. An
// unknown tag is logged and gives nothing, which ends the connection.
CmdFactory zuziCmdFactory(const std::shared_ptr<CmdProcessorZuziI>& processor, DropFolder dropFolder,
                          std::function<bool(const Peer&)> isAdmin = {});
CmdFactory zuziCmdFactory(const std::shared_ptr<CmdProcessorZuziI>& processor, std::filesystem::path incomingDir);

} // namespace Ipc
