#pragma once
// What refserver's tests share: a server started for each test, and readers of its replies.

#include "RefServerHarness.h"

#include <gtest/gtest.h>

#include <string>

namespace rstest {

class RefServerTest : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }
    RefServer server;
};

// Compares without printing megabytes of binary on a mismatch.
inline ::testing::AssertionResult sameBytes(const std::string& got, const std::string& want)
{
    if (got == want)
        return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    return ::testing::AssertionFailure() << got.size() << " bytes stored, " << want.size()
                                         << " expected, first difference at " << i;
}

inline long long errorCode(const Json& reply) { return num(at(reply.get(), {"error", "code"})); }

inline std::string sessionStateParams(const std::string& session)
{
    return "{\"id\": \"" + session + "\", \"files\": [], \"upload_completed\": true}";
}

// The element of the reply's "files" named name, or null.
inline const json_t* fileEntry(const Json& reply, const std::string& name)
{
    const json_t* files = at(reply.get(), {"result", "files"});
    for (size_t i = 0; i < json_array_size(files); ++i)
        if (str(at(json_array_get(files, i), {"name"})) == name)
            return json_array_get(files, i);
    return nullptr;
}

} // namespace rstest
