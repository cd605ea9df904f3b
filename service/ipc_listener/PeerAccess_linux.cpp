#include "service/ipc_listener/PeerAccess.h"

#include <algorithm>
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <vector>

const char* adminGroupName() { return CVZ_ADMIN_GROUP; }

namespace {

// Runs a reentrant lookup of the user or group database with a buffer that grows while the
// entry does not fit; true when the entry was found.
template <class Entry, class Lookup> bool lookUp(Entry& entry, std::vector<char>& buf, Lookup lookup)
{
    buf.resize(4096);
    for (;;) {
        Entry* found = nullptr;
        const int rc = lookup(&entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        return rc == 0 && found != nullptr;
    }
}

} // namespace

bool isLocalAdmin(std::uint32_t uid)
{
    if (uid == 0)
        return true;
    group grp{};
    std::vector<char> grpBuf;
    if (!lookUp(grp, grpBuf, [](group* g, char* b, std::size_t n, group** r) {
            return ::getgrnam_r(CVZ_ADMIN_GROUP, g, b, n, r);
        }))
        return false;
    passwd pw{};
    std::vector<char> pwBuf;
    if (!lookUp(pw, pwBuf, [uid](passwd* p, char* b, std::size_t n, passwd** r) {
            return ::getpwuid_r(uid, p, b, n, r);
        }))
        return false;
    // The list holds the user's primary group as well as the supplementary ones.
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        if (static_cast<std::size_t>(count) <= groups.size())
            return false;
        groups.resize(static_cast<std::size_t>(count));
    }
    groups.resize(static_cast<std::size_t>(count));
    return std::find(groups.begin(), groups.end(), grp.gr_gid) != groups.end();
}
