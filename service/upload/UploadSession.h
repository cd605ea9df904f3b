#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Upload progress of one item in thousandths: 0 pending, 1 in Outgoing, 1000 verified.
using UploadProgress = std::shared_ptr<std::atomic<std::int32_t>>;

// Waits without holding a worker thread: the item's timer. Returns when the time is up or the
// run is over, whichever comes first.
using ItemWait = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// What a failed attempt says of the next one: nothing (the item waits its own growing time), that
// the server rejected the item (no attempt follows), or how long the server ordered to wait.
class RetryOrder {
public:
    enum class Kind { None, Rejected, ServerWait };

    RetryOrder() = default;
    static RetryOrder rejected() { return RetryOrder(Kind::Rejected, 0); }
    // `secs` is positive: a server's other answers are no order.
    static RetryOrder serverWait(std::int64_t secs) { return RetryOrder(Kind::ServerWait, secs); }

    Kind kind() const { return m_kind; }
    bool isNone() const { return m_kind == Kind::None; }
    bool isRejected() const { return m_kind == Kind::Rejected; }
    // The seconds the server ordered; 0 unless it ordered a wait.
    std::int64_t waitSecs() const { return m_waitSecs; }

    bool operator==(const RetryOrder&) const = default;

private:
    RetryOrder(Kind kind, std::int64_t waitSecs) : m_kind(kind), m_waitSecs(waitSecs) {}
    Kind m_kind = Kind::None;
    std::int64_t m_waitSecs = 0;
};

// One item's conversation with the upload server: opens a session, sends the item, verifies
// it and closes the session. An item makes one and runs upload() for every attempt.
class UploadSessionI {
public:
    virtual ~UploadSessionI() = default;
    // True once the server holds the item, verified. Every wait on the way goes through `wait`.
    virtual boost::asio::awaitable<bool> upload(ItemWait wait) = 0;
    // After a failed upload: what it says of the next attempt.
    virtual RetryOrder retryOrder() const = 0;
    // After a rejection: the server's answer that caused it, for the people told about it.
    virtual std::string rejectionCause() const { return {}; }
    // The entries of a folder the last attempt left out, each as its name and why: "\"a\" (empty)".
    virtual std::vector<std::string> leftOut() const { return {}; }
    // For an item the server was done with before a restart: closes the session that gave its
    // outcome, where that was left open.
    virtual boost::asio::awaitable<void> closeSessionLeftOpen(ItemWait) { co_return; }
};
