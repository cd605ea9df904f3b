#include "Connection.h"

#include "PieceHasher.h"

#include "foundation/ScopedFd_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace refsrv {

namespace {

// "bytes START-SIZE/SIZE" (our uploader puts the file size after the dash; the standard's last byte
// index, SIZE-1, is accepted too).
struct ContentRange {
    uint64_t start = 0;
    uint64_t total = 0;
};
std::optional<ContentRange> parseContentRange(std::string_view v)
{
    auto number = [&](std::string_view& s, uint64_t& out) {
        size_t i = 0;
        out = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i < 19)
            out = out * 10 + uint64_t(s[i++] - '0');
        if (i == 0)
            return false;
        s.remove_prefix(i);
        return true;
    };
    while (!v.empty() && v.front() == ' ')
        v.remove_prefix(1);
    if (v.substr(0, 6) != "bytes ")
        return std::nullopt;
    v.remove_prefix(6);
    ContentRange r;
    uint64_t end = 0;
    if (!number(v, r.start) || v.empty() || v[0] != '-')
        return std::nullopt;
    v.remove_prefix(1);
    if (!number(v, end) || v.empty() || v[0] != '/')
        return std::nullopt;
    v.remove_prefix(1);
    if (!number(v, r.total))
        return std::nullopt;
    while (!v.empty() && v.front() == ' ')
        v.remove_prefix(1);
    if (!v.empty() || r.start >= r.total || (end != r.total && end != r.total - 1) || end < r.start)
        return std::nullopt;
    return r;
}

// Marks a file as being written and frees it again on every way out.
class BusyMark {
public:
    BusyMark(Store& store, std::shared_ptr<Session> session, std::string name)
        : m_store(store), m_session(std::move(session)), m_name(std::move(name))
    {
        std::lock_guard lock(m_store.mutex());
        m_held = m_session->busy.insert(m_name).second;
    }
    ~BusyMark()
    {
        if (!m_held)
            return;
        std::lock_guard lock(m_store.mutex());
        m_session->busy.erase(m_name);
    }
    bool held() const { return m_held; }

private:
    Store& m_store;
    std::shared_ptr<Session> m_session;
    std::string m_name;
    bool m_held = false;
};

// Ends a body transfer that has made no progress for a whole idle period. Lives in a shared
// pointer because its last wait may complete after the connection is gone; all of it runs on
// the connection's strand.
struct Watchdog : std::enable_shared_from_this<Watchdog> {
    Watchdog(asio::any_io_executor ex, beast::tcp_stream& stream, std::chrono::seconds idle)
        : timer(std::move(ex)), stream(stream), idle(idle)
    {
    }
    void arm()
    {
        timer.expires_after(idle);
        timer.async_wait([self = shared_from_this()](const error_code& ec) {
            if (ec || self->stopped)
                return;
            if (self->progress == self->seen) {
                error_code ignored;
                self->stream.socket().cancel(ignored);
                return;
            }
            self->seen = self->progress;
            self->arm();
        });
    }
    void stop()
    {
        stopped = true;
        timer.cancel();
    }
    asio::steady_timer timer;
    beast::tcp_stream& stream;
    std::chrono::seconds idle;
    uint64_t progress = 0;
    uint64_t seen = 0;
    bool stopped = false;
};

} // namespace

// g++ 12 pairs the memory of this coroutine's frame, which Asio's frame allocator takes from
// ::operator new, with the frame's own operator delete, and warns of a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
template <class Stream>
awaitable<bool> Connection<Stream>::handlePut(HeaderParser& hp, std::string_view rest, RequestFacts& facts, Json entry)
{
    auto& req = hp.get();
    const unsigned version = req.version();
    const bool pending = !hp.is_done();
    // Freed before any reply goes out: a client may send its next PUT of the file the moment
    // it has read this reply.
    std::optional<BusyMark> busy;
    auto refuse = [&](unsigned status, std::string why) -> awaitable<bool> {
        busy.reset();
        json_object_set_new(entry.get(), "error", json_string(why.c_str()));
        co_return co_await respond(version, status, why + "\n", "text/plain", false, std::move(entry), pending);
    };
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
        co_return co_await refuse(404, "no file name in the upload path");
    std::string sessionId(rest.substr(0, slash));
    std::string name(rest.substr(slash + 1));
    if (!Store::validName(name))
        co_return co_await refuse(400, "invalid file name");
    if (auto forced = co_await statusFault(facts, entry, version, false, pending))
        co_return *forced;
    auto session = m_shared.store.session(sessionId);
    if (!session)
        co_return co_await refuse(404, "unknown session");
    std::string state;
    {
        std::lock_guard lock(m_shared.store.mutex());
        state = session->state;
    }
    // The lock is never held across a suspension: another request would block on it.
    if (state != "open")
        co_return co_await refuse(409, "session is " + state);
    std::optional<ContentRange> range;
    if (req.count(http::field::content_range)) {
        range = parseContentRange(req[http::field::content_range]);
        if (!range)
            co_return co_await refuse(400, "malformed Content-Range");
    }
    auto length = hp.content_length();
    if (range && length && *length != range->total - range->start)
        co_return co_await refuse(400, "Content-Range does not match Content-Length");
    if (length && *length > m_shared.options.maxUploadBytes)
        co_return co_await refuse(413, "upload too large");

    busy.emplace(m_shared.store, session, name);
    if (!busy->held())
        co_return co_await refuse(409, "another upload of this file is in progress");
    fs::path file = m_shared.store.filePath(*session, name);
    ScopedFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        co_return co_await refuse(500, "cannot open the file");
    const bool created = st.st_size == 0;
    // A file still empty is not truncated: after a truncation to zero ext4 writes the file
    // back on close, which costs more than the rest of a small PUT.
    if (range) {
        if (uint64_t(st.st_size) != range->start)
            co_return co_await refuse(416, "Content-Range starts at " + std::to_string(range->start) + " but " +
                                               std::to_string(st.st_size) + " bytes are stored");
        if (::lseek(fd.get(), off_t(range->start), SEEK_SET) < 0)
            co_return co_await refuse(500, "cannot seek");
    } else if (!created && ::ftruncate(fd.get(), 0) != 0) {
        co_return co_await refuse(500, "cannot truncate the file");
    }

    FileSink sink;
    sink.fd = fd.get();
    // A PUT that starts the file hashes from its first byte; one that appends goes on with
    // the digest that saw the bytes before, if there is one.
    sink.sha1 = m_shared.store.takeDigest(*session, name, stampOf(st));
    if (!range || range->start == 0)
        sink.sha1.emplace();
    sink.dropAfter = m_shared.control.takeDrop(facts);
    if (sink.dropAfter)
        json_object_set_new(entry.get(), "fault", json_string("drop"));
    const bool keep = req.keep_alive();
    if (pending && req.count(http::field::expect) && beast::iequals(req[http::field::expect], "100-continue"))
        co_await sendContinue(version);

    error_code ec = co_await receiveBody(hp, sink);
    // A dropped or failed body leaves a shorter file that is still all hashed.
    struct stat after {};
    if (sink.sha1 && ::fstat(fd.get(), &after) == 0)
        m_shared.store.keepDigest(*session, name, std::move(*sink.sha1), stampOf(after));
    json_object_set_new(entry.get(), "stored", json_integer(json_int_t(sink.stored)));
    if (ec) {
        // A dropped connection keeps what was stored: the client resumes from there.
        if (sink.ioError)
            co_return co_await refuse(500, std::string("cannot store: ") + strerror(sink.ioError));
        if (ec == http::error::body_limit)
            co_return co_await refuse(413, "upload too large");
        json_object_set_new(entry.get(), "error",
                            json_string(sink.dropped ? "dropped by fault" : ec.message().c_str()));
        json_object_set_new(entry.get(), "status", json_integer(0));
        m_shared.control.record(std::move(entry));
        co_return false;
    }
    co_await delay(facts, entry);
    busy.reset();
    if (auto forced = co_await replyBodyFault(facts, entry, version))
        co_return *forced;
    uint64_t size = (range ? range->start : 0) + sink.stored;
    co_return co_await respond(version, created ? 201 : 200, "{\"len\":" + std::to_string(size) + "}",
                               "application/json", keep, std::move(entry));
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic pop
#endif

// Streams a PUT body into the sink. A body with a length is read straight from the stream in
// large pieces (Beast's parser would hand it over 64 KiB at a time); a chunked one goes
// through the parser. A watchdog, not a per-read timer, ends a transfer that stalls.
template <class Stream> awaitable<error_code> Connection<Stream>::receiveBody(HeaderParser& hp, FileSink& sink)
{
    error_code ec;
    if (sink.dropAfter && *sink.dropAfter == 0) {
        sink.dropped = true;
        co_return asio::error::connection_aborted;
    }
    if (hp.is_done())
        co_return ec;
    auto watchdog = std::make_shared<Watchdog>(co_await asio::this_coro::executor, lowest(), m_shared.options.idle);
    watchdog->arm();
    lowest().expires_never();
    if (auto length = hp.content_length()) {
        uint64_t remaining = *length;
        size_t buffered = size_t(std::min<uint64_t>(m_buffer.size(), remaining));
        if (buffered) {
            size_t used = sink.put(static_cast<const char*>(m_buffer.data().data()), buffered, ec);
            m_buffer.consume(used);
            remaining -= used;
        }
        // No larger than the rest of the body: a small file costs a small buffer.
        const size_t pieceSize = size_t(std::min<uint64_t>(512 * 1024, remaining));
        // A large body is hashed on a thread of its own, a few pieces behind the writes.
        constexpr uint64_t HASHED_ASIDE_FROM = 4 * 1024 * 1024;
        constexpr size_t PIECES_IN_FLIGHT = 4;
        std::optional<PieceHasher> hasher;
        if (sink.sha1 && remaining >= HASHED_ASIDE_FROM) {
            hasher.emplace(std::move(*sink.sha1), pieceSize, PIECES_IN_FLIGHT);
            sink.sha1.reset();
        }
        PieceHasher::Piece piece =
            hasher ? hasher->take() : PieceHasher::Piece{std::unique_ptr<char[]>(new char[pieceSize]), 0};
        while (!ec && remaining) {
            size_t n = co_await m_stream.async_read_some(
                asio::buffer(piece.data.get(), size_t(std::min<uint64_t>(pieceSize, remaining))),
                asio::redirect_error(use_awaitable, ec));
            watchdog->progress += n;
            error_code wec;
            piece.size = sink.put(piece.data.get(), n, wec);
            remaining -= piece.size;
            if (wec)
                ec = wec;
            if (hasher && piece.size) {
                hasher->hash(std::move(piece));
                piece = hasher->take();
            }
        }
        if (hasher)
            sink.sha1 = hasher->finish();
    } else {
        http::request_parser<UploadBody> p(std::move(hp));
        p.body_limit(m_shared.options.maxUploadBytes);
        p.get().body() = &sink;
        while (!ec && !p.is_done()) {
            size_t n = co_await http::async_read_some(m_stream, m_buffer, p, asio::redirect_error(use_awaitable, ec));
            watchdog->progress += n + 1;
        }
    }
    watchdog->stop();
    co_return ec;
}

template awaitable<bool> Connection<PlainStream>::handlePut(HeaderParser&, std::string_view, RequestFacts&, Json);
template awaitable<error_code> Connection<PlainStream>::receiveBody(HeaderParser&, FileSink&);
template awaitable<bool> Connection<TlsStream>::handlePut(HeaderParser&, std::string_view, RequestFacts&, Json);
template awaitable<error_code> Connection<TlsStream>::receiveBody(HeaderParser&, FileSink&);

} // namespace refsrv
