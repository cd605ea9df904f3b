#pragma once
// The plain calls to the upload server: GET, JSON POST and PROPFIND.

#include "foundation/inet/RequestI.h"

#include <string>
#include <utility>

namespace Inet {

class GetRequest : public RequestI {
public:
    explicit GetRequest(std::string url) : RequestI(url), m_baseUrl(std::move(url)) {}
    GetRequest(std::string url, const std::pair<std::string, std::string>& arg) : GetRequest(std::move(url))
    {
        addArg(arg);
    }

    // Appends "?key=value" or "&key=value", both halves percent-encoded.
    void addArg(const std::pair<std::string, std::string>& arg);
    const std::string& query() const { return m_query; }

    std::string reqType() const override { return "GET"; }

protected:
    void prepare(Transfer& transfer) override;

private:
    std::string m_baseUrl;
    std::string m_query;
};

// A JSON-RPC call: the object's compact JSON text as body with "Content-Type: application/json".
// Its successful reply is checked as it arrives against json::PEER_TEXT_LIMITS.
class PostRequest : public RequestI {
public:
    PostRequest(std::string url, const json::Object& body);

    std::string reqType() const override { return "POST"; }
    std::string reqParams() const override { return m_body; }
    const std::string& method() const { return m_method; }

protected:
    void prepare(Transfer& transfer) override;

private:
    std::string m_body;
    std::string m_method;
};

class PropFindRequest : public RequestI {
public:
    explicit PropFindRequest(std::string url) : RequestI(std::move(url)) {}

    std::string reqType() const override { return "PROPFIND"; }

protected:
    void prepare(Transfer& transfer) override;
};

} // namespace Inet
