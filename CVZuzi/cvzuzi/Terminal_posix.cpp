/*
 * POSIX versions of the terminal queries. isatty and the TIOCGWINSZ ioctl answer for standard
 * output or standard error. The display width decodes UTF-8 with mbrtowc and sums wcwidth, under a
 * C.UTF-8 locale switched in for the calling thread only.
 */
#include "CVZuzi/cvzuzi/Terminal.h"

#include <cwchar>
#include <locale.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace Terminal {

namespace {

int fdOf(Stream stream) { return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO; }

} // namespace

bool isTerminal(Stream stream) { return ::isatty(fdOf(stream)) == 1; }

int columns(Stream stream)
{
    winsize size{};
    // When the ioctl fails, as on a pipe or a file, or reports zero columns, the width is 80.
    if (::ioctl(fdOf(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

std::size_t displayWidth(std::string_view text)
{
    // wcwidth answers for the calling thread's locale: a UTF-8 one, whatever the user's is.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    const locale_t previous = utf8 ? ::uselocale(utf8) : static_cast<locale_t>(nullptr);
    std::size_t width = 0;
    std::mbstate_t state{};
    for (std::size_t i = 0; i < text.size();) {
        wchar_t wc = 0;
        const std::size_t used = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
        // An invalid (-1) or incomplete (-2) sequence, or a NUL byte (0), counts one column for
        // one byte, and decoding restarts from a clean state.
        if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2) || used == 0) {
            state = std::mbstate_t{};
            ++width;
            ++i;
            continue;
        }
        const int w = ::wcwidth(wc);
        // wcwidth gives -1 for characters that cannot be printed; each of those counts one column.
        width += w < 0 ? 1 : static_cast<std::size_t>(w);
        i += used;
    }
    // The thread's previous locale is put back, so other code on the thread is unaffected.
    if (previous)
        ::uselocale(previous);
    return width;
}

} // namespace Terminal
