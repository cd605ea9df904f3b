// The resumable PUT on its own against refserver: resume position, header form, back-off
// cancellation and the digest fed while the bytes go out.
#include "foundation/inet/UploadFileRequest.h"
#include "foundation/encrypt/Sha1.h"
#include "foundation/inet/HttpRequests.h"
#include "foundation/inet/InetCfg.h"
#include "foundation/inet/ThreadInet.h"
#include "tests/integration/refserver/RefServerHarness.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace cvtest;
using rstest::RefServer;

struct FileRequest : ::testing::Test {
    RefServer server;
    TempDir dir;
    std::string session;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    std::vector<std::chrono::milliseconds> waits; // the back-off each retry asked for

    // Runs the upload to its end, noting every wait instead of sleeping through it. A retry
    // loop that never ends fails the test instead of hanging it.
    void send(Inet::UploadFileRequest& request)
    {
        boost::asio::io_context io;
        std::exception_ptr failure;
        auto wait = [this](std::chrono::milliseconds length,
                           Inet::UploadFileRequest::WaitFor) -> boost::asio::awaitable<void> {
            waits.push_back(length);
            if (waits.size() > 20)
                throw std::runtime_error("still retrying after 20 waits");
            co_return;
        };
        boost::asio::co_spawn(io, request.send(wait), [&](std::exception_ptr e) { failure = e; });
        io.run();
        if (failure)
            std::rethrow_exception(failure);
    }

    FileRequest()
    {
        server.start();
        session = server.openSession();
        Inet::ThreadInet::inst().init(Inet::InetCfg(Inet::InetCfg::Fields{}),
                                      Inet::InitMode{.forServer = true, .forceInit = true});
    }
    std::string url(const std::string& name) const { return server.url("direct_upload/" + session + "/" + name); }
    Inet::UploadFileRequest::ProgressCallback record(std::function<bool()> goOn = [] { return true; })
    {
        return [this, goOn](std::uint64_t sent, std::uint64_t size) {
            progress.emplace_back(sent, size);
            return goOn();
        };
    }
    // One header of every PUT the server saw, in order ("" where it was not sent).
    std::vector<std::string> putHeaders(const char* header) const
    {
        std::vector<std::string> values;
        const rstest::Json log = server.requestLog();
        const json_t* entries = rstest::at(log.get(), {"entries"});
        for (size_t i = 0; i < json_array_size(entries); ++i)
            if (rstest::str(rstest::at(json_array_get(entries, i), {"method"})) == "PUT")
                values.push_back(rstest::str(rstest::at(json_array_get(entries, i), {"headers", header})));
        return values;
    }
    std::vector<std::string> putRanges() const { return putHeaders("Content-Range"); }
};

TEST_F(FileRequest, RefusesAnEmptyFile)
{
    writeFile(dir.path() / "empty.pdf", "");
    const ItemFile empty = ItemFile::open(dir.path() / "empty.pdf");
    try {
        Inet::UploadFileRequest request(url("x"), empty, record(), nullptr);
        ADD_FAILURE() << "accepted an empty file";
    } catch (const Inet::Exc& e) {
        EXPECT_NE(std::string(e.what()).find("Empty local file"), std::string::npos) << e.what();
    }
}

TEST_F(FileRequest, ResumesFromWhatTheServerHolds)
{
    // Under 64 KiB the bytes go as the request's data with its head, from there on as libcurl
    // reads them: both ways resume alike and send no Content-Type.
    for (const std::size_t size : {5000u, 65535u, 65536u, 200000u}) {
        SCOPED_TRACE(size);
        const std::string name = "doc" + std::to_string(size) + ".pdf";
        const std::string bytes = rstest::randomBytes(size);
        writeFile(dir.path() / name, bytes);
        server.control(R"({"action":"drop","after_bytes":1000})");
        // On a new connection: libcurl itself sends request data it holds again, whole, when a
        // kept-alive connection turns out dead; the resume is what is tested here.
        Inet::ThreadInet::inst().init(Inet::InetCfg(Inet::InetCfg::Fields{}), Inet::InitMode{true, false, true});
        Encrypt::sha1 digest;
        const ItemFile doc = ItemFile::open(dir.path() / name);
        progress.clear();
        waits.clear();
        Inet::UploadFileRequest request(url(name), doc, record(),
                                        [&] { return static_cast<std::uint64_t>(server.propfind(session, name)); });
        request.setContentObserver([&](const char* b, std::size_t n) { digest.addData(b, n); });
        const std::size_t putsBefore = putRanges().size();
        send(request);
        EXPECT_EQ(readFile(server.storedFile(session, name)), bytes);
        const std::vector<std::string> ranges = putRanges();
        EXPECT_EQ(std::vector<std::string>(ranges.begin() + static_cast<std::ptrdiff_t>(putsBefore), ranges.end()),
                  (std::vector<std::string>{"", "bytes 1000-" + std::to_string(size) + "/" + std::to_string(size)}));
        EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{999ms})) << "one slice after the first failure";
        EXPECT_EQ(request.startPosition(), 1000u);
        EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{size}, std::uint64_t{size}));
        ASSERT_EQ(request.observedBytes(), size) << "every byte was seen once, in order";
        digest.finalize();
        EXPECT_EQ(digest.strValue(), Encrypt::sha1(bytes).strValue());
        EXPECT_EQ(putHeaders("Content-Type").back(), "") << "a document is no form";
    }
}

TEST_F(FileRequest, TheThreadsNextCallAfterASmallPutIsAPlainPost)
{
    writeFile(dir.path() / "doc.pdf", "content");
    const ItemFile doc = ItemFile::open(dir.path() / "doc.pdf");
    Inet::UploadFileRequest put(url("doc.pdf"), doc, record(), nullptr);
    send(put);
    Inet::PostRequest post(
        server.url("publicinterface/jsonrpc"),
        json::strToObject(R"({"json_rpc":"2.0","id":1,"method":"end_session","params":{"id":")" + session + R"("}})"));
    post.make();
    const rstest::Json log = server.requestLog();
    const json_t* entries = rstest::at(log.get(), {"entries"});
    const json_t* last = json_array_get(entries, json_array_size(entries) - 1);
    EXPECT_EQ(rstest::str(rstest::at(last, {"method"})), "POST");
    EXPECT_EQ(rstest::str(rstest::at(last, {"headers", "Content-Type"})), "application/json");
}

TEST_F(FileRequest, TransientFailuresAreRetriedWithAGrowingBackOff)
{
    const std::string bytes = rstest::randomBytes(3000);
    writeFile(dir.path() / "doc.pdf", bytes);
    // 503, 500, 429 and 408 are worth another try; an unknown position keeps the old start.
    for (const int status : {503, 500, 429, 408})
        server.control(R"({"action":"status","method":"PUT","status":)" + std::to_string(status) + "}");
    const ItemFile doc = ItemFile::open(dir.path() / "doc.pdf");
    Inet::UploadFileRequest request(url("doc.pdf"), doc, record(),
                                    [] { return Inet::UploadFileRequest::UNKNOWN_POSITION; });
    send(request);
    EXPECT_EQ(putRanges(), (std::vector<std::string>(5, ""))) << "sent whole again";
    EXPECT_EQ(readFile(server.storedFile(session, "doc.pdf")), bytes);
    // 2^n - 1 slices of 999 ms.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{999ms, 2997ms, 6993ms, 14985ms}));
}

TEST_F(FileRequest, APermanentRefusalEndsTheUploadAtOnce)
{
    writeFile(dir.path() / "doc.pdf", "content");
    for (const int status : {404, 409, 413, 416}) {
        server.control(R"({"action":"status","method":"PUT","status":)" + std::to_string(status) + "}");
        const ItemFile doc = ItemFile::open(dir.path() / "doc.pdf");
        Inet::UploadFileRequest request(url("doc.pdf"), doc, record(), nullptr);
        try {
            send(request);
            ADD_FAILURE() << "stored after " << status;
        } catch (const Inet::Exc& e) {
            EXPECT_EQ(e.status(), status);
            EXPECT_EQ(e.transportCode(), 0);
        }
    }
    EXPECT_TRUE(waits.empty()) << waits.size() << " back-off waits";
    EXPECT_EQ(putRanges().size(), 4u);
}

TEST_F(FileRequest, ACancelDuringTheWaitEndsTheUpload)
{
    writeFile(dir.path() / "doc.pdf", "content");
    // Every PUT fails after the server has read 3 bytes.
    server.control(R"({"action":"drop","after_bytes":3,"count":-1})");
    // The owner stops while the upload waits for its first retry.
    const ItemFile doc = ItemFile::open(dir.path() / "doc.pdf");
    Inet::UploadFileRequest request(
        url("doc.pdf"), doc, [&](std::uint64_t, std::uint64_t) { return waits.empty(); }, nullptr);
    try {
        send(request);
        FAIL() << "an upload the owner cancelled succeeded";
    } catch (const Inet::Exc& e) {
        EXPECT_NE(std::string(e.what()).find("Upload retry cancelled"), std::string::npos) << e.what();
    }
}

} // namespace
