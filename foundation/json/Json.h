#pragma once
// Counted handles over JSON values, with strict getters for messages and lenient readers for
// configuration files.

#include <cstdint>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace json {

class Exc : public std::runtime_error {
public:
    explicit Exc(const std::string& message) : std::runtime_error("JSON error: " + message) {}
};

class Object;
class Array;

// The value a handle counts: its kind and content live in Json.cpp.
struct Node;
struct Access;

// One counted reference to a value, or nothing (the "absent" result of a missing key). Values a
// handle shares with others are never changed in place; counts change atomically, so handles to
// one value, and to its members, may live on several threads (a command's JSON is read on one and
// freed on another).
class Value {
public:
    static const Value NULL_VALUE;

    Value() = default;
    Value(const Value& o);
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

    // Scalars. Texts keep their bytes as given; a null pointer and a real that is not finite
    // (no JSON number) are absent.
    Value(const std::string& s);
    Value(const char* s);
    Value(bool b);
    Value(int i) : Value(static_cast<long long>(i)) {}
    Value(long i) : Value(static_cast<long long>(i)) {}
    Value(long long i);
    Value(unsigned i) : Value(static_cast<long long>(i)) {}
    Value(unsigned long i) : Value(static_cast<long long>(i)) {}
    Value(unsigned long long i) : Value(static_cast<long long>(i)) {}
    Value(double d);
    static Value null();

    bool isAbsent() const { return m_v == nullptr; }
    bool isObject() const;
    bool isArray() const;
    bool isString() const;
    bool isInteger() const;
    bool isReal() const;
    bool isBool() const;
    bool isNull() const;
    const char* typeName() const;

    // Strict getters: a value of another type throws the type error.
    bool asBool() const;
    std::int64_t asInteger() const;
    std::string asString() const;
    Object asObject() const;
    Array asArray() const;

    // Lenient readers for configuration: never throw.
    std::string strOrEmpty() const;
    bool isTrue() const;
    std::int64_t intOrZero() const;

    // Compact JSON text, keys sorted when asked.
    std::string toText(bool sorted = false) const;

    void swap(Value& o) noexcept { std::swap(m_v, o.m_v); }

protected:
    // Takes over a count the caller owns.
    explicit Value(Node* counted) : m_v(counted) {}
    [[noreturn]] void throwWrongType(const char* expected) const;
    // Another handle holds the value too (so a change must go to a copy of its own).
    bool shared() const;
    static void release(Node* v);
    Node* m_v = nullptr;

    friend struct Access;
};

bool operator==(const Value& a, const Value& b);

// A JSON object. Copies share the object; the first change to a shared object copies its top
// level, so other holders never see the change.
class Object : public Value {
public:
    Object();
    // Takes a reference to an object value; the caller has checked its type.
    static Object fromValue(const Value& v);

    Value get(const std::string& key) const;
    // The keys, in the order they were first set (or written in the parsed text).
    std::vector<std::string> keys() const;
    Object& set(const std::string& key, const Value& value);
    // Sparse writing of configuration: the key is set only when the value is not its default
    // (an empty text, false, zero, or the default given).
    template <class T> Object& setUnlessDefault(const std::string& key, const T& value, const T& defaultValue = T{})
    {
        return value == defaultValue ? *this : set(key, Value(value));
    }
    bool erase(const std::string& key);
    std::size_t size() const;

    friend std::istream& operator>>(std::istream& in, Object& o);

private:
    explicit Object(std::nullptr_t) {}
    void detach();

    friend struct Access;
};

// A JSON array. Copying an Array copies its elements (deeply).
class Array : public Value {
public:
    Array();
    Array(const Array& o);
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
    std::size_t size() const;
    // The element at i; absent past the end.
    Value at(std::size_t i) const;

    friend std::istream& operator>>(std::istream& in, Array& a);

private:
    void detach();

    friend struct Access;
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

// Where and why a text did not parse: line and column (from 1) of where the parser stopped, 0 when
// no place in the text is to blame.
struct SyntaxError {
    int line = 0;
    int column = 0;
    std::string text;
};
// A value of any kind from a text that also names no key twice in one object (which one would
// count?), or why not.
std::variant<Value, SyntaxError> parseWithUniqueKeys(const char* text, std::size_t length);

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
