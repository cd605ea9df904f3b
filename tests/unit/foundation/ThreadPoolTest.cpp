#include "foundation/threadpool/ThreadPool.h"
#include "foundation/log/Log.h"
#include "tests/support/TestSupport.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

using namespace std::chrono_literals;

TEST(ThreadPool, RunsHandlersConcurrently)
{
    ThreadPool pool(3);
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    std::atomic<int> passed{0};
    for (int i = 0; i < 3; ++i)
        boost::asio::post(pool.ioService(), [&] {
            std::unique_lock lock(m);
            ++arrived;
            cv.notify_all();
            // Only three threads at once get all three handlers past this point.
            if (cv.wait_for(lock, 10s, [&] { return arrived == 3; }))
                ++passed;
        });
    EXPECT_TRUE(cvtest::waitFor([&] { return passed == 3; }, 10s));
}

TEST(ThreadPool, DestructionRunsQueuedWorkFirst)
{
    std::atomic<int> done{0};
    {
        ThreadPool pool(2);
        for (int i = 0; i < 200; ++i)
            boost::asio::post(pool.ioService(), [&] {
                std::this_thread::sleep_for(1ms);
                ++done;
            });
        EXPECT_FALSE(pool.stopping());
    }
    EXPECT_EQ(done, 200);
}

TEST(ThreadPool, ThreadSurvivesFailingHandlers)
{
    std::atomic<int> after{0};
    {
        ThreadPool pool(1);
        for (int i = 0; i < 5; ++i)
            boost::asio::post(pool.ioService(), [] { throw std::runtime_error("bad item"); });
        boost::asio::post(pool.ioService(), [] { throw 42; });
        boost::asio::post(pool.ioService(), [&] { ++after; });
    }
    EXPECT_EQ(after, 1);
    Log::flush();
    const std::string log = cvtest::readFile(Log::getLogFilePath());
    EXPECT_NE(log.find("ERR:Worker thread failed! bad item"), std::string::npos);
    EXPECT_NE(log.find("ERR:Worker thread failed with unknown exception"), std::string::npos);
}

TEST(ThreadPoolDeathTest, HundredthFailureEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ThreadPool pool(1);
            for (int i = 0; i < ThreadPool::MAX_FAILURES; ++i)
                boost::asio::post(pool.ioService(), [] { throw std::runtime_error("always"); });
            std::this_thread::sleep_for(30s);
        },
        "Crash Svc");
    Log::flush();
    const std::string log = cvtest::readFile(Log::getLogFilePath());
    EXPECT_NE(log.find("ERR:[CRITICAL]Worker thread crashed too many times! Giving up..."), std::string::npos);
}

} // namespace
