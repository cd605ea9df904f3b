/*
 * Moves each command the proxy finishes or fails over to the user-interface thread and handles it
 * there. A command reaches cmdReady or cmdFailed twice. The first time, takeQueued finds it new,
 * records it in m_pending and posts it through the session. The second time, the session's event
 * handler makes the call on the user-interface thread, takeQueued finds and removes the command,
 * and the handler runs. send and handled keep the processor owning itself while any command it
 * sent is still unhandled.
 */
#include "CVZuzi/CVZuziUI/SvcCmdProcessor.h"

#include "foundation/ipc/SvcProxy.h"
#include "foundation/log/Log.h"

#include <algorithm>

SvcCmdProcessor::SvcCmdProcessor(SvcSession& session) : Request(session) {}

SvcCmdProcessor::~SvcCmdProcessor() = default;

bool SvcCmdProcessor::takeQueued(const std::shared_ptr<Ipc::CmdI>& cmd)
{
    // The two calls for one command come from different threads, so m_pending is only touched
    // under this exclusive lock.
    std::unique_lock lock(m_pendingMutex);
    const auto it = std::find(m_pending.begin(), m_pending.end(), cmd);
    if (it != m_pending.end()) {
        m_pending.erase(it);
        if (g_LogVerbose)
            Log::line(LogPriority::Trace)
                << "Cmd " << cmd->name() << " dispatched to GUI. " << m_pending.size() << " left in queue";
        return true;
    }
    m_pending.push_back(cmd);
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "Cmd " << cmd->name() << " queued to GUI. " << m_pending.size()
                                      << " now in queue";
    return false;
}

void SvcCmdProcessor::post(const std::shared_ptr<Ipc::CmdI>& cmd, const std::string& text)
{
    session().post(cmd, text);
}

void SvcCmdProcessor::cmdReady(const std::shared_ptr<Ipc::CmdI>& cmd)
{
    if (!takeQueued(cmd))
        return post(cmd, {});
    // handled() may let go of m_self, possibly the last owner; this local keeps the processor
    // alive to the end of the call.
    const std::shared_ptr<SvcCmdProcessor> keep = shared_from_this();
    cmd->accept(*this);
    handled(*cmd);
}

void SvcCmdProcessor::cmdFailed(const std::shared_ptr<Ipc::CmdI>& cmd, const std::string& text)
{
    // SvcSession treats an empty text as success, so an empty failure text is sent as a single
    // space to still arrive as a failure.
    if (!takeQueued(cmd))
        return post(cmd, text.empty() ? std::string(" ") : text);
    const std::shared_ptr<SvcCmdProcessor> keep = shared_from_this();
    processFailure(*cmd, text);
    handled(*cmd);
}

void SvcCmdProcessor::processFailure(Ipc::CmdI&, const std::string&) {}

void SvcCmdProcessor::send(Ipc::SvcProxy& proxy, std::shared_ptr<Ipc::CmdI> cmd)
{
    m_underWay.push_back(cmd.get());
    m_self = shared_from_this();
    proxy.sendCmd(std::move(cmd));
}

void SvcCmdProcessor::handled(const Ipc::CmdI& cmd)
{
    // Only one entry is removed per handled command; once none are left, the processor may be
    // destroyed when the caller's local owner goes away.
    const auto it = std::find(m_underWay.begin(), m_underWay.end(), &cmd);
    if (it != m_underWay.end())
        m_underWay.erase(it);
    if (m_underWay.empty())
        m_self.reset();
}
