#pragma once

#include <string>

namespace Terminal {

// Writes the prompt, reads a line without echo (plain line when stdin is no terminal).
std::string readPassCin(const std::string& prompt);

} // namespace Terminal
