#pragma once

#include <stdexcept>
#include <string>

namespace Inet {

// The one exception of the Internet client. The code that caused it is folded into the text:
// positive codes are HTTP or SMTP statuses, negative ones libcurl errors, 0 means none.
class Exc : public std::runtime_error {
public:
    explicit Exc(const std::string& message, long code = 0)
        : std::runtime_error(errAndStatDescr(message, code)) {}

    static std::string errAndStatDescr(const std::string& message, long code);
};

} // namespace Inet
