#include "foundation/json/Json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <iterator>
#include <optional>
#include <sstream>
#include <unordered_map>

namespace json {

// A value with its count. Objects keep their members in the order they were set, with an index
// once they are large enough for a search to cost (a peer's object may hold thousands of keys).
struct Node {
    enum class Kind : std::uint8_t { Object, Array, String, Integer, Real, True, False, Null };

    explicit Node(Kind k) : kind(k) {}

    std::atomic<std::size_t> count{1};
    const Kind kind;
    std::int64_t integer = 0;
    double real = 0;
    std::string text;
    std::vector<std::pair<std::string, Node*>> members;
    std::unordered_map<std::string, std::size_t> memberIndex;
    std::vector<Node*> elements;
};

// The counts, reached by the code here (a handle's node is otherwise its own).
struct Access {
    static Node* node(const Value& v) { return v.m_v; }
    static Value adopt(Node* counted) { return Value(counted); }
    static void release(Node* v) { Value::release(v); }
};

namespace {

using Kind = Node::Kind;

constexpr std::size_t INDEXED_MEMBERS = 16;
// As deep as a parsed text may nest: deeper trees would exhaust the stack of the code that walks
// them.
constexpr std::size_t MAX_PARSE_DEPTH = 2048;

Node* retain(Node* v)
{
    if (v)
        v->count.fetch_add(1, std::memory_order_relaxed);
    return v;
}

Node* scalar(Kind kind) { return new Node(kind); }

bool is(const Node* v, Kind kind) { return v && v->kind == kind; }

std::size_t memberPosition(const Node* o, const std::string& key)
{
    if (!o->memberIndex.empty()) {
        const auto found = o->memberIndex.find(key);
        return found == o->memberIndex.end() ? o->members.size() : found->second;
    }
    const auto found =
        std::find_if(o->members.begin(), o->members.end(), [&](const auto& member) { return member.first == key; });
    return static_cast<std::size_t>(found - o->members.begin());
}

void reindex(Node* o)
{
    o->memberIndex.clear();
    if (o->members.size() <= INDEXED_MEMBERS)
        return;
    o->memberIndex.reserve(o->members.size());
    for (std::size_t i = 0; i < o->members.size(); ++i)
        o->memberIndex.emplace(o->members[i].first, i);
}

// Sets a member of an object no other handle holds: a key set before keeps its place.
void setMember(Node* o, const std::string& key, Node* counted)
{
    if (const std::size_t at = memberPosition(o, key); at < o->members.size()) {
        Node* previous = std::exchange(o->members[at].second, counted);
        Access::release(previous);
        return;
    }
    o->members.emplace_back(key, counted);
    if (!o->memberIndex.empty())
        o->memberIndex.emplace(key, o->members.size() - 1);
    else if (o->members.size() > INDEXED_MEMBERS)
        reindex(o);
}

// The container itself, its members held once more.
Node* shallowCopy(const Node* v)
{
    Node* copy = new Node(v->kind);
    copy->members.reserve(v->members.size());
    for (const auto& [key, member] : v->members)
        copy->members.emplace_back(key, retain(member));
    copy->memberIndex = v->memberIndex;
    copy->elements.reserve(v->elements.size());
    for (Node* element : v->elements)
        copy->elements.push_back(retain(element));
    return copy;
}

Node* deepCopy(const Node* v)
{
    Node* copy = new Node(v->kind);
    copy->integer = v->integer;
    copy->real = v->real;
    copy->text = v->text;
    copy->members.reserve(v->members.size());
    for (const auto& [key, member] : v->members)
        copy->members.emplace_back(key, deepCopy(member));
    copy->memberIndex = v->memberIndex;
    copy->elements.reserve(v->elements.size());
    for (const Node* element : v->elements)
        copy->elements.push_back(deepCopy(element));
    return copy;
}

bool equal(const Node* a, const Node* b)
{
    if (a == b)
        return true;
    if (a->kind != b->kind)
        return false;
    switch (a->kind) {
    case Kind::Object:
        return a->members.size() == b->members.size() &&
               std::all_of(a->members.begin(), a->members.end(), [&](const auto& member) {
                   const std::size_t at = memberPosition(b, member.first);
                   return at < b->members.size() && equal(member.second, b->members[at].second);
               });
    case Kind::Array:
        return std::equal(a->elements.begin(), a->elements.end(), b->elements.begin(), b->elements.end(), equal);
    case Kind::String:
        return a->text == b->text;
    case Kind::Integer:
        return a->integer == b->integer;
    case Kind::Real:
        return a->real == b->real;
    case Kind::True:
    case Kind::False:
    case Kind::Null:
        return true;
    }
    return false;
}

const char* typeWord(const Node* v)
{
    if (!v)
        return "empty";
    switch (v->kind) {
    case Kind::Object:
        return "object";
    case Kind::Array:
        return "array";
    case Kind::String:
        return "string";
    case Kind::Integer:
        return "integer";
    case Kind::Real:
        return "float";
    case Kind::True:
    case Kind::False:
        return "boolean";
    case Kind::Null:
        return "null";
    }
    return "unknown";
}

// Writing ----------------------------------------------------------------------------------------

// Stream words that carry the output format of JSON dumps.
const int g_FormatIdx = std::ios_base::xalloc();
const int m_gOStreamSortedIdx = std::ios_base::xalloc();

struct Unwritable {};

// Length of the UTF-8 sequence at `at`, 0 when the bytes there are none (overlong forms,
// surrogates and code points past U+10FFFF included).
std::size_t utf8SequenceLength(const std::string& s, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > s.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
        return 0;
    return length;
}

// Escaped are the quote, the backslash and control characters; everything else, non-ASCII
// included, is written as its UTF-8 bytes.
void writeString(std::string& out, const std::string& s)
{
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        const std::size_t length = utf8SequenceLength(s, i);
        if (length == 0)
            throw Unwritable{};
        if (length > 1) {
            out.append(s, i, length);
            i += length;
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                static const char HEX[] = "0123456789ABCDEF";
                out += "\\u00";
                out += HEX[(c >> 4) & 0xF];
                out += HEX[c & 0xF];
            } else {
                out += c;
            }
        }
        ++i;
    }
    out += '"';
}

// 17 significant digits, the exponent without sign or leading zeros when positive, and ".0" on a
// real that would otherwise read as an integer.
void writeReal(std::string& out, double d)
{
    char digits[64];
    const auto written = std::to_chars(digits, digits + sizeof digits, d, std::chars_format::general, 17);
    std::string text(digits, written.ptr);
    if (const std::size_t e = text.find('e'); e != std::string::npos) {
        std::size_t digitsAt = e + 1;
        if (text[digitsAt] == '+')
            text.erase(digitsAt, 1);
        else if (text[digitsAt] == '-')
            ++digitsAt;
        while (digitsAt + 1 < text.size() && text[digitsAt] == '0')
            text.erase(digitsAt, 1);
    } else if (text.find('.') == std::string::npos) {
        text += ".0";
    }
    out += text;
}

struct Format {
    std::size_t indent;
    bool sorted;
};

void newLine(std::string& out, const Format& format, std::size_t depth)
{
    if (format.indent == 0)
        return;
    out += '\n';
    out.append(format.indent * depth, ' ');
}

void write(std::string& out, const Node* v, const Format& format, std::size_t depth)
{
    switch (v->kind) {
    case Kind::Object: {
        if (v->members.empty()) {
            out += "{}";
            return;
        }
        std::vector<const std::pair<std::string, Node*>*> order;
        order.reserve(v->members.size());
        for (const auto& member : v->members)
            order.push_back(&member);
        if (format.sorted)
            std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        out += '{';
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (i > 0)
                out += ',';
            newLine(out, format, depth + 1);
            writeString(out, order[i]->first);
            out += format.indent == 0 ? ":" : ": ";
            write(out, order[i]->second, format, depth + 1);
        }
        newLine(out, format, depth);
        out += '}';
        return;
    }
    case Kind::Array:
        if (v->elements.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        for (std::size_t i = 0; i < v->elements.size(); ++i) {
            if (i > 0)
                out += ',';
            newLine(out, format, depth + 1);
            write(out, v->elements[i], format, depth + 1);
        }
        newLine(out, format, depth);
        out += ']';
        return;
    case Kind::String:
        writeString(out, v->text);
        return;
    case Kind::Integer:
        out += std::to_string(v->integer);
        return;
    case Kind::Real:
        writeReal(out, v->real);
        return;
    case Kind::True:
        out += "true";
        return;
    case Kind::False:
        out += "false";
        return;
    case Kind::Null:
        out += "null";
        return;
    }
}

void dump(std::ostream& out, const Node* v)
{
    if (out.fail())
        throw Exc("Output stream is not in a good state. Check permissions.");
    const Format format{static_cast<std::size_t>(out.iword(g_FormatIdx) & 31), out.iword(m_gOStreamSortedIdx) == 1};
    std::string text;
    try {
        write(text, v, format, 0);
    } catch (const Unwritable&) {
        throw Exc("Serialization failed.");
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out)
        throw Exc("Serialization failed.");
}

// Parsing ----------------------------------------------------------------------------------------

// Builds the tree as the parser reads the text, refusing what the tree must never hold.
class TreeBuilder {
public:
    using Parser = nlohmann::json;

    explicit TreeBuilder(bool uniqueKeys) : m_uniqueKeys(uniqueKeys) {}
    ~TreeBuilder()
    {
        Access::release(m_root);
        for (const auto& open : m_open)
            Access::release(open.node);
    }

    bool null() { return add(scalar(Kind::Null)); }
    bool boolean(bool b) { return add(scalar(b ? Kind::True : Kind::False)); }
    bool number_integer(Parser::number_integer_t i)
    {
        Node* v = scalar(Kind::Integer);
        v->integer = i;
        return add(v);
    }
    bool number_unsigned(Parser::number_unsigned_t u)
    {
        if (u > static_cast<Parser::number_unsigned_t>(INT64_MAX))
            return fail("too big integer");
        return number_integer(static_cast<Parser::number_integer_t>(u));
    }
    bool number_float(Parser::number_float_t d, const std::string& written)
    {
        // An integer too large for 64 bits reaches here as a real.
        if (written.find_first_of(".eE") == std::string::npos)
            return fail(written.front() == '-' ? "too big negative integer" : "too big integer");
        Node* v = scalar(Kind::Real);
        v->real = d;
        return add(v);
    }
    bool string(std::string& s)
    {
        ++m_strings;
        if (s.find('\0') != std::string::npos)
            return fail("\\u0000 is not allowed in a string");
        Node* v = scalar(Kind::String);
        v->text = std::move(s);
        return add(v);
    }
    bool binary(Parser::binary_t&) { return fail("binary values are no JSON"); }
    bool start_object(std::size_t) { return open(Kind::Object); }
    bool start_array(std::size_t) { return open(Kind::Array); }
    bool key(std::string& k)
    {
        ++m_strings;
        if (k.find('\0') != std::string::npos)
            return fail("\\u0000 is not allowed in a key");
        if (m_uniqueKeys && memberPosition(m_open.back().node, k) < m_open.back().node->members.size()) {
            m_duplicateKey = m_strings;
            return fail("duplicate object key");
        }
        m_key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e)
    {
        m_errorAt = position;
        // The library's own prefix ("[json.exception.parse_error.101] parse error at line 1,
        // column 2: ") names what the caller says itself.
        std::string text = e.what();
        if (const std::size_t at = text.find(": "); at != std::string::npos && text.rfind("[json.exception", 0) == 0)
            text.erase(0, at + 2);
        return fail(text);
    }

    Node* take() { return std::exchange(m_root, nullptr); }
    const std::string& error() const { return m_error; }
    // Where the parser stopped (bytes read), when it was the text's syntax that failed.
    std::optional<std::size_t> errorAt() const { return m_errorAt; }
    // Which string of the text (keys counted, from 1) repeated a key, when that failed.
    std::size_t duplicateKey() const { return m_duplicateKey; }

private:
    bool fail(std::string text)
    {
        m_error = std::move(text);
        return false;
    }
    bool add(Node* counted)
    {
        if (m_open.empty()) {
            m_root = counted;
        } else if (Node* parent = m_open.back().node; parent->kind == Kind::Array) {
            parent->elements.push_back(counted);
        } else {
            setMember(parent, m_key, counted);
        }
        return true;
    }
    bool open(Kind kind)
    {
        if (m_open.size() >= MAX_PARSE_DEPTH)
            return fail("maximum parsing depth reached");
        m_open.push_back({new Node(kind), std::move(m_key)});
        return true;
    }
    bool close()
    {
        auto [done, key] = std::move(m_open.back());
        m_open.pop_back();
        m_key = std::move(key);
        return add(done);
    }

    // A container being filled, and the key it goes under in its own container (if an object).
    struct Open {
        Node* node;
        std::string key;
    };

    bool m_uniqueKeys;
    Node* m_root = nullptr;
    std::vector<Open> m_open;
    // The key of the next value in the innermost open object.
    std::string m_key;
    std::string m_error;
    std::optional<std::size_t> m_errorAt;
    std::size_t m_strings = 0;
    std::size_t m_duplicateKey = 0;
};

// The line and column (from 1) of the byte before `end`: where a parser that read `end` bytes
// stopped.
SyntaxError placed(const char* text, std::size_t end, std::string message)
{
    SyntaxError error{1, 0, std::move(message)};
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++error.line;
            error.column = 0;
        } else {
            ++error.column;
        }
    }
    return error;
}

struct Parsed {
    Node* root = nullptr; // counted; null when the text did not parse
    std::string error;
    std::optional<std::size_t> errorAt;
    std::size_t duplicateKey = 0;
};

// Parsed from the caller's bytes, never a copy of them: texts may be large.
Parsed parse(const char* text, std::size_t length, bool uniqueKeys)
{
    TreeBuilder builder(uniqueKeys);
    Parsed parsed;
    if (TreeBuilder::Parser::sax_parse(text, text + length, &builder))
        parsed.root = builder.take();
    parsed.error = builder.error();
    parsed.errorAt = builder.errorAt();
    parsed.duplicateKey = builder.duplicateKey();
    return parsed;
}

// What a parser gave, when it is of the expected kind; its error otherwise.
Node* ofKind(const char* text, std::size_t length, Kind expected)
{
    Parsed parsed = parse(text, length, false);
    if (!parsed.root && parsed.errorAt) {
        const SyntaxError error = placed(text, std::min(*parsed.errorAt, length), parsed.error);
        throw Exc("Deserialization failure: " + error.text + " (line " + std::to_string(error.line) + ", column " +
                  std::to_string(error.column) + ")");
    }
    if (!parsed.root)
        throw Exc("Deserialization failure: " + parsed.error);
    if (parsed.root->kind != expected) {
        const std::string actual = typeWord(parsed.root);
        Access::release(parsed.root);
        throw Exc(std::string("Deserialization failure: Expecting ") + (expected == Kind::Object ? "object" : "array") +
                  " but deserialized " + actual);
    }
    return parsed.root;
}

Node* parseStream(std::istream& in, Kind expected)
{
    if (!in.good())
        throw Exc("Input stream is not in a good state. Check existence and permissions.");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    in.setstate(std::ios::eofbit);
    if (in.bad())
        throw Exc("Input stream could not be read.");
    return ofKind(text.data(), text.size(), expected);
}

// Bytes up to and including the closing quote of the n-th string (from 1) in a text that parsed
// that far.
std::size_t endOfString(const char* text, std::size_t length, std::size_t n)
{
    bool inString = false;
    bool escaped = false;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (!inString) {
            inString = c == '"';
            continue;
        }
        if (escaped)
            escaped = false;
        else if (c == '\\')
            escaped = true;
        else if (c == '"' && (inString = false, --n == 0))
            return i + 1;
    }
    return length;
}

} // namespace

Value::Value(const Value& o) : m_v(retain(o.m_v)) {}

// The last count acquires what the other holders did with the value; members are dropped in a
// loop, never by recursion, however deep the tree.
void Value::release(Node* v)
{
    if (!v || v->count.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    std::vector<Node*> freed{v};
    while (!freed.empty()) {
        Node* n = freed.back();
        freed.pop_back();
        for (const auto& member : n->members)
            if (member.second->count.fetch_sub(1, std::memory_order_acq_rel) == 1)
                freed.push_back(member.second);
        for (Node* element : n->elements)
            if (element->count.fetch_sub(1, std::memory_order_acq_rel) == 1)
                freed.push_back(element);
        delete n;
    }
}

Value::Value(const std::string& s) : m_v(scalar(Kind::String)) { m_v->text = s; }

Value::Value(const char* s)
{
    if (s)
        *this = Value(std::string(s));
}

Value::Value(bool b) : m_v(scalar(b ? Kind::True : Kind::False)) {}

Value::Value(long long i) : m_v(scalar(Kind::Integer)) { m_v->integer = i; }

Value::Value(double d)
{
    if (!std::isfinite(d))
        return;
    m_v = scalar(Kind::Real);
    m_v->real = d;
}

Value Value::null() { return Value(scalar(Kind::Null)); }

const Value Value::NULL_VALUE = Value::null();

bool Value::isObject() const { return is(m_v, Kind::Object); }
bool Value::isArray() const { return is(m_v, Kind::Array); }
bool Value::isString() const { return is(m_v, Kind::String); }
bool Value::isInteger() const { return is(m_v, Kind::Integer); }
bool Value::isReal() const { return is(m_v, Kind::Real); }
bool Value::isBool() const { return is(m_v, Kind::True) || is(m_v, Kind::False); }
bool Value::isNull() const { return is(m_v, Kind::Null); }
bool Value::isTrue() const { return is(m_v, Kind::True); }
bool Value::shared() const { return m_v->count.load(std::memory_order_acquire) > 1; }

const char* Value::typeName() const { return typeWord(m_v); }

void Value::throwWrongType(const char* expected) const
{
    throw Exc(std::string("Wrong type: ") + typeName() + ". Expected type: " + expected);
}

bool Value::asBool() const
{
    if (!isBool())
        throwWrongType("boolean");
    return isTrue();
}

std::int64_t Value::asInteger() const
{
    if (!isInteger())
        throwWrongType("integer");
    return m_v->integer;
}

std::string Value::asString() const
{
    if (!isString())
        throwWrongType("string");
    return m_v->text;
}

std::string Value::strOrEmpty() const { return isString() ? m_v->text : std::string(); }

std::int64_t Value::intOrZero() const { return isInteger() ? m_v->integer : 0; }

Object Value::asObject() const
{
    if (!isObject())
        throwWrongType("object");
    return Object::fromValue(*this);
}

Array Value::asArray() const { return Array(*this); }

std::string Value::toText(bool sorted) const
{
    std::ostringstream out;
    if (sorted)
        out << sortedKeys;
    if (isObject() || isArray())
        dump(out, m_v);
    else
        out << *this;
    return out.str();
}

bool operator==(const Value& a, const Value& b)
{
    if (a.isAbsent() || b.isAbsent())
        return a.isAbsent() == b.isAbsent();
    return equal(Access::node(a), Access::node(b));
}

Object::Object() { m_v = new Node(Kind::Object); }

Object Object::fromValue(const Value& v)
{
    Object o(nullptr);
    o.m_v = retain(Access::node(v));
    return o;
}

Value Object::get(const std::string& key) const
{
    if (!m_v)
        return {};
    const std::size_t at = memberPosition(m_v, key);
    return at < m_v->members.size() ? Access::adopt(retain(m_v->members[at].second)) : Value();
}

std::vector<std::string> Object::keys() const
{
    std::vector<std::string> keys;
    if (!m_v)
        return keys;
    keys.reserve(m_v->members.size());
    for (const auto& member : m_v->members)
        keys.push_back(member.first);
    return keys;
}

std::size_t Object::size() const { return m_v ? m_v->members.size() : 0; }

void Object::detach()
{
    if (shared())
        *this = fromValue(Access::adopt(shallowCopy(m_v)));
}

Object& Object::set(const std::string& key, const Value& value)
{
    if (!m_v || value.isAbsent())
        throw Exc("object element can not be set. Key: " + key + ". New value type: " + value.typeName());
    detach();
    setMember(m_v, key, retain(Access::node(value)));
    return *this;
}

bool Object::erase(const std::string& key)
{
    if (!m_v || memberPosition(m_v, key) >= m_v->members.size())
        return false;
    detach();
    const std::size_t at = memberPosition(m_v, key);
    Node* removed = m_v->members[at].second;
    m_v->members.erase(m_v->members.begin() + static_cast<std::ptrdiff_t>(at));
    reindex(m_v);
    release(removed);
    return true;
}

Array::Array() { m_v = new Node(Kind::Array); }

Array::Array(const Array& o) : Value(deepCopy(o.m_v)) {}

Array::Array(const Value& v)
{
    if (!v.isArray())
        throw Exc(std::string("Wrong type: ") + v.typeName() + ". Expected type: array");
    m_v = deepCopy(Access::node(v));
}

std::size_t Array::size() const { return m_v ? m_v->elements.size() : 0; }

Value Array::at(std::size_t i) const { return i < size() ? Access::adopt(retain(m_v->elements[i])) : Value(); }

void Array::detach()
{
    if (shared())
        *static_cast<Value*>(this) = Access::adopt(shallowCopy(m_v));
}

Array& Array::append(const Value& value)
{
    if (!m_v || value.isAbsent())
        throw Exc("array element can not be appended. Size: " + std::to_string(size()) +
                  ". New value type: " + value.typeName());
    detach();
    m_v->elements.push_back(retain(Access::node(value)));
    return *this;
}

std::istream& operator>>(std::istream& in, Object& o)
{
    o = Object(nullptr);
    o.m_v = parseStream(in, Kind::Object);
    return in;
}

std::istream& operator>>(std::istream& in, Array& a)
{
    static_cast<Value&>(a) = Value();
    static_cast<Value&>(a) = Access::adopt(parseStream(in, Kind::Array));
    return in;
}

void ShapeCheck::feed(const char* text, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (m_inString) {
            if (c != '"' || m_escaped) {
                if (++m_stringBytes > m_limits.stringBytes)
                    throw Exc("Deserialization failure: a string longer than " + std::to_string(m_limits.stringBytes) +
                              " bytes");
            }
            if (m_escaped)
                m_escaped = false;
            else if (c == '\\')
                m_escaped = true;
            else if (c == '"')
                m_inString = false;
            continue;
        }
        switch (c) {
        case '"':
            m_inString = true;
            m_stringBytes = 0;
            break;
        case '{':
        case '[':
            if (++m_depth > m_limits.depth)
                throw Exc("Deserialization failure: nested deeper than " + std::to_string(m_limits.depth) + " levels");
            [[fallthrough]];
        case ',':
            if (++m_values > m_limits.values)
                throw Exc("Deserialization failure: more than " + std::to_string(m_limits.values) + " values");
            break;
        case '}':
        case ']':
            if (m_depth > 0)
                --m_depth;
            break;
        default:
            break;
        }
    }
}

// An empty text is an empty value; anything else must parse whole.
Object strToObject(const char* text, std::size_t length)
{
    if (length == 0)
        return {};
    return Object::fromValue(Access::adopt(ofKind(text, length, Kind::Object)));
}

Object strToObject(const char* text, std::size_t length, Limits limits)
{
    ShapeCheck(limits).feed(text, length);
    return strToObject(text, length);
}

Array strToArray(const char* text, std::size_t length)
{
    if (length == 0)
        return {};
    Array a;
    static_cast<Value&>(a) = Access::adopt(ofKind(text, length, Kind::Array));
    return a;
}

std::variant<Value, SyntaxError> parseWithUniqueKeys(const char* text, std::size_t length)
{
    Parsed parsed = parse(text, length, true);
    if (parsed.root)
        return Access::adopt(parsed.root);
    if (parsed.errorAt)
        return placed(text, std::min(*parsed.errorAt, length), parsed.error);
    if (parsed.duplicateKey > 0)
        return placed(text, endOfString(text, length, parsed.duplicateKey), parsed.error);
    return SyntaxError{0, 0, parsed.error};
}

std::ostream& operator<<(std::ostream& out, const Object& o)
{
    dump(out, Access::node(o));
    return out;
}

std::ostream& operator<<(std::ostream& out, const Array& a)
{
    dump(out, Access::node(a));
    return out;
}

std::ostream& operator<<(std::ostream& out, const Value& v)
{
    const Node* node = Access::node(v);
    if (!node)
        return out << "#absent#";
    switch (node->kind) {
    case Kind::Object:
    case Kind::Array:
        dump(out, node);
        break;
    case Kind::String:
        out << '"' << node->text << '"';
        break;
    case Kind::Integer:
        out << node->integer;
        break;
    case Kind::Real:
        out << node->real;
        break;
    case Kind::True:
        out << "true";
        break;
    case Kind::False:
        out << "false";
        break;
    case Kind::Null:
        out << "null";
        break;
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, setOStreamIdent m)
{
    out.iword(g_FormatIdx) = m.width;
    return out;
}

std::ostream& sortedKeys(std::ostream& out)
{
    out.iword(m_gOStreamSortedIdx) = 1;
    return out;
}

} // namespace json
