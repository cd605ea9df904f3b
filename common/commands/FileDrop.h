#pragma once

#include "common/commands/Commands.h"
#include "common/commands/DropWriter.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Ipc {

// Sends a file, or the files of a folder, to the service: the JSON list of names and sizes, then
// the raw bytes of each file in that order, in chunks of at most BUF_SZ.
class FileDrop : public CmdZuziBase {
public:
    static constexpr std::uint8_t TAG = 10;
    static constexpr std::size_t BUF_SZ = 1'048'576;

    // Which peers are administrators, whose drops plain peers' drops in flight never keep out.
    using AdminTest = std::function<bool(const Peer&)>;

    // Client: the file or folder to send. Service: the folder the drop is received into.
    FileDrop(const ProcessorPtr& p, std::filesystem::path path, AdminTest isAdmin = {});
    explicit FileDrop(const ProcessorPtr& p) : FileDrop(p, {}) {}
    FileDrop(const FileDrop& o);
    std::string name() const override { return "\"Drop File\""; }
    Timeouts::TimeoutId reqTimeoutId() const override { return Timeouts::File; }
    void onTransferError(const std::string& text) override;
    bool endsConnection() const override { return !m_refusal.empty(); }

    // Client: collects the files to send; false when there is none.
    bool prepareReq();
    void addMemFile(const std::string& name, std::string content);
    bool droppedOK() const { return m_resp.ok; }
    const std::string& respMsg() const { return m_resp.msg; }
    const std::filesystem::path& path() const { return m_path; }
    // Client, after prepareReq: the bytes to send, and the files on disk they come from.
    std::uint64_t totalBytes() const;
    struct DiskFile {
        std::filesystem::path path;
        std::uint64_t size = 0;
    };
    std::vector<DiskFile> diskFiles() const;
    // Client, from any thread: the content bytes written so far.
    std::uint64_t bytesSent() const { return m_bytesSent; }

    // Service: moves the received item to its final name and fills the answer.
    void setResp();

private:
    struct FileItem {
        std::filesystem::path path;
        std::string name;
        std::uint64_t size = 0;
        std::uint64_t transferred = 0;
        std::string content; // in-memory items only
        bool inMemory = false;
    };

    json::Object serializeReq() override;
    void sendReqDone() override;
    void deserializeReq(const json::Object& o) override;
    void readReqDone() override;
    json::Object serializeResp() override { return m_resp.serialize(); }
    void deserializeResp(const json::Object& o) override { m_resp = OkMsg::read(o); }
    void accept(CmdProcessorZuziI& p) override { p.process(*this); }

    void addFileItem(const std::filesystem::path& file);
    void sendFilesContent();
    void readFilesContent();
    std::shared_ptr<FileDrop> selfDrop() { return std::static_pointer_cast<FileDrop>(shared_from_this()); }

    std::filesystem::path m_path;
    std::deque<FileItem> m_items;
    std::vector<char> m_buf;
    AdminTest m_isAdmin;
    std::shared_ptr<DropWriter> m_writer;
    std::chrono::steady_clock::time_point m_began; // service: when the drop's request was read
    std::string m_refusal;         // service: why the drop is not taken; answered before its content is read
    bool m_sendingContent = false; // client
    OkMsg m_resp;
    std::atomic<std::uint64_t> m_bytesSent = 0;
};

} // namespace Ipc
