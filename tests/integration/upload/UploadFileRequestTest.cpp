// The resumable PUT on its own against refserver: resume position, header form, back-off
// cancellation and the digest fed while the bytes go out.
#include "foundation/encrypt/Sha1.h"
#include "foundation/inet/InetCfg.h"
#include "foundation/inet/ThreadInet.h"
#include "foundation/inet/UploadFileRequest.h"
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
        auto wait = [this](std::chrono::milliseconds length) -> boost::asio::awaitable<void> {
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
        Inet::ThreadInet::inst().init(Inet::InetCfg(json::Object()), Inet::InitMode{.forServer = true, .forceInit = true});
    }
    std::string url(const std::string& name) const { return server.url("direct_upload/" + session + "/" + name); }
    Inet::UploadFileRequest::ProgressCallback record(std::function<bool()> goOn = [] { return true; })
    {
        return [this, goOn](std::uint64_t sent, std::uint64_t size) {
            progress.emplace_back(sent, size);
            return goOn();
        };
    }
    std::vector<std::string> putRanges() const
    {
        std::vector<std::string> ranges;
        const rstest::Json log = server.requestLog();
        const json_t* entries = rstest::at(log.get(), {"entries"});
        for (size_t i = 0; i < json_array_size(entries); ++i)
            if (rstest::str(rstest::at(json_array_get(entries, i), {"method"})) == "PUT")
                ranges.push_back(rstest::str(rstest::at(json_array_get(entries, i), {"headers", "Content-Range"})));
        return ranges;
    }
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
    const std::string bytes = rstest::randomBytes(5000);
    writeFile(dir.path() / "doc.pdf", bytes);
    server.control(R"({"action":"drop","after_bytes":1000})");
    Encrypt::sha1 digest;
    const ItemFile doc = ItemFile::open(dir.path() / "doc.pdf");
    Inet::UploadFileRequest request(url("doc.pdf"), doc, record(),
                                    [&] { return static_cast<std::uint64_t>(server.propfind(session, "doc.pdf")); });
    request.setContentObserver([&](const char* b, std::size_t n) { digest.addData(b, n); });
    send(request);
    EXPECT_EQ(readFile(server.storedFile(session, "doc.pdf")), bytes);
    EXPECT_EQ(putRanges(), (std::vector<std::string>{"", "bytes 1000-5000/5000"}));
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{999ms})) << "one slice after the first failure";
    EXPECT_EQ(request.startPosition(), 1000u);
    EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{5000}, std::uint64_t{5000}));
    ASSERT_EQ(request.observedBytes(), 5000u) << "every byte was seen once, in order";
    digest.finalize();
    EXPECT_EQ(digest.strValue(), Encrypt::sha1(bytes).strValue());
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
            EXPECT_EQ(e.curlCode(), 0);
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
    Inet::UploadFileRequest request(url("doc.pdf"), doc,
                                    [&](std::uint64_t, std::uint64_t) { return waits.empty(); }, nullptr);
    try {
        send(request);
        FAIL() << "an upload the owner cancelled succeeded";
    } catch (const Inet::Exc& e) {
        EXPECT_NE(std::string(e.what()).find("Upload retry cancelled"), std::string::npos) << e.what();
    }
}

} // namespace
