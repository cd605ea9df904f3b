#include "service/core/MailGroups.h"

#include "foundation/platform/Text.h"

#include <algorithm>

std::optional<std::string> MailGroups::post(const std::string& kind, const std::string& body, Clock::time_point now)
{
    // A window that ended with nothing held is closed; one that holds mails is summed up by due().
    const auto open = m_windows.find(kind);
    if (open == m_windows.end() || (open->second.ends <= now && open->second.held == 0)) {
        m_windows[kind] = Window{now + m_window, 0, {}};
        return body;
    }
    Window& window = m_windows[kind];
    ++window.held;
    if (window.quoted.size() < QUOTED)
        window.quoted.push_back(cutUtf8(body.substr(0, body.find('\n')), LINE_BYTES));
    return std::nullopt;
}

std::vector<std::string> MailGroups::due(Clock::time_point now)
{
    std::vector<std::string> summaries;
    for (auto window = m_windows.begin(); window != m_windows.end();) {
        if (window->second.ends > now) {
            ++window;
        } else if (window->second.held == 0) {
            window = m_windows.erase(window);
        } else {
            summaries.push_back(summary(window->first, window->second));
            window->second = Window{now + m_window, 0, {}};
            ++window;
        }
    }
    return summaries;
}

std::vector<std::string> MailGroups::flush()
{
    std::vector<std::string> summaries;
    for (const auto& [kind, window] : m_windows)
        if (window.held > 0)
            summaries.push_back(summary(kind, window));
    m_windows.clear();
    return summaries;
}

std::optional<MailGroups::Clock::time_point> MailGroups::nextDue() const
{
    std::optional<Clock::time_point> next;
    for (const auto& [kind, window] : m_windows)
        next = next ? std::min(*next, window.ends) : window.ends;
    return next;
}

std::string MailGroups::summary(const std::string& kind, const Window& window) const
{
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(m_window).count();
    std::string text = kind + ": " + std::to_string(window.held) + " more in the last " + std::to_string(minutes) +
                       (minutes == 1 ? " minute" : " minutes") + ", held to keep the mails few:\n";
    for (const std::string& line : window.quoted)
        text += line + "\n";
    if (window.held > window.quoted.size())
        text += "and " + std::to_string(window.held - window.quoted.size()) + " more (see the log)\n";
    return text;
}
