#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// Paths are UTF-8 on this platform; these convert between UTF-8 and UTF-16 text.
// An empty or malformed input gives an empty result.
std::u16string utf82wide(std::string_view text);
std::string wide2utf8(std::u16string_view text);

// A path, or any text from a server or a file name, as it is written into log lines and
// messages: in double quotes, with an ampersand before every double quote or ampersand inside it.
// A control character (a newline in a file name, say) or a byte that is no UTF-8 becomes "&x" and
// two hex digits, so that it cannot split or forge a log line; so does each byte of a C1 control
// (U+0080 to U+009F) and of a bidi embedding, override or isolate (U+202A to U+202E, U+2066 to
// U+2069), so that it cannot steer a terminal or turn the text around it. (Named apart from std::quoted,
// which a call with a std::string would otherwise find.)
std::string logQuoted(const std::filesystem::path& p);
// A name written into a log line or message without quotes: escaped as in logQuoted().
std::string escapeControls(std::string_view text);
// Whether the text is valid UTF-8 (no stray, cut or overlong sequences, no surrogates).
bool isUtf8(std::string_view text);
// The longest start of a UTF-8 text that fits in `limit` bytes and ends with a whole character.
std::string cutUtf8(std::string_view text, std::size_t limit);
