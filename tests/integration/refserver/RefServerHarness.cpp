/*
 * Runs refserver as a child process with its own temporary data folder, and talks to it through
 * libcurl so tests check the server from outside. The constructor creates one account with
 * refserver --init-account, plus a throw-away CA when TLS is asked for. start launches the server
 * and reads its port from a file the server writes. The token, rpc, put, propfind and control
 * helpers build their requests on top of http, which performs one blocking request per call.
 * Tokens and digests come from the openssl and sha1sum programs, and parsed JSON is held in Json,
 * which releases it.
 */
#include "RefServerHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>

namespace rstest {

Json parseJson(const std::string& text)
{
    json_error_t err;
    // JSON_DECODE_ANY accepts any value at the top level. On bad text json_loadb yields null, so
    // the Json is empty and at() on it returns null.
    return Json(json_loadb(text.data(), text.size(), JSON_DECODE_ANY, &err));
}

std::string dumpJson(const json_t* v)
{
    if (!v)
        return "null";
    // JSON_ENCODE_ANY allows a lone string to be written, as propfind needs for its uri.
    char* text = json_dumps(v, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string out = text;
    free(text);
    return out;
}

const json_t* at(const json_t* v, std::initializer_list<const char*> path)
{
    // json_object_get returns null for a null or non-object value, so one missing key makes the
    // rest of the path yield null.
    for (const char* key : path)
        v = json_object_get(v, key);
    return v;
}

std::string str(const json_t* v) { return json_is_string(v) ? json_string_value(v) : ""; }
long long num(const json_t* v) { return json_is_integer(v) ? json_integer_value(v) : 0; }

namespace {

struct Upload {
    const std::string* data;
    size_t pos = 0;
};

size_t readBody(char* buf, size_t size, size_t count, void* user)
{
    auto* up = static_cast<Upload*>(user);
    // Gives no more than libcurl asks for and what is left. Returning 0 once pos reaches the end
    // tells libcurl the body is complete.
    size_t n = std::min(size * count, up->data->size() - up->pos);
    memcpy(buf, up->data->data() + up->pos, n);
    up->pos += n;
    return n;
}

size_t writeBody(char* data, size_t size, size_t count, void* user)
{
    // Returning the full size tells libcurl every byte was taken. Any other count aborts the
    // transfer.
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// A namespace-scope object, so curl_global_init runs during static initialization, before any http
// call.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
} curlGlobal;

} // namespace

HttpReply http(const HttpRequest& request)
{
    HttpReply reply;
    CURL* h = curl_easy_init();
    // An empty Expect: header keeps libcurl from sending Expect: 100-continue and waiting before
    // it sends the body.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    for (const auto& line : request.headers)
        headers = curl_slist_append(headers, line.c_str());
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeoutMs);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    if (!request.caInfo.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, request.caInfo.c_str());
    // Points into the request's own body, which must outlive perform. A PUT without a body uploads
    // the static empty string.
    Upload up{request.body ? &*request.body : nullptr};
    if (request.method == "PUT") {
        static const std::string empty;
        if (!up.data)
            up.data = &empty;
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, readBody);
        curl_easy_setopt(h, CURLOPT_READDATA, &up);
        // Without a size, libcurl sends the upload with chunked transfer coding.
        if (!request.chunked)
            curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(up.data->size()));
    } else if (request.body) {
        // CURLOPT_POSTFIELDS keeps the pointer rather than a copy, and request.body lives until
        // perform returns.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body->size()));
        // A body with a method other than PUT or POST is still sent as POST fields, under that
        // method's name.
        if (request.method != "POST")
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    reply.code = curl_easy_perform(h);
    // status stays 0 when no response arrived, and code then tells why.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(h, CURLINFO_TOTAL_TIME, &reply.seconds);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return reply;
}

std::string randomBytes(size_t n)
{
    // The seed depends only on n, so the same n always yields the same bytes.
    std::mt19937_64 gen(n * 7919 + 17);
    std::string out(n, '\0');
    for (auto& c : out)
        c = char(gen());
    return out;
}

std::string sha1Hex(const std::string& bytes)
{
    cvtest::TempDir dir;
    cvtest::writeFile(dir.path() / "f", bytes);
    auto r = cvtest::run({"sha1sum", (dir.path() / "f").string()});
    // sha1sum prints the 40 hex digits before the file name, and only the digits are kept.
    return r.out.substr(0, 40);
}

std::string urlEncode(const std::string& text)
{
    // Every byte outside the unreserved set becomes %XX, so a space becomes %20.
    char* e = curl_easy_escape(nullptr, text.data(), int(text.size()));
    std::string out = e;
    curl_free(e);
    return out;
}

RefServer::RefServer(Options options) : m_options(std::move(options)), m_data(m_dir.path() / "data")
{
    // The account every helper uses: key id 77, node 4242, and its public key file in the temp
    // dir.
    m_account = makeAccount("test-account", 4242, 77);
    if (m_options.tls) {
        // make-test-ca fills tls/ with ca.pem and with the server.pem and server.key that start
        // passes to the server.
        auto r =
            cvtest::run({std::string(REFSERVER_REPO_DIR) + "/scripts/make-test-ca", (m_dir.path() / "tls").string()});
        if (r.exitCode != 0)
            throw std::runtime_error("make-test-ca failed: " + r.err);
        m_ca = m_dir.path() / "tls" / "ca.pem";
    }
}

RefServer::~RefServer()
{
    // A server still running is stopped with SIGTERM, so a failed test leaves no process behind.
    if (m_process && m_process->running())
        stop();
}

Account RefServer::makeAccount(const std::string& id, long long node, long long keyId)
{
    auto r = cvtest::run({(cvtest::binDir() / "refserver").string(), "--data", m_data.string(), "--init-account",
                          "--account-id", id, "--node-id", std::to_string(node), "--key-id", std::to_string(keyId)});
    if (r.exitCode != 0)
        throw std::runtime_error("refserver --init-account failed: " + r.err);
    Json settings = parseJson(r.out);
    // The ids come from the printed settings. The PEM text is written to a file so token can
    // encrypt with it.
    Account a{str(at(settings.get(), {"AccountId"})), num(at(settings.get(), {"SpoolerId"})),
              num(at(settings.get(), {"KeyId"})), m_dir.path() / (id + ".pub.pem")};
    cvtest::writeFile(a.publicKey, str(at(settings.get(), {"PublicKey"})));
    return a;
}

void RefServer::start(unsigned short port)
{
    fs::path portFile = m_dir.path() / "port";
    // Removed first, so a file left by an earlier start is not taken as a sign that the new
    // process is up.
    fs::remove(portFile);
    std::vector<std::string> argv = {
        (cvtest::binDir() / "refserver").string(), "--data",      m_data.string(),  "--listen",
        "127.0.0.1:" + std::to_string(port),       "--port-file", portFile.string()};
    if (m_options.tls) {
        argv.insert(argv.end(), {"--tls-cert", (m_dir.path() / "tls" / "server.pem").string(), "--tls-key",
                                 (m_dir.path() / "tls" / "server.key").string()});
    }
    argv.insert(argv.end(), m_options.extraArgs.begin(), m_options.extraArgs.end());
    m_process = std::make_unique<cvtest::ChildProcess>(argv);
    // Waits up to 10 s for a non-empty port file, since an empty one may still be being written.
    bool up =
        cvtest::waitFor([&] { return fs::exists(portFile) && fs::file_size(portFile) > 0; }, std::chrono::seconds(10));
    if (!up)
        throw std::runtime_error("refserver did not start: " + m_process->stderrText());
    // With port 0 this is the port the server chose, and url uses it from here on.
    m_port = static_cast<unsigned short>(std::stoi(cvtest::readFile(portFile)));
}

int RefServer::stop(int sig)
{
    m_process->signal(sig);
    auto code = m_process->waitExit(std::chrono::seconds(10));
    // Returns -1 when the process does not exit within 10 s.
    return code ? *code : -1;
}

std::string RefServer::url(const std::string& path) const
{
    return std::string(m_options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + "/" + path;
}

fs::path RefServer::storedFile(const std::string& session, const std::string& name) const
{
    return m_data / "sessions" / session / "files" / name;
}

std::string RefServer::token(long long time, const std::string& account, const std::string& node,
                             const fs::path& publicKey) const
{
    cvtest::TempDir dir;
    // The key order and the node as text are what the service writes.
    cvtest::writeFile(dir.path() / "plain", "{\"time\": " + std::to_string(time) + ", \"account\": \"" + account +
                                                "\", \"node\": \"" + node + "\"}");
    // Encrypts with PKCS#1 v1.5 padding and the given public key, so tests can pass another
    // account's key.
    auto enc = cvtest::run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", publicKey.string(), "-pkeyopt",
                            "rsa_padding_mode:pkcs1", "-in", (dir.path() / "plain").string(), "-out",
                            (dir.path() / "cipher").string()});
    if (enc.exitCode != 0)
        throw std::runtime_error("openssl pkeyutl failed: " + enc.err);
    // -A keeps the base64 on one line, so it fits into a JSON string as is.
    auto b64 = cvtest::run({"openssl", "base64", "-A", "-in", (dir.path() / "cipher").string()});
    return b64.out;
}

std::string RefServer::token() const
{
    // Uses the current time and this account's own ids and key.
    return token(std::time(nullptr), m_account.id, std::to_string(m_account.node), m_account.publicKey);
}

HttpReply RefServer::post(const std::string& path, const std::string& body) const
{
    HttpRequest req;
    req.method = "POST";
    req.url = url(path);
    req.body = body;
    req.headers = {"Content-Type: application/json"};
    req.caInfo = m_ca;
    return http(req);
}

Json RefServer::rpc(const std::string& method, const std::string& paramsJson, const char* versionKey) const
{
    // paramsJson is pasted in unchanged and must already be JSON. versionKey lets tests send
    // jsonrpc instead of json_rpc.
    auto reply =
        post("publicinterface/jsonrpc", std::string("{\"") + versionKey + "\": \"2.0\", \"id\": 1, \"method\": \"" +
                                            method + "\", \"params\": " + paramsJson + "}");
    // EXPECT rather than ASSERT, so the caller still gets whatever JSON came back, possibly none.
    EXPECT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return parseJson(reply.body);
}

std::string RefServer::openSession() const
{
    Json r =
        rpc("get_session", "{\"key_id\": \"" + std::to_string(m_account.keyId) + "\", \"token\": \"" + token() + "\"}");
    std::string id = str(at(r.get(), {"result", "session_id"}));
    EXPECT_FALSE(id.empty()) << dumpJson(r.get());
    return id;
}

HttpReply RefServer::put(const std::string& session, const std::string& name, const std::string& bytes,
                         std::optional<std::string> contentRange) const
{
    HttpRequest req;
    req.method = "PUT";
    // Only the name is URL-encoded. The session id goes into the path as given, which lets tests
    // send ids such as ../../x.
    req.url = url("direct_upload/" + session + "/" + urlEncode(name));
    req.body = bytes;
    if (contentRange)
        req.headers.push_back("Content-Range: " + *contentRange);
    req.caInfo = m_ca;
    return http(req);
}

long long RefServer::propfind(const std::string& session, const std::string& name) const
{
    Json r =
        rpc("propfind",
            "{\"uri\": " + dumpJson(Json(json_string(("/direct_upload/" + session + "/" + name).c_str())).get()) + "}");
    const json_t* len = at(r.get(), {"result", "len"});
    // Returns -1 when no integer len came back, for example while a retry_after fault answers.
    return json_is_integer(len) ? json_integer_value(len) : -1;
}

Json RefServer::control(const std::string& commandJson) const
{
    auto reply = post("_control", commandJson);
    // Refused commands fail the test here, so tests probe those through post instead.
    EXPECT_EQ(reply.status, 200) << reply.body;
    return parseJson(reply.body);
}

Json RefServer::requestLog() const
{
    HttpRequest req;
    // A GET, the HttpRequest default.
    req.url = url("_control/log");
    req.caInfo = m_ca;
    return parseJson(http(req).body);
}

std::map<std::string, std::vector<std::string>> RefServer::verifiedDocuments() const
{
    std::map<std::string, std::vector<std::string>> documents;
    std::error_code missing;
    // With the error_code form, a missing sessions folder makes the loop run zero times instead of
    // throwing.
    for (const fs::directory_entry& session : fs::directory_iterator(m_data / "sessions", missing)) {
        const Json state = parseJson(cvtest::readFile(session.path() / "state.json"));
        if (str(at(state.get(), {"state"})) != "completed" || !json_is_true(at(state.get(), {"verified"})))
            continue;
        // A file name found in several sessions collects one entry per session.
        for (const fs::directory_entry& file : fs::directory_iterator(session.path() / "files"))
            documents[file.path().filename().string()].push_back(cvtest::readFile(file.path()));
    }
    return documents;
}

} // namespace rstest
