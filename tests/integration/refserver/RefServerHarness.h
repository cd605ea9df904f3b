#pragma once
// Drives a real refserver process for its tests: a data folder with one account, start and stop,
// tokens made with the openssl program, and HTTP(S) calls through libcurl.

#include "tests/support/TestSupport.h"

#include <curl/curl.h>
#include <jansson.h>

#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rstest {

namespace fs = std::filesystem;

struct JsonRelease {
    void operator()(json_t* v) const { json_decref(v); }
};
using Json = std::unique_ptr<json_t, JsonRelease>;
Json parseJson(const std::string& text);
std::string dumpJson(const json_t* v);
// The member at a path of object keys ("result", "session_id"), or null.
const json_t* at(const json_t* v, std::initializer_list<const char*> path);
std::string str(const json_t* v); // "" unless a string
long long num(const json_t* v);   // 0 unless an integer

struct HttpRequest {
    HttpRequest(std::string method = "GET", std::string url = {}) : method(std::move(method)), url(std::move(url)) {}
    std::string method;
    std::string url;
    std::optional<std::string> body; // PUT bodies go as an upload, others as POST fields
    std::vector<std::string> headers;
    bool chunked = false; // upload of unknown size: chunked transfer coding
    fs::path caInfo;
    long timeoutMs = 30000;
};
struct HttpReply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    double seconds = 0;
};
HttpReply http(const HttpRequest& request);

std::string randomBytes(size_t n);
std::string sha1Hex(const std::string& bytes); // through the sha1sum program
std::string urlEncode(const std::string& text);

struct Account {
    std::string id;
    long long node = 0;
    long long keyId = 0;
    fs::path publicKey;
};

class RefServer {
public:
    struct Options {
        bool tls = false;
        std::vector<std::string> extraArgs;
    };
    RefServer() : RefServer(Options{}) {}
    explicit RefServer(Options options);
    ~RefServer();

    Account makeAccount(const std::string& id, long long node, long long keyId);
    const Account& account() const { return m_account; }

    void start(unsigned short port = 0); // 0: any free port
    int stop(int sig = SIGTERM);         // the exit code
    unsigned short port() const { return m_port; }
    std::string url(const std::string& path) const; // path without the leading "/"
    const fs::path& dataDir() const { return m_data; }
    // What the server holds in completed, verified sessions: file name -> each copy's bytes.
    std::map<std::string, std::vector<std::string>> verifiedDocuments() const;
    const fs::path& caFile() const { return m_ca; }
    fs::path storedFile(const std::string& session, const std::string& name) const;

    // {"time","account","node"} encrypted with the public key by `openssl pkeyutl`, base64.
    std::string token(long long time, const std::string& account, const std::string& node,
                      const fs::path& publicKey) const;
    std::string token() const; // a good one for this server's account

    HttpReply post(const std::string& path, const std::string& body) const;
    Json rpc(const std::string& method, const std::string& paramsJson, const char* versionKey = "json_rpc") const;
    std::string openSession() const; // fails the test when no session comes back
    HttpReply put(const std::string& session, const std::string& name, const std::string& bytes,
                  std::optional<std::string> contentRange = std::nullopt) const;
    long long propfind(const std::string& session, const std::string& name) const; // -1 when no "len"

    Json control(const std::string& commandJson) const;
    Json requestLog() const;

private:
    Options m_options;
    cvtest::TempDir m_dir;
    fs::path m_data;
    fs::path m_ca;
    Account m_account;
    std::unique_ptr<cvtest::ChildProcess> m_process;
    unsigned short m_port = 0;
};

} // namespace rstest
