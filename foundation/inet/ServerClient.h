#pragma once

#include "foundation/inet/InetCfg.h"
#include "foundation/inet/RequestI.h"
#include "foundation/json/Json.h"

#include <functional>
#include <string>

namespace Inet {

// The upload server as its callers talk to it: its two sites, the one the calls stick to, and the
// move to the other. Each caller keeps its own way of choosing: the uploader starts an item at a
// random site and moves on once a session failed there; a relayed call tries a random site, then
// the other; the configuration test probes each site and talks to the first that answered.
class ServerClient {
public:
    enum class Site { Primary, Secondary };
    // Readies the calling thread's request engine for a request (its proxy and limits) and ties
    // the request to the caller's state.
    using CallSetup = std::function<void(RequestI&)>;

    explicit ServerClient(CallSetup setup) : m_setup(std::move(setup)) {}

    // A fair coin toss picks the site to try first.
    void startAtRandomSite();
    // The other site, once after each start: false, and no move, when both were tried.
    bool moveToOtherSite();

    // Every call from here on goes to the site as `cfg` names it, until the next stick: a session
    // talks to the site that opened it, even when the server moves the sites meanwhile.
    void stickTo(const InetCfg& cfg) { stickTo(m_site, cfg); }
    void stickTo(Site site, const InetCfg& cfg);
    const std::string& siteUrl() const { return m_siteUrl; }
    std::string url(const std::string& path) const { return m_siteUrl + path; }

    // The service's JSON-RPC call to the site stuck to, and its reply. A failed transfer, a status
    // outside 2xx, a reply over the limit or one that is no JSON object throws.
    json::Object call(const std::string& method, const json::Object& params) const;
    // What the site's connection test answers; a failure throws.
    std::string testConnection() const;

    // A client's call relayed to a random site of `cfg` and, when that one fails (logged) or
    // answers nothing, to the other: an empty object when neither answered.
    json::Object postToEitherSite(const json::Object& body, const InetCfg& cfg);

private:
    void make(RequestI& request) const;

    CallSetup m_setup;
    Site m_site = Site::Primary;
    bool m_moved = false;
    std::string m_siteUrl;
};

} // namespace Inet
