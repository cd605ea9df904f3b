/*
 * Serves one HTTP connection, plain or TLS, as a coroutine that loops over requests on the same
 * stream until the peer leaves, a reply drops keep-alive or a write fails. Each header is read
 * under a size limit and an idle timeout. The percent-decoded path then routes it to control,
 * direct upload, JSON-RPC, the connection test or 404. Every request becomes a JSON entry sent to
 * stderr when verbose and, unless it is a control entry, recorded before the reply is written. A
 * refusal sent while the body is still arriving sets m_linger, and run() then drains part of that
 * body before closing.
 */
#include "Connection.h"

#include <iostream>
#include <limits>
#include <vector>

namespace refsrv {

namespace {

constexpr size_t kHeaderLimit = 16 * 1024;  // request line and headers
constexpr size_t kSmallBodyLimit = 1 << 20; // JSON-RPC and control bodies
// 64 MiB, counting bytes already buffered, which lingerClose reads away before giving up.
constexpr uint64_t kLingerLimit = 64 << 20; // bytes of an unwanted body read away before closing

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Returns nothing for an escape cut short, a non-hex digit or a decoded NUL. For example "/a%2Fb"
// gives "/a/b", and "/a%4" fails because i + 2 reaches the end.
std::optional<std::string> percentDecode(std::string_view in)
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size())
            return std::nullopt;
        int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += char(hi * 16 + lo);
        i += 2;
    }
    if (out.find('\0') != std::string::npos)
        return std::nullopt;
    return out;
}

} // namespace

template <class Stream> awaitable<void> Connection<Stream>::run()
{
    m_buffer.reserve(64 * 1024);
    for (;;) {
        http::request_parser<http::empty_body> hp;
        hp.header_limit(kHeaderLimit);
        // No body limit on the header parser: each route sets its own, so a large PUT is not
        // refused here.
        hp.body_limit(std::numeric_limits<std::uint64_t>::max());
        error_code ec;
        // Armed before every header read, so an idle keep-alive client is dropped after
        // options.idle.
        lowest().expires_after(m_shared.options.idle);
        co_await http::async_read_header(m_stream, m_buffer, hp, asio::redirect_error(use_awaitable, ec));
        // The peer left, timed out or the read was cancelled: end quietly, with nothing to answer.
        if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
            ec == asio::ssl::error::stream_truncated)
            break;
        if (ec) {
            // Malformed or oversized header: answer and close; the stream cannot be trusted.
            Json entry = newEntry(nullptr);
            json_object_set_new(entry.get(), "error", json_string(ec.message().c_str()));
            unsigned status = ec == http::error::header_limit ? 431 : 400;
            // Falls back to HTTP/1.1 (11) when the header never parsed far enough to give a
            // version.
            co_await respond(hp.is_header_done() ? hp.get().version() : 11, status, ec.message() + "\n", "text/plain",
                             false, std::move(entry));
            break;
        }
        bool keep = co_await handle(hp);
        if (!keep)
            break;
    }
    if (m_linger)
        co_await lingerClose();
    close();
}

template <class Stream> void Connection<Stream>::close()
{
    error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
}

template <class Stream> Json Connection<Stream>::newEntry(const http::request<http::empty_body>* req)
{
    // Every entry starts with the wall-clock time in milliseconds and the client address.
    Json e =
        jsonOwn(json_pack("{s:I, s:s}", "time", json_int_t(nowMs()), "client", m_peer.address().to_string().c_str()));
    if (!req)
        return e;
    json_object_set_new(e.get(), "method", json_stringn(req->method_string().data(), req->method_string().size()));
    json_object_set_new(e.get(), "target", json_stringn(req->target().data(), req->target().size()));
    json_t* headers = json_object();
    for (const auto& field : *req) {
        std::string name(field.name_string());
        std::string value(field.value());
        // Repeated fields share one key with their values joined, so two Accept lines "a" and "b"
        // log as "a, b".
        if (json_t* prior = json_object_get(headers, name.c_str()))
            value = std::string(json_string_value(prior)) + ", " + value;
        json_object_set_new(headers, name.c_str(), json_stringn(value.data(), value.size()));
    }
    json_object_set_new(e.get(), "headers", headers);
    return e;
}

// Records the request, then sends the reply; false when the connection must end.
template <class Stream>
awaitable<bool> Connection<Stream>::respond(unsigned version, unsigned status, std::string body, const char* type,
                                            bool keep, Json entry, bool bodyPending)
{
    json_object_set_new(entry.get(), "status", json_integer(status));
    if (m_shared.options.verbose)
        std::cerr << "refserver: " << jsonText(entry.get()) << "\n";
    if (!json_object_get(entry.get(), "control"))
        m_shared.control.record(std::move(entry));
    http::response<http::string_body> res{http::status(status), version};
    res.set(http::field::server, "refserver");
    res.set(http::field::content_type, type);
    // With body bytes still unread, keep-alive is turned off, since those bytes would otherwise be
    // parsed as the next request.
    res.keep_alive(keep && !bodyPending);
    res.body() = std::move(body);
    res.prepare_payload();
    error_code ec;
    lowest().expires_after(m_shared.options.idle);
    co_await http::async_write(m_stream, res, asio::redirect_error(use_awaitable, ec));
    if (ec)
        co_return false;
    // The handler's state (a busy file, say) goes before the lingering close, in run().
    m_linger = bodyPending;
    co_return res.keep_alive();
}

// After refusing a request whose body is still coming, read a bounded amount of it away so
// that closing does not reset the connection before the client has read the reply.
template <class Stream> awaitable<void> Connection<Stream>::lingerClose()
{
    error_code ec;
    // Only the sending side is shut down, so the reply is delivered while the rest of the body is
    // read for at most 2 seconds.
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest().expires_after(std::chrono::seconds(2));
    std::vector<char> junk(64 * 1024);
    uint64_t total = m_buffer.size();
    m_buffer.consume(m_buffer.size());
    // Ends on any error, including end of file or the 2-second timeout, or once the limit is
    // reached.
    while (!ec && total < kLingerLimit) {
        size_t n = co_await lowest().async_read_some(asio::buffer(junk), asio::redirect_error(use_awaitable, ec));
        total += n;
    }
}

template <class Stream> awaitable<bool> Connection<Stream>::handle(HeaderParser& hp)
{
    auto& req = hp.get();
    const unsigned version = req.version();
    Json entry = newEntry(&req);
    std::string_view target = req.target();
    // The query is cut off before decoding, so an encoded "%3F" becomes part of the path and does
    // not start a query.
    std::string_view rawPath = target.substr(0, target.find('?'));
    auto path = percentDecode(rawPath);
    // The header parser is not done while a body is still expected from the client.
    const bool bodyPending = !hp.is_done();
    if (!path || path->empty() || (*path)[0] != '/') {
        json_object_set_new(entry.get(), "error", json_string("bad request target"));
        co_return co_await respond(version, 400, "bad request target\n", "text/plain", false, std::move(entry),
                                   bodyPending);
    }
    json_object_set_new(entry.get(), "path", json_stringn(path->data(), path->size()));
    RequestFacts facts{std::string(req.method_string()), *path, ""};

    // Matches "/_control" exactly or anything below "/_control/"; "/_controlx" falls through to
    // the other routes.
    if (*path == "/_control" || path->rfind("/_control/", 0) == 0)
        co_return co_await handleControl(hp, *path, std::move(entry));

    constexpr std::string_view uploadPrefix = "/direct_upload/";
    // Only a PUT is streamed; the rest of the path after the prefix is passed on as the upload's
    // name.
    if (req.method() == http::verb::put && path->rfind(uploadPrefix, 0) == 0)
        co_return co_await handlePut(hp, path->substr(uploadPrefix.size()), facts, std::move(entry));

    // Everything else carries at most a small body: read it whole.
    auto request = co_await readSmallBody(hp, entry);
    if (!request)
        co_return false;
    const std::string& body = request->body();
    const bool keep = request->keep_alive();
    const http::verb method = request->method();

    if (*path == "/publicinterface/jsonrpc" && method == http::verb::post) {
        Rpc::Call call = m_shared.rpc.parse(body);
        facts.rpc = call.method;
        // The entry goes to the log, which other threads read: it holds copies (see Json.h).
        if (call.request)
            json_object_set_new(entry.get(), "json", json_deep_copy(call.request.get()));
        else
            json_object_set_new(entry.get(), "body", json_stringn(body.data(), std::min<size_t>(body.size(), 4096)));
        if (!call.method.empty())
            json_object_set_new(entry.get(), "rpc", json_string(call.method.c_str()));
        // A fault may force a reply instead of the normal one; the status fault is checked first,
        // and the handler runs only when neither fault applies.
        if (auto forced = co_await statusFault(facts, entry, version, keep, false))
            co_return *forced;
        if (auto forced = co_await replyBodyFault(facts, entry, version))
            co_return *forced;
        Json reply = m_shared.rpc.handle(call, facts);
        if (json_t* err = json_object_get(reply.get(), "error"))
            json_object_set_new(entry.get(), "error", json_deep_copy(err));
        co_await delay(facts, entry);
        co_return co_await respond(version, 200, jsonText(reply.get()), "application/json", keep, std::move(entry));
    }
    // Faults and the delay also apply to the connection test, 405 and 404 replies, not only to
    // JSON-RPC.
    if (auto forced = co_await statusFault(facts, entry, version, keep, false))
        co_return *forced;
    co_await delay(facts, entry);
    if (*path == "/publicinterface/conn_test" && (method == http::verb::get || method == http::verb::head))
        co_return co_await respond(version, 200, "Corvane Zuzi reference upload server: connection OK\n", "text/plain",
                                   keep, std::move(entry));
    // A known path used with the wrong method gets 405 rather than 404.
    if (*path == "/publicinterface/jsonrpc" || *path == "/publicinterface/conn_test")
        co_return co_await respond(version, 405, "method not allowed\n", "text/plain", keep, std::move(entry));
    co_return co_await respond(version, 404, "not found\n", "text/plain", keep, std::move(entry));
}

// The request with its whole body, which must be small; nothing when it was too large (and
// so answered) or the peer went away: the connection ends either way.
template <class Stream>
awaitable<std::optional<http::request<http::string_body>>> Connection<Stream>::readSmallBody(HeaderParser& hp,
                                                                                             Json& entry)
{
    const unsigned version = hp.get().version();
    auto tooLarge = [&]() -> awaitable<std::optional<http::request<http::string_body>>> {
        json_object_set_new(entry.get(), "error", json_string("body too large"));
        co_await respond(version, 413, "body too large\n", "text/plain", false, std::move(entry), true);
        co_return std::nullopt;
    };
    // The parser checks its limit against Content-Length only while reading the header.
    if (hp.content_length() && *hp.content_length() > kSmallBodyLimit)
        co_return co_await tooLarge();
    // The string-body parser takes over the parsed header and the parser's state, so reading
    // continues where the header ended.
    http::request_parser<http::string_body> p(std::move(hp));
    p.body_limit(kSmallBodyLimit);
    if (!p.is_done()) {
        // The client may wait for this interim reply before sending its body, so it goes out only
        // when body bytes are still due.
        if (p.get().count(http::field::expect) && beast::iequals(p.get()[http::field::expect], "100-continue"))
            co_await sendContinue(version);
        error_code ec;
        lowest().expires_after(m_shared.options.idle);
        co_await http::async_read(m_stream, m_buffer, p, asio::redirect_error(use_awaitable, ec));
        // Reached for bodies without Content-Length, such as chunked ones, that pass 1 MiB while
        // being read.
        if (ec == http::error::body_limit)
            co_return co_await tooLarge();
        if (ec)
            co_return std::nullopt;
    }
    co_return p.release();
}

template <class Stream> awaitable<void> Connection<Stream>::sendContinue(unsigned version)
{
    http::response<http::empty_body> cont{http::status::continue_, version};
    error_code ec;
    // A write error is not reported here; the body read that follows fails on the same stream.
    co_await http::async_write(m_stream, cont, asio::redirect_error(use_awaitable, ec));
}

// Explicit instantiations, since the member templates are defined only in this file.
template class Connection<PlainStream>;
template class Connection<TlsStream>;

} // namespace refsrv
