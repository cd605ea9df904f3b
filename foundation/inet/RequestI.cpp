#include "foundation/inet/RequestI.h"

#include "foundation/inet/Secrets.h"
#include "foundation/log/Log.h"
#include "foundation/platform/Text.h"

#include <cstdint>

namespace Inet {

void RequestI::make()
{
    ThreadInet& t = ThreadInet::inst();
    try {
        Transfer transfer;
        prepare(transfer);
        transfer.url = m_url;
        if (g_LogVerbose)
            Log::line(LogPriority::Trace)
                << "Internet " << reqType() << " call to \"" << maskSecrets(m_url) << "\" " << maskSecrets(reqParams());
        execute(t, transfer);
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
}

void RequestI::prepare(Transfer& transfer)
{
    transfer.takeReply = [this](long status, const char* data, std::size_t bytes) {
        return takeReply(status, data, bytes);
    };
    if (m_abortCheck)
        transfer.goOn = [this](std::uint64_t, std::uint64_t) { return !m_abortCheck(); };
}

void RequestI::execute(ThreadInet& t, const Transfer& transfer)
{
    m_outcome = {};
    m_replyBytes = 0;
    m_replyTooLarge = false;
    m_replyShape.reset();
    if (m_replyShapeLimits)
        m_replyShape.emplace(*m_replyShapeLimits);
    m_replyShapeError.clear();
    m_outcome = t.perform(transfer);
    if (m_replyTooLarge)
        throw Exc("Server reply larger than " + std::to_string(m_replyLimit) + " bytes");
    if (!m_replyShapeError.empty())
        throw Exc("Server reply refused: " + m_replyShapeError);
    if (m_outcome.failure)
        throw *m_outcome.failure;
    const long status = m_outcome.status;
    if (status >= 200 && status <= 299)
        return;
    // The server's text, escaped: it cannot split or forge a log line.
    // Cut before it is escaped: the log keeps no more of a line anyway.
    Log::line(LogPriority::Warning) << "Invalid HTTP status " << status << ". Server response: "
                                    << logQuoted(cutUtf8(m_response.view(), Log::MAX_LINE_BYTES));
    throw Exc("", status);
}

bool RequestI::takeReply(long status, const char* data, std::size_t bytes)
{
    if (bytes > m_replyLimit - m_replyBytes) {
        m_replyTooLarge = true;
        return false;
    }
    if (m_replyShape && status >= 200 && status <= 299) {
        try {
            m_replyShape->feed(data, bytes);
        } catch (const json::Exc& e) {
            m_replyShapeError = e.what();
            return false;
        }
    }
    if (!m_response.write(data, static_cast<std::streamsize>(bytes))) {
        Log::line(LogPriority::Error) << "Internet call failed to write server response!";
        return false;
    }
    m_replyBytes += bytes;
    return true;
}

} // namespace Inet
