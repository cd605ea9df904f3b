#include "service/core/Notices.h"

#include "foundation/inet/EmailNotify.h"
#include "foundation/inet/ThreadInet.h"
#include "foundation/log/Log.h"
#include "foundation/platform/Text.h"
#include "foundation/service/Service.h"
#include "service/core/Config.h"

Notices::Notices(const Config& config, std::function<bool()> stopping, MailGroups::Clock::duration itemMailWindow)
    : m_config(config), m_stopping(std::move(stopping)), m_itemMailGroups(itemMailWindow)
{
}

Notices::~Notices()
{
    {
        std::lock_guard lock(m_itemMailsMutex);
        m_ending = true;
    }
    m_itemMailsChanged.notify_all();
    if (m_itemMailer.joinable())
        m_itemMailer.join();
}

void Notices::mailAboutItem(const std::string& kind, const std::string& body) const
{
    {
        std::lock_guard lock(m_itemMailsMutex);
        std::optional<std::string> now = m_itemMailGroups.post(kind, body, MailGroups::Clock::now());
        if (!now) {
            Log::line(LogPriority::Notice)
                << "Email held for the next summary of \"" << kind << "\" mails, with body:\n"
                << body;
            return;
        }
        m_itemMailsToSend.push_back(std::move(*now));
        // Started by the first mail, on a thread of the run: so it takes that thread's signal
        // mask, and the service's signals never reach it.
        if (!m_itemMailer.joinable())
            m_itemMailer = std::thread([this] { sendItemMails(); });
    }
    m_itemMailsChanged.notify_all();
}

void Notices::sendItemMails() const
{
    std::unique_lock lock(m_itemMailsMutex);
    for (;;) {
        for (std::string& summary : m_itemMailGroups.due(MailGroups::Clock::now()))
            m_itemMailsToSend.push_back(std::move(summary));
        if (m_ending)
            for (std::string& summary : m_itemMailGroups.flush())
                m_itemMailsToSend.push_back(std::move(summary));
        if (!m_itemMailsToSend.empty()) {
            const std::string body = std::move(m_itemMailsToSend.front());
            m_itemMailsToSend.pop_front();
            lock.unlock();
            mail(body);
            lock.lock();
        } else if (m_ending) {
            break;
        } else if (const auto next = m_itemMailGroups.nextDue()) {
            m_itemMailsChanged.wait_until(lock, *next);
        } else {
            m_itemMailsChanged.wait(lock);
        }
    }
    lock.unlock();
    Inet::threadShutdown();
}

void Notices::mail(const std::string& body, const Settings* settings) const
{
    const std::shared_ptr<const Settings> latest = settings ? nullptr : m_config.latest();
    const Settings& s = settings ? *settings : *latest;
    Inet::EmailNotify mail(s.inetCfg(), s.emailCfg(), {s.account(), s.nodeId()});
    // A mail server that does not answer must not hold up a stop; the body is logged then.
    mail.abortWhen(m_stopping);
    mail.bodyStream() << body;
    // Sent when it goes out of scope; a failure is logged there and never thrown.
}

void Notices::initializationFailed() const
{
    Log::line(LogPriority::Error) << "Initialization failed on resume/reconfigure. Exitting the OS "
                                  << Service::TERM4SVC;
    mail(std::string("Failed to initialize! Shutting down the OS ") + Service::TERM4SVC +
         ". Contact customer service for help");
}

void Notices::foldersMissing() const
{
    Log::line(LogPriority::Error) << "Service configuration is missing folder information!";
    mail("Missing service folders information in settings. Service can not upload any items. Contact customer "
         "service for help");
}

void Notices::foldersUnusable() const
{
    // The cause is logged where the folders were checked.
    mail("Unable to access service folders. Service can not upload any items. Contact customer service for help");
}

void Notices::incomingUnsafe(const std::string& risk) const
{
    Log::line(LogPriority::Error) << "Service can not take items from the Incoming folder: " << risk;
    mail("The service stopped taking items: " + risk + ". Contact customer service for help");
}

void Notices::watchingFailed(const std::filesystem::path& incoming, const std::string& error) const
{
    Log::line(LogPriority::Error) << "Error while looking for next upload item in " << logQuoted(incoming)
                                  << ". Message: " << error;
    mail("Service shutting down due to serious error! Please contact support if necessary. Error: " + error);
}
