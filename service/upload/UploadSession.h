#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// Upload progress of one item in thousandths: 0 pending, 1 in Outgoing, 1000 verified.
using UploadProgress = std::shared_ptr<std::atomic<std::int32_t>>;

// Waits without holding a worker thread: the item's timer. Returns when the time is up or the
// run is over, whichever comes first.
using ItemWait = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// One item's conversation with the upload server: opens a session, sends the item, verifies
// it and closes the session. An item makes one and runs upload() for every attempt.
class UploadSessionI {
public:
    static constexpr std::int64_t RETRY_AFTER_NOT_SET = std::numeric_limits<std::int64_t>::min();
    static constexpr std::int64_t RETRY_AFTER_REJECTED = -1;

    virtual ~UploadSessionI() = default;
    // True once the server holds the item, verified. Every wait on the way goes through `wait`.
    virtual boost::asio::awaitable<bool> upload(ItemWait wait) = 0;
    // After a failed upload: not set, rejected, or the seconds the server asked us to wait.
    virtual std::int64_t retryAfter() const = 0;
    // After a rejection: the server's answer that caused it, for the people told about it.
    virtual std::string rejectionCause() const { return {}; }
    // The entries of a folder the last attempt left out, each as its name and why: "\"a\" (empty)".
    virtual std::vector<std::string> leftOut() const { return {}; }
    // For an item the server was done with before a restart: closes the session that gave its
    // outcome, where that was left open.
    virtual boost::asio::awaitable<void> closeSessionLeftOpen(ItemWait) { co_return; }
};
