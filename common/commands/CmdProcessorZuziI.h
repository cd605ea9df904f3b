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
class Retry;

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
    virtual void process(Retry& cmd) = 0;
    using CmdProcessorI::process;
};

// Looks at none of the replies: the base of processors that look at a few, or wait for any.
class IgnoringCmdProcessor : public CmdProcessorZuziI {
public:
    void process(GetUploads&) override {}
    void process(FileDrop&) override {}
    void process(TestCfg&) override {}
    void process(ServerRequest&) override {}
    void process(Resume&) override {}
    void process(Pause&) override {}
    void process(SaveCfg&) override {}
    void process(GetCfg&) override {}
    void process(IsRunning&) override {}
    void process(Retry&) override {}
    using CmdProcessorI::process;
};

} // namespace Ipc
