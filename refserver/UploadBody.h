#pragma once
// Where a PUT's bytes go: straight into an open file as they arrive, so an upload of any size
// costs one read buffer of memory. The sink can stop after a given number of bytes (the "drop"
// fault), leaving exactly those bytes stored. Every byte written also goes into the file's
// running SHA-1, when it has one.

#include "Crypto.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

namespace refsrv {

struct FileSink {
    int fd = -1;
    std::optional<crypto::Sha1> sha1;
    uint64_t stored = 0;
    std::optional<uint64_t> dropAfter;
    bool dropped = false; // the drop fault ended the body
    int ioError = 0;      // errno of a failed write

    // Stores what it may of the bytes; sets ec when the drop limit or a write error ends the body.
    size_t put(const char* data, size_t size, boost::beast::error_code& ec)
    {
        ec = {};
        if (dropAfter) {
            uint64_t room = *dropAfter - stored;
            if (size >= room) {
                size = size_t(room);
                dropped = true;
            }
        }
        size_t used = 0;
        while (used < size) {
            ssize_t n = ::write(fd, data + used, size - used);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ioError = n < 0 ? errno : EIO;
                ec = boost::beast::error_code(ioError, boost::system::generic_category());
                return used;
            }
            if (sha1)
                sha1->update(data + used, size_t(n));
            used += size_t(n);
            stored += uint64_t(n);
        }
        if (dropped)
            ec = boost::asio::error::connection_aborted;
        return used;
    }
};

// A Beast body over a FileSink, for bodies that need the parser (chunked transfer coding).
struct UploadBody {
    using value_type = FileSink*;

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& sink) : m_sink(sink)
        {
        }

        void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec)
        {
            ec = {};
            size_t used = 0;
            for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
                 ++it) {
                used += m_sink->put(static_cast<const char*>(it->data()), it->size(), ec);
                if (ec)
                    break;
            }
            return used;
        }

        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        // The parser may make its reader before the sink is handed over: look it up on use.
        value_type& m_sink;
    };
};

} // namespace refsrv
