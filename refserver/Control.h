#pragma once
// Fault injection and the request log; the control endpoint's forms are described in Control.cpp.

#include "Json.h"

#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <string>

namespace refsrv {

// What a fault can be matched against.
struct RequestFacts {
    std::string method; // HTTP method
    std::string path;   // decoded path
    std::string rpc;    // JSON-RPC method, empty for other requests
};

class Control {
public:
    // Carries out one POST /_control command; the reply is {"ok":true} or {"ok":false,"error":text}.
    Json command(const json_t* body);
    // GET /_control: the faults still pending.
    Json pending();
    // GET /_control/log: {"entries":[...]} oldest first.
    Json log();
    void record(Json entry);

    // Each take consumes one use of the first matching fault.
    std::optional<unsigned> takeStatus(const RequestFacts& facts, std::string* body);
    std::optional<int64_t> takeDelayMs(const RequestFacts& facts);
    std::optional<uint64_t> takeDrop(const RequestFacts& facts);
    std::optional<int64_t> takeRetryAfter(const RequestFacts& facts);
    Json takeReconfig(const RequestFacts& facts);
    std::optional<std::string> takeSessionId(const RequestFacts& facts);
    Json takeSessionState(const RequestFacts& facts);   // the whole fault command
    Json takeReplyBodyFault(const RequestFacts& facts); // a "drip" or "huge_reply" command

private:
    struct Fault {
        std::string action;
        int64_t remaining = 1; // negative: until reset
        double chance = 1.0;   // of hitting a matching request
        Json params;
    };
    Json take(const char* action, const RequestFacts& facts);

    std::mutex m_mutex;
    std::mt19937 m_random{std::random_device{}()};
    std::list<Fault> m_faults;
    std::deque<Json> m_log;
    uint64_t m_seq = 0;
};

} // namespace refsrv
