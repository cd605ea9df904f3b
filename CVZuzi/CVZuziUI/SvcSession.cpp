/*
 * Owns the connection to the service, carries command outcomes to the user-interface thread and
 * counts the requests in flight. The proxy's thread calls post, which wraps the command in an
 * EVT_SVC_CMD event queued on the window. onReply, bound in the constructor, unpacks that event on
 * the user-interface thread and hands it to the command's processor. Each Request adds to the
 * count when made and takes from it when destroyed, and onIdle runs when the count falls back to
 * zero.
 */
#include "CVZuzi/CVZuziUI/SvcSession.h"

#include "CVZuzi/core/ClientConfig.h"
#include "foundation/ipc/Cmd.h"
#include "foundation/ipc/SvcProxy.h"
#include "foundation/log/Log.h"

#include <wx/thread.h>

wxDEFINE_EVENT(EVT_SVC_CMD, wxThreadEvent);

SvcSession::SvcSession(wxEvtHandler& window, std::function<void()> onIdle)
    : m_window(window), m_onIdle(std::move(onIdle))
{
    // Events queued from other threads are handled on the thread running this window's event loop.
    m_window.Bind(EVT_SVC_CMD, [this](wxThreadEvent& event) { onReply(event); });
}

SvcSession::~SvcSession() = default;

Ipc::SvcProxy& SvcSession::proxy()
{
    // The connection is made from the client configuration on first use only; replaceProxy can
    // swap it later.
    if (!m_proxy) {
        const ClientConfig& cfg = ClientConfig::inst();
        m_proxy = std::make_unique<Ipc::SvcProxy>(cfg.svcHost(), cfg.svcPort(), cfg.timeouts());
    }
    return *m_proxy;
}

void SvcSession::replaceProxy(std::unique_ptr<Ipc::SvcProxy> proxy) { m_proxy = std::move(proxy); }

void SvcSession::post(const std::shared_ptr<Ipc::CmdI>& cmd, const std::string& error)
{
    // QueueEvent takes ownership of the event and may be called from any thread; the payload holds
    // a copy of the shared_ptr, keeping the command alive until the handler runs.
    auto* event = new wxThreadEvent(EVT_SVC_CMD);
    event->SetPayload(cmd);
    event->SetString(wxString::FromUTF8(error));
    m_window.QueueEvent(event);
}

void SvcSession::onReply(wxThreadEvent& event)
{
    const auto cmd = event.GetPayload<std::shared_ptr<Ipc::CmdI>>();
    // A null processor means it is gone, and the reply is dropped.
    const std::shared_ptr<Ipc::CmdProcessorI> processor = cmd->processor();
    if (!processor)
        return;
    const std::string error = event.GetString().utf8_string();
    // An empty string means success, which is why a failure must carry non-empty text.
    if (error.empty())
        processor->cmdReady(cmd);
    else
        processor->cmdFailed(cmd, error);
}

void SvcSession::requestStarted()
{
    ++m_inFlight;
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "asyncReqStarted - main window close disabled";
}

void SvcSession::requestEnded()
{
    --m_inFlight;
    if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "asyncReqFinished - checking if main window should close";
    // onIdle runs only when the count returns to zero.
    if (idle() && m_onIdle)
        m_onIdle();
}

SvcSession::Request::Request(SvcSession& session) : m_session(session) { m_session.requestStarted(); }

// m_inFlight may be touched on the user-interface thread only, so a Request released on another
// thread defers the decrement through CallAfter; the session must still exist when that runs.
SvcSession::Request::~Request()
{
    // The last hold on a processor may be let go on the proxy's network thread.
    if (wxThread::IsMain())
        m_session.requestEnded();
    else
        m_session.m_window.CallAfter([session = &m_session] { session->requestEnded(); });
}
