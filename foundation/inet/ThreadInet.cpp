#include "foundation/inet/ThreadInet.h"

#include <list>
#include <mutex>

namespace Inet {

std::atomic<bool> ThreadInet::g_curlDbgLog{false};

namespace {

std::mutex g_limitsMutex;
ThreadInet::Limits g_limits;

// The registry of thread objects, destroyed at exit.
struct Registry {
    std::mutex m_instsMutex;
    std::list<std::unique_ptr<ThreadInet>> m_insts;
    // Bumped by shutdown(), so that a thread's pointer into the emptied registry is never used.
    std::atomic<unsigned> generation{0};
};

Registry& registry()
{
    static Registry r;
    return r;
}

struct ThreadSlot {
    ThreadInet* inst = nullptr;
    unsigned generation = 0;
};
thread_local ThreadSlot t_slot;

} // namespace

ThreadInet& ThreadInet::inst()
{
    Registry& r = registry();
    const unsigned generation = r.generation.load();
    if (!t_slot.inst || t_slot.generation != generation) {
        std::lock_guard lock(r.m_instsMutex);
        r.m_insts.push_back(std::unique_ptr<ThreadInet>(new ThreadInet));
        t_slot = {r.m_insts.back().get(), generation};
    }
    return *t_slot.inst;
}

ThreadInet::Limits ThreadInet::limits()
{
    std::lock_guard lock(g_limitsMutex);
    return g_limits;
}

void ThreadInet::setLimits(const Limits& limits)
{
    std::lock_guard lock(g_limitsMutex);
    g_limits = limits;
}

bool ThreadInet::initNeeded(InitMode mode) const
{
    return (!m_mode.forServer && !m_mode.direct) || mode.forceInit || mode.forServer != m_mode.forServer;
}

void shutdown()
{
    Registry& r = registry();
    std::lock_guard lock(r.m_instsMutex);
    r.m_insts.clear();
    ++r.generation;
}

void threadShutdown()
{
    Registry& r = registry();
    if (!t_slot.inst || t_slot.generation != r.generation.load()) {
        t_slot = {};
        return;
    }
    std::lock_guard lock(r.m_instsMutex);
    r.m_insts.remove_if([](const std::unique_ptr<ThreadInet>& p) { return p.get() == t_slot.inst; });
    t_slot = {};
}

} // namespace Inet
