#pragma once

#include "common/settings/Settings.h"

#include <filesystem>
#include <functional>
#include <string>

class Config;

// What the service tells the configured mail recipient, and the log lines that go with it.
class Notices {
public:
    // `stopping` says the service is shutting down: a mail server that does not answer then
    // holds nothing up.
    Notices(const Config& config, std::function<bool()> stopping);

    // Mails the body to the recipient of `settings`, else of the latest settings; failures are
    // logged, never thrown.
    void mail(const std::string& body, const Settings* settings = nullptr) const;

    // Why the service cannot go on or take items.
    void initializationFailed() const;
    void foldersMissing() const;
    void foldersUnusable() const;
    void incomingUnsafe(const std::string& risk) const;
    void watchingFailed(const std::filesystem::path& incoming, const std::string& error) const;

private:
    const Config& m_config;
    const std::function<bool()> m_stopping;
};
