#include <utility> // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include "Server.h"

#include "Rpc.h"
#include "PieceHasher.h"
#include "UploadBody.h"

#include "foundation/ScopedFd_posix.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <iostream>
#include <limits>
#include <thread>
#include <vector>

namespace refsrv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

constexpr size_t kHeaderLimit = 16 * 1024;   // request line and headers
constexpr size_t kSmallBodyLimit = 1 << 20;  // JSON-RPC and control bodies
constexpr uint64_t kLingerLimit = 64 << 20;  // bytes of an unwanted body read away before closing

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> percentDecode(std::string_view in) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size()) return std::nullopt;
        int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += char(hi * 16 + lo);
        i += 2;
    }
    if (out.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

// "bytes START-SIZE/SIZE" (our uploader puts the file size after the dash; the standard's last byte
// index, SIZE-1, is accepted too).
struct ContentRange {
    uint64_t start = 0;
    uint64_t total = 0;
};
std::optional<ContentRange> parseContentRange(std::string_view v) {
    auto number = [&](std::string_view& s, uint64_t& out) {
        size_t i = 0;
        out = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i < 19) out = out * 10 + uint64_t(s[i++] - '0');
        if (i == 0) return false;
        s.remove_prefix(i);
        return true;
    };
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    if (v.substr(0, 6) != "bytes ") return std::nullopt;
    v.remove_prefix(6);
    ContentRange r;
    uint64_t end = 0;
    if (!number(v, r.start) || v.empty() || v[0] != '-') return std::nullopt;
    v.remove_prefix(1);
    if (!number(v, end) || v.empty() || v[0] != '/') return std::nullopt;
    v.remove_prefix(1);
    if (!number(v, r.total)) return std::nullopt;
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    if (!v.empty() || r.start >= r.total || (end != r.total && end != r.total - 1) || end < r.start) return std::nullopt;
    return r;
}

struct Shared {
    ServerOptions options;
    Store& store;
    Control& control;
    Rpc rpc;
};

// Marks a file as being written and frees it again on every way out.
class BusyMark {
public:
    BusyMark(Store& store, std::shared_ptr<Session> session, std::string name)
        : m_store(store), m_session(std::move(session)), m_name(std::move(name)) {
        std::lock_guard lock(m_store.mutex());
        m_held = m_session->busy.insert(m_name).second;
    }
    ~BusyMark() {
        if (!m_held) return;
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
        : timer(std::move(ex)), stream(stream), idle(idle) {}
    void arm() {
        timer.expires_after(idle);
        timer.async_wait([self = shared_from_this()](const error_code& ec) {
            if (ec || self->stopped) return;
            if (self->progress == self->seen) {
                error_code ignored;
                self->stream.socket().cancel(ignored);
                return;
            }
            self->seen = self->progress;
            self->arm();
        });
    }
    void stop() {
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

template <class Stream>
class Connection {
public:
    Connection(Stream& stream, Shared& shared, tcp::endpoint peer)
        : m_stream(stream), m_shared(shared), m_peer(std::move(peer)) {}

    awaitable<void> run() {
        m_buffer.reserve(64 * 1024);
        for (;;) {
            http::request_parser<http::empty_body> hp;
            hp.header_limit(kHeaderLimit);
            hp.body_limit(std::numeric_limits<std::uint64_t>::max());
            error_code ec;
            lowest().expires_after(m_shared.options.idle);
            co_await http::async_read_header(m_stream, m_buffer, hp, asio::redirect_error(use_awaitable, ec));
            if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
                ec == asio::error::connection_reset || ec == asio::error::operation_aborted || ec == asio::ssl::error::stream_truncated)
                break;
            if (ec) {
                // Malformed or oversized header: answer and close; the stream cannot be trusted.
                Json entry = newEntry(nullptr);
                json_object_set_new(entry.get(), "error", json_string(ec.message().c_str()));
                unsigned status = ec == http::error::header_limit ? 431 : 400;
                co_await respond(hp.is_header_done() ? hp.get().version() : 11, status, ec.message() + "\n",
                                 "text/plain", false, std::move(entry));
                break;
            }
            bool keep = co_await handle(hp);
            if (!keep) break;
        }
        if (m_linger) co_await lingerClose();
        close();
    }

private:
    using HeaderParser = http::request_parser<http::empty_body>;

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(m_stream); }

    void close() {
        error_code ec;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
        lowest().close();
    }

    Json newEntry(const http::request<http::empty_body>* req) {
        Json e = jsonOwn(json_pack("{s:I, s:s}", "time", json_int_t(nowMs()), "client",
                                   m_peer.address().to_string().c_str()));
        if (!req) return e;
        json_object_set_new(e.get(), "method", json_stringn(req->method_string().data(), req->method_string().size()));
        json_object_set_new(e.get(), "target", json_stringn(req->target().data(), req->target().size()));
        json_t* headers = json_object();
        for (const auto& field : *req) {
            std::string name(field.name_string());
            std::string value(field.value());
            if (json_t* prior = json_object_get(headers, name.c_str())) value = std::string(json_string_value(prior)) + ", " + value;
            json_object_set_new(headers, name.c_str(), json_stringn(value.data(), value.size()));
        }
        json_object_set_new(e.get(), "headers", headers);
        return e;
    }

    // Records the request, then sends the reply; false when the connection must end.
    awaitable<bool> respond(unsigned version, unsigned status, std::string body, const char* type, bool keep, Json entry,
                            bool bodyPending = false) {
        json_object_set_new(entry.get(), "status", json_integer(status));
        if (m_shared.options.verbose) std::cerr << "refserver: " << jsonText(entry.get()) << "\n";
        if (!json_object_get(entry.get(), "control")) m_shared.control.record(std::move(entry));
        http::response<http::string_body> res{http::status(status), version};
        res.set(http::field::server, "refserver");
        res.set(http::field::content_type, type);
        res.keep_alive(keep && !bodyPending);
        res.body() = std::move(body);
        res.prepare_payload();
        error_code ec;
        lowest().expires_after(m_shared.options.idle);
        co_await http::async_write(m_stream, res, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return false;
        // The handler's state (a busy file, say) goes before the lingering close, in run().
        m_linger = bodyPending;
        co_return res.keep_alive();
    }

    // After refusing a request whose body is still coming, read a bounded amount of it away so
    // that closing does not reset the connection before the client has read the reply.
    awaitable<void> lingerClose() {
        error_code ec;
        lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
        lowest().expires_after(std::chrono::seconds(2));
        std::vector<char> junk(64 * 1024);
        uint64_t total = m_buffer.size();
        m_buffer.consume(m_buffer.size());
        while (!ec && total < kLingerLimit) {
            size_t n = co_await lowest().async_read_some(asio::buffer(junk), asio::redirect_error(use_awaitable, ec));
            total += n;
        }
    }

    awaitable<void> delay(const RequestFacts& facts, Json& entry) {
        if (auto ms = m_shared.control.takeDelayMs(facts)) {
            json_object_set_new(entry.get(), "fault", json_string("delay"));
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(std::chrono::milliseconds(*ms));
            error_code ec;
            co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        }
    }

    awaitable<bool> handle(HeaderParser& hp) {
        auto& req = hp.get();
        const unsigned version = req.version();
        Json entry = newEntry(&req);
        std::string_view target = req.target();
        std::string_view rawPath = target.substr(0, target.find('?'));
        auto path = percentDecode(rawPath);
        const bool bodyPending = !hp.is_done();
        if (!path || path->empty() || (*path)[0] != '/') {
            json_object_set_new(entry.get(), "error", json_string("bad request target"));
            co_return co_await respond(version, 400, "bad request target\n", "text/plain", false, std::move(entry), bodyPending);
        }
        json_object_set_new(entry.get(), "path", json_stringn(path->data(), path->size()));
        RequestFacts facts{std::string(req.method_string()), *path, ""};

        if (*path == "/_control" || path->rfind("/_control/", 0) == 0)
            co_return co_await handleControl(hp, *path, std::move(entry));

        constexpr std::string_view uploadPrefix = "/direct_upload/";
        if (req.method() == http::verb::put && path->rfind(uploadPrefix, 0) == 0)
            co_return co_await handlePut(hp, path->substr(uploadPrefix.size()), facts, std::move(entry));

        // Everything else carries at most a small body: read it whole.
        auto request = co_await readSmallBody(hp, entry);
        if (!request) co_return false;
        const std::string& body = request->body();
        const bool keep = request->keep_alive();
        const http::verb method = request->method();

        if (*path == "/publicinterface/jsonrpc" && method == http::verb::post) {
            Rpc::Call call = m_shared.rpc.parse(body);
            facts.rpc = call.method;
            // The entry goes to the log, which other threads read: it holds copies (see Json.h).
            if (call.request) json_object_set_new(entry.get(), "json", json_deep_copy(call.request.get()));
            else json_object_set_new(entry.get(), "body", json_stringn(body.data(), std::min<size_t>(body.size(), 4096)));
            if (!call.method.empty()) json_object_set_new(entry.get(), "rpc", json_string(call.method.c_str()));
            if (auto forced = co_await statusFault(facts, entry, version, keep, false)) co_return *forced;
            if (auto forced = co_await replyBodyFault(facts, entry, version)) co_return *forced;
            Json reply = m_shared.rpc.handle(call, facts);
            if (json_t* err = json_object_get(reply.get(), "error"))
                json_object_set_new(entry.get(), "error", json_deep_copy(err));
            co_await delay(facts, entry);
            co_return co_await respond(version, 200, jsonText(reply.get()), "application/json", keep, std::move(entry));
        }
        if (auto forced = co_await statusFault(facts, entry, version, keep, false)) co_return *forced;
        co_await delay(facts, entry);
        if (*path == "/publicinterface/conn_test" && (method == http::verb::get || method == http::verb::head))
            co_return co_await respond(version, 200, "Corvane Zuzi reference upload server: connection OK\n", "text/plain",
                                       keep, std::move(entry));
        if (*path == "/publicinterface/jsonrpc" || *path == "/publicinterface/conn_test")
            co_return co_await respond(version, 405, "method not allowed\n", "text/plain", keep, std::move(entry));
        co_return co_await respond(version, 404, "not found\n", "text/plain", keep, std::move(entry));
    }

    // The request with its whole body, which must be small; nothing when it was too large (and
    // so answered) or the peer went away: the connection ends either way.
    awaitable<std::optional<http::request<http::string_body>>> readSmallBody(HeaderParser& hp, Json& entry) {
        const unsigned version = hp.get().version();
        auto tooLarge = [&]() -> awaitable<std::optional<http::request<http::string_body>>> {
            json_object_set_new(entry.get(), "error", json_string("body too large"));
            co_await respond(version, 413, "body too large\n", "text/plain", false, std::move(entry), true);
            co_return std::nullopt;
        };
        // The parser checks its limit against Content-Length only while reading the header.
        if (hp.content_length() && *hp.content_length() > kSmallBodyLimit) co_return co_await tooLarge();
        http::request_parser<http::string_body> p(std::move(hp));
        p.body_limit(kSmallBodyLimit);
        if (!p.is_done()) {
            if (p.get().count(http::field::expect) && beast::iequals(p.get()[http::field::expect], "100-continue"))
                co_await sendContinue(version);
            error_code ec;
            lowest().expires_after(m_shared.options.idle);
            co_await http::async_read(m_stream, m_buffer, p, asio::redirect_error(use_awaitable, ec));
            if (ec == http::error::body_limit) co_return co_await tooLarge();
            if (ec) co_return std::nullopt;
        }
        co_return p.release();
    }

    // A "status" fault answers instead of the handler; nothing when none applies.
    awaitable<std::optional<bool>> statusFault(const RequestFacts& facts, Json& entry, unsigned version, bool keep,
                                               bool bodyPending) {
        std::string text;
        auto status = m_shared.control.takeStatus(facts, &text);
        if (!status) co_return std::nullopt;
        json_object_set_new(entry.get(), "fault", json_string("status"));
        co_await delay(facts, entry);
        co_return co_await respond(version, *status, text, "text/plain", keep, std::move(entry), bodyPending);
    }

    // A "drip" or "huge_reply" fault answers 200 with a body of its own making instead of the
    // handler's reply, without a length (the end of the body is the end of the connection);
    // nothing when none applies, otherwise false: the connection ends.
    awaitable<std::optional<bool>> replyBodyFault(const RequestFacts& facts, Json& entry, unsigned version) {
        Json f = m_shared.control.takeReplyBodyFault(facts);
        if (!f) co_return std::nullopt;
        const std::string action = jsonString(f.get(), "action").value_or("");
        const json_t* bytes = json_object_get(f.get(), "bytes");
        const uint64_t total = bytes ? uint64_t(json_integer_value(bytes)) : std::numeric_limits<uint64_t>::max();
        const bool gzip = json_is_true(json_object_get(f.get(), "gzip"));
        json_object_set_new(entry.get(), "fault", json_string(action.c_str()));
        json_object_set_new(entry.get(), "status", json_integer(200));
        m_shared.control.record(std::move(entry));

        error_code ec;
        auto send = [&](const void* data, size_t size) -> awaitable<void> {
            lowest().expires_after(m_shared.options.idle);
            co_await asio::async_write(m_stream, asio::buffer(data, size), asio::redirect_error(use_awaitable, ec));
        };
        const std::string head = "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10) +
                                 " 200 OK\r\nServer: refserver\r\nContent-Type: application/json\r\n" +
                                 (gzip ? "Content-Encoding: gzip\r\n" : "") + "Connection: close\r\n\r\n";
        co_await send(head.data(), head.size());
        // A reply that starts like a session's and never ends its string.
        const std::string opening = "{\"result\":{\"session_id\":\"";
        auto bodyByte = [&](uint64_t at) { return at < opening.size() ? opening[at] : 'a'; };
        if (action == "drip") {
            const auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(1.0 / json_number_value(json_object_get(f.get(), "bytes_per_sec"))));
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (uint64_t at = 0; !ec && at < total; ++at) {
                const char byte = bodyByte(at);
                co_await send(&byte, 1);
                timer.expires_after(pause);
                co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
            }
            co_return false;
        }
        std::vector<char> piece(64 * 1024), packed(64 * 1024);
        z_stream z{};
        if (gzip) deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_RLE);
        for (uint64_t at = 0; !ec && (at < total || gzip);) {
            const size_t n = size_t(std::min<uint64_t>(piece.size(), total - at));
            for (size_t i = 0; i < n; ++i) piece[i] = bodyByte(at + i);
            at += n;
            if (!gzip) {
                co_await send(piece.data(), n);
                continue;
            }
            z.next_in = reinterpret_cast<Bytef*>(piece.data());
            z.avail_in = unsigned(n);
            const bool last = at >= total;
            int rc = Z_OK;
            do {
                z.next_out = reinterpret_cast<Bytef*>(packed.data());
                z.avail_out = unsigned(packed.size());
                rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
                const size_t out = packed.size() - z.avail_out;
                if (out) co_await send(packed.data(), out);
            } while (!ec && (z.avail_in > 0 || (last && rc != Z_STREAM_END)));
            if (last) break;
        }
        if (gzip) deflateEnd(&z);
        co_return false;
    }

    awaitable<void> sendContinue(unsigned version) {
        http::response<http::empty_body> cont{http::status::continue_, version};
        error_code ec;
        co_await http::async_write(m_stream, cont, asio::redirect_error(use_awaitable, ec));
    }

    awaitable<bool> handlePut(HeaderParser& hp, std::string_view rest, RequestFacts& facts, Json entry) {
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
        if (slash == std::string_view::npos) co_return co_await refuse(404, "no file name in the upload path");
        std::string sessionId(rest.substr(0, slash));
        std::string name(rest.substr(slash + 1));
        if (!Store::validName(name)) co_return co_await refuse(400, "invalid file name");
        if (auto forced = co_await statusFault(facts, entry, version, false, pending)) co_return *forced;
        auto session = m_shared.store.session(sessionId);
        if (!session) co_return co_await refuse(404, "unknown session");
        std::string state;
        {
            std::lock_guard lock(m_shared.store.mutex());
            state = session->state;
        }
        // The lock is never held across a suspension: another request would block on it.
        if (state != "open") co_return co_await refuse(409, "session is " + state);
        std::optional<ContentRange> range;
        if (req.count(http::field::content_range)) {
            range = parseContentRange(req[http::field::content_range]);
            if (!range) co_return co_await refuse(400, "malformed Content-Range");
        }
        auto length = hp.content_length();
        if (range && length && *length != range->total - range->start)
            co_return co_await refuse(400, "Content-Range does not match Content-Length");
        if (length && *length > m_shared.options.maxUploadBytes) co_return co_await refuse(413, "upload too large");

        busy.emplace(m_shared.store, session, name);
        if (!busy->held()) co_return co_await refuse(409, "another upload of this file is in progress");
        fs::path file = m_shared.store.filePath(*session, name);
        ScopedFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        struct stat st {};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) co_return co_await refuse(500, "cannot open the file");
        const bool created = st.st_size == 0;
        // A file still empty is not truncated: after a truncation to zero ext4 writes the file
        // back on close, which costs more than the rest of a small PUT.
        if (range) {
            if (uint64_t(st.st_size) != range->start)
                co_return co_await refuse(416, "Content-Range starts at " + std::to_string(range->start) + " but " +
                                                   std::to_string(st.st_size) + " bytes are stored");
            if (::lseek(fd.get(), off_t(range->start), SEEK_SET) < 0) co_return co_await refuse(500, "cannot seek");
        } else if (!created && ::ftruncate(fd.get(), 0) != 0) {
            co_return co_await refuse(500, "cannot truncate the file");
        }

        FileSink sink;
        sink.fd = fd.get();
        // A PUT that starts the file hashes from its first byte; one that appends goes on with
        // the digest that saw the bytes before, if there is one.
        sink.sha1 = m_shared.store.takeDigest(*session, name, stampOf(st));
        if (!range || range->start == 0) sink.sha1.emplace();
        sink.dropAfter = m_shared.control.takeDrop(facts);
        if (sink.dropAfter) json_object_set_new(entry.get(), "fault", json_string("drop"));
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
            if (sink.ioError) co_return co_await refuse(500, std::string("cannot store: ") + strerror(sink.ioError));
            if (ec == http::error::body_limit) co_return co_await refuse(413, "upload too large");
            json_object_set_new(entry.get(), "error", json_string(sink.dropped ? "dropped by fault" : ec.message().c_str()));
            json_object_set_new(entry.get(), "status", json_integer(0));
            m_shared.control.record(std::move(entry));
            co_return false;
        }
        co_await delay(facts, entry);
        busy.reset();
        if (auto forced = co_await replyBodyFault(facts, entry, version)) co_return *forced;
        uint64_t size = (range ? range->start : 0) + sink.stored;
        co_return co_await respond(version, created ? 201 : 200, "{\"len\":" + std::to_string(size) + "}",
                                   "application/json", keep, std::move(entry));
    }

    // Streams a PUT body into the sink. A body with a length is read straight from the stream in
    // large pieces (Beast's parser would hand it over 64 KiB at a time); a chunked one goes
    // through the parser. A watchdog, not a per-read timer, ends a transfer that stalls.
    awaitable<error_code> receiveBody(HeaderParser& hp, FileSink& sink) {
        error_code ec;
        if (sink.dropAfter && *sink.dropAfter == 0) {
            sink.dropped = true;
            co_return asio::error::connection_aborted;
        }
        if (hp.is_done()) co_return ec;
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
            PieceHasher::Piece piece = hasher ? hasher->take() : PieceHasher::Piece{std::unique_ptr<char[]>(new char[pieceSize]), 0};
            while (!ec && remaining) {
                size_t n = co_await m_stream.async_read_some(asio::buffer(piece.data.get(), size_t(std::min<uint64_t>(pieceSize, remaining))),
                                                             asio::redirect_error(use_awaitable, ec));
                watchdog->progress += n;
                error_code wec;
                piece.size = sink.put(piece.data.get(), n, wec);
                remaining -= piece.size;
                if (wec) ec = wec;
                if (hasher && piece.size) {
                    hasher->hash(std::move(piece));
                    piece = hasher->take();
                }
            }
            if (hasher) sink.sha1 = hasher->finish();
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

    awaitable<bool> handleControl(HeaderParser& hp, const std::string& path, Json entry) {
        json_object_set_new(entry.get(), "control", json_true()); // never logged
        const unsigned version = hp.get().version();
        if (!m_peer.address().is_loopback())
            co_return co_await respond(version, 403, "control is for loopback clients only\n", "text/plain", false,
                                       std::move(entry), !hp.is_done());
        auto request = co_await readSmallBody(hp, entry);
        if (!request) co_return false;
        const bool keep = request->keep_alive();
        const http::verb method = request->method();
        Json reply;
        unsigned status = 200;
        if (path == "/_control" && method == http::verb::post) {
            std::string error;
            Json cmd = jsonParse(request->body(), &error);
            reply = cmd ? m_shared.control.command(cmd.get())
                        : jsonOwn(json_pack("{s:b, s:s}", "ok", 0, "error", ("not JSON: " + error).c_str()));
            if (!json_is_true(json_object_get(reply.get(), "ok"))) status = 400;
        } else if (path == "/_control" && method == http::verb::get) {
            reply = m_shared.control.pending();
        } else if (path == "/_control/log" && method == http::verb::get) {
            reply = m_shared.control.log();
        } else {
            co_return co_await respond(version, 404, "not found\n", "text/plain", keep, std::move(entry));
        }
        co_return co_await respond(version, status, jsonText(reply.get()), "application/json", keep, std::move(entry));
    }

    Stream& m_stream;
    Shared& m_shared;
    tcp::endpoint m_peer;
    beast::flat_buffer m_buffer;
    bool m_linger = false; // a refused body is still coming: read it away before closing
};

awaitable<void> servePlain(beast::tcp_stream stream, Shared& shared, tcp::endpoint peer) {
    try {
        Connection<beast::tcp_stream> c(stream, shared, peer);
        co_await c.run();
    } catch (const std::exception& e) {
        std::cerr << "refserver: connection from " << peer << " failed: " << e.what() << "\n";
    }
}

awaitable<void> serveTls(beast::ssl_stream<beast::tcp_stream> stream, Shared& shared, tcp::endpoint peer) {
    try {
        error_code ec;
        beast::get_lowest_layer(stream).expires_after(shared.options.idle);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        Connection<beast::ssl_stream<beast::tcp_stream>> c(stream, shared, peer);
        co_await c.run();
    } catch (const std::exception& e) {
        std::cerr << "refserver: connection from " << peer << " failed: " << e.what() << "\n";
    }
}

} // namespace

struct Server::Impl {
    Impl(ServerOptions options, Store& store, Control& control)
        : shared{std::move(options), store, control, Rpc(store, control)},
          io(int(shared.options.threads)),
          acceptor(io),
          signals(io, SIGINT, SIGTERM) {}

    awaitable<void> acceptLoop() {
        for (;;) {
            error_code ec;
            auto socket = co_await acceptor.async_accept(asio::make_strand(io), asio::redirect_error(use_awaitable, ec));
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (ec) continue; // e.g. out of descriptors for a moment
            socket.set_option(tcp::no_delay(true), ec);
            tcp::endpoint peer = socket.remote_endpoint(ec);
            if (ec) continue;
            beast::tcp_stream stream(std::move(socket));
            auto executor = stream.get_executor();
            if (tls) asio::co_spawn(executor, serveTls(beast::ssl_stream<beast::tcp_stream>(std::move(stream), *tls), shared, peer), asio::detached);
            else asio::co_spawn(executor, servePlain(std::move(stream), shared, peer), asio::detached);
        }
    }

    Shared shared;
    asio::io_context io;
    tcp::acceptor acceptor;
    asio::signal_set signals;
    std::unique_ptr<asio::ssl::context> tls;
};

Server::Server(ServerOptions options, Store& store, Control& control)
    : m_impl(std::make_unique<Impl>(std::move(options), store, control)) {}

Server::~Server() = default;

unsigned short Server::listen() {
    auto& o = m_impl->shared.options;
    if (!o.tlsCert.empty()) {
        auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        ctx->use_certificate_chain_file(o.tlsCert.string());
        ctx->use_private_key_file(o.tlsKey.string(), asio::ssl::context::pem);
        m_impl->tls = std::move(ctx);
    }
    tcp::endpoint ep(asio::ip::make_address(o.host), o.port);
    auto& acc = m_impl->acceptor;
    acc.open(ep.protocol());
    acc.set_option(asio::socket_base::reuse_address(true));
    if (ep.address().is_v6()) acc.set_option(asio::ip::v6_only(false));
    acc.bind(ep);
    acc.listen(asio::socket_base::max_listen_connections);
    return acc.local_endpoint().port();
}

void Server::run() {
    auto& impl = *m_impl;
    impl.signals.async_wait([&impl](const error_code& ec, int) {
        if (ec) return;
        error_code ignored;
        impl.acceptor.close(ignored);
        impl.io.stop();
    });
    asio::co_spawn(impl.acceptor.get_executor(), impl.acceptLoop(), asio::detached);
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < impl.shared.options.threads; ++i) threads.emplace_back([&impl] { impl.io.run(); });
    impl.io.run();
    for (auto& t : threads) t.join();
}

} // namespace refsrv
