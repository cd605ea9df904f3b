#pragma once

#include <memory>
#include <thread>

namespace Ipc {

// Waits for the threads of `owner->pool()` after its work was released. Called on one of those
// threads (a handler dropped the last handle of a stub or proxy), it cannot wait for itself: a
// thread of its own then waits and lets go of the owner, so the pool outlives the running handler.
template <class Owner> void joinOrHandOff(std::shared_ptr<Owner> owner)
{
    if (!owner->pool().runsOnThisThread()) {
        owner->pool().join();
        return;
    }
    std::thread([owner = std::move(owner)] { owner->pool().join(); }).detach();
}

} // namespace Ipc
