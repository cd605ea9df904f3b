/*
 * Two empty bases that delete copying: NoCopyAssign still lets a derived class move, while
 * NoCopyAssignMove forbids moving too, so such objects stay where they were made.
 */
#pragma once

// Base classes for objects whose identity matters: handles, singletons, owners of OS resources.
class NoCopyAssign {
protected:
    // Protected constructor and destructor: only a derived class makes or destroys one, never a
    // delete through a base pointer.
    NoCopyAssign() = default;
    ~NoCopyAssign() = default;

public:
    NoCopyAssign(const NoCopyAssign&) = delete;
    NoCopyAssign& operator=(const NoCopyAssign&) = delete;
    NoCopyAssign(NoCopyAssign&&) = default;
    NoCopyAssign& operator=(NoCopyAssign&&) = default;
};

class NoCopyAssignMove {
protected:
    NoCopyAssignMove() = default;
    ~NoCopyAssignMove() = default;

public:
    NoCopyAssignMove(const NoCopyAssignMove&) = delete;
    NoCopyAssignMove& operator=(const NoCopyAssignMove&) = delete;
    NoCopyAssignMove(NoCopyAssignMove&&) = delete;
    NoCopyAssignMove& operator=(NoCopyAssignMove&&) = delete;
};
