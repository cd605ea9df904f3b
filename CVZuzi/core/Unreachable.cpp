#include "CVZuzi/core/Unreachable.h"

std::string unreachableReason(const std::string& error)
{
    return error.empty() ? std::string("its answer was not understood") : error;
}

std::string unreachableText(const Ipc::SvcProxy::HostPort& address, const std::string& error)
{
    return "cannot reach the service at " + address.str() + ": " + unreachableReason(error);
}

std::string unreachableText(const std::string& socketPath, const std::string& socketError,
                            const Ipc::SvcProxy::HostPort& address, const std::string& error)
{
    return "cannot reach the service: tried the local socket " + socketPath + " (" + socketError + "), then " +
           address.str() + " (" + unreachableReason(error) + ")";
}
