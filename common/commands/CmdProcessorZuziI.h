#pragma once

#include "foundation/ipc/Cmd.h"

namespace Ipc {

class GetUploads;
class FileDrop;
class TestCfg;
class ServerRequest;
class Resume;
class Pause;
class SaveCfg;
class GetCfg;
class IsRunning;

// The handlers of this system's commands, one per command class.
class CmdProcessorZuziI : public CmdProcessorI {
public:
    virtual void process(GetUploads& cmd) = 0;
    virtual void process(FileDrop& cmd) = 0;
    virtual void process(TestCfg& cmd) = 0;
    virtual void process(ServerRequest& cmd) = 0;
    virtual void process(Resume& cmd) = 0;
    virtual void process(Pause& cmd) = 0;
    virtual void process(SaveCfg& cmd) = 0;
    virtual void process(GetCfg& cmd) = 0;
    virtual void process(IsRunning& cmd) = 0;
    using CmdProcessorI::process;
};

} // namespace Ipc
