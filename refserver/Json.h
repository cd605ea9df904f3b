#pragma once
// Owning handles over jansson values, so no reply or log entry leaks on an early return.

#include <jansson.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace refsrv {

struct JsonRelease {
    void operator()(json_t* value) const { json_decref(value); }
};
using Json = std::unique_ptr<json_t, JsonRelease>;

// Takes ownership of a new reference (what json_object(), json_loadb() and friends return).
inline Json jsonOwn(json_t* value) { return Json(value); }
// Adds a reference to a borrowed value, for use on the thread that holds it. jansson's inline
// json_incref and json_decref read the count plainly before changing it atomically, so one value
// is never shared between threads here: what outlives a request, or moves to another request's
// thread, is a copy of its own (jsonCopy).
inline Json jsonShare(json_t* value) { return Json(json_incref(value)); }
inline Json jsonCopy(const json_t* value) { return Json(json_deep_copy(value)); }

inline std::string jsonText(const json_t* value, size_t flags = JSON_COMPACT)
{
    if (!value)
        return "null";
    char* text = json_dumps(value, flags | JSON_ENCODE_ANY);
    std::string out = text ? text : "null";
    free(text);
    return out;
}

inline Json jsonParse(std::string_view text, std::string* error = nullptr)
{
    json_error_t err;
    json_t* value = json_loadb(text.data(), text.size(), JSON_DECODE_ANY, &err);
    if (!value && error)
        *error = err.text;
    return jsonOwn(value);
}

inline std::optional<std::string> jsonString(const json_t* object, const char* key)
{
    const json_t* v = json_object_get(object, key);
    if (!json_is_string(v))
        return std::nullopt;
    return std::string(json_string_value(v), json_string_length(v));
}

// An integer member, also accepted as decimal text: the service writes its ids as text.
inline std::optional<int64_t> jsonInt(const json_t* object, const char* key)
{
    const json_t* v = json_object_get(object, key);
    if (json_is_integer(v))
        return json_integer_value(v);
    if (!json_is_string(v) || json_string_length(v) == 0 || json_string_length(v) > 19)
        return std::nullopt;
    int64_t n = 0;
    bool negative = false;
    std::string_view s(json_string_value(v), json_string_length(v));
    if (s[0] == '-') {
        negative = true;
        s.remove_prefix(1);
        if (s.empty())
            return std::nullopt;
    }
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return negative ? -n : n;
}

} // namespace refsrv
