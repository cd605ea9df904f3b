#include "foundation/inet/UploadFileRequest.h"

#include "foundation/log/Log.h"

#include <algorithm>
#include <chrono>

namespace Inet {

namespace {

constexpr auto WAIT_SLICE = std::chrono::milliseconds(999);
// The server answers a PUT with a few words; more is a server gone wrong.
constexpr std::size_t MAX_PUT_REPLY_BYTES = 64 * 1024;

} // namespace

UploadFileRequest::UploadFileRequest(std::string url, const ItemFile& source, ProgressCallback progress,
                                     PositionCallback position)
    : RequestI(std::move(url)), m_progress(std::move(progress)), m_position(std::move(position)), m_source(source),
      m_fileSize(source.size())
{
    m_replyLimit = MAX_PUT_REPLY_BYTES;
    if (m_fileSize == 0)
        throw Exc("Empty local file");
}

bool UploadFileRequest::takeFromBudget(std::uint64_t length)
{
    for (std::uint64_t taken = 0; taken < length;) {
        const std::size_t granted =
            m_budget->take(static_cast<std::size_t>(length - taken), [this] { return !abortRequested(); });
        if (granted == 0)
            return false;
        taken += granted;
    }
    return true;
}

void UploadFileRequest::prepare(Transfer& transfer)
{
    RequestI::prepare(transfer);
    transfer.method = Transfer::Method::Put;
    const std::uint64_t rest = m_fileSize - m_startPos;
    m_budget = UploadBudget::installed();
    m_credit = 0;
    m_budgetWaited = false;
    m_windowStarted = false;
    m_stalled = false;
    m_heldTooLong = false;
    const auto aborted = [this] {
        m_lastAttemptSent = 0;
        return ThreadInet::transferError(TransferError::Aborted);
    };
    if (rest < BODY_WITH_HEAD_BYTES) {
        // Read now and handed over whole, the bytes leave with the request's head in one send;
        // the budget gives them all before the request is made.
        m_bodyWithHead.resize(static_cast<std::size_t>(rest));
        if (m_budget && !takeFromBudget(rest))
            throw aborted();
        // A file that would not be read ends the attempt as a read during the transfer would.
        if (!m_progress(m_startPos, m_fileSize) ||
            !readForSending(m_startPos, m_bodyWithHead.data(), m_bodyWithHead.size()))
            throw aborted();
        transfer.wholeBody = m_bodyWithHead;
        transfer.headers = HeaderSet::NoContentType;
    } else {
        transfer.streamedBytes = rest;
        transfer.readBody = [this](char* buffer, std::size_t length) { return readBody(buffer, length); };
        if (m_budget) {
            // A held budget keeps the attempt from connecting at all.
            m_credit = m_budget->take(static_cast<std::size_t>(std::min<std::uint64_t>(rest, BODY_WITH_HEAD_BYTES)),
                                      [this] { return !abortRequested(); });
            if (m_credit == 0)
                throw aborted();
            transfer.goOn = [this](std::uint64_t received, std::uint64_t sent) {
                return checkProgress(received, sent);
            };
        }
    }
    // The file may take longer than any deadline; a minimum rate bounds it instead (checked here
    // while a budget may hold the body back).
    transfer.noDeadline = true;
    transfer.minBytesPerSec = m_budget && m_bodyWithHead.empty() ? 0L : ThreadInet::limits().minPutBytesPerSec;
    if (m_startPos != 0)
        transfer.extraHeader = "Content-Range: bytes " + std::to_string(m_startPos) + "-" + std::to_string(m_fileSize) +
                               "/" + std::to_string(m_fileSize);
}

void UploadFileRequest::cleanup()
{
    m_bodyWithHead.clear();
    m_budget.reset();
}

void UploadFileRequest::execute(ThreadInet& t, const Transfer& transfer)
{
    // Only the answer to the attempt that succeeds is kept.
    m_response.str({});
    m_response.clear();
    m_readPos = m_startPos;
    try {
        RequestI::execute(t, transfer);
    } catch (const Exc&) {
        m_lastAttemptSent = lastOutcome().bytesSent;
        if (m_stalled)
            throw ThreadInet::transferError(
                TransferError::TimedOut, "less than " + std::to_string(ThreadInet::limits().minPutBytesPerSec) +
                                             " bytes/s for " + std::to_string(ThreadInet::limits().stallSecs) + " s");
        throw;
    }
}

bool UploadFileRequest::checkProgress(std::uint64_t received, std::uint64_t sent)
{
    if (abortRequested())
        return false;
    // As the transport's own check: less than the minimum rate for the no-progress time gives the
    // attempt up; a window in which the budget held the body back starts the count again.
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t moved = received + sent;
    const ThreadInet::Limits limits = ThreadInet::limits();
    if (!m_windowStarted || m_budgetWaited) {
        m_windowStarted = true;
        m_budgetWaited = false;
        m_windowStart = now;
        m_windowMoved = moved;
        return true;
    }
    if (now - m_windowStart < std::chrono::seconds(limits.stallSecs))
        return true;
    if (moved - m_windowMoved <
        static_cast<std::uint64_t>(limits.minPutBytesPerSec) * static_cast<std::uint64_t>(limits.stallSecs)) {
        m_stalled = true;
        return false;
    }
    m_windowStart = now;
    m_windowMoved = moved;
    return true;
}

boost::asio::awaitable<void> UploadFileRequest::waitWhileTheBudgetHolds(const RetryWait& wait)
{
    const std::shared_ptr<UploadBudget> budget = UploadBudget::installed();
    // A stop lets the attempt begin: its budget sees the stop and ends it as aborted.
    while (budget && budget->rate() == 0 && m_progress(m_startPos, m_fileSize))
        co_await wait(std::chrono::duration_cast<std::chrono::milliseconds>(UploadBudget::RATE_REFRESH),
                      WaitFor::Budget);
}

boost::asio::awaitable<void> UploadFileRequest::send(RetryWait wait)
{
    unsigned attempt = 0;
    for (;;) {
        try {
            co_await waitWhileTheBudgetHolds(wait);
            make();
            m_progress(m_fileSize, m_fileSize);
            co_return;
        } catch (const Exc& e) {
            if (m_heldTooLong && m_progress(m_startPos, m_fileSize)) {
                Log::line(LogPriority::Notice)
                    << "File upload held by the bandwidth limit: its connection is closed until "
                       "the limit lets it go on";
                try {
                    updateUploadPos(attempt);
                    continue;
                } catch (const Exc&) {
                    // Not told what the server holds: the retry below asks again.
                }
            }
            if (!m_progress(m_startPos, m_fileSize) || !e.transient())
                throw;
            Log::line(LogPriority::Warning)
                << "File upload attempt failed, but may try/continue again. Error: " << e.what();
            m_lastFailure = e.what();
        }
        ++attempt;
        for (;;) {
            const std::uint64_t waitSecs =
                attempt >= 11 ? MAX_RETRY_WAIT_SECS : std::min<std::uint64_t>(1ull << attempt, MAX_RETRY_WAIT_SECS);
            if (g_LogVerbose)
                Log::line(LogPriority::Trace)
                    << "File upload will be attempted again after about " << waitSecs << "secs";
            // The wait is (waitSecs - 1) slices of 999 ms; the owner's wait ends early on a stop.
            if (!m_progress(m_startPos, m_fileSize))
                throw Exc("Upload retry cancelled");
            if (waitSecs > 1)
                co_await wait(WAIT_SLICE * (waitSecs - 1), WaitFor::Retry);
            if (!m_progress(m_startPos, m_fileSize))
                throw Exc("Upload retry cancelled");
            try {
                updateUploadPos(attempt);
                break;
            } catch (const Exc& e) {
                ++attempt;
                if (g_LogVerbose)
                    Log::line(LogPriority::Trace)
                        << "File upload could not prepare for another try, will try again later. " << e.what();
            }
        }
    }
}

void UploadFileRequest::updateUploadPos(unsigned& attempt)
{
    std::uint64_t position = m_startPos;
    if (m_position) {
        const std::uint64_t answer = m_position();
        if (answer != UNKNOWN_POSITION)
            position = answer;
    } else {
        position += m_lastAttemptSent;
    }
    // A server that claims more than the whole file is not believed: the rest would have a
    // negative length.
    if (position > m_fileSize)
        position = m_startPos;
    if (position > m_startPos)
        attempt = 0;
    m_startPos = position;
}

std::chrono::milliseconds UploadFileRequest::heldCloseTime()
{
    const long stallMs = ThreadInet::limits().stallSecs * 1000;
    return std::chrono::milliseconds(std::max(100L, std::min(20'000L, stallMs / 2)));
}

std::optional<std::size_t> UploadFileRequest::readBody(char* buffer, std::size_t length)
{
    const std::uint64_t position = m_readPos;
    if (!m_progress(position, m_fileSize))
        return std::nullopt;
    std::uint64_t wanted = std::min<std::uint64_t>(m_fileSize - position, length);
    if (wanted == 0)
        return std::size_t{0};
    if (m_budget) {
        if (m_credit == 0) {
            const auto deadline = std::chrono::steady_clock::now() + heldCloseTime();
            m_credit = m_budget->take(
                static_cast<std::size_t>(wanted),
                [this, deadline] {
                    if (abortRequested())
                        return false;
                    m_heldTooLong = std::chrono::steady_clock::now() >= deadline;
                    return !m_heldTooLong;
                },
                &m_budgetWaited);
        }
        if (m_credit == 0)
            return std::nullopt;
        wanted = std::min<std::uint64_t>(wanted, m_credit);
        m_credit -= static_cast<std::size_t>(wanted);
    }
    if (!readForSending(position, buffer, static_cast<std::size_t>(wanted)))
        return std::nullopt;
    m_readPos += wanted;
    return static_cast<std::size_t>(wanted);
}

bool UploadFileRequest::readForSending(std::uint64_t position, char* buffer, std::size_t length)
{
    std::size_t amount = 0;
    try {
        amount = m_source.readAt(position, buffer, length);
    } catch (const ItemFileExc& e) {
        Log::line(LogPriority::Error) << "Internet call failed to read the local input file! " << e.what();
        return false;
    }
    // The length was announced: a file cut short meanwhile cannot be sent as it was.
    if (amount != length) {
        Log::line(LogPriority::Error)
            << "Internet call failed to read the local input file! It is shorter than when it was opened";
        return false;
    }
    // A retry may send again what was seen already; only bytes past that are new.
    if (m_observer && position <= m_observed && m_observed < position + amount) {
        const std::uint64_t skip = m_observed - position;
        m_observer(buffer + skip, static_cast<std::size_t>(amount - skip));
        m_observed = position + amount;
    }
    return true;
}

} // namespace Inet
