/*
 * Sends dropped paths to the service and follows every reply, with a progress window that appears
 * only if the work outlasts a short delay. start creates the dialog without showing it, binds a
 * SvcReplyProc to it and arms a one-shot timer. begin then logs the paths and asks the service for
 * its configuration over the processor's own proxy. Once the configuration arrives, DropChecks
 * filters the items and one FileDrop is sent per item; each reply or failure counts until every
 * remaining path is answered, then a summary notification shows and the dialog ends. Dialog and
 * processor point at each other, and end or endDialog clears each link before the dialog is
 * destroyed.
 */
#include "CVZuzi/CVZuziUI/DropFilesDlg.h"

#include "CVZuzi/CVZuziUI/CVZuziUIApp.h"
#include "CVZuzi/CVZuziUI/Messages.h"
#include "CVZuzi/CVZuziUI/SvcCmdProcessor.h"
#include "CVZuzi/core/DropChecks.h"
#include "common/commands/FileDrop.h"
#include "foundation/ipc/SvcProxy.h"
#include "foundation/log/Log.h"
#include "foundation/platform/Text.h"

#include <wx/button.h>
#include <wx/display.h>
#include <wx/gauge.h>
#include <wx/notifmsg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <algorithm>
#include <map>

namespace fs = std::filesystem;

namespace {

// Has no parent and stays on top, because the drop dialog may be hidden or already gone when the
// message shows.
void showDropMessage(const std::string& text)
{
    showMessage(nullptr, text, "Corvane Zuzi Upload", wxOK | wxICON_ERROR | wxSTAY_ON_TOP);
}

// The static pointer holds one notification at a time: making the next one destroys the object of
// the previous one. A failed Show is only logged, with control characters escaped, since the
// summary holds file names.
void notify(const std::string& summary)
{
    // Kept until the next one: the notification may still be on screen when the drop is over.
    static std::unique_ptr<wxNotificationMessage> shown;
    // Assigning to the pointer destroys the previous notification object, so at most one is held.
    shown = std::make_unique<wxNotificationMessage>("Corvane Zuzi " CVZ_VERSION_SHORT, wxString::FromUTF8(summary),
                                                    nullptr, wxICON_INFORMATION);
    if (!shown->Show(wxNotificationMessage::Timeout_Auto))
        Log::line(LogPriority::Notice) << "No notification shown: " << escapeControls(summary);
}

} // namespace

class DropFilesDlg::SvcReplyProc : public SvcCmdProcessor {
public:
    // m_copy is true when the originals are kept. The proxy is a new one made from the session's,
    // so the drop's commands use a connection of their own.
    SvcReplyProc(SvcSession& session, DropFilesDlg* dlg, bool copy)
        : SvcCmdProcessor(session), m_dlg(dlg), m_copy(copy), m_proxy(session.proxy().newProxy())
    {
    }

    // Nothing is sent unless every path is usable: a single empty path ends the whole drop, and
    // m_paths is stored only after all paths have passed.
    void begin(const std::vector<fs::path>& paths)
    {
        Log::line(LogPriority::Notice) << "Sending for upload " << paths.size() << " dropped path(s):";
        for (std::size_t i = 0; i < paths.size(); ++i) {
            // A name the desktop could not turn into text arrives empty.
            if (paths[i].empty()) {
                const std::string error = "the file name is not valid text";
                Log::line(LogPriority::Error) << "DropFiles failed to convert " << paths.size()
                                              << " dropped path(s). Failed on idx " << i << " Error: " << error;
                return endWith("Failed to send item for upload!\n\n" + error);
            }
            Log::line(LogPriority::Notice) << "Dropped path " << paths[i].string();
        }
        // The reply to GetCfg arrives in process(Ipc::GetCfg&), which goes on to send the items.
        m_paths = paths;
        send(*m_proxy, std::make_shared<Ipc::GetCfg>(shared_from_this()));
    }

    // Called from the dialog's end; afterwards replies still finish the drop but touch no window.
    void detach() { m_dlg = nullptr; }

    // How much of the content has gone out, from 0 to 1.
    double progress() const
    {
        // Sums over every FileDrop sent so far. For example, 50 of 200 bytes sent for one item and
        // 150 of 200 for another gives 200 / 400 = 0.5; with nothing sent, or a total of 0, the
        // result is 0.
        std::uint64_t sent = 0, total = 0;
        for (const std::shared_ptr<Ipc::FileDrop>& drop : m_drops) {
            sent += drop->bytesSent();
            total += drop->totalBytes();
        }
        return total ? static_cast<double>(sent) / static_cast<double>(total) : 0.0;
    }

    void process(Ipc::GetCfg& cmd) override
    {
        std::unique_ptr<Settings> settings = cmd.pSetts();
        if (!settings || !settings->valid()) {
            Log::line(LogPriority::Warning) << "Drop operation failed - "
                                            << "invalid configuration!";
            return endWith("Drop operation failed.\n\nThe service's configuration is not valid. Contact customer "
                           "service for help.");
        }
        // checkItems may drop some items and return a refusal; m_paths keeps only the items it
        // passed.
        DropChecks::Checked checked = DropChecks::checkItems(*settings, m_paths);
        m_paths = std::move(checked.items);
        // A refusal ends the drop before any item is sent.
        if (!checked.refusal.empty())
            return endWith(checked.refusal);
        // Moving m_doneCount from -1 to 0 marks that items are now being sent; processFailure uses
        // the sign to tell a failed configuration request from a failed item.
        m_doneCount = 0;
        sendItems(*settings);
    }

    void process(Ipc::FileDrop& cmd) override
    {
        if (cmd.droppedOK())
            succeeded(cmd);
        else
            failed(cmd, cmd.respMsg());
        finishWhenAllAnswered();
    }

    // With m_doneCount still -1, the configuration request itself failed and the whole drop ends.
    // Otherwise a failed FileDrop is treated like a refused one; a failure of any other command
    // only triggers the check for completion.
    void processFailure(Ipc::CmdI& cmd, const std::string& text) override
    {
        if (m_doneCount < 0)
            return endWith("Drop files operation aborted - service communication failure.\n\n" + text);
        if (auto* drop = dynamic_cast<Ipc::FileDrop*>(&cmd))
            failed(*drop, text);
        finishWhenAllAnswered();
    }

private:
    // Items are prepared and sent one at a time. An error on the first item ends the drop with
    // nothing sent. A later error truncates m_paths to the items already sent, so only those are
    // awaited. For example, with three paths and an error on the second, m_paths keeps one path,
    // and the drop finishes when that single reply arrives.
    void sendItems(const Settings& settings)
    {
        for (std::size_t i = 0; i < m_paths.size(); ++i) {
            DropChecks::Prepared prepared = DropChecks::prepareItem(shared_from_this(), settings, m_paths[i]);
            if (prepared.error.empty()) {
                // Only a move (originals removed) records what each command sent, keyed by the
                // command's address, so that success can remove exactly those files.
                if (!m_copy)
                    m_sent.emplace(prepared.cmd.get(), DropChecks::SentItem(m_paths[i], prepared.cmd->diskFiles()));
                // Keeping the shared pointer lets progress() read each command's byte counters for
                // as long as the drop lasts.
                m_drops.push_back(prepared.cmd);
                send(*m_proxy, prepared.cmd);
                continue;
            }
            Log::line(LogPriority::Warning) << "Drop operation failed " << prepared.error;
            const std::string text = "Drop operation failed.\n\n" + prepared.error;
            if (i == 0)
                return endWith(text);
            // Truncated before the message shows, so replies handled while it is on screen are
            // compared against the reduced count.
            m_paths.resize(i);
            tell(text + "\n\nOther items may have already been sent!");
            return;
        }
    }

    // Counts the item as answered and tells the application. When originals are removed, each
    // reason that SentItem::remove returns is logged as a warning; the entry is then erased so
    // nothing is removed twice.
    void succeeded(Ipc::FileDrop& cmd)
    {
        ++m_doneCount;
        wxGetApp().itemSent();
        const auto sent = m_sent.find(&cmd);
        if (sent == m_sent.end())
            return;
        // Only what went to the service, and is still as it was, is removed.
        for (const std::string& why : sent->second.remove())
            Log::line(LogPriority::Warning)
                << "File drop failed to remove the local file after sending it to the service. " << why;
        m_sent.erase(sent);
    }

    // A failed item is not counted as done. Instead its path leaves m_paths, which lowers the
    // number of replies awaited and keeps it out of the summary. For example, three paths with one
    // failure finish when m_doneCount reaches 2. Its entry in m_sent is erased, so its files are
    // never removed.
    void failed(Ipc::FileDrop& cmd, const std::string& message)
    {
        m_sent.erase(&cmd);
        // Only the first equal path is erased, so a path dropped twice is removed once per failed
        // command.
        const auto it = std::find(m_paths.begin(), m_paths.end(), cmd.path());
        if (it != m_paths.end())
            m_paths.erase(it);
        Log::line(LogPriority::Warning) << "Ipc " << cmd.name() << " request failed for " << logQuoted(cmd.path())
                                        << ". " << message;
        tell("Failed to send for upload \"" + cmd.path().string() +
             "\"\nPlease contact customer service for help.\n\n" + message);
    }

    void finishWhenAllAnswered()
    {
        // Once: a reply handled while a message showed may have finished the drop already.
        if (m_finished || m_doneCount != static_cast<int>(m_paths.size()))
            return;
        m_finished = true;
        // The summary covers only the paths still in m_paths, that is, those not failed or cut
        // off. Without a UI, or with an empty summary, no notification shows.
        const std::string summary = DropChecks::summary(m_paths, m_copy);
        if (g_LogVerbose)
            Log::line(LogPriority::Trace) << summary;
        if (!wxGetApp().noUi() && !summary.empty())
            notify(summary);
        endDialog();
    }

    // A message about the drop: no progress window claims that files are copied while it shows.
    void tell(const std::string& text)
    {
        if (m_dlg)
            m_dlg->holdProgress();
        showDropMessage(text);
        if (m_dlg) // the drop may have ended while the message showed
            m_dlg->resumeProgress();
    }

    // The drop is over with `text` to say: the progress window goes before the message shows.
    void endWith(const std::string& text)
    {
        // Unlike tell, the progress is never resumed: the dialog ends right after the message.
        if (m_dlg)
            m_dlg->holdProgress();
        showDropMessage(text);
        endDialog();
    }

    void endDialog()
    {
        // The pointer is cleared before end runs, so a second call, or the detach that end
        // performs, finds it null and does nothing.
        if (DropFilesDlg* dlg = std::exchange(m_dlg, nullptr))
            dlg->end();
    }

    DropFilesDlg* m_dlg;
    bool m_copy;
    std::unique_ptr<Ipc::SvcProxy> m_proxy;
    std::vector<fs::path> m_paths;
    // Stays -1 until sendItems begins, then counts the items answered successfully.
    int m_doneCount = -1;
    bool m_finished = false;
    // Filled only when originals are removed; an entry leaves on success, after its files are
    // removed, or on failure.
    std::map<const Ipc::CmdI*, DropChecks::SentItem> m_sent; // moving only: what each command sent
    std::vector<std::shared_ptr<Ipc::FileDrop>> m_drops;
};

void DropFilesDlg::start(wxWindow& parent, SvcSession& session, const std::vector<fs::path>& paths, Originals originals)
{
    // The dialog is created but not shown; the timer decides whether it ever appears.
    if (paths.empty())
        return;
    auto* dlg = new DropFilesDlg(parent);
    dlg->m_proc = std::make_shared<SvcReplyProc>(session, dlg, originals == Originals::Keep);
    // This local copy keeps the processor alive through begin: if begin ends the drop, end resets
    // m_proc while begin is still running.
    const std::shared_ptr<SvcReplyProc> proc = dlg->m_proc;
    dlg->m_started = std::chrono::steady_clock::now();
    // The one-shot timer runs out after PROGRESS_DELAY_MS; only then does onProgressTimer build
    // the progress window.
    dlg->m_timer.StartOnce(PROGRESS_DELAY_MS);
    proc->begin(paths);
}

DropFilesDlg::DropFilesDlg(wxWindow& parent)
    : wxDialog(&parent, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxCAPTION | wxCLOSE_BOX | wxSTAY_ON_TOP),
      m_timer(this, ID_PROGRESS_TIMER)
{
    Bind(wxEVT_TIMER, &DropFilesDlg::onProgressTimer, this, ID_PROGRESS_TIMER);
    // Hide stops the timer and sets m_hiddenByUser, so neither the refresh nor resumeProgress
    // shows the window again; the drop itself goes on.
    Bind(
        wxEVT_BUTTON,
        [this](wxCommandEvent&) {
            m_hiddenByUser = true;
            m_timer.Stop();
            Hide();
        },
        ID_HIDE);
    // The close box ends the dialog and detaches the processor; replies that come later finish the
    // drop without a window.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { end(); });
}

// The first tick, after the delay, builds and shows the window and switches the timer to a
// repeating refresh; each later tick only updates the gauge. Without a UI nothing happens, and the
// timer is not restarted.
void DropFilesDlg::onProgressTimer(wxTimerEvent&)
{
    if (wxGetApp().noUi())
        return;
    if (m_gauge) {
        if (!IsShown())
            Show(); // after a message about the drop
        if (m_proc)
            m_gauge->SetValue(std::clamp(static_cast<int>(99 * m_proc->progress()), 0, 99));
        return;
    }
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(new wxStaticText(this, wxID_ANY, "Copying Files..."), 0, wxALL, 8);
    m_gauge = new wxGauge(this, wxID_ANY, 99, wxDefaultPosition, FromDIP(wxSize(260, -1)));
    column->Add(m_gauge, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);
    column->Add(new wxButton(this, ID_HIDE, "Hide"), 0, wxALIGN_RIGHT | wxALL, 8);
    SetSizerAndFit(column);
    SetClientSize(GetClientSize() + ConvertDialogToPixels(wxSize(5, 5)));
    // Placed in the bottom-right corner of the first display's client area, which keeps it clear
    // of the taskbar.
    const wxRect area = wxDisplay(0u).GetClientArea();
    Move(area.GetRight() - GetSize().GetWidth(), area.GetBottom() - GetSize().GetHeight());
    Show();
    // From here on the timer repeats, so each tick refreshes the gauge.
    m_timer.Start(PROGRESS_REFRESH_MS);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_started);
    Log::line(LogPriority::Notice) << "Drop progress shown after " << waited.count() << " ms";
}

void DropFilesDlg::holdProgress()
{
    m_timer.Stop();
    if (IsShown())
        Hide();
}

// Nothing restarts once the user pressed Hide. A window already built is shown again at the next
// refresh tick; one not yet built waits the whole delay again.
void DropFilesDlg::resumeProgress()
{
    if (m_hiddenByUser || wxGetApp().noUi())
        return;
    if (m_gauge)
        m_timer.Start(PROGRESS_REFRESH_MS); // shown again at the next refresh, unless the drop ends first
    else
        m_timer.StartOnce(PROGRESS_DELAY_MS); // not shown yet: it waits its delay again
}

void DropFilesDlg::end()
{
    // Stopped first, so no tick reaches a dialog being destroyed.
    m_timer.Stop();
    if (m_proc) {
        m_proc->detach();
        m_proc.reset();
    }
    Destroy();
}
