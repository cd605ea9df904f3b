// Text conversions: UTF-8 and UTF-16, paths as written into messages.
#include "foundation/platform/Text.h"

namespace fs = std::filesystem;

namespace {

void appendEscapedByte(std::string& out, char c)
{
    constexpr char HEX[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(c);
    out += "&x";
    out += HEX[byte >> 4];
    out += HEX[byte & 0xF];
}

// The length of the UTF-8 character that starts text[at] (its code point in *code), or 0 when no
// valid one starts there (a stray continuation byte, a cut or overlong sequence, a surrogate,
// beyond U+10FFFF).
std::size_t utf8Length(std::string_view text, std::size_t at, char32_t* code = nullptr)
{
    const auto b = static_cast<unsigned char>(text[at]);
    const std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    char32_t cp = length == 1 ? b : b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(text[at + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t MIN_FOR_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN_FOR_LENGTH[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    if (code)
        *code = cp;
    return length;
}

// Characters that steer a terminal or the direction of the text around them: the C1 controls
// (U+0080 to U+009F, U+009B opens a terminal's control sequence as ESC [ does) and the bidi
// embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069).
bool steersText(char32_t cp)
{
    return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Appends text with control characters and bytes that are no UTF-8 as "&x" and two hex digits
// (a character that steers text, each of its bytes so); when quoting, an ampersand goes before
// every double quote and ampersand too.
void appendText(std::string& out, std::string_view text, bool quoting)
{
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t length = utf8Length(text, i, &cp);
        if (length > 1) {
            if (steersText(cp)) {
                for (std::size_t k = 0; k < length; ++k)
                    appendEscapedByte(out, text[i + k]);
            } else {
                out.append(text.substr(i, length));
            }
            i += length;
            continue;
        }
        const char c = text[i++];
        if (quoting && (c == '"' || c == '&'))
            out += '&';
        const auto byte = static_cast<unsigned char>(c);
        if (length == 0 || byte < 0x20 || byte == 0x7F)
            appendEscapedByte(out, c);
        else
            out += c;
    }
}

} // namespace

std::string cutUtf8(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return std::string(text);
    std::size_t end = limit;
    // Back off to the start of a character: UTF-8 continuation bytes are 10xxxxxx.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end));
}

std::string logQuoted(const fs::path& p)
{
    const std::string text = p.string();
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    appendText(out, text, true);
    out += '"';
    return out;
}

std::string escapeControls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    appendText(out, text, false);
    return out;
}

bool isUtf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8Length(text, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::u16string utf82wide(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t length = utf8Length(text, i, &cp);
        if (length == 0)
            return {};
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += length;
    }
    return out;
}

std::string wide2utf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return {};
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return {};
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}
