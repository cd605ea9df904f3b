#pragma once

#include <memory>
#include <thread>

namespace Ipc {

// Waits for the threads of `owner->pool()` after its work was released. Called on one of those
// threads (a handler dropped the last handle of a stub or proxy), it cannot wait for itself: a
// thread of its own then waits and lets go of the owner, so the pool outlives the running handler.
// What was posted after the threads ended (a stop after the pool had finished) runs then: queued,
// it would hold the owner, and the owner the pool that queues it, for good.
template <class Owner> void joinOrHandOff(std::shared_ptr<Owner> owner)
{
    const auto joinAndRunLateWork = [](Owner& o) {
        o.pool().join();
        o.pool().runLateWork();
    };
    if (!owner->pool().runsOnThisThread()) {
        joinAndRunLateWork(*owner);
        return;
    }
    std::thread([owner = std::move(owner), joinAndRunLateWork] { joinAndRunLateWork(*owner); }).detach();
}

} // namespace Ipc
