#include "foundation/encrypt/RandomBool.h"

#include <random>

bool randomBool() {
    std::random_device device;
    std::mt19937 generator(device());
    // Two 32-bit draws make the double, as generate_canonical does for its 53 bits.
    return std::generate_canonical<double, 53>(generator) < 0.5;
}
