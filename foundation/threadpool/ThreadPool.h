#pragma once

#include "foundation/NoCopy.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

// A fixed number of threads running one I/O service. A thread survives exceptions thrown by the
// work it runs, up to a limit, after which it ends the process.
class ThreadPool : NoCopyAssignMove {
public:
    static constexpr int MAX_FAILURES = 99;

    // `atThreadExit` runs on each thread as it ends: what a thread holds for itself (its
    // Internet handle) goes with it, not only when the process ends.
    explicit ThreadPool(std::size_t threads, std::function<void()> atThreadExit = {});
    // Runs what is queued, then joins. Never call it from one of the pool's own threads.
    ~ThreadPool();

    boost::asio::io_context& ioService() { return m_io; }
    bool stopping() const { return !m_work.has_value(); }
    // Lets the threads end once the queued work is done; false when that was asked before.
    bool releaseWork();
    // Waits for the threads to end. Never call it from one of the pool's own threads.
    void join();
    // Once join() has returned, runs on this thread what was queued too late for the threads: a
    // handler nobody runs keeps what it holds (often the pool's own owner, so the pool with it).
    void runLateWork();
    bool runsOnThisThread() { return m_io.get_executor().running_in_this_thread(); }

private:
    void workerRoutine();

    boost::asio::io_context m_io;
    const std::function<void()> m_atThreadExit;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    std::vector<std::thread> m_threads;
};
