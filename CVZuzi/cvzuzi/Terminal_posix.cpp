#include "CVZuzi/cvzuzi/Terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace Terminal {

namespace {

int fdOf(Stream stream)
{
    return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
}

} // namespace

bool isTerminal(Stream stream)
{
    return ::isatty(fdOf(stream)) == 1;
}

int columns(Stream stream)
{
    winsize size{};
    if (::ioctl(fdOf(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

} // namespace Terminal
