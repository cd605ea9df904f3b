#include "foundation/inet/RequestI.h"

#include "foundation/inet/Secrets.h"
#include "foundation/log/Log.h"
#include "foundation/platform/Platform.h"

#include <limits>

namespace Inet {

void RequestI::make()
{
    ThreadInet& t = ThreadInet::inst();
    try {
        prepare(t);
        if (g_LogVerbose)
            Log::line(LogPriority::Trace)
                << "Internet " << reqType() << " call to \"" << maskSecrets(m_url) << "\" " << maskSecrets(reqParams());
        execute(t);
    } catch (...) {
        // The first failure is the one the caller needs; one in cleanup is only noted.
        try {
            cleanup(t);
        } catch (const Exc& e) {
            Log::line(LogPriority::Warning) << "Internet call cleanup failed too: " << e.what();
        }
        throw;
    }
    cleanup(t);
}

void RequestI::prepare(ThreadInet& t)
{
    t.setOpt(CURLOPT_WRITEDATA, this);
    t.setOpt(CURLOPT_WRITEFUNCTION, &curlWriteCallback);
    if (m_abortCheck) {
        t.setOpt(CURLOPT_XFERINFODATA, this);
        t.setOpt(CURLOPT_XFERINFOFUNCTION, &curlProgressCallback);
        t.setOpt(CURLOPT_NOPROGRESS, 0L);
    }
}

void RequestI::execute(ThreadInet& t)
{
    t.setOpt(CURLOPT_URL, m_url.c_str());
    m_replyBytes = 0;
    m_replyTooLarge = false;
    m_replyShape.reset();
    if (m_replyShapeLimits)
        m_replyShape.emplace(*m_replyShapeLimits);
    m_replyShapeError.clear();
    const CURLcode performed = curl_easy_perform(t.handle());
    if (m_replyTooLarge)
        throw Exc("Server reply larger than " + std::to_string(m_replyLimit) + " bytes");
    if (!m_replyShapeError.empty())
        throw Exc("Server reply refused: " + m_replyShapeError);
    t.chkCurlRes(performed);
    long status = 0;
    t.chkCurlRes(curl_easy_getinfo(t.handle(), CURLINFO_RESPONSE_CODE, &status));
    if (status >= 200 && status <= 299)
        return;
    // The server's text, escaped: it cannot split or forge a log line.
    // Cut before it is escaped: the log keeps no more of a line anyway.
    Log::line(LogPriority::Warning) << "Invalid HTTP status " << status << ". Server response: "
                                    << logQuoted(cutUtf8(m_response.view(), Log::MAX_LINE_BYTES));
    throw Exc("", status);
}

void RequestI::cleanup(ThreadInet& t)
{
    t.setOptUnchecked(CURLOPT_WRITEDATA, nullptr);
    t.setOptUnchecked(CURLOPT_WRITEFUNCTION, nullptr);
    t.setOptUnchecked(CURLOPT_NOPROGRESS, 1L);
    t.setOptUnchecked(CURLOPT_XFERINFOFUNCTION, nullptr);
    t.setOptUnchecked(CURLOPT_XFERINFODATA, nullptr);
}

bool RequestI::successfulReplyArriving() const
{
    long status = 0;
    return curl_easy_getinfo(ThreadInet::inst().handle(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
           status >= 200 && status <= 299;
}

int RequestI::curlProgressCallback(void* request, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<RequestI*>(request)->m_abortCheck() ? 1 : 0;
}

std::size_t RequestI::curlWriteCallback(char* data, std::size_t size, std::size_t count, void* request)
{
    const std::size_t bytes = size * count;
    auto* self = static_cast<RequestI*>(request);
    if (self && bytes > self->m_replyLimit - self->m_replyBytes) {
        self->m_replyTooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (self && self->m_replyShape && self->successfulReplyArriving()) {
        try {
            self->m_replyShape->feed(data, bytes);
        } catch (const json::Exc& e) {
            self->m_replyShapeError = e.what();
            return CURL_WRITEFUNC_ERROR;
        }
    }
    if (!self || !self->m_response.write(data, static_cast<std::streamsize>(bytes))) {
        Log::line(LogPriority::Error) << "Internet call failed to write server response!";
        return std::numeric_limits<std::size_t>::max();
    }
    self->m_replyBytes += bytes;
    return bytes;
}

} // namespace Inet
