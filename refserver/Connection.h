#pragma once
// One client connection of the reference server, plain or TLS: its requests read and answered one
// after another on the connection's strand. The class is defined in three files, each compiled for
// both kinds of stream: Connection.cpp reads the requests, routes them and answers the JSON-RPC
// calls; ConnectionPut.cpp stores the PUT uploads; ConnectionFaults.cpp makes the injected faults'
// replies and serves /_control.

#include <utility> // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include "Server.h"

#include "Rpc.h"
#include "UploadBody.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace refsrv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

struct Shared {
    ServerOptions options;
    Store& store;
    Control& control;
    Rpc rpc;
};

template <class Stream> class Connection {
public:
    Connection(Stream& stream, Shared& shared, tcp::endpoint peer)
        : m_stream(stream), m_shared(shared), m_peer(std::move(peer))
    {
    }

    awaitable<void> run();

private:
    using HeaderParser = http::request_parser<http::empty_body>;

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(m_stream); }

    // Connection.cpp
    void close();
    Json newEntry(const http::request<http::empty_body>* req);
    awaitable<bool> respond(unsigned version, unsigned status, std::string body, const char* type, bool keep,
                            Json entry, bool bodyPending = false);
    awaitable<void> lingerClose();
    awaitable<bool> handle(HeaderParser& hp);
    awaitable<std::optional<http::request<http::string_body>>> readSmallBody(HeaderParser& hp, Json& entry);
    awaitable<void> sendContinue(unsigned version);

    // ConnectionPut.cpp
    awaitable<bool> handlePut(HeaderParser& hp, std::string_view rest, RequestFacts& facts, Json entry);
    awaitable<error_code> receiveBody(HeaderParser& hp, FileSink& sink);

    // ConnectionFaults.cpp
    awaitable<void> delay(const RequestFacts& facts, Json& entry);
    awaitable<std::optional<bool>> statusFault(const RequestFacts& facts, Json& entry, unsigned version, bool keep,
                                               bool bodyPending);
    awaitable<std::optional<bool>> replyBodyFault(const RequestFacts& facts, Json& entry, unsigned version);
    awaitable<bool> handleControl(HeaderParser& hp, const std::string& path, Json entry);

    Stream& m_stream;
    Shared& m_shared;
    tcp::endpoint m_peer;
    beast::flat_buffer m_buffer;
    bool m_linger = false; // a refused body is still coming: read it away before closing
};

// The two kinds of stream each of the three files compiles the class for.
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

} // namespace refsrv
