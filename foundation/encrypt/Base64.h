#pragma once

#include "foundation/encrypt/MemBuffer.h"

#include <cstddef>
#include <limits>
#include <string>

// base64 with the RFC 4648 alphabet and "=" padding, without line breaks.
namespace base64 {

// As a length: the text runs up to its terminating NUL.
constexpr std::size_t TO_NUL = std::numeric_limits<std::size_t>::max();

std::string encode(const void* bytes, std::size_t length);
// Reads up to the first "=" or the end and skips every character outside the alphabet, so
// line breaks and blanks do no harm; never fails.
MemBuffer<0> decode(const char* text, std::size_t length = TO_NUL);

} // namespace base64
