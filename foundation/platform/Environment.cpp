#include "foundation/platform/Environment.h"

#include <cstdlib>

std::optional<std::string> envValue(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

std::optional<std::string> envNonEmpty(const char* name)
{
    std::optional<std::string> value = envValue(name);
    return value && !value->empty() ? value : std::nullopt;
}

std::string expandEnvVars(const std::string& text)
{
    if (text.find('%') == std::string::npos)
        return text;
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find('%', pos);
        const std::size_t close = open == std::string::npos ? open : text.find('%', open + 1);
        if (close == std::string::npos) {
            out.append(text, pos);
            break;
        }
        out.append(text, pos, open - pos);
        const std::string name = text.substr(open + 1, close - open - 1);
        if (const std::optional<std::string> value = name.empty() ? std::nullopt : envValue(name.c_str())) {
            out += *value;
            pos = close + 1;
        } else {
            // Unknown: keep the first % and look for a name starting at the second one.
            out += '%';
            out.append(name);
            pos = close;
        }
    }
    return out;
}
