#pragma once

#include <wx/dialog.h>
#include <wx/timer.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

class SvcSession;
class wxGauge;

// Sends files and folders to the service, one FileDrop per item over a connection of its own,
// after checking them against the service's configuration. Invisible unless the work takes longer
// than a moment, when a small progress window shows; ends with a notification of what was sent.
class DropFilesDlg : public wxDialog {
public:
    enum Ids { ID_PROGRESS_TIMER = 6062, ID_HIDE = 6063 };
    static constexpr int PROGRESS_DELAY_MS = 1319;
    static constexpr int PROGRESS_REFRESH_MS = 250;

    // What becomes of the dropped files once the service has them: kept, or removed (a move).
    enum class Originals { Keep, Remove };

    // Starts the drop; the dialog ends itself. Nothing happens for an empty list.
    static void start(wxWindow& parent, SvcSession& session, const std::vector<std::filesystem::path>& paths,
                      Originals originals);

    class SvcReplyProc;

private:
    explicit DropFilesDlg(wxWindow& parent);
    void onProgressTimer(wxTimerEvent&);
    // While a message about the drop shows, the progress window is hidden and its timer stopped.
    void holdProgress();
    void resumeProgress();
    void end();

    std::shared_ptr<SvcReplyProc> m_proc;
    wxTimer m_timer;
    std::chrono::steady_clock::time_point m_started; // when the progress timer began
    wxGauge* m_gauge = nullptr;
    bool m_hiddenByUser = false; // "Hide" pressed: not shown again
};
