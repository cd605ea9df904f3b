#pragma once

// The terminal the tool writes to, where there is one.
namespace Terminal {

enum class Stream { Out, Err };

// True when the stream goes to a terminal (not a file or a pipe).
bool isTerminal(Stream stream);
// Columns of the terminal behind the stream; 80 when it does not say.
int columns(Stream stream);

} // namespace Terminal
