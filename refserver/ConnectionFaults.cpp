#include "Connection.h"

#include <zlib.h>

#include <limits>
#include <vector>

namespace refsrv {

template <class Stream> awaitable<void> Connection<Stream>::delay(const RequestFacts& facts, Json& entry)
{
    if (auto ms = m_shared.control.takeDelayMs(facts)) {
        json_object_set_new(entry.get(), "fault", json_string("delay"));
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(*ms));
        error_code ec;
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
}

// A "status" fault answers instead of the handler; nothing when none applies.
template <class Stream>
awaitable<std::optional<bool>> Connection<Stream>::statusFault(const RequestFacts& facts, Json& entry, unsigned version,
                                                               bool keep, bool bodyPending)
{
    std::string text;
    auto status = m_shared.control.takeStatus(facts, &text);
    if (!status)
        co_return std::nullopt;
    json_object_set_new(entry.get(), "fault", json_string("status"));
    co_await delay(facts, entry);
    co_return co_await respond(version, *status, text, "text/plain", keep, std::move(entry), bodyPending);
}

// A "drip" or "huge_reply" fault answers 200 with a body of its own making instead of the
// handler's reply, without a length (the end of the body is the end of the connection);
// nothing when none applies, otherwise false: the connection ends.
template <class Stream>
awaitable<std::optional<bool>> Connection<Stream>::replyBodyFault(const RequestFacts& facts, Json& entry,
                                                                  unsigned version)
{
    Json f = m_shared.control.takeReplyBodyFault(facts);
    if (!f)
        co_return std::nullopt;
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
    // A reply that starts like a session's and never ends its string; as "objects" a whole array
    // of empty objects, [{},{},...,{}] padded with spaces before its "]" to N bytes; as "blank"
    // spaces only.
    const std::string opening = "{\"result\":{\"session_id\":\"";
    const std::string shape = jsonString(f.get(), "shape").value_or("");
    const uint64_t objects = (total - 1) / 3; // "{}," each, the last without its ","
    auto bodyByte = [&](uint64_t at) {
        if (shape == "blank")
            return ' ';
        if (shape != "objects")
            return at < opening.size() ? opening[at] : 'a';
        if (at == 0 || at + 1 == total)
            return at == 0 ? '[' : ']';
        return at < 3 * objects ? "{},"[(at - 1) % 3] : ' ';
    };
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
    if (gzip)
        deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_RLE);
    for (uint64_t at = 0; !ec && (at < total || gzip);) {
        const size_t n = size_t(std::min<uint64_t>(piece.size(), total - at));
        for (size_t i = 0; i < n; ++i)
            piece[i] = bodyByte(at + i);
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
            if (out)
                co_await send(packed.data(), out);
        } while (!ec && (z.avail_in > 0 || (last && rc != Z_STREAM_END)));
        if (last)
            break;
    }
    if (gzip)
        deflateEnd(&z);
    co_return false;
}

template <class Stream>
awaitable<bool> Connection<Stream>::handleControl(HeaderParser& hp, const std::string& path, Json entry)
{
    json_object_set_new(entry.get(), "control", json_true()); // never logged
    const unsigned version = hp.get().version();
    if (!m_peer.address().is_loopback())
        co_return co_await respond(version, 403, "control is for loopback clients only\n", "text/plain", false,
                                   std::move(entry), !hp.is_done());
    auto request = co_await readSmallBody(hp, entry);
    if (!request)
        co_return false;
    const bool keep = request->keep_alive();
    const http::verb method = request->method();
    Json reply;
    unsigned status = 200;
    if (path == "/_control" && method == http::verb::post) {
        std::string error;
        Json cmd = jsonParse(request->body(), &error);
        reply = cmd ? m_shared.control.command(cmd.get())
                    : jsonOwn(json_pack("{s:b, s:s}", "ok", 0, "error", ("not JSON: " + error).c_str()));
        if (!json_is_true(json_object_get(reply.get(), "ok")))
            status = 400;
    } else if (path == "/_control" && method == http::verb::get) {
        reply = m_shared.control.pending();
    } else if (path == "/_control/log" && method == http::verb::get) {
        reply = m_shared.control.log();
    } else {
        co_return co_await respond(version, 404, "not found\n", "text/plain", keep, std::move(entry));
    }
    co_return co_await respond(version, status, jsonText(reply.get()), "application/json", keep, std::move(entry));
}

template awaitable<void> Connection<PlainStream>::delay(const RequestFacts&, Json&);
template awaitable<std::optional<bool>> Connection<PlainStream>::statusFault(const RequestFacts&, Json&, unsigned, bool,
                                                                             bool);
template awaitable<std::optional<bool>> Connection<PlainStream>::replyBodyFault(const RequestFacts&, Json&, unsigned);
template awaitable<bool> Connection<PlainStream>::handleControl(HeaderParser&, const std::string&, Json);
template awaitable<void> Connection<TlsStream>::delay(const RequestFacts&, Json&);
template awaitable<std::optional<bool>> Connection<TlsStream>::statusFault(const RequestFacts&, Json&, unsigned, bool,
                                                                           bool);
template awaitable<std::optional<bool>> Connection<TlsStream>::replyBodyFault(const RequestFacts&, Json&, unsigned);
template awaitable<bool> Connection<TlsStream>::handleControl(HeaderParser&, const std::string&, Json);

} // namespace refsrv
