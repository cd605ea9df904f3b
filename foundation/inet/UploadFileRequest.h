#pragma once

#include "foundation/inet/RequestI.h"
#include "foundation/inet/UploadBudget.h"
#include "foundation/platform/ItemTree.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace Inet {

// Sends one local file with PUT and keeps at it until it is stored or the owner gives up.
// After a failed attempt it waits with a growing back-off, asks how much the server holds,
// and sends the rest with "Content-Range: bytes START-SIZE/SIZE" (the server expects the file
// size after the dash, not the last byte's index). A refusal that no retry can change (a 4xx
// other than 408 and 429) ends the upload at once.
//
// send() runs the attempts; make() runs a single attempt. The back-off is waited through the
// owner's wait, so a worker thread is free for other work meanwhile; an attempt may run on
// another thread than the one before (each attempt sets up and cleans up the thread's handle).
//
// With an upload budget installed, the body is sent as the budget allows: an attempt whose budget
// holds waits before it connects, through the owner's wait (holding no thread), one held or
// slowed on the way waits in its read (noticing a stop within the budget's wait step). The transport's no-progress check would give such an attempt up,
// so the attempt checks progress itself and counts only the time the budget did not hold it back.
// A body held on the way for longer than heldCloseTime() ends its attempt before the server's
// idle limit would (no failure is counted): the next attempt waits for the budget before it
// connects and sends the rest from what the server holds.
class UploadFileRequest : public RequestI {
public:
    // (bytes sent, file size) -> go on?
    using ProgressCallback = std::function<bool(std::uint64_t position, std::uint64_t fileSize)>;
    // Bytes the server holds, or UNKNOWN_POSITION.
    using PositionCallback = std::function<std::uint64_t()>;
    static constexpr std::uint64_t UNKNOWN_POSITION = std::numeric_limits<std::uint64_t>::max();
    static constexpr std::uint64_t MAX_RETRY_WAIT_SECS = 1'800;
    // A rest of the file shorter than this is read before the request and given to the transport
    // whole, to be sent with its head in one piece.
    static constexpr std::uint64_t BODY_WITH_HEAD_BYTES = 64 * 1024;
    // 20 s, or half the no-progress time where that is shorter (tests shorten it).
    static std::chrono::milliseconds heldCloseTime();

    // The bytes come from `source` alone, which must outlive the request.
    UploadFileRequest(std::string url, const ItemFile& source, ProgressCallback progress, PositionCallback position);

    // Sees the file's bytes once each, in order from the first, as they are read for sending,
    // so a digest needs no second read. After a resumed upload it may have seen fewer than all:
    // observedBytes() says how many.
    using ContentObserver = std::function<void(const char* bytes, std::size_t length)>;
    void setContentObserver(ContentObserver observer) { m_observer = std::move(observer); }
    std::uint64_t observedBytes() const { return m_observed; }

    // What a wait of send() is for: the back-off after a failed attempt, or a budget that holds
    // every upload (polled every UploadBudget::RATE_REFRESH).
    enum class WaitFor { Retry, Budget };
    // Waits the given time without holding the thread; may return early (the owner stops).
    using RetryWait = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds, WaitFor)>;
    boost::asio::awaitable<void> send(RetryWait wait);

    std::string reqType() const override { return "PUT"; }
    std::uint64_t fileSize() const { return m_fileSize; }
    std::uint64_t startPosition() const { return m_startPos; }
    // Why the last attempt failed, while send() waits to try again; empty before any failure.
    const std::string& lastFailure() const { return m_lastFailure; }

protected:
    void prepare(Transfer& transfer) override;
    void execute(ThreadInet& t, const Transfer& transfer) override;
    void cleanup() override;

private:
    // The next bytes of the body as the budget lets them go; nothing ends the attempt.
    std::optional<std::size_t> readBody(char* buffer, std::size_t length);
    // The no-progress check of an attempt under a budget; false gives the attempt up.
    bool checkProgress(std::uint64_t received, std::uint64_t sent);
    // Takes `length` bytes from the budget, waiting as long as it holds; false on a stop.
    bool takeFromBudget(std::uint64_t length);
    // Waits through `wait` while the installed budget holds every upload (or until a stop), so
    // that a held attempt holds no thread before it connects.
    boost::asio::awaitable<void> waitWhileTheBudgetHolds(const RetryWait& wait);
    // Reads exactly `length` bytes at `position` and shows the new ones to the observer; false
    // (with the reason logged) when the file would not give them.
    bool readForSending(std::uint64_t position, char* buffer, std::size_t length);
    void updateUploadPos(unsigned& attempt);

    std::uint64_t m_startPos = 0;
    ProgressCallback m_progress;
    PositionCallback m_position;
    const ItemFile& m_source;
    std::uint64_t m_readPos = 0;
    std::string m_bodyWithHead; // a small rest of the file, for the attempt running
    std::uint64_t m_fileSize = 0;
    ContentObserver m_observer;
    std::uint64_t m_observed = 0;
    std::uint64_t m_lastAttemptSent = 0; // body bytes the transport sent in the last attempt
    std::string m_lastFailure;
    // The budget of the attempt running (none: full speed, the transport checks the progress).
    std::shared_ptr<UploadBudget> m_budget;
    std::size_t m_credit = 0;    // bytes taken from the budget and not yet read
    bool m_budgetWaited = false; // since the progress check last looked
    std::chrono::steady_clock::time_point m_windowStart;
    std::uint64_t m_windowMoved = 0;
    bool m_windowStarted = false;
    bool m_stalled = false;
    bool m_heldTooLong = false; // the attempt was ended while the budget held the body
};

} // namespace Inet
