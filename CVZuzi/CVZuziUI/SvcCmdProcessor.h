#pragma once

#include "CVZuzi/CVZuziUI/SvcSession.h"
#include "common/commands/CmdProcessorZuziI.h"

#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace Ipc {
class SvcProxy;
}

// The client's command processor: every reply, and every transfer failure, is handled on the
// user-interface thread. Windows derive from it and override the handlers of what they send.
//
// Commands only watch their processor, so a processor keeps itself alive while a command it sent
// is under way (send()), and dies once the last one has been handled; while it lives it is a
// request in flight of its session, and the main window stays open.
class SvcCmdProcessor : public Ipc::IgnoringCmdProcessor,
                        public SvcSession::Request,
                        public std::enable_shared_from_this<SvcCmdProcessor> {
public:
    explicit SvcCmdProcessor(SvcSession& session);
    ~SvcCmdProcessor() override;

    void cmdReady(const std::shared_ptr<Ipc::CmdI>& cmd) override;
    void cmdFailed(const std::shared_ptr<Ipc::CmdI>& cmd, const std::string& text) override;
    using Ipc::IgnoringCmdProcessor::process;
    // A command that could not be transferred; `text` says why.
    virtual void processFailure(Ipc::CmdI& cmd, const std::string& text);

    // Sends `cmd` through `proxy`; this processor lives at least until the command is handled.
    void send(Ipc::SvcProxy& proxy, std::shared_ptr<Ipc::CmdI> cmd);

private:
    // True: the command was queued before and is handled now (user-interface thread).
    // False: it is new and must be posted to the user-interface thread.
    bool takeQueued(const std::shared_ptr<Ipc::CmdI>& cmd);
    void post(const std::shared_ptr<Ipc::CmdI>& cmd, const std::string& text);
    // Ends this processor's hold on itself once nothing it sent is under way.
    void handled(const Ipc::CmdI& cmd);

    std::deque<std::shared_ptr<Ipc::CmdI>> m_pending;
    std::shared_mutex m_pendingMutex;
    std::vector<const Ipc::CmdI*> m_underWay; // user-interface thread only
    std::shared_ptr<SvcCmdProcessor> m_self;
};
