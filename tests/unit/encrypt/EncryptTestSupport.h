#pragma once
// What the crypto tests share: deterministic test bytes.

#include <cstdint>
#include <string>

namespace enctest {

// Bytes of every value, the same for the same size and seed.
std::string testBytes(std::size_t size, std::uint32_t seed = 1);

} // namespace enctest
