/*
 * Reads a file's text through a platform reader up to a byte limit, refusing both a file whose
 * reported size already exceeds the limit and one that grew past it while being read.
 */
#include "foundation/platform/ConfigFilesRead.h"

std::optional<std::string> ConfigFiles::readUpTo(std::uint64_t size, std::size_t maxBytes, std::string& refusal,
                                                 const ReadSome& readSome)
{
    const std::string tooLarge = "holds more than " + std::to_string(maxBytes) + " bytes";
    if (size > maxBytes) {
        refusal = tooLarge;
        return std::nullopt;
    }
    // Read up to one byte past the limit: the file may grow while it is read.
    std::string text(maxBytes + 1, '\0');
    std::size_t done = 0;
    // Ends on the reader's 0 or a full buffer. With maxBytes 10 the buffer holds 11 bytes, so an
    // 11th byte read marks the file as too large.
    while (done < text.size()) {
        const std::optional<std::size_t> got = readSome(text.data() + done, text.size() - done);
        // The reader has already set the refusal.
        if (!got)
            return std::nullopt;
        if (*got == 0)
            break;
        done += *got;
    }
    if (done > maxBytes) {
        refusal = tooLarge;
        return std::nullopt;
    }
    text.resize(done);
    return text;
}
