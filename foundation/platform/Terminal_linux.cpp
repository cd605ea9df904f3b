// Reading a password from the terminal without echo.
#include "foundation/platform/Terminal.h"

#include <iostream>
#include <termios.h>
#include <unistd.h>

namespace {

std::string readLineNoEcho()
{
    std::string line;
    // Input that is not a terminal is read as a plain line, and a trailing CR from CRLF input is
    // dropped.
    if (!::isatty(STDIN_FILENO)) {
        std::getline(std::cin, line);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return line;
    }
    termios saved{};
    ::tcgetattr(STDIN_FILENO, &saved);
    termios raw = saved;
    // Echo and line mode are switched off, so keys arrive one at a time and backspace and DEL are
    // handled below; the saved settings return after Enter, CR or end of input.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
    char c;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n' && c != '\r') {
        if (c == 0x7f || c == '\b') {
            if (!line.empty())
                line.pop_back();
        } else {
            line += c;
        }
    }
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    return line;
}

} // namespace

std::string Terminal::readPassCin(const std::string& prompt)
{
    std::cout << prompt << std::flush;
    std::string pass = readLineNoEcho();
    // The Enter key was not echoed, so the newline is written here.
    std::cout << std::endl;
    return pass;
}
