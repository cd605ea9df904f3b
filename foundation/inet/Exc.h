#pragma once

#include <stdexcept>
#include <string>

namespace Inet {

// The one exception of the Internet client. The code that caused it is folded into the text:
// positive codes are HTTP or SMTP statuses, negative ones the transport's own errors, 0 means none.
class Exc : public std::runtime_error {
public:
    explicit Exc(const std::string& message, long code = 0)
        : std::runtime_error(errAndStatDescr(message, code)), m_code(code)
    {
    }

    static std::string errAndStatDescr(const std::string& message, long code);

    // The HTTP or SMTP status that caused it, else 0.
    long status() const { return m_code > 0 ? m_code : 0; }
    // The transport's own error that caused it (with libcurl, a CURLcode), else 0.
    long transportCode() const { return m_code < 0 ? -m_code : 0; }
    // Worth another try of the same call after a wait: the transfer failed on the way, the
    // server timed out the request (408), asked us to slow down (429) or failed itself (5xx).
    // Any other refusal stays the same however often the call is repeated.
    bool transient() const;

private:
    long m_code;
};

} // namespace Inet
