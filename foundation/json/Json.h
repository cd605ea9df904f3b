#pragma once
// Counted handles over jansson values, with strict getters for messages and lenient readers
// for configuration files.

#include <jansson.h>

#include <cstdint>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

namespace json {

class Exc : public std::runtime_error {
public:
    explicit Exc(const std::string& message) : std::runtime_error("JSON error: " + message) {}
};

class Object;
class Array;

// One counted reference to a jansson value, or nothing (the "absent" result of a missing key).
class Value {
public:
    static const Value NULL_VALUE;

    Value() = default;
    // Takes over a reference the caller owns.
    static Value steal(json_t* v)
    {
        Value r;
        r.m_v = v;
        return r;
    }
    // Takes a further reference.
    static Value borrow(json_t* v) { return steal(retain(v)); }

    Value(const Value& o) : m_v(retain(o.m_v)) {}
    Value(Value&& o) noexcept : m_v(std::exchange(o.m_v, nullptr)) {}
    Value& operator=(const Value& o)
    {
        Value(o).swap(*this);
        return *this;
    }
    Value& operator=(Value&& o) noexcept
    {
        Value(std::move(o)).swap(*this);
        return *this;
    }
    ~Value() { release(m_v); }

    // Scalars.
    Value(const std::string& s) : m_v(json_stringn_nocheck(s.data(), s.size())) {}
    Value(const char* s) : m_v(json_string_nocheck(s)) {}
    Value(bool b) : m_v(json_boolean(b)) {}
    Value(int i) : m_v(json_integer(i)) {}
    Value(long i) : m_v(json_integer(i)) {}
    Value(long long i) : m_v(json_integer(i)) {}
    Value(unsigned i) : m_v(json_integer(i)) {}
    Value(unsigned long i) : m_v(json_integer(static_cast<json_int_t>(i))) {}
    Value(unsigned long long i) : m_v(json_integer(static_cast<json_int_t>(i))) {}
    Value(double d) : m_v(json_real(d)) {}
    static Value null() { return steal(json_null()); }

    bool isAbsent() const { return m_v == nullptr; }
    bool isObject() const { return json_is_object(m_v); }
    bool isArray() const { return json_is_array(m_v); }
    const char* typeName() const;

    // Strict getters: a value of another type throws the type error.
    bool asBool() const;
    std::int64_t asInteger() const;
    std::string asString() const;
    Object asObject() const;
    Array asArray() const;

    // Lenient readers for configuration: never throw.
    std::string strOrEmpty() const
    {
        return json_is_string(m_v) ? std::string(json_string_value(m_v), json_string_length(m_v)) : std::string();
    }
    bool isTrue() const { return json_is_true(m_v); }
    std::int64_t intOrZero() const { return json_integer_value(m_v); }

    // Compact JSON text, keys sorted when asked.
    std::string toText(bool sorted = false) const;

    json_t* raw() const { return m_v; }
    void swap(Value& o) noexcept { std::swap(m_v, o.m_v); }

protected:
    [[noreturn]] void throwWrongType(const char* expected) const;
    // Another handle holds the value too (so a change must go to a copy of its own).
    bool shared() const { return __atomic_load_n(&m_v->refcount, __ATOMIC_ACQUIRE) > 1; }
    // Counts are taken and dropped here, never through jansson's json_incref and json_decref:
    // handles to one value, and to its members, live on several threads (a command's JSON is
    // read on one and freed on another). jansson's counts change atomically, but its inline
    // helpers first read the count plainly (a data race with another thread's change), and its
    // drops have release order only, so the thread that drops the last count would free the value
    // without having acquired what the others did with it. jansson's own true, false and null
    // (count -1) are never counted.
    static json_t* retain(json_t* v, int order = __ATOMIC_RELAXED)
    {
        if (v && __atomic_load_n(&v->refcount, __ATOMIC_RELAXED) != static_cast<size_t>(-1))
            __atomic_add_fetch(&v->refcount, 1, order);
        return v;
    }
    // The last drop acquires, and so do the drops of the members it frees (see Json.cpp).
    static void release(json_t* v);
    json_t* m_v = nullptr;
};

bool operator==(const Value& a, const Value& b);

// A JSON object. Copies share the object; the first change to a shared object copies its top
// level, so other holders never see the change.
class Object : public Value {
public:
    Object() { m_v = json_object(); }
    // Takes a reference to an object value; the caller has checked its type.
    static Object fromValue(const Value& v)
    {
        Object o(nullptr);
        o.m_v = retain(v.raw());
        return o;
    }

    Value get(const std::string& key) const { return borrow(json_object_getn(m_v, key.data(), key.size())); }
    Object& set(const std::string& key, const Value& value);
    // Sparse writing of configuration: the key is set only when the value is not its default
    // (an empty text, false, zero, or the default given).
    template <class T> Object& setUnlessDefault(const std::string& key, const T& value, const T& defaultValue = T{})
    {
        return value == defaultValue ? *this : set(key, Value(value));
    }
    bool erase(const std::string& key);
    std::size_t size() const { return json_object_size(m_v); }

    friend std::istream& operator>>(std::istream& in, Object& o);

private:
    explicit Object(std::nullptr_t) {}
    void detach();
};

// A JSON array. Copying an Array copies its elements (deeply).
class Array : public Value {
public:
    Array() { m_v = json_array(); }
    Array(const Array& o) : Value(steal(json_deep_copy(o.m_v))) {}
    Array(Array&&) noexcept = default;
    Array& operator=(const Array& o)
    {
        Array(o).swap(*this);
        return *this;
    }
    Array& operator=(Array&&) noexcept = default;
    ~Array() = default;
    // Deep copy of an array value; throws the type error for any other value.
    explicit Array(const Value& v);

    Array& append(const Value& value);
    std::size_t size() const { return json_array_size(m_v); }
    Value at(std::size_t i) const { return borrow(json_array_get(m_v, i)); }

    friend std::istream& operator>>(std::istream& in, Array& a);

private:
    void detach();
};

// How far a text from a peer may nest, how many values it may hold and how long each string in
// it (a key or a value) may be: checked on its bytes before anything is parsed, so a small text can
// never become a large tree, nor one long string several copies of it. `values` counts each
// container opened and each separator (at least the values there are); `stringBytes` the bytes
// between the quotes, as written.
struct Limits {
    std::size_t depth = 0;
    std::size_t values = 0;
    std::size_t stringBytes = 0;
};

// What a text from a peer that is not trusted may hold (a client's request, a server's reply):
// settings, a server call, a drop's list of up to 10,000 files, a list of recent uploads.
inline constexpr Limits PEER_TEXT_LIMITS{32, 65'536, 1'048'576};

// Follows a text as its pieces arrive (strings and escapes across pieces) and throws Exc, naming
// the limit, as soon as the text goes past one.
class ShapeCheck {
public:
    explicit ShapeCheck(Limits limits) : m_limits(limits) {}
    void feed(const char* text, std::size_t length);

private:
    Limits m_limits;
    std::size_t m_depth = 0;
    std::size_t m_values = 1;
    std::size_t m_stringBytes = 0;
    bool m_inString = false;
    bool m_escaped = false;
};

Object strToObject(const char* text, std::size_t length);
// Checked against the limits first (ShapeCheck), then parsed.
Object strToObject(const char* text, std::size_t length, Limits limits);
Array strToArray(const char* text, std::size_t length);
inline Object strToObject(const std::string& text) { return strToObject(text.data(), text.size()); }
inline Array strToArray(const std::string& text) { return strToArray(text.data(), text.size()); }

std::istream& operator>>(std::istream& in, Object& o);
std::istream& operator>>(std::istream& in, Array& a);
std::ostream& operator<<(std::ostream& out, const Object& o);
std::ostream& operator<<(std::ostream& out, const Array& a);
// Diagnostic form for log lines: strings in double quotes, absent as #absent#.
std::ostream& operator<<(std::ostream& out, const Value& v);

// Stream manipulators for JSON output: indentation width (0 = compact) and sorted keys.
struct setOStreamIdent {
    int width;
};
std::ostream& operator<<(std::ostream& out, setOStreamIdent m);
std::ostream& sortedKeys(std::ostream& out);

} // namespace json
