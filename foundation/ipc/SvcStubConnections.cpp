// Who may hold a connection and how much request memory; closing connections, idle ones too.
#include "foundation/ipc/SvcStubBroker.h"

#include "foundation/log/Log.h"

#include <boost/asio/post.hpp>

#include <tuple>

namespace Ipc {

namespace asio = boost::asio;

// Checks run in order: the per-peer limit, the per-network limit, the remote share, then the
// total. Only when all pass is the connection counted, so a refusal leaves every count unchanged.
// A check that is full may still pass if makeRoomFor closes another peer's connection. With the
// constants, remote peers share 64 - 8 - 16 = 40 slots.
std::optional<std::string> SvcStub::Broker::admit(const ConnPtr& conn)
{
    // The privileged callback runs before m_connMutex is taken, so it never runs under the lock.
    const bool privileged = m_privileged && m_privileged(conn->peer());
    const std::string who = conn->peer().who();
    // An empty network means no per-network count. That covers privileged peers and any peer whose
    // network() is empty.
    const std::string network = privileged ? std::string() : conn->peer().network();
    const bool remote = !privileged && !conn->peer().local;
    std::lock_guard lock(m_connMutex);
    if (!privileged) {
        const auto held = m_perPeer.find(who);
        if (held != m_perPeer.end() && held->second >= MAX_PER_PEER)
            return who + " holds " + std::to_string(held->second) + " connections, the most one peer may";
    }
    if (!network.empty()) {
        const auto held = m_perNetwork.find(network);
        if (held != m_perNetwork.end() && held->second >= MAX_PER_NETWORK)
            return network + " holds " + std::to_string(held->second) + " connections, the most one network may";
    }
    if (remote && m_remoteHeld >= MAX_REMOTE && !makeRoomFor(who, Share::Remote))
        return std::to_string(m_remoteHeld) + " connections of remote peers are open, the most it serves them at once";
    const std::size_t open = m_conns.size();
    // Unprivileged peers stop at 56 open connections and may take one from another peer.
    // Privileged peers may fill all 64 but never close anyone's connection.
    if (open >= (privileged ? MAX_CONNECTIONS : MAX_CONNECTIONS - RESERVED_FOR_PRIVILEGED) &&
        (privileged || !makeRoomFor(who, Share::NotPrivileged)))
        return std::to_string(open) + " connections are open, the most it serves at once";
    if (!privileged)
        ++m_perPeer[who];
    if (!network.empty())
        ++m_perNetwork[network];
    m_remoteHeld += remote ? 1 : 0;
    m_conns.insert(conn);
    // An empty admittedAs marks a privileged connection. makeRoomFor skips such connections, and
    // holdRequestBytes does not limit them.
    conn->admittedAs = privileged ? std::string() : who;
    conn->admittedNetwork = network;
    conn->admittedRemote = remote;
    return std::nullopt;
}

// Called from makeRoomFor with m_connMutex held, so the locks are always taken in the order
// m_connMutex, then m_queueMutex.
bool SvcStub::Broker::idle(const ConnPtr& conn)
{
    if (conn->readingRequest)
        return false;
    std::lock_guard lock(m_queueMutex);
    return firstOf(conn.get()) == m_replyQueue.end();
}

// Only unprivileged connections count, and their peer must hold at least two more than the
// newcomer. If the newcomer holds 1, a candidate peer needs 3 or more.
bool SvcStub::Broker::makeRoomFor(const std::string& who, Share share)
{
    const auto newcomer = m_perPeer.find(who);
    const std::size_t newcomerHolds = newcomer == m_perPeer.end() ? 0 : newcomer->second;
    // Idle before busy, then the peer holding the most, then the longest idle.
    ConnPtr victim;
    std::tuple<bool, std::size_t, std::int64_t> best{false, 0, 0};
    for (const ConnPtr& c : m_conns) {
        if (c->admittedAs.empty() || (share == Share::Remote && !c->admittedRemote))
            continue;
        const std::size_t holds = m_perPeer[c->admittedAs];
        if (holds < newcomerHolds + 2)
            continue;
        // Tuples compare left to right, so idle beats busy, then more held, then older activity.
        // Idle peer A holding 3 beats busy peer B holding 5.
        const std::tuple<bool, std::size_t, std::int64_t> key{idle(c), holds, -c->lastActivity()};
        if (!victim || key > best) {
            victim = c;
            best = key;
        }
    }
    if (!victim)
        return false;
    m_closedToAdmitLines.line(LogPriority::Warning, who)
        << "IpcStub closing " << (std::get<0>(best) ? "an idle" : "a busy") << " connection " << victim->handle()
        << " of " << victim->admittedAs << ", which holds " << std::get<1>(best) << ", to admit " << who
        << (share == Share::Remote ? ": the connections for remote peers are all taken"
                                   : ": the connections for peers that are not privileged are all taken");
    // Forgotten at once so the slot is free within this admit call. The close itself runs later on
    // the victim's strand.
    forgetLocked(victim);
    asio::post(victim->strand(), [self = shared_from_this(), victim] { self->closeSocket(victim); });
    return true;
}

// The erase decides whether counts drop, so a connection forgotten twice (by makeRoomFor, then
// closeSocket) is uncounted only once.
bool SvcStub::Broker::forgetLocked(const ConnPtr& conn)
{
    if (m_conns.erase(conn) == 0)
        return false;
    releaseHeldLocked(conn);
    // Entries that reach zero are erased. A key never counted, such as a privileged connection's
    // empty name, is skipped.
    const auto release = [](std::unordered_map<std::string, std::size_t>& counts, const std::string& key) {
        const auto held = counts.find(key);
        if (held != counts.end() && --held->second == 0)
            counts.erase(held);
    };
    release(m_perPeer, conn->admittedAs);
    release(m_perNetwork, conn->admittedNetwork);
    m_remoteHeld -= conn->admittedRemote ? 1 : 0;
    return true;
}

void SvcStub::Broker::releaseHeldLocked(const ConnPtr& conn)
{
    // Zeroing heldBody makes a second release add nothing.
    const std::size_t held = std::exchange(conn->heldBody, 0);
    if (held == 0)
        return;
    m_bodyAll -= held;
    const auto peer = m_bodyPerPeer.find(conn->admittedAs);
    if (peer != m_bodyPerPeer.end() && (peer->second -= held) == 0)
        m_bodyPerPeer.erase(peer);
}

// Refuses when the connection was already forgotten. A connection's first piece is always granted,
// even past the budgets. With a peer holding 8,300,000 bytes, a later 100,000-byte piece is
// refused, because 8,400,000 exceeds 8,388,608.
bool SvcStub::Broker::holdRequestBytes(const std::shared_ptr<CmdI>& cmd, std::size_t size)
{
    const ConnPtr conn = connOf(*cmd);
    if (!conn)
        return false;
    std::lock_guard lock(m_connMutex);
    if (!m_conns.contains(conn))
        return false; // closed meanwhile, or made room for another
    if (conn->admittedAs.empty())
        return true;
    std::size_t& peer = m_bodyPerPeer[conn->admittedAs];
    const bool firstPiece = conn->heldBody == 0 && size <= Wire::READ_PIECE_SZ;
    if (!firstPiece && (peer + size > BODY_BYTES_PER_PEER || m_bodyAll + size > BODY_BYTES_ALL)) {
        m_memoryLines.line(LogPriority::Warning)
            << "IpcStub connection " << conn->handle() << " of " << conn->admittedAs
            << ": its request would take more memory than is kept for requests (" << peer << " bytes of "
            << conn->admittedAs << "'s, " << m_bodyAll << " of all peers' held)";
        // operator[] above inserted a zero entry; it is removed again so the map keeps no empty
        // peers.
        if (peer == 0)
            m_bodyPerPeer.erase(conn->admittedAs);
        return false;
    }
    conn->heldBody += size;
    peer += size;
    m_bodyAll += size;
    return true;
}

void SvcStub::Broker::releaseRequestBytes(const std::shared_ptr<CmdI>& cmd)
{
    const ConnPtr conn = connOf(*cmd);
    if (!conn)
        return;
    std::lock_guard lock(m_connMutex);
    if (m_conns.contains(conn))
        releaseHeldLocked(conn);
}

void SvcStub::Broker::socketFailed(const ConnPtr& conn, const std::string& text, Ending ending)
{
    if (ending == Ending::Fault)
        m_faultLines.line(LogPriority::Warning) << "IpcStub terminating connection " << conn->handle() << ". " << text;
    else if (g_LogVerbose)
        Log::line(LogPriority::Trace) << "IpcStub terminating connection " << conn->handle() << ". " << text;
    // While every connection is being closed, nothing is posted from here.
    if (!m_closingAll)
        asio::post(conn->strand(), [self = shared_from_this(), conn] { self->closeSocket(conn); });
}

// Runs on the connection's strand. Cancelling the read-step timer keeps it from closing the
// connection again.
void SvcStub::Broker::closeSocket(const ConnPtr& conn)
{
    conn->readStepTimer.cancel();
    if (conn->sock.is_open()) {
        if (g_LogVerbose)
            Log::line(LogPriority::Trace) << "IpcStub closing connection " << conn->handle();
        boost::system::error_code ec;
        conn->sock.shutdown(asio::socket_base::shutdown_both, ec);
        conn->sock.close(ec);
        if (ec)
            Log::line(LogPriority::Warning) << "IpcStub error while closing connection. " << ec.message();
    }
    bool lastOfStop = false;
    {
        std::lock_guard lock(m_connMutex);
        // If the connection was already forgotten, for example after makeRoomFor, the end-of-stop
        // check is skipped.
        if (!forgetLocked(conn))
            return;
        lastOfStop = m_stopping && m_conns.empty();
    }
    // The sweep timer lives on the accept strand, so it is cancelled there.
    if (lastOfStop)
        asio::post(m_acceptStrand, [self = shared_from_this()] { self->m_sweepTimer.cancel(); });
}

void SvcStub::Broker::closeIfIdle(const ConnPtr& conn)
{
    if (conn->readingRequest)
        return;
    {
        std::lock_guard lock(m_queueMutex);
        if (firstOf(conn.get()) != m_replyQueue.end())
            return;
    }
    closeSocket(conn);
}

// A maxIdle of 300 sweeps every 150 s. A maxIdle of 1 would give 0, so it is raised to 1 s.
void SvcStub::Broker::armSweep()
{
    // Idle connections are found by a timer of their own, not only when another client arrives.
    const std::uint32_t period = std::max<std::uint32_t>(1, m_maxIdle / 2);
    m_sweepTimer.expires_after(std::chrono::seconds(period));
    m_sweepTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        // A cancelled timer or a stop ends the re-arming.
        if (ec || self->m_stopping)
            return;
        // Clearing m_lastSweep lets the throttle in cleanExpiredSockets pass.
        self->m_lastSweep = 0;
        self->cleanExpiredSockets();
        self->armSweep();
    });
}

void SvcStub::Broker::cleanExpiredSockets()
{
    const std::int64_t now = nowSecs();
    const std::uint32_t maxIdle = m_maxIdle;
    // Skips the sweep if the last one ran within half the idle time.
    if (now - m_lastSweep <= maxIdle / 2)
        return;
    std::lock_guard lock(m_connMutex);
    if (m_conns.empty())
        return;
    for (const ConnPtr& conn : m_conns) {
        // With maxIdle 60 and last activity at 1000, the connection closes once now reaches 1061.
        if (conn->lastActivity() + maxIdle < now) {
            if (g_LogVerbose)
                Log::line(LogPriority::Trace)
                    << "IpcStub found connection that has been idle too long. Closing " << conn->handle();
            // The close is posted because closeSocket takes m_connMutex, which is already held
            // here.
            asio::post(conn->strand(), [self = shared_from_this(), conn] { self->closeSocket(conn); });
        }
    }
    m_lastSweep = now;
}

} // namespace Ipc
