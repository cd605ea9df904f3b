#pragma once

#include <cstddef>
#include <string_view>

// The terminal the tool writes to, where there is one.
namespace Terminal {

enum class Stream { Out, Err };

// True when the stream goes to a terminal (not a file or a pipe).
bool isTerminal(Stream stream);
// Columns of the terminal behind the stream; 80 when it does not say.
int columns(Stream stream);
// Columns a UTF-8 text takes on a terminal: wide (East Asian) characters take two, combining
// marks none; bytes that are no UTF-8 count one each.
std::size_t displayWidth(std::string_view text);

} // namespace Terminal
