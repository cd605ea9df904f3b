#include "foundation/inet/Exc.h"

#include <cstdlib>

namespace Inet {

std::string Exc::errAndStatDescr(const std::string& message, long code)
{
    if (code == 0)
        return message;
    const std::string absCode = std::to_string(std::labs(code));
    if (message.empty())
        return std::string("Internet request failed with") + (code > 0 ? " invalid http status " : " error ") + absCode;
    return std::string("Internet request error") + (code > 0 ? " ( http status " : " ( code ") + absCode +
           " ) : " + message;
}

bool Exc::transient() const
{
    const long s = status();
    return s == 0 || s == 408 || s == 429 || s >= 500;
}

} // namespace Inet
