/*
 * Starts a fixed set of threads that each run the shared io_context until the work guard is
 * released and the queue is empty, then run the exit hook on that thread. The destructor releases
 * the guard and joins, so queued work finishes first. After a join, runLateWork drains on the
 * caller's thread the handlers posted too late for the workers.
 */
#include "foundation/threadpool/ThreadPool.h"

#include "foundation/log/Log.h"

#include <stdexcept>

ThreadPool::ThreadPool(std::size_t threads, std::function<void()> atThreadExit)
    : m_atThreadExit(std::move(atThreadExit)), m_work(boost::asio::make_work_guard(m_io))
{
    m_threads.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i)
            m_threads.emplace_back([this] {
                workerRoutine();
                if (m_atThreadExit)
                    m_atThreadExit();
            });
    } catch (...) {
        // A thread failed to start: releasing the guard lets the threads already started finish so
        // they can be joined, because destroying a joinable std::thread would end the process.
        m_work.reset();
        for (std::thread& t : m_threads)
            t.join();
        throw;
    }
}

ThreadPool::~ThreadPool()
{
    releaseWork();
    join();
}

bool ThreadPool::releaseWork()
{
    if (!m_work)
        return false;
    m_work.reset();
    return true;
}

void ThreadPool::join()
{
    for (std::thread& t : m_threads) {
        try {
            if (t.joinable())
                t.join();
        } catch (const std::exception&) {
            Log::line(LogPriority::Error) << "Thread pool destructor failed to wait for all threads to finish!";
        }
    }
}

void ThreadPool::runLateWork()
{
    // run() leaves the io_context stopped once it runs out of work, so it must be restarted;
    // poll() then runs only the handlers that are ready and never blocks.
    m_io.restart();
    try {
        m_io.poll();
    } catch (const std::exception& e) {
        Log::line(LogPriority::Error) << "Work queued after the threads ended failed! " << e.what();
    }
}

void ThreadPool::workerRoutine()
{
    // Each exception escaping a handler costs one failure and run() is entered again; after
    // MAX_FAILURES (99) the throw below leaves the thread function, which ends the process.
    for (int failures = 0; failures < MAX_FAILURES; ++failures) {
        try {
            m_io.run(); // reports its own errors by throwing
            return;
        } catch (const std::exception& e) {
            Log::line(LogPriority::Error) << "Worker thread failed! " << e.what();
        } catch (...) {
            Log::line(LogPriority::Error) << "Worker thread failed with unknown exception";
        }
    }
    Log::chkRecursiveCall();
    Log::line(LogPriority::Critical) << "Worker thread crashed too many times! Giving up...";
    throw std::runtime_error("Crash Svc");
}
