#pragma once
// A broker over memory: requests and responses are read from a byte string and written to
// another, every completion runs at once. Fuzzers and unit tests drive commands through it.

#include "foundation/ipc/Cmd.h"

#include <boost/asio/io_context.hpp>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace ipcfuzz {

class MemBroker : public Ipc::CmdBrokerI {
public:
    using Hook = std::function<void(const std::shared_ptr<Ipc::CmdI>&)>;

    MemBroker(const std::uint8_t* data, std::size_t size) : m_in(data), m_left(size) {}

    // Called when a command's first direction is complete (a request read, on the service side).
    Hook onRequest;
    std::string out;
    int errors = 0;
    int done = 0;

    std::size_t left() const { return m_left; }
    bool takeByte(std::uint8_t& b)
    {
        if (m_left == 0)
            return false;
        b = *m_in++;
        --m_left;
        return true;
    }
    // Attaches the command to this broker (with a socket that never carries bytes).
    void attach(Ipc::CmdI& cmd) { cmd.init4Transfer(m_socket, this); }

    void onError(const std::shared_ptr<Ipc::CmdI>&) override { ++errors; }
    void onOneDirectionDone(const std::shared_ptr<Ipc::CmdI>& cmd) override
    {
        if (onRequest)
            onRequest(cmd);
    }
    void onDone(const std::shared_ptr<Ipc::CmdI>&) override { ++done; }
    void sendRaw(const std::shared_ptr<Ipc::CmdI>&, const void* data, std::size_t size, Completion completion) override
    {
        out.append(static_cast<const char*>(data), size);
        completion();
    }
    void readRaw(const std::shared_ptr<Ipc::CmdI>& cmd, void* data, std::size_t size, Completion completion) override
    {
        if (size > m_left) {
            m_left = 0;
            cmd->onTransferError("End of file");
            return;
        }
        std::memcpy(data, m_in, size);
        m_in += size;
        m_left -= size;
        completion();
    }

private:
    const std::uint8_t* m_in;
    std::size_t m_left;
    // Commands keep their socket after the broker is gone: it belongs to a context that stays.
    static boost::asio::io_context& io()
    {
        static boost::asio::io_context context;
        return context;
    }
    std::shared_ptr<Ipc::Socket> m_socket = std::make_shared<Ipc::Socket>(io(), nullptr);
};

} // namespace ipcfuzz
