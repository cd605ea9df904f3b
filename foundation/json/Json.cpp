#include "foundation/json/Json.h"

#include <sstream>
#include <vector>

namespace json {

void Value::release(json_t* v)
{
    if (!v || __atomic_load_n(&v->refcount, __ATOMIC_RELAXED) == static_cast<size_t>(-1) ||
        __atomic_sub_fetch(&v->refcount, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    // jansson would drop the members' counts itself, with release order only. Each member is held
    // here first (acquiring what another thread's handle to it did), so its last count, whoever
    // holds it now, is dropped through this function too.
    std::vector<json_t*> members;
    const char* key = nullptr;
    std::size_t index = 0;
    json_t* member = nullptr;
    if (json_is_object(v)) {
        json_object_foreach(v, key, member) members.push_back(retain(member, __ATOMIC_ACQ_REL));
    } else if (json_is_array(v)) {
        json_array_foreach(v, index, member) members.push_back(retain(member, __ATOMIC_ACQ_REL));
    }
    json_delete(v);
    for (json_t* held : members)
        release(held);
}

namespace {

// Stream words that carry the output format of JSON dumps.
const int g_FormatIdx = std::ios_base::xalloc();
const int m_gOStreamSortedIdx = std::ios_base::xalloc();

const char* typeWord(const json_t* v)
{
    if (!v)
        return "empty";
    switch (json_typeof(v)) {
    case JSON_OBJECT:
        return "object";
    case JSON_ARRAY:
        return "array";
    case JSON_STRING:
        return "string";
    case JSON_INTEGER:
        return "integer";
    case JSON_REAL:
        return "float";
    case JSON_TRUE:
    case JSON_FALSE:
        return "boolean";
    case JSON_NULL:
        return "null";
    }
    return "unknown";
}

size_t readStreamBlock(void* buffer, size_t size, void* data)
{
    auto& in = *static_cast<std::istream*>(data);
    if (in.eof())
        return 0;
    in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
    if (in.bad())
        return static_cast<size_t>(-1);
    return static_cast<size_t>(in.gcount());
}

int writeStreamBlock(const char* buffer, size_t size, void* data)
{
    auto& out = *static_cast<std::ostream*>(data);
    out.write(buffer, static_cast<std::streamsize>(size));
    return out ? 0 : -1;
}

// What a parser gave, when it is of the expected kind; its error otherwise.
json_t* ofType(json_t* parsed, const json_error_t& error, json_type expected)
{
    if (!parsed)
        throw Exc(std::string("Deserialization failure: ") + error.text);
    if (json_typeof(parsed) != expected) {
        std::string actual = typeWord(parsed);
        json_decref(parsed);
        throw Exc(std::string("Deserialization failure: Expecting ") + (expected == JSON_OBJECT ? "object" : "array") +
                  " but deserialized " + actual);
    }
    return parsed;
}

json_t* parseStream(std::istream& in, json_type expected)
{
    if (!in.good())
        throw Exc("Input stream is not in a good state. Check existence and permissions.");
    json_error_t error;
    json_t* parsed = json_load_callback(readStreamBlock, &in, 0, &error);
    return ofType(parsed, error, expected);
}

void dump(std::ostream& out, const json_t* v)
{
    if (out.fail())
        throw Exc("Output stream is not in a good state. Check permissions.");
    const long indent = out.iword(g_FormatIdx);
    size_t flags = indent != 0 ? JSON_INDENT(indent & 31) : JSON_COMPACT;
    if (out.iword(m_gOStreamSortedIdx) == 1)
        flags |= JSON_SORT_KEYS;
    if (json_dump_callback(v, writeStreamBlock, &out, flags) != 0)
        throw Exc("Serialization failed.");
}

} // namespace

const Value Value::NULL_VALUE = Value::null();

const char* Value::typeName() const { return typeWord(m_v); }

void Value::throwWrongType(const char* expected) const
{
    throw Exc(std::string("Wrong type: ") + typeName() + ". Expected type: " + expected);
}

bool Value::asBool() const
{
    if (!json_is_boolean(m_v))
        throwWrongType("boolean");
    return json_is_true(m_v);
}

std::int64_t Value::asInteger() const
{
    if (!json_is_integer(m_v))
        throwWrongType("integer");
    return json_integer_value(m_v);
}

std::string Value::asString() const
{
    if (!json_is_string(m_v))
        throwWrongType("string");
    return strOrEmpty();
}

Object Value::asObject() const
{
    if (!json_is_object(m_v))
        throwWrongType("object");
    return Object::fromValue(*this);
}

Array Value::asArray() const { return Array(*this); }

std::string Value::toText(bool sorted) const
{
    std::ostringstream out;
    if (sorted)
        out << sortedKeys;
    if (json_is_object(m_v) || json_is_array(m_v))
        dump(out, m_v);
    else
        out << *this;
    return out.str();
}

bool operator==(const Value& a, const Value& b)
{
    if (a.isAbsent() || b.isAbsent())
        return a.isAbsent() == b.isAbsent();
    return json_equal(a.raw(), b.raw()) != 0;
}

void Object::detach()
{
    if (shared())
        *this = fromValue(steal(json_copy(m_v)));
}

Object& Object::set(const std::string& key, const Value& value)
{
    detach();
    // jansson takes its own reference and refuses an absent value.
    if (json_object_setn_nocheck(m_v, key.data(), key.size(), value.raw()) != 0)
        throw Exc("object element can not be set. Key: " + key + ". New value type: " + value.typeName());
    return *this;
}

bool Object::erase(const std::string& key)
{
    if (!json_object_getn(m_v, key.data(), key.size()))
        return false;
    detach();
    return json_object_deln(m_v, key.data(), key.size()) == 0;
}

Array::Array(const Value& v)
{
    if (!json_is_array(v.raw()))
        throw Exc(std::string("Wrong type: ") + v.typeName() + ". Expected type: array");
    m_v = json_deep_copy(v.raw());
}

void Array::detach()
{
    if (shared())
        *static_cast<Value*>(this) = steal(json_copy(m_v));
}

Array& Array::append(const Value& value)
{
    detach();
    if (json_array_append(m_v, value.raw()) != 0)
        throw Exc("array element can not be appended. Size: " + std::to_string(size()) +
                  ". New value type: " + value.typeName());
    return *this;
}

std::istream& operator>>(std::istream& in, Object& o)
{
    o = Object(nullptr);
    o.m_v = parseStream(in, JSON_OBJECT);
    return in;
}

std::istream& operator>>(std::istream& in, Array& a)
{
    static_cast<Value&>(a) = Value();
    static_cast<Value&>(a) = Value::steal(parseStream(in, JSON_ARRAY));
    return in;
}

namespace {

// Parsed from the caller's bytes, never a copy of them: texts may be large.
json_t* parseBytes(const char* text, std::size_t length, json_type expected)
{
    json_error_t error;
    json_t* parsed = json_loadb(text, length, 0, &error);
    return ofType(parsed, error, expected);
}

} // namespace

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
    return Object::fromValue(Value::steal(parseBytes(text, length, JSON_OBJECT)));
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
    static_cast<Value&>(a) = Value::steal(parseBytes(text, length, JSON_ARRAY));
    return a;
}

std::ostream& operator<<(std::ostream& out, const Object& o)
{
    dump(out, o.raw());
    return out;
}

std::ostream& operator<<(std::ostream& out, const Array& a)
{
    dump(out, a.raw());
    return out;
}

std::ostream& operator<<(std::ostream& out, const Value& v)
{
    const json_t* raw = v.raw();
    if (!raw)
        return out << "#absent#";
    switch (json_typeof(raw)) {
    case JSON_OBJECT:
    case JSON_ARRAY:
        dump(out, raw);
        break;
    case JSON_STRING:
        out << '"' << v.strOrEmpty() << '"';
        break;
    case JSON_INTEGER:
        out << json_integer_value(raw);
        break;
    case JSON_REAL:
        out << json_real_value(raw);
        break;
    case JSON_TRUE:
        out << "true";
        break;
    case JSON_FALSE:
        out << "false";
        break;
    case JSON_NULL:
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
