#include "service/ipc_listener/PeerAccess.h"

#include <cerrno>
#include <grp.h>
#include <vector>

const char* adminGroupName() { return CVZ_ADMIN_GROUP; }

std::optional<std::uint32_t> adminGroupId()
{
    // Once per process (the package makes the group before the service starts): a stalled user
    // database must not hold a client's command.
    static const std::optional<std::uint32_t> id = []() -> std::optional<std::uint32_t> {
        std::vector<char> buf(4096);
        group grp{};
        group* entry = nullptr;
        int rc;
        while ((rc = ::getgrnam_r(CVZ_ADMIN_GROUP, &grp, buf.data(), buf.size(), &entry)) == ERANGE &&
               buf.size() < (1u << 20))
            buf.resize(buf.size() * 2);
        if (rc != 0 || entry == nullptr)
            return std::nullopt;
        return grp.gr_gid;
    }();
    return id;
}
