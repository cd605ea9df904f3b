#pragma once

#include <cstddef>
#include <cstdint>

namespace ipcfuzz {

// The service's reading of requests: a sequence of tag bytes, each followed by its request, read
// by the command made for the tag and answered by a processor with fixed answers. Drops land in a
// temporary folder that is emptied after each input.
void stubRequests(const std::uint8_t* data, std::size_t size);

// The client's reading of responses: the first byte picks the command, the rest is its response.
void proxyResponse(const std::uint8_t* data, std::size_t size);

} // namespace ipcfuzz
