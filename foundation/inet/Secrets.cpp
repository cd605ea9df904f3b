#include "foundation/inet/Secrets.h"

#include <algorithm>
#include <cctype>

namespace Inet {

namespace {

constexpr std::string_view MASK = "***";

bool isSecretName(std::string_view name)
{
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const std::string_view word : {"token", "pass", "secret", "private"})
        if (lower.find(word) != std::string::npos)
            return true;
    return lower.ends_with("key");
}

// The end of the JSON string whose opening quote is at `open`: the index of its closing quote,
// or the text's size when it is cut off.
std::size_t stringEnd(std::string_view text, std::size_t open)
{
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i;
    }
    return text.size();
}

std::size_t skipBlanks(std::string_view text, std::size_t i)
{
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    return i;
}

std::string maskJsonMembers(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        const std::size_t nameEnd = stringEnd(text, i);
        const std::string_view name = text.substr(i + 1, nameEnd - i - 1);
        out += text.substr(i, nameEnd + 1 - i);
        i = nameEnd + 1;
        const std::size_t colon = skipBlanks(text, i);
        if (colon >= text.size() || text[colon] != ':' || !isSecretName(name))
            continue;
        const std::size_t value = skipBlanks(text, colon + 1);
        if (value >= text.size() || text[value] != '"')
            continue;
        out += text.substr(i, value + 1 - i);
        out += MASK;
        i = stringEnd(text, value);
        if (i < text.size())
            out += text[i++]; // the closing quote
    }
    return out;
}

std::string maskUrlPasswords(std::string text)
{
    for (std::size_t scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
        const std::size_t start = scheme + 3;
        const std::size_t end = std::min(text.find_first_of("/?#\"' \t\r\n", start), text.size());
        const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
        if (at == std::string::npos || at < start)
            continue;
        const std::size_t colon = text.find(':', start);
        if (colon == std::string::npos || colon > at)
            continue;
        text.replace(colon + 1, at - colon - 1, MASK);
    }
    return text;
}

} // namespace

std::string maskSecrets(std::string_view text) { return maskUrlPasswords(maskJsonMembers(text)); }

} // namespace Inet
