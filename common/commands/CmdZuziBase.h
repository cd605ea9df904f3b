#pragma once

#include "foundation/ipc/Cmd.h"

#include <string>

namespace Ipc {

class CmdProcessorZuziI;

// Base of this system's commands: dispatches to the handler of the command's own class.
class CmdZuziBase : public JsonCmdBase {
public:
    void accept(CmdProcessorI& processor) override;

protected:
    using JsonCmdBase::JsonCmdBase;
    CmdZuziBase(const CmdZuziBase&) = default;

private:
    virtual void accept(CmdProcessorZuziI& processor) = 0;
};

// A command whose request is its tag alone.
class NoReqBodyCmd : public CmdZuziBase {
public:
    void sendReq() override { CmdI::sendReq(); }
    void readReq() override { CmdI::readReq(); }

protected:
    using CmdZuziBase::CmdZuziBase;
};

// The answer of commands that succeed or fail with a message: "ok" only when true, "msg" only
// when not empty.
struct OkMsg {
    bool ok = false;
    std::string msg;

    json::Object serialize() const;
    static OkMsg read(const json::Object& o);
};

} // namespace Ipc
