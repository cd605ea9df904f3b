#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The mails about items, grouped by kind so that a flood of failures makes a few mails: the first
// of a kind goes at once and opens a window; the others of that kind within it are held and go
// as one mail when it ends, counted, the first of them quoted by their first line. A window that
// ended with mails held opens the next one, so a steady flood makes one mail per kind per window;
// one that ended quiet closes, and the next mail of its kind goes at once again.
class MailGroups {
public:
    using Clock = std::chrono::steady_clock;
    // A summary quotes this many of the mails it stands for, each cut to LINE_BYTES.
    static constexpr std::size_t QUOTED = 10;
    static constexpr std::size_t LINE_BYTES = 300;

    explicit MailGroups(Clock::duration window) : m_window(window) {}

    // The body to send now, or nothing when it is held for the summary of its kind.
    std::optional<std::string> post(const std::string& kind, const std::string& body, Clock::time_point now);
    // The summaries of the windows that ended by `now`.
    std::vector<std::string> due(Clock::time_point now);
    // The summaries of every window that holds mails, ended or not (at a stop).
    std::vector<std::string> flush();
    // When the next window ends, while one is open.
    std::optional<Clock::time_point> nextDue() const;

private:
    struct Window {
        Clock::time_point ends;
        std::size_t held = 0;
        std::vector<std::string> quoted;
    };
    std::string summary(const std::string& kind, const Window& window) const;

    const Clock::duration m_window;
    std::map<std::string, Window> m_windows;
};
