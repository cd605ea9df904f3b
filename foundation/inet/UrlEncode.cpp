/*
 * Percent-encodes text byte by byte, keeping only ASCII letters, digits and "-", ".", "_" and "~"
 * as they are.
 */
#include "foundation/inet/UrlEncode.h"

namespace Inet {

std::string urlEncode(std::string_view text)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes are compared as unsigned, so each byte above 127 is encoded from its two nibbles:
        // 0xC3 becomes "%C3", and a space becomes "%20".
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += HEX[byte >> 4];
            encoded += HEX[byte & 0xF];
        }
    }
    return encoded;
}

} // namespace Inet
