#pragma once
// One call as a request hands it to the calling thread's transport (ThreadInet::perform): what it
// sends, where the reply goes and when it ends early.

#include "foundation/inet/Exc.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Inet {

// The header lines a call sends. Every set has "Expect:" (no request waits for "100 Continue").
enum class HeaderSet {
    Plain,
    Json,          // "Content-Type: application/json"
    NoContentType, // a body given whole that is no form
};

// Where a mail goes and how the client logs in to the mail server.
struct MailEnvelope {
    enum class Login { None, DefaultCredentials, UserPassword };

    std::string sender;
    std::vector<std::string> recipients;
    bool overTls = false; // TLS required, else the mail is not sent
    Login login = Login::None;
    std::string user;
    std::string password;
};

struct Transfer {
    // Get, Post, Put and PropFind over HTTP(S); Mail sends the body over SMTP as `mail` says.
    enum class Method { Get, Post, Put, PropFind, Mail };
    // Gives 1 to `length` bytes of the body into `buffer`, 0 at its end, nothing to end the
    // transfer as aborted.
    using BodyReader = std::function<std::optional<std::size_t>(char* buffer, std::size_t length)>;
    // Takes the reply's body as it arrives, with the reply's status as known then; false ends the
    // transfer as failed.
    using ReplyTaker = std::function<bool(long status, const char* bytes, std::size_t length)>;
    // Asked about once a second while the transfer runs (also while it waits for a silent peer),
    // with the bytes received and sent so far; false ends the transfer as aborted.
    using ProgressCheck = std::function<bool(std::uint64_t received, std::uint64_t sent)>;

    Method method = Method::Get;
    std::string url;
    HeaderSet headers = HeaderSet::Plain;
    std::string extraHeader; // one more header line, for this call alone; empty: none
    // The body, given whole, or read as it is sent: `streamedBytes` bytes from `readBody` (a mail
    // is read until its end).
    std::optional<std::string_view> wholeBody;
    std::uint64_t streamedBytes = 0;
    BodyReader readBody;
    ReplyTaker takeReply;
    ProgressCheck goOn;
    // Without a deadline (a file's PUT) a call is bounded by its rate alone: it is given up when it
    // moves less than minBytesPerSec over the no-progress time (0: never).
    bool noDeadline = false;
    long minBytesPerSec = 1;
    const MailEnvelope* mail = nullptr;
};

// What came of a transfer that was made.
struct TransferOutcome {
    std::optional<Exc> failure;  // it failed on the way: the transport's text and negative code
    long status = 0;             // the reply's status (HTTP, or the mail server's last), 0 before any
    std::uint64_t bytesSent = 0; // of the body
};

// The transport's errors that requests raise themselves, for a transfer they end.
enum class TransferError {
    Aborted,  // ended by the request (a stop, a file that would not be read)
    TimedOut, // too slow
};

} // namespace Inet
