/*
 * Unit tests for the json library. Each test builds Objects and Arrays by parsing text or by
 * chained set and append calls. It then checks typed reads, the exact text of each thrown
 * json::Exc, output under the indent and sorted-key stream manipulators, copy independence, and
 * parse limits. Failures are captured through thrownText, which returns the message of the thrown
 * json::Exc. The tests share no state.
 */
#include "foundation/json/Json.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace {

// Fixes json::Exc as the caught type, so each check below compares a whole message in one
// expression.
std::string thrownText(const std::function<void()>& f) { return cvtest::thrownText<json::Exc>(f); }

TEST(Json, TypeWordsNameEveryKind)
{
    // Holds one member of each kind. "missing" is not in the text: get on it yields an empty value
    // instead of throwing.
    const json::Object o = json::strToObject(R"({"o":{},"a":[],"s":"x","i":1,"r":1.5,"t":true,"f":false,"n":null})");
    const std::pair<const char*, const char*> cases[] = {{"o", "object"},  {"a", "array"}, {"s", "string"},
                                                         {"i", "integer"}, {"r", "float"}, {"t", "boolean"},
                                                         {"f", "boolean"}, {"n", "null"},  {"missing", "empty"}};
    // Streaming the key makes a failure name the case that broke.
    for (auto [key, word] : cases)
        EXPECT_STREQ(o.get(key).typeName(), word) << key;
}

TEST(Json, StrictGettersThrowTypeErrorsLenientReadersDoNot)
{
    const json::Object o = json::strToObject(R"({"one":1,"no":false,"s":"text"})");
    EXPECT_FALSE(o.get("no").asBool());
    // Strict as* getters never convert. The integer 1 is not read as true, and the message names
    // both the found and the wanted type word.
    EXPECT_EQ(thrownText([&] { o.get("one").asBool(); }), "JSON error: Wrong type: integer. Expected type: boolean");
    EXPECT_EQ(thrownText([&] { o.get("missing").asString(); }), "JSON error: Wrong type: empty. Expected type: string");
    EXPECT_EQ(thrownText([&] { o.get("s").asObject(); }), "JSON error: Wrong type: string. Expected type: object");
    EXPECT_EQ(thrownText([&] { o.get("s").asArray(); }), "JSON error: Wrong type: string. Expected type: array");
    // Lenient readers fall back to an empty string, false or zero for an absent value or one of
    // another kind. A matching kind still reads through, as intOrZero of 1 gives 1.
    EXPECT_EQ(o.get("missing").strOrEmpty(), "");
    EXPECT_FALSE(o.get("missing").isTrue());
    EXPECT_FALSE(o.get("one").isTrue());
    EXPECT_EQ(o.get("s").intOrZero(), 0);
    EXPECT_EQ(o.get("one").intOrZero(), 1);
    EXPECT_EQ(o.get("s").asString(), "text");
}

TEST(Json, ParsingReportsWhatWentWrong)
{
    // Given an explicit length of zero, both parsers return an empty container instead of failing.
    EXPECT_EQ(json::strToObject("", 0).size(), 0u);
    EXPECT_EQ(json::strToArray("", 0).size(), 0u);
    // The text parses, but the top-level kind is checked afterwards, so the message names both the
    // expected and the found kind.
    EXPECT_EQ(thrownText([] { json::strToObject("[]"); }),
              "JSON error: Deserialization failure: Expecting object but deserialized array");
    EXPECT_EQ(thrownText([] { json::strToArray("{}"); }),
              "JSON error: Deserialization failure: Expecting array but deserialized object");
    // rfind at position 0 tests only the prefix, since the parser's own detail follows it.
    EXPECT_EQ(thrownText([] { json::strToObject("{\"a\":"); }).rfind("JSON error: Deserialization failure: ", 0), 0u);
    EXPECT_EQ(thrownText([] { json::strToObject("{} trailing"); }).rfind("JSON error: Deserialization failure: ", 0),
              0u);

    // A stream already in a failed state is refused before anything is read.
    std::istringstream bad;
    bad.setstate(std::ios::failbit);
    json::Object target = json::strToObject(R"({"kept":1})");
    EXPECT_EQ(thrownText([&] { bad >> target; }),
              "JSON error: Input stream is not in a good state. Check existence and permissions.");

    // The text ends inside the object. After the throw, the target that held {"kept":1} is absent:
    // a failed read neither keeps the old content nor a partial one.
    std::istringstream broken("{\"x\"");
    EXPECT_THROW(broken >> target, json::Exc);
    EXPECT_TRUE(target.isAbsent()) << "a failed parse leaves nothing behind";
}

TEST(Json, LargeDocumentsParseAcrossReadBlocks)
{
    // A 100,000-byte value followed by another member checks that a long text loses nothing and
    // keeps its later members.
    std::string text = "{\"k\":\"" + std::string(100'000, 'x') + "\",\"n\":7}";
    const json::Object o = json::strToObject(text);
    EXPECT_EQ(o.get("k").asString().size(), 100'000u);
    EXPECT_EQ(o.get("n").asInteger(), 7);
}

TEST(Json, CopiesAreIndependentOfTheirSource)
{
    json::Object source;
    source.set("a", 1);
    json::Object copy = source;
    // set returns the object, so calls chain. Changing the copy leaves the source at a=1 and
    // without b.
    copy.set("a", 2).set("b", "new");
    EXPECT_EQ(source.get("a").asInteger(), 1);
    EXPECT_TRUE(source.get("b").isAbsent());
    EXPECT_EQ(copy.get("a").asInteger(), 2);

    json::Array list;
    list.append(1);
    json::Array listCopy = list;
    listCopy.append(2);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(listCopy.size(), 2u);

    // An array taken out of an object is a copy too.
    json::Object holder;
    // asArray on the stored value hands back a copy, so appending 3 to taken leaves the stored
    // list at size 1.
    holder.set("list", list);
    json::Array taken = holder.get("list").asArray();
    taken.append(3);
    EXPECT_EQ(holder.get("list").asArray().size(), 1u);
}

TEST(Json, SetAndAppendRefuseAbsentValues)
{
    json::Object o;
    // A default Value is absent, and both set and append refuse it. The message names the key or
    // the current size.
    EXPECT_EQ(thrownText([&] { o.set("k", json::Value()); }),
              "JSON error: object element can not be set. Key: k. New value type: empty");
    json::Array a;
    EXPECT_EQ(thrownText([&] { a.append(json::Value()); }),
              "JSON error: array element can not be appended. Size: 0. New value type: empty");
}

TEST(Json, OutputFormats)
{
    const json::Object o = json::strToObject(R"({"b":1,"a":[true,null]})");
    std::ostringstream compact, sorted, indented;
    // Indent 0 writes compact text in insertion order, so b stays before a.
    compact << json::setOStreamIdent{0} << o;
    EXPECT_EQ(compact.str(), R"({"b":1,"a":[true,null]})");
    sorted << json::sortedKeys << o;
    EXPECT_EQ(sorted.str(), R"({"a":[true,null],"b":1})");
    // With indent 4, each member goes on its own line with a space after the colon, and the
    // closing bracket sits at the parent's indent.
    indented << json::setOStreamIdent{4} << json::sortedKeys << o;
    EXPECT_EQ(indented.str(), "{\n    \"a\": [\n        true,\n        null\n    ],\n    \"b\": 1\n}");
    // toText(true) gives the compact sorted form without a stream.
    EXPECT_EQ(o.toText(true), R"({"a":[true,null],"b":1})");

    std::ostringstream failed;
    // A stream with badbit set is refused before anything is written.
    failed.setstate(std::ios::badbit);
    EXPECT_EQ(thrownText([&] { failed << o; }), "JSON error: Output stream is not in a good state. Check permissions.");
}

TEST(Json, DiagnosticTextOfValues)
{
    const json::Object o = json::strToObject(R"({"s":"a b","i":-3,"t":true,"n":null})");
    std::ostringstream out;
    // A single Value streams as diagnostic text: strings are quoted, and an absent value prints
    // #absent#.
    out << o.get("s") << ' ' << o.get("i") << ' ' << o.get("t") << ' ' << o.get("n") << ' ' << o.get("x");
    EXPECT_EQ(out.str(), "\"a b\" -3 true null #absent#");
}

TEST(Json, StringsKeepTheirBytes)
{
    // The length constructor keeps the embedded zero byte. set and get return all four bytes, so
    // keys and values are stored by length, not up to a terminator.
    const std::string bytes("a\0b\xff", 4);
    json::Object o;
    o.set(bytes, bytes);
    EXPECT_EQ(o.get(bytes).asString(), bytes);
}

TEST(Json, EqualityComparesContent)
{
    // Member order does not affect equality, and two absent values compare equal.
    EXPECT_EQ(json::strToObject(R"({"a":[1,2],"b":"x"})"), json::strToObject(R"({"b":"x","a":[1,2]})"));
    EXPECT_FALSE(json::strToObject(R"({"a":1})") == json::strToObject(R"({"a":2})"));
    EXPECT_EQ(json::Value(), json::Value());
}

} // namespace

TEST(Json, ShapeLimitsHoldOnBothSidesAndIgnoreWhatStringsHold)
{
    // The expected messages below show these as a depth of 3 levels, a count of 6 values and a
    // string length of 4 bytes.
    const json::Limits limits{3, 6, 4};
    // Returns "ok" or the exception text, so every case is a single string comparison.
    const auto fits = [&](const std::string& text) {
        try {
            json::strToObject(text.data(), text.size(), limits);
            return std::string("ok");
        } catch (const json::Exc& e) {
            return std::string(e.what());
        }
    };
    const std::string tooDeep = "JSON error: Deserialization failure: nested deeper than 3 levels";
    const std::string tooMany = "JSON error: Deserialization failure: more than 6 values";
    const std::string tooLong = "JSON error: Deserialization failure: a string longer than 4 bytes";
    // Depth counts the outer object: {"a":[[1]]} is 3 levels, and one more bracket makes 4.
    // Brackets, braces, commas and quotes inside strings count for nothing. A string's length is
    // taken as written, so "\"xyz" counts 5 bytes.
    const struct {
        std::string text;
        std::string result;
    } cases[] = {
        {R"({"a":[[1]]})", "ok"},
        {R"({"a":[[[1]]]})", tooDeep},
        {R"({"a":1,"b":2,"c":[3,4]})", "ok"}, // 6: the text, the object, the array, 3 commas
        {R"({"a":1,"b":2,"c":[3,4,5]})", tooMany},
        {R"({"a":"[,\"","b":"{{,]"})", "ok"},  // inside strings, an escaped quote included
        {R"({"a":"\\","b":[[[]]]})", tooDeep}, // an escaped backslash ends the string
        {R"({"abcd":"wxyz"})", "ok"},
        {R"({"abcde":1})", tooLong},   // keys too
        {R"({"a":"\"xyz"})", tooLong}, // as written: the escape counts
    };
    for (const auto& c : cases)
        EXPECT_EQ(fits(c.text), c.result) << c.text;

    // Piece by piece, as a request arrives: a string split between pieces is still a string.
    json::ShapeCheck pieces(limits);
    // Only 7 bytes pass here, ending after the first bracket inside the string. The next piece
    // closes the string and opens two real arrays, reaching depth 3, so one more bracket exceeds
    // the limit.
    EXPECT_NO_THROW(pieces.feed("{\"a\":\"[[", 7));
    EXPECT_NO_THROW(pieces.feed("[[\",\"b\":[[", 10));
    EXPECT_THROW(pieces.feed("[", 1), json::Exc);
}

// The texts the system writes (the saved configuration, compact messages on the wire) must stay
// the same byte for byte: peers and stored files read them.
TEST(Json, WrittenTextsKeepTheirExactForm)
{
    // Covers each scalar kind at its edges, strings that need escaping, an empty object and array,
    // and null.
    json::Object o;
    o.set("slash", "a/b")
        .set("quote", "say \"hi\"\\")
        .set("controls", std::string("\b\f\n\r\t\x01\x1f\x7f", 8))
        .set("utf8", "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80")
        .set("int", -9'223'372'036'854'775'807LL - 1)
        .set("max", 9'223'372'036'854'775'807LL)
        .set("zero", 0.0)
        .set("real", 0.1)
        .set("whole", 3.0)
        .set("big", 1e300)
        .set("small", -1.5e-7)
        .set("empty", json::Object())
        .set("none", json::Array())
        .set("null", json::Value::null());
    const struct {
        int indent;
        bool sorted;
        std::string text;
    } cases[] = {
        {0, false,
         R"({"slash":"a/b","quote":"say \"hi\"\\","controls":"\b\f\n\r\t\u0001\u001F)"
         "\x7f"
         R"(","utf8":"h)"
         "\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"
         R"(","int":-9223372036854775808,"max":9223372036854775807,"zero":0.0,"real":0.10000000000000001,)"
         R"("whole":3.0,"big":1.0000000000000001e300,"small":-1.4999999999999999e-7,"empty":{},"none":[],)"
         R"("null":null})"},
        {0, true,
         R"({"big":1.0000000000000001e300,"controls":"\b\f\n\r\t\u0001\u001F)"
         "\x7f"
         R"(","empty":{},"int":-9223372036854775808,"max":9223372036854775807,"none":[],"null":null,)"
         R"("quote":"say \"hi\"\\","real":0.10000000000000001,"slash":"a/b","small":-1.4999999999999999e-7,)"
         R"("utf8":"h)"
         "\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"
         R"(","whole":3.0,"zero":0.0})"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        // Each case starts from a fresh stream, so manipulators set for one case never carry into
        // the next.
        out << json::setOStreamIdent{c.indent};
        if (c.sorted)
            out << json::sortedKeys;
        out << o;
        EXPECT_EQ(out.str(), c.text) << c.indent << c.sorted;
    }

    json::Object nested;
    json::Array list;
    // append returns the array, so calls chain. The tree mixes an object inside an array with an
    // array inside an object.
    list.append(1).append(json::Object().set("k", "v")).append(json::Array());
    nested.set("b", list).set("a", json::Object().set("x", true));
    std::ostringstream indented;
    indented << json::setOStreamIdent{4} << json::sortedKeys << nested;
    EXPECT_EQ(indented.str(), "{\n    \"a\": {\n        \"x\": true\n    },\n    \"b\": [\n        1,\n        {\n"
                              "            \"k\": \"v\"\n        },\n        []\n    ]\n}");
    std::ostringstream two;
    // Without sortedKeys, members keep insertion order. An empty array prints as [] even when
    // indented.
    two << json::setOStreamIdent{2} << nested;
    EXPECT_EQ(two.str(), "{\n  \"b\": [\n    1,\n    {\n      \"k\": \"v\"\n    },\n    []\n  ],\n  \"a\": {\n"
                         "    \"x\": true\n  }\n}");

    // Parsed texts keep their members' order, escapes written the one way.
    EXPECT_EQ(
        json::strToObject(R"({"z":1,"o":{"k":{"j":[{"i":0}]},"l":2},"a":"\u00e9\/\u20AC","m":[1.5,-0,1E2]})").toText(),
        "{\"z\":1,\"o\":{\"k\":{\"j\":[{\"i\":0}]},\"l\":2},\"a\":\"\xc3\xa9/\xe2\x82\xac\",\"m\":[1.5,0,100.0]}");

    // Bytes that are no UTF-8 are never written out as JSON.
    EXPECT_EQ(thrownText([] { json::Object().set("k", "\xff").toText(); }), "JSON error: Serialization failed.");
    // A key whose bytes are not UTF-8 fails the same way as such a value.
    EXPECT_EQ(thrownText([] { json::Object().set("\xc3", 1).toText(); }), "JSON error: Serialization failed.");
}

TEST(Json, HostileTextsGiveClearErrors)
{
    // Returns the rewritten text on success or the message on failure, so both kinds of case
    // compare alike.
    const auto outcome = [](const std::string& text) {
        try {
            return json::strToObject(text).toText();
        } catch (const json::Exc& e) {
            return std::string(e.what());
        }
    };
    const auto failsWith = [&](const std::string& text, const std::string& reason) {
        const std::string result = outcome(text);
        // Every failure carries the common prefix, and the reason may appear anywhere after it.
        EXPECT_EQ(result.rfind("JSON error: Deserialization failure: ", 0), 0u) << text << ": " << result;
        EXPECT_NE(result.find(reason), std::string::npos) << text << ": " << result;
    };
    // The last value of a repeated key wins, but the key keeps its first position, so a stays
    // before b.
    EXPECT_EQ(outcome(R"({"a":1,"b":2,"a":3})"), R"({"a":3,"b":2})") << "the last of a repeated key counts";
    EXPECT_EQ(outcome(R"({"a":9223372036854775807,"b":-9223372036854775808})"),
              R"({"a":9223372036854775807,"b":-9223372036854775808})");
    // Integers one past the 64-bit signed range fail instead of becoming doubles. A double beyond
    // range fails as an overflow.
    failsWith(R"({"a":9223372036854775808})", "too big integer");
    failsWith(R"({"a":18446744073709551616})", "too big integer");
    failsWith(R"({"a":-9223372036854775809})", "too big negative integer");
    failsWith(R"({"a":1e400})", "number overflow");
    failsWith(R"({"a":"x\u0000y"})", "\\u0000");
    failsWith(R"({"\u0000":1})", "\\u0000");
    failsWith("{\"a\":\"\xff\"}", "UTF-8");
    failsWith("{\"a\":\"\xc0\xaf\"}", "UTF-8");
    failsWith(R"({"a":"\ud800"})", "surrogate");
    failsWith("{} x", "end of input");
    failsWith("{\"a\":1}\n\n{", "line 3, column 1");

    // As deep as 2048 levels, and no deeper: a deeper tree would exhaust the stack of whatever walks it.
    const auto nested = [](std::size_t arrays) {
        // nested(n) puts n arrays inside the object, making n+1 levels. So 2047 arrays reach 2048
        // levels and pass, while 2048 arrays fail.
        return "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    EXPECT_EQ(outcome(nested(2047)), nested(2047));
    failsWith(nested(2048), "maximum parsing depth reached");
    // A million opening brackets fail on depth, not on the missing closers.
    failsWith(std::string(1'000'000, '['), "maximum parsing depth reached");
}

TEST(Json, LargeObjectsFindTheirKeys)
{
    std::string text = "{";
    for (int i = 0; i < 100'000; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // k5 is repeated at the end, so size stays 100,000. Its value becomes -5 while k5 keeps
    // position 5 in keys().
    text += "\"k5\":-5}";
    json::Object o = json::strToObject(text);
    EXPECT_EQ(o.size(), 100'000u);
    EXPECT_EQ(o.get("k5").asInteger(), -5);
    EXPECT_EQ(o.get("k99999").asInteger(), 99'999);
    EXPECT_EQ(o.keys()[5], "k5");
    // erase returns true for a present key. Setting the key again appends it at the end of keys().
    EXPECT_TRUE(o.erase("k0"));
    EXPECT_EQ(o.get("k1").asInteger(), 1);
    EXPECT_TRUE(o.get("k0").isAbsent());
    o.set("k0", 0);
    EXPECT_EQ(o.keys().back(), "k0");
}
