#include "foundation/encrypt/RandomBool.h"

#include <random>

bool randomBool()
{
    // Seeded once per thread: the device is a system call, the generator's state 5 KiB.
    thread_local std::mt19937 generator(std::random_device{}());
    // Two 32-bit draws make the double, as generate_canonical does for its 53 bits.
    return std::generate_canonical<double, 53>(generator) < 0.5;
}
