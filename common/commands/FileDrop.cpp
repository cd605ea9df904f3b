/*
 * Sends or receives one drop of files. The sending side collects files or in-memory contents and
 * sends their names and sizes as JSON. It then streams each item's bytes, one chunk of at most
 * BUF_SZ at a time, sending the next chunk only when the last one completes. The receiving side
 * parses the list and builds a DropWriter, which checks the list and reserves room before any
 * content is read. It then reads the content chunk by chunk into the writer and checks its pace. A
 * reason stored in m_refusal stops the reading and becomes the answer; otherwise setResp commits
 * the drop.
 */
#include "common/commands/FileDrop.h"

#include "foundation/log/Log.h"
#include "foundation/platform/Text.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace Ipc {

namespace fs = std::filesystem;

namespace {

// A client drops at its own pace: the refusals are logged as repeats.
LogRepeats& refusedDropLines()
{
    // One LogRepeats shared by every FileDrop in the process.
    static LogRepeats lines("Ipc FileDrop refusals");
    return lines;
}

} // namespace

FileDrop::FileDrop(const ProcessorPtr& p, fs::path path, AdminTest isAdmin)
    : CmdZuziBase(TAG, p), m_path(std::move(path)), m_isAdmin(std::move(isAdmin))
{
}

// The copy shares the same writer object. m_bytesSent is atomic and cannot be copied, so its
// current value is loaded.
FileDrop::FileDrop(const FileDrop& o)
    : CmdZuziBase(o), m_path(o.m_path), m_items(o.m_items), m_isAdmin(o.m_isAdmin), m_writer(o.m_writer),
      m_began(o.m_began), m_refusal(o.m_refusal), m_resp(o.m_resp), m_bytesSent(o.m_bytesSent.load())
{
}

// A file whose size cannot be read, or is 0, is skipped with a warning. Only the file name goes
// into the list, never its folders.
void FileDrop::addFileItem(const fs::path& file)
{
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec || size == 0) {
        Log::line(LogPriority::Warning) << "Ipc " << name() << " request with empty file. " << logQuoted(file)
                                        << " skipped!";
        return;
    }
    FileItem item;
    item.path = file;
    item.name = file.filename().string();
    item.size = size;
    m_items.push_back(std::move(item));
}

// A path that is not a folder, or cannot be checked, is sent as a single file. For a folder, only
// the files directly inside it are sent and subfolders are skipped. Returns false when nothing is
// left to send.
bool FileDrop::prepareReq()
{
    std::error_code ec;
    if (!fs::is_directory(m_path, ec)) {
        addFileItem(m_path);
        return !m_items.empty();
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(m_path, ec)) {
        if (entry.is_directory(ec)) {
            Log::line(LogPriority::Warning) << "Ipc " << name() << " request with sub-folders is not supported. "
                                            << logQuoted(entry.path()) << " skipped!";
            continue;
        }
        addFileItem(entry.path());
    }
    return !m_items.empty();
}

// Unlike addFileItem, empty content is kept; the size is the content's length.
void FileDrop::addMemFile(const std::string& itemName, std::string content)
{
    FileItem item;
    item.path = itemName;
    item.name = itemName;
    item.size = content.size();
    item.content = std::move(content);
    item.inMemory = true;
    m_items.push_back(std::move(item));
}

std::uint64_t FileDrop::totalBytes() const
{
    std::uint64_t total = 0;
    for (const FileItem& item : m_items)
        total += item.size;
    return total;
}

std::vector<FileDrop::DiskFile> FileDrop::diskFiles() const
{
    std::vector<DiskFile> files;
    for (const FileItem& item : m_items)
        if (!item.inMemory)
            files.push_back({item.path, item.size});
    return files;
}

json::Object FileDrop::serializeReq()
{
    json::Array files;
    for (const FileItem& item : m_items) {
        json::Object f;
        f.set("name", item.name);
        f.set("size", static_cast<unsigned long long>(item.size));
        files.append(f);
    }
    json::Object o;
    o.set("files", files);
    return o;
}

void FileDrop::sendReqDone()
{
    // Tells onTransferError that content was being sent.
    m_sendingContent = true;
    sendFilesContent();
}

// Sends the next chunk of the front item and pops the item once its last chunk is read, so an
// empty list ends the content. An item of two and a half BUF_SZ goes out as BUF_SZ, BUF_SZ and
// then the half-buffer left, and is popped on the third chunk.
void FileDrop::sendFilesContent()
{
    if (m_items.empty()) {
        m_sendingContent = false;
        CmdZuziBase::sendReqDone();
        return;
    }
    FileItem& item = m_items.front();
    const std::uint64_t pos = item.transferred;
    const std::uint64_t remaining = item.size - pos;
    const std::size_t chunk = remaining <= BUF_SZ ? static_cast<std::size_t>(remaining) : BUF_SZ;
    if (m_buf.size() < chunk)
        m_buf.resize(chunk);
    if (item.inMemory) {
        std::memcpy(m_buf.data(), item.content.data() + pos, chunk);
    } else {
        // The file is opened again for each chunk and read from the item's position.
        std::ifstream in(item.path, std::ios::binary);
        if (!in) {
            onTransferError("Failed to open " + logQuoted(item.path));
            return;
        }
        if (pos != 0)
            in.seekg(static_cast<std::streamoff>(pos));
        if (!in.read(m_buf.data(), static_cast<std::streamsize>(chunk))) {
            onTransferError("Failed to read " + logQuoted(item.path));
            return;
        }
    }
    if (remaining <= BUF_SZ) {
        if (g_LogVerbose)
            Log::line(LogPriority::Trace) << "Ipc finalizing the transfer of " << logQuoted(item.path);
        m_items.pop_front();
    } else {
        item.transferred += BUF_SZ;
    }
    // Without a broker, nothing more is sent.
    CmdBrokerI* b = brokerOrReport();
    if (b == nullptr)
        return;
    // The shared pointer keeps the command alive until the completion runs; the completion counts
    // the bytes and sends the next chunk.
    auto self = selfDrop();
    b->sendRaw(self, m_buf.data(), chunk, [self, chunk] {
        self->m_bytesSent += chunk;
        self->sendFilesContent();
    });
}

void FileDrop::deserializeReq(const json::Object& o)
{
    const json::Array files(o.get("files"));
    std::vector<DropEntry> entries;
    entries.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const json::Object f = files.at(i).asObject();
        const std::int64_t size = f.get("size").asInteger();
        // Refused before the cast, which would turn -1 into a huge unsigned size.
        if (size < 0)
            throw DropRefused("Drop refused: negative size " + std::to_string(size));
        entries.push_back({f.get("name").asString(), static_cast<std::uint64_t>(size)});
    }
    // Checks every name and size and makes the temporary item before a byte of content is read.
    m_began = std::chrono::steady_clock::now();
    const Peer& peer = socket().peer();
    try {
        // Administrator only when an admin test is given and it passes for this peer.
        m_writer = std::make_shared<DropWriter>(m_path, std::move(entries),
                                                DropPeer{peer.who(), m_isAdmin && m_isAdmin(peer)});
    } catch (const DropRefused& e) {
        // Any failure to build the writer becomes the refusal, and m_writer stays empty.
        m_refusal = e.what();
    } catch (const std::exception& e) {
        m_refusal = std::string("Drop refused: ") + e.what();
    }
    if (!m_refusal.empty())
        refusedDropLines().line(LogPriority::Warning)
            << "Ipc " << name() << " request of " << socket().peer().who() << ": " << m_refusal;
}

void FileDrop::readReqDone()
{
    if (m_refusal.empty())
        readFilesContent();
    else
        CmdZuziBase::readReqDone(); // answered at once: its content is never read
}

void FileDrop::readFilesContent()
{
    if (!m_writer || m_writer->finished()) {
        CmdZuziBase::readReqDone();
        return;
    }
    // At most one buffer, and never past the current entry, so a single read never spans two
    // entries.
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(m_writer->remainingInEntry(), BUF_SZ));
    if (m_buf.size() < chunk)
        m_buf.resize(chunk); // only once bytes are due, and never more than one chunk
    CmdBrokerI* b = brokerOrReport();
    if (b == nullptr)
        return;
    auto self = selfDrop();
    b->readRaw(self, m_buf.data(), chunk, [self, chunk] {
        try {
            self->m_writer->append(self->m_buf.data(), chunk);
            // Pace is checked only while bytes are still due, so a complete drop is never refused
            // as too slow.
            if (!self->m_writer->finished())
                self->m_writer->checkPace(std::chrono::steady_clock::now() - self->m_began);
        } catch (const std::exception& e) {
            // Answered with the reason; the content still on its way is not read.
            self->m_writer->discard();
            self->m_refusal = std::string("Drop failed: ") + e.what();
            refusedDropLines().line(LogPriority::Warning)
                << "Ipc " << self->name() << " request of " << self->socket().peer().who() << ": " << self->m_refusal;
            self->CmdZuziBase::readReqDone();
            return;
        }
        self->readFilesContent();
    });
}

void FileDrop::onTransferError(const std::string& text)
{
    // Any transfer failure discards what was received so far.
    if (m_writer)
        m_writer->discard();
    // The service answers a drop it refuses before taking its content, then closes: the answer
    // waits in the socket while the content could not be sent.
    boost::system::error_code ec;
    // When the other side has already put data in the socket while content was being sent, the
    // content is dropped and the command goes on to read that answer instead of failing.
    if (m_sendingContent && canTransmit() && socket().sock.is_open() && socket().sock.available(ec) > 0 && !ec) {
        m_sendingContent = false;
        m_items.clear();
        CmdZuziBase::sendReqDone();
        return;
    }
    CmdZuziBase::onTransferError(text);
}

// A refusal is answered with its reason. Otherwise the drop succeeds only when there is a writer
// and its commit finds a free name.
void FileDrop::setResp()
{
    if (!m_refusal.empty()) {
        m_resp = {false, m_refusal};
        return;
    }
    m_resp.ok = m_writer && m_writer->commit().has_value();
    m_resp.msg = m_resp.ok ? std::string() : "Service file operation failed. Please contact customer service for help";
}

} // namespace Ipc
