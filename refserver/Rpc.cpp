#include "Rpc.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

namespace refsrv {

namespace {

// Thrown by a method to answer with a JSON-RPC error object.
struct RpcError {
    int code;
    std::string message;
};

int64_t now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Json errorReply(const json_t* id, int code, const std::string& message)
{
    return jsonOwn(json_pack("{s:s, s:O, s:{s:i, s:s}}", "jsonrpc", "2.0", "id", id ? id : json_null(), "error", "code",
                             code, "message", message.c_str()));
}

std::string needString(const json_t* params, const char* key)
{
    auto v = jsonString(params, key);
    if (!v)
        throw RpcError{rpcerr::InvalidParams, std::string("Invalid params: \"") + key + "\" must be a string"};
    return *v;
}

std::shared_ptr<Session> needSession(Store& store, const std::string& id)
{
    auto s = store.session(id);
    if (!s)
        throw RpcError{rpcerr::UnknownSession, "Unknown session: " + id};
    return s;
}

} // namespace

Rpc::Call Rpc::parse(std::string_view body) const
{
    Call call;
    std::string error;
    call.request = jsonParse(body, &error);
    if (!call.request) {
        call.error = errorReply(nullptr, rpcerr::ParseError, "Parse error: " + error);
        return call;
    }
    const json_t* req = call.request.get();
    const json_t* id = json_object_get(req, "id");
    if (!json_is_object(req)) {
        call.error = errorReply(nullptr, rpcerr::InvalidRequest, "Invalid Request: not a JSON object");
        return call;
    }
    // The service names the version member "json_rpc", the calls it relays for the client "jsonrpc".
    auto version = jsonString(req, "jsonrpc");
    if (!version)
        version = jsonString(req, "json_rpc");
    if (version != "2.0") {
        call.error =
            errorReply(id, rpcerr::InvalidRequest, "Invalid Request: \"jsonrpc\" (or \"json_rpc\") must be \"2.0\"");
        return call;
    }
    auto method = jsonString(req, "method");
    if (!method || method->empty()) {
        call.error = errorReply(id, rpcerr::InvalidRequest, "Invalid Request: \"method\" must be a string");
        return call;
    }
    call.method = *method;
    const json_t* params = json_object_get(req, "params");
    if (params && !json_is_object(params))
        call.error = errorReply(id, rpcerr::InvalidParams, "Invalid params: \"params\" must be an object");
    return call;
}

Json Rpc::handle(const Call& call, const RequestFacts& facts)
{
    if (call.error)
        return jsonShare(call.error.get());
    const json_t* id = json_object_get(call.request.get(), "id");
    json_t* params = json_object_get(call.request.get(), "params");
    Json empty = jsonOwn(json_object());
    if (!params)
        params = empty.get();
    try {
        Json result;
        if (call.method == "get_session")
            result = getSession(params, facts);
        else if (call.method == "propfind")
            result = propfind(params, facts);
        else if (call.method == "session_state")
            result = sessionState(params, facts);
        else if (call.method == "end_session")
            result = endSession(params);
        else if (call.method == "recent_uploads")
            result = recentUploads(params);
        else
            throw RpcError{rpcerr::MethodNotFound, "Method not found: " + call.method};
        return jsonOwn(
            json_pack("{s:s, s:O, s:O}", "jsonrpc", "2.0", "id", id ? id : json_null(), "result", result.get()));
    } catch (const RpcError& e) {
        return errorReply(id, e.code, e.message);
    } catch (const std::exception& e) {
        return errorReply(id, -32603, std::string("Internal error: ") + e.what());
    }
}

// The token is base64 of RSA PKCS#1 v1.5 over {"time","account","node"}, as the service builds it:
// time in whole seconds since 1970, account the AccountId text, node the SpoolerId as decimal text.
Json Rpc::getSession(const json_t* params, const RequestFacts& facts)
{
    auto keyId = jsonInt(params, "key_id");
    if (!keyId)
        throw RpcError{rpcerr::InvalidParams, "Invalid params: \"key_id\" must be a decimal id"};
    std::string token = needString(params, "token");
    auto account = m_store.accountByKeyId(*keyId);
    if (!account)
        throw RpcError{rpcerr::UnknownKey, "Unknown key id " + std::to_string(*keyId)};
    auto cipher = crypto::base64Decode(token);
    if (!cipher)
        throw RpcError{rpcerr::BadToken, "Invalid token: not base64"};
    auto plain = crypto::rsaDecrypt(account->key.get(), *cipher);
    if (!plain)
        throw RpcError{rpcerr::BadToken, "Invalid token: it does not decrypt with the key " + std::to_string(*keyId)};
    Json source = jsonParse(*plain);
    if (!json_is_object(source.get()))
        throw RpcError{rpcerr::BadToken, "Invalid token: not a JSON object"};
    auto tokenAccount = jsonString(source.get(), "account");
    if (tokenAccount != account->id)
        throw RpcError{rpcerr::WrongIdentity, "Token account does not match the key's account"};
    auto node = jsonInt(source.get(), "node");
    if (node != account->node)
        throw RpcError{rpcerr::WrongIdentity, "Token node does not match the account's node"};
    const json_t* t = json_object_get(source.get(), "time");
    std::optional<int64_t> time = jsonInt(source.get(), "time");
    if (json_is_real(t))
        time = int64_t(json_real_value(t));
    if (!time)
        throw RpcError{rpcerr::BadToken, "Invalid token: \"time\" must be seconds since 1970"};
    if (std::llabs(now() - *time) > 600)
        throw RpcError{rpcerr::StaleToken, "Token time is more than 10 minutes off the server's clock"};

    auto session = m_store.createSession(*account);
    Json result = jsonOwn(json_pack("{s:s}", "session_id", session->id.c_str()));
    if (Json reconfig = m_control.takeReconfig(facts))
        json_object_set(result.get(), "reconfig", reconfig.get());
    if (auto id = m_control.takeSessionId(facts))
        json_object_set_new(result.get(), "session_id", json_stringn(id->data(), id->size()));
    return result;
}

Json Rpc::propfind(const json_t* params, const RequestFacts& facts)
{
    std::string uri = needString(params, "uri");
    // "/direct_upload/" + session + "/" + the file name, not URL-encoded.
    std::string_view rest(uri);
    if (!rest.empty() && rest[0] == '/')
        rest.remove_prefix(1);
    constexpr std::string_view prefix = "direct_upload/";
    if (rest.substr(0, prefix.size()) != prefix)
        throw RpcError{rpcerr::InvalidParams, "Invalid params: \"uri\" must be /direct_upload/<session>/<name>"};
    rest.remove_prefix(prefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
        throw RpcError{rpcerr::InvalidParams, "Invalid params: \"uri\" has no file name"};
    std::string sessionId(rest.substr(0, slash));
    std::string name(rest.substr(slash + 1));
    if (!Store::validName(name))
        throw RpcError{rpcerr::InvalidParams, "Invalid params: bad file name"};
    auto session = needSession(m_store, sessionId);
    if (auto wait = m_control.takeRetryAfter(facts))
        return jsonOwn(json_pack("{s:I}", "retry_after", json_int_t(*wait)));
    std::error_code ec;
    uintmax_t len = std::filesystem::file_size(m_store.filePath(*session, name), ec);
    return jsonOwn(json_pack("{s:I}", "len", json_int_t(ec ? 0 : len)));
}

Json Rpc::sessionState(const json_t* params, const RequestFacts& facts)
{
    auto session = needSession(m_store, needString(params, "id"));
    const json_t* clientFiles = json_object_get(params, "files");
    if (clientFiles && !json_is_array(clientFiles))
        throw RpcError{rpcerr::InvalidParams, "Invalid params: \"files\" must be an array"};
    {
        std::lock_guard lock(m_store.mutex());
        if (session->state == "discarded")
            throw RpcError{rpcerr::SessionClosed, "Session was discarded: " + session->id};
        if (clientFiles)
            session->clientFiles = jsonCopy(clientFiles);
        if (json_is_true(json_object_get(params, "upload_completed")))
            session->verified = true;
        // An open session's view goes to disk with its end: one state.json write less per session.
        if (session->state != "open")
            m_store.save(*session);
    }
    // The server's own view, computed from the stored bytes.
    Json fault = m_control.takeSessionState(facts);
    auto faultName = jsonString(fault.get(), "name");
    Json files = jsonOwn(json_array());
    for (const StoredFile& f : m_store.storedFiles(*session)) {
        auto sha1 = m_store.sha1Of(*session, f);
        if (!sha1)
            throw std::runtime_error("cannot read the stored file " + f.name);
        Json item = jsonOwn(json_pack("{s:s, s:I, s:s}", "name", f.name.c_str(), "sz", json_int_t(f.stamp.size), "sha1",
                                      sha1->c_str()));
        if (fault && (!faultName || *faultName == f.name)) {
            if (json_is_true(json_object_get(fault.get(), "omit")))
                continue;
            if (json_t* sz = json_object_get(fault.get(), "sz"))
                json_object_set(item.get(), "sz", sz);
            if (json_t* digest = json_object_get(fault.get(), "sha1"))
                json_object_set(item.get(), "sha1", digest);
        }
        json_array_append(files.get(), item.get());
    }
    if (json_t* extra = json_object_get(fault.get(), "extra"))
        json_array_append(files.get(), extra);
    std::string result = jsonString(fault.get(), "result").value_or("OK");
    return jsonOwn(json_pack("{s:s, s:O}", "result", result.c_str(), "files", files.get()));
}

Json Rpc::endSession(const json_t* params)
{
    auto session = needSession(m_store, needString(params, "id"));
    bool discard = json_is_true(json_object_get(params, "discard"));
    std::string want = discard ? "discarded" : "completed";
    {
        std::lock_guard lock(m_store.mutex());
        if (session->state != "open" && session->state != want)
            throw RpcError{rpcerr::SessionClosed, "Session already " + session->state + ": " + session->id};
        if (session->state == "open") {
            session->state = want;
            session->ended = now();
            m_store.save(*session);
        }
        session->digests.clear(); // no more bytes come
    }
    if (discard) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(m_store.filesDir(*session), ec))
            std::filesystem::remove_all(entry.path(), ec);
    }
    return jsonOwn(json_pack("{s:s, s:s}", "id", session->id.c_str(), "state", want.c_str()));
}

// Completed sessions, newest first, as the client's recent uploads dialog reads them.
Json Rpc::recentUploads(const json_t* params)
{
    std::string account = needString(params, "account");
    const json_t* uploader = json_object_get(params, "uploader_id");
    std::optional<int64_t> node;
    if (uploader && !json_is_null(uploader)) {
        node = jsonInt(params, "uploader_id");
        if (!node)
            throw RpcError{rpcerr::InvalidParams, "Invalid params: \"uploader_id\" must be a node id"};
    }
    int64_t limit = jsonInt(params, "limit").value_or(100);

    struct Row {
        std::shared_ptr<Session> s;
        int64_t ended, created, node;
    };
    std::vector<Row> rows;
    for (auto& s : m_store.allSessions()) {
        std::lock_guard lock(m_store.mutex());
        if (s->state != "completed" || s->account != account || (node && s->node != *node))
            continue;
        rows.push_back({s, s->ended, s->created, s->node});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.ended != b.ended       ? a.ended > b.ended
               : a.created != b.created ? a.created > b.created
                                        : a.s->id > b.s->id;
    });
    Json list = jsonOwn(json_array());
    for (const Row& r : rows) {
        if (int64_t(json_array_size(list.get())) >= limit)
            break;
        Json docs = jsonOwn(json_array());
        for (const StoredFile& f : m_store.storedFiles(*r.s))
            json_array_append_new(docs.get(), json_pack("{s:s}", "file", f.name.c_str()));
        size_t count = json_array_size(docs.get());
        json_array_append_new(list.get(),
                              json_pack("{s:s, s:O, s:I, s:s, s:i, s:I, s:I}", "cvid", r.s->id.c_str(), "documents",
                                        docs.get(), "uploaded", json_int_t(r.ended), "sts", "Received", "status_code",
                                        0, "letter_count", json_int_t(count), "uploader_id", json_int_t(r.node)));
    }
    return list;
}

} // namespace refsrv
