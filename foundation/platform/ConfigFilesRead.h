#pragma once
// What the platforms' readers of a configuration file share: its text read up to a limit.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ConfigFiles {

// Reads some of the file into `into` (at most `length` bytes): how many, 0 at its end; nothing
// on a failure, with the refusal set.
using ReadSome = std::function<std::optional<std::size_t>(char* into, std::size_t length)>;

// The text of a file of `size` bytes read with `readSome`: nothing, with `refusal` saying why,
// when it holds more than `maxBytes` (also once it grew while it was read) or a read failed.
std::optional<std::string> readUpTo(std::uint64_t size, std::size_t maxBytes, std::string& refusal,
                                    const ReadSome& readSome);

} // namespace ConfigFiles
