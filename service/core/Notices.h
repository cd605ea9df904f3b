#pragma once

#include "common/settings/Settings.h"
#include "foundation/NoCopy.h"
#include "service/core/MailGroups.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class Config;

// What the service tells the configured mail recipient, and the log lines that go with it.
class Notices : NoCopyAssignMove {
public:
    // Mails about items of one kind within this long of the first go as one (MailGroups).
    static constexpr std::chrono::minutes ITEM_MAIL_WINDOW{10};

    // `stopping` says the service is shutting down: a mail server that does not answer then
    // holds nothing up.
    Notices(const Config& config, std::function<bool()> stopping,
            MailGroups::Clock::duration itemMailWindow = ITEM_MAIL_WINDOW);
    // Sends the mails about items still waiting (their summaries too) before it returns.
    ~Notices();

    // Mails the body to the recipient of `settings`, else of the latest settings; failures are
    // logged, never thrown.
    void mail(const std::string& body, const Settings* settings = nullptr) const;
    // Mails about an item, to the recipient of the latest settings, from a thread of their own
    // (a mail server that does not answer holds no item up), grouped by `kind`.
    void mailAboutItem(const std::string& kind, const std::string& body) const;

    // Why the service cannot go on or take items.
    void initializationFailed() const;
    void foldersMissing() const;
    void foldersUnusable() const;
    void incomingUnsafe(const std::string& risk) const;
    void watchingFailed(const std::filesystem::path& incoming, const std::string& error) const;

private:
    void sendItemMails() const;

    const Config& m_config;
    const std::function<bool()> m_stopping;
    mutable std::mutex m_itemMailsMutex; // guards the four below
    mutable MailGroups m_itemMailGroups;
    mutable std::deque<std::string> m_itemMailsToSend;
    bool m_ending = false;
    mutable std::thread m_itemMailer; // from the first mail on
    mutable std::condition_variable m_itemMailsChanged;
};
