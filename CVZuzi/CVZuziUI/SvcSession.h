#pragma once

#include <wx/event.h>

#include <functional>
#include <memory>
#include <string>

namespace Ipc {
class CmdI;
class SvcProxy;
} // namespace Ipc

// Carries a finished or failed command from the proxy's network thread to the user-interface
// thread: the payload is the command, the string the error text (empty for a finished one).
wxDECLARE_EVENT(EVT_SVC_CMD, wxThreadEvent);

// The client's session with the service, shared by the main window and its dialogs: the
// connection (made from the client configuration on first use) and the count of requests in
// flight. Replies reach their processors on the user-interface thread through the window the
// session belongs to; when the last request in flight ends, `onIdle` runs there.
class SvcSession {
public:
    SvcSession(wxEvtHandler& window, std::function<void()> onIdle);
    SvcSession(const SvcSession&) = delete;
    SvcSession& operator=(const SvcSession&) = delete;
    ~SvcSession();

    Ipc::SvcProxy& proxy();
    // Puts a connection with new values in place of the current one.
    void replaceProxy(std::unique_ptr<Ipc::SvcProxy> proxy);
    bool idle() const { return m_inFlight == 0; }
    // Hands a command's reply, or its failure (a non-empty text), to the user-interface thread.
    void post(const std::shared_ptr<Ipc::CmdI>& cmd, const std::string& error);

    // Held by everything that waits for the service: a request in flight while it lives.
    class Request {
    public:
        explicit Request(SvcSession& session);
        virtual ~Request();
        Request(const Request&) = delete;
        Request& operator=(const Request&) = delete;

    protected:
        SvcSession& session() const { return m_session; }

    private:
        SvcSession& m_session;
    };

private:
    void onReply(wxThreadEvent& event);
    void requestStarted();
    void requestEnded();

    wxEvtHandler& m_window;
    const std::function<void()> m_onIdle;
    std::unique_ptr<Ipc::SvcProxy> m_proxy;
    int m_inFlight = 0; // user-interface thread only
};
