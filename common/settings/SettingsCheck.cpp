/*
 * Checks a configuration text against the settings schema and reports each fault as a Problem with
 * a line, a column and a message. check() parses the text as JSON and requires one object.
 * checkMembers() then tests every member against its schema rule through checkValue(), placing
 * members by line with topLevelKeyLines(), and check() finally appends missing required keys.
 * checkKeys() runs the same member test on an already parsed object, with no lines.
 * exposureWarning() reads the file's permissions, findIpcPort() scans the raw text without needing
 * it to parse, and format() renders one problem in the "file:line:column: error:" form.
 */
#include "common/settings/SettingsCheck.h"

#include "common/settings/Bandwidth.h"
#include "common/settings/Settings.h"
#include "common/settings/SettingsSchema.h"
#include "foundation/platform/Text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <map>
#include <variant>

namespace SettingsCheck {

namespace {

using SettingsSchema::Key;
using SettingsSchema::Type;

// checkValue() compares these ignoring case, so "ntlm" passes. typeText() spells the same list out
// for the Choice type and must follow it.
const char* const PROXY_AUTH_METHODS[] = {"Negotiate", "NTLM", "Digest", "Auto", "Basic"};

const char* typeText(Type type)
{
    // The final return is reached only for a value outside the listed enumerators.
    switch (type) {
    case Type::Text:
    case Type::Path:
    case Type::Url:
        return "a text";
    case Type::PemKey:
        return "a public key in PEM form";
    case Type::Boolean:
        return "true or false";
    case Type::Integer:
        return "an integer";
    case Type::Id:
        return "a positive integer (or its digits as a text)";
    case Type::TextList:
        return "an array of texts";
    case Type::Choice:
        return "one of \"Negotiate\", \"NTLM\", \"Digest\", \"Auto\", \"Basic\"";
    case Type::Bandwidth:
        return "a text: \"off\", a rate as \"512k\" or a timetable as \"Mon-Fri-08:00,256k 18:00,off\"";
    }
    return "";
}

std::string jsonTypeText(const json::Value& v)
{
    if (v.isObject())
        return "an object";
    if (v.isArray())
        return "an array";
    if (v.isString())
        return "a text";
    if (v.isInteger())
        return "an integer";
    if (v.isReal())
        return "a number with a fraction";
    if (v.isBool())
        return "a boolean";
    if (v.isNull())
        return "null";
    return "something else";
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Edits between two keys, letter case ignored: a key typed in the wrong case is one edit away
// from nothing, so it is always the closest.
std::size_t distance(const std::string& a, const std::string& b)
{
    // This is edit distance kept in one rolling row: after pass i, row[j] is the distance between
    // the first i letters of x and the first j of y, and diagonal holds the previous pass's
    // row[j-1]. For example, "ab" against "ac": row goes [0,1,2], then [1,0,1], then [2,1,1],
    // giving 1.
    const std::string x = lower(a), y = lower(b);
    std::vector<std::size_t> row(y.size() + 1);
    for (std::size_t j = 0; j <= y.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= x.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= y.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[y.size()];
}

std::string closestKey(const std::string& key)
{
    std::string best;
    std::size_t bestDistance = std::numeric_limits<std::size_t>::max();
    // The comparison is strict, so among keys at equal distance the first in the schema's order
    // wins. With no keys, the result is empty.
    for (const Key& known : SettingsSchema::keys())
        if (const std::size_t d = distance(key, known.name); d < bestDistance) {
            best = known.name;
            bestDistance = d;
        }
    return best;
}

// The line of each member of the top-level object, found by walking the text as JSON: strings
// (with their escapes) and nesting are followed, so a key inside a nested value or a string is
// never taken for one. Keys with escapes in them are not looked up (they get line 0).
std::map<std::string, int> topLevelKeyLines(const std::string& text)
{
    std::map<std::string, int> lines;
    int line = 1, depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Braces and brackets change the depth only outside strings, because the string branch
        // below consumes each string whole.
        if (c == '\n') {
            ++line;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == '"') {
            const std::size_t start = i + 1;
            const int startLine = line;
            bool escaped = false;
            // A backslash skips the next character, so an escaped quote does not end the string.
            // Reaching the end of the text leaves i at its size.
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') {
                    escaped = true;
                    ++i;
                }
            std::size_t next = i + 1;
            while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next])))
                ++next;
            // Only a string at depth 1 that is followed by a colon is a key. In {"a": {"b": 1}},
            // "a" is recorded and "b" is not. try_emplace keeps a repeated key's first line.
            if (depth == 1 && !escaped && next < text.size() && text[next] == ':')
                lines.try_emplace(text.substr(start, i - start), startLine);
        }
    }
    return lines;
}

std::string shown(const json::Value& v)
{
    std::string text = json::Object().set("v", v).toText();
    // The cut assumes toText() writes the object with no blanks, dropping the five characters
    // before the value and the closing brace. Texts over 40 are cut to 37 plus "...", giving
    // exactly 40.
    text = text.substr(5, text.size() - 6); // {"v":...}
    return text.size() > 40 ? text.substr(0, 37) + "..." : text;
}

using SettingsSchema::SECRET_MASK;

// "-----BEGIN <label>-----", base64 lines, "-----END <label>-----", blanks around.
bool looksLikePem(const std::string& text)
{
    const std::size_t begin = text.find("-----BEGIN ");
    // The header's closing "-----" is searched after the 11 characters of "-----BEGIN ". The END
    // marker is searched after that closing "-----", and any search that fails carries npos
    // through to the refusal.
    const std::size_t headEnd = begin == std::string::npos ? begin : text.find("-----", begin + 11);
    const std::size_t end = headEnd == std::string::npos ? headEnd : text.find("-----END ", headEnd + 5);
    // The text may start only with blanks before "-----BEGIN ".
    if (end == std::string::npos || text.find_first_not_of(" \t\r\n") != begin)
        return false;
    const std::string body = text.substr(headEnd + 5, end - headEnd - 5);
    const bool base64 = std::all_of(body.begin(), body.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '/' || c == '=' || c == '\r' || c == '\n';
    });
    // The body between the header and the END marker may hold only base64 characters and line
    // breaks, so a space inside it fails. A body of line breaks alone also fails.
    return base64 && body.find_first_not_of("\r\n") != std::string::npos;
}

// What the service does with a configuration that has a problem: it never falls back to a default
// for a value it cannot take, so that nothing kept is deleted on the strength of a guess.
const char* const REFUSED = "; the service takes no configuration with it: a save is refused, a reload keeps the "
                            "running settings, and a start leaves the service paused";

// The problem with one member's value, if any.
std::optional<Problem> checkValue(const std::string& key, const Key& rule, const json::Value& v)
{
    auto wrongType = [&] {
        return Problem{Problem::Kind::Type, 0, 0, key,
                       "\"" + key + "\" must be " + typeText(rule.type) + ", not " + jsonTypeText(v) + " (" + shown(v) +
                           ")" + REFUSED};
    };
    auto outOfRange = [&](const std::string& value) {
        return Problem{Problem::Kind::Range, 0, 0, key,
                       "\"" + key + "\" is " + value + ", out of its range " + std::to_string(rule.range.min) + " to " +
                           std::to_string(rule.range.max) + rule.range.note + REFUSED};
    };
    switch (rule.type) {
    case Type::Text:
    case Type::Path:
    case Type::Url:
        if (!v.isString())
            return wrongType();
        break;
    case Type::PemKey:
        if (!v.isString())
            return wrongType();
        // Empty is a missing key, said as such, and the mask keeps the saved key; anything else
        // must be a key, not the example's placeholder, or every upload fails at the server.
        if (const std::string text = v.strOrEmpty(); !text.empty() && text != SECRET_MASK && !looksLikePem(text))
            return Problem{
                Problem::Kind::Range, 0, 0, key,
                "\"" + key +
                    "\" is no public key in PEM form (\"-----BEGIN PUBLIC KEY-----\", base64 "
                    "lines, \"-----END PUBLIC KEY-----\"): paste the account's key; every upload would fail"};
        break;
    case Type::Boolean:
        if (!v.isBool())
            return wrongType();
        break;
    case Type::TextList:
        if (!v.isArray())
            return wrongType();
        {
            const json::Array list = v.asArray();
            for (std::size_t i = 0; i < list.size(); ++i)
                if (const json::Value element = list.at(i); !element.isString())
                    return Problem{Problem::Kind::Type, 0, 0, key,
                                   "\"" + key + "\" must be an array of texts; element " + std::to_string(i + 1) +
                                       " is " + jsonTypeText(element)};
            break;
        }
    case Type::Choice:
        if (!v.isString())
            return wrongType();
        // An empty text is accepted as no method chosen.
        if (const std::string text = v.strOrEmpty();
            !text.empty() && std::none_of(std::begin(PROXY_AUTH_METHODS), std::end(PROXY_AUTH_METHODS),
                                          [&](const char* m) { return lower(m) == lower(text); }))
            return Problem{Problem::Kind::Range, 0, 0, key,
                           "\"" + key + "\" is \"" + text + "\", not " + typeText(rule.type) + REFUSED};
        break;
    case Type::Bandwidth:
        if (!v.isString())
            return wrongType();
        // The parse error's own "at character N:" text is placed into the message.
        if (const auto parsed = Bandwidth::Limit::parse(v.strOrEmpty());
            std::holds_alternative<Bandwidth::Error>(parsed))
            return Problem{Problem::Kind::Range, 0, 0, key,
                           "\"" + key + "\" is " + shown(v) + ", " + std::get<Bandwidth::Error>(parsed).text() +
                               REFUSED};
        break;
    case Type::Integer:
        if (!v.isInteger())
            return wrongType();
        if (const std::int64_t n = v.intOrZero(); n < rule.range.min || n > rule.range.max)
            return outOfRange(std::to_string(n));
        break;
    case Type::Id:
        if (v.isString()) {
            const std::string text = v.strOrEmpty();
            // Up to 18 digits always fit an int64, so stoll cannot overflow here; "000042" passes
            // as 42. A leading "-" is no digit, so a negative text is a type problem.
            if (text.empty() || text.size() > 18 ||
                !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
                return wrongType();
            if (std::stoll(text) < rule.range.min)
                return outOfRange("\"" + text + "\"");
        } else if (!v.isInteger()) {
            return wrongType();
        } else if (v.intOrZero() < rule.range.min) {
            return outOfRange(std::to_string(v.intOrZero()));
        }
        break;
    }
    return std::nullopt;
}

} // namespace

const char* kindName(Problem::Kind kind)
{
    switch (kind) {
    case Problem::Kind::Syntax:
        return "syntax";
    case Problem::Kind::Unknown:
        return "unknown";
    case Problem::Kind::Type:
        return "type";
    case Problem::Kind::Range:
        return "range";
    case Problem::Kind::Missing:
        return "missing";
    }
    return "";
}

namespace {

// Every member of the object checked against the table; `lines` places them in the text.
std::vector<Problem> checkMembers(const json::Object& o, const std::map<std::string, int>& lines)
{
    std::vector<Problem> problems;
    for (const std::string& key : o.keys()) {
        const auto line = lines.find(key);
        const int at = line == lines.end() ? 0 : line->second;
        const Key* rule = SettingsSchema::find(key);
        if (!rule) {
            problems.push_back({Problem::Kind::Unknown, at, 0, key,
                                "unknown key \"" + key + "\" (did you mean \"" + closestKey(key) + "\"?)" + REFUSED});
        } else if (std::optional<Problem> problem = checkValue(key, *rule, o.get(key))) {
            problem->line = at;
            problems.push_back(std::move(*problem));
        }
    }
    // The sort is stable, so problems on the same line keep the keys' order. Line-0 problems come
    // first.
    std::stable_sort(problems.begin(), problems.end(),
                     [](const Problem& a, const Problem& b) { return a.line < b.line; });
    return problems;
}

} // namespace

Result check(const std::string& text)
{
    Result result;
    std::variant<json::Value, json::SyntaxError> parsed = json::parseWithUniqueKeys(text.data(), text.size());
    // A syntax error is the only problem reported, and result.settings stays unset.
    if (const auto* error = std::get_if<json::SyntaxError>(&parsed)) {
        result.problems.push_back({Problem::Kind::Syntax, error->line, error->column, {}, error->text});
        return result;
    }
    const json::Value& value = std::get<json::Value>(parsed);
    if (!value.isObject()) {
        result.problems.push_back(
            {Problem::Kind::Syntax, 1, 1, {}, "the configuration must be one JSON object, not " + jsonTypeText(value)});
        return result;
    }
    const json::Object o = json::Object::fromValue(value);
    result.settings = o;
    result.problems = checkMembers(o, topLevelKeyLines(text));
    for (const std::string& missing : SettingsSchema::missingRequired(o))
        result.problems.push_back({Problem::Kind::Missing, 0, 0, missing,
                                   "the account key \"" + missing +
                                       "\" is missing: without it the service uploads nothing (copy it from the "
                                       "account's details)"});
    return result;
}

std::vector<Problem> checkKeys(const json::Object& settings) { return checkMembers(settings, {}); }

std::optional<std::string> exposureWarning(const std::filesystem::path& file, const json::Object* settings)
{
    std::error_code ec;
    const std::filesystem::perms mode = std::filesystem::status(file, ec).permissions();
    using std::filesystem::perms;
    // If status() fails, or neither group nor others can read the file (as with mode 0600), there
    // is no warning. Mode 0644 passes on to the secret check.
    if (ec || (mode & (perms::group_read | perms::others_read)) == perms::none)
        return std::nullopt;
    // Without the settings, the file is taken to hold what a configuration holds: the account's key.
    bool holdsKey = !settings;
    bool holdsPassword = false;
    if (settings) {
        for (const SettingsSchema::Key& key : SettingsSchema::keys()) {
            const std::string value = settings->get(key.name).strOrEmpty();
            // Only secrets that hold a real value count; empty values and the mask are skipped. A
            // required secret counts as the account's key, and any other secret counts as a
            // password.
            if (!key.is(SettingsSchema::Secret) || value.empty() || value == SECRET_MASK)
                continue;
            (key.is(SettingsSchema::Required) ? holdsKey : holdsPassword) = true;
        }
    }
    if (!holdsKey && !holdsPassword)
        return std::nullopt;
    const std::string quotedFile = logQuoted(file);
    // When both are held, the message names the account's key.
    return quotedFile + ": warning: users other than its owner can read this file, which holds " +
           (holdsKey ? "the account's key" : "a password") + "; make it private: chmod 600 " + quotedFile;
}

std::optional<std::uint16_t> findIpcPort(const std::string& text)
{
    const std::string key = std::string("\"") + SettingsSchema::IPC_PORT_KEY + "\"";
    // Every occurrence of the quoted key is tried, nested or inside a string alike, until one is
    // followed by a colon and a valid port.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        std::size_t i = at + key.size();
        auto skipBlanks = [&] {
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
                ++i;
        };
        skipBlanks();
        if (i >= text.size() || text[i] != ':')
            continue;
        ++i;
        skipBlanks();
        std::uint32_t port = 0;
        std::size_t digits = 0;
        // At most six digits are read, and the next character must not be a digit. So "8080" gives
        // 8080, a seven-digit run is refused, and 70000 is refused by the range check. The search
        // then moves to the next occurrence.
        for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 6; ++i, ++digits)
            port = port * 10 + static_cast<std::uint32_t>(text[i] - '0');
        const bool numberEnds = i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]));
        if (digits > 0 && numberEnds && port >= 1 && port <= 65535)
            return static_cast<std::uint16_t>(port);
    }
    return std::nullopt;
}

std::string format(const std::string& file, const Problem& problem)
{
    std::string where = file;
    if (problem.line > 0)
        where += ":" + std::to_string(problem.line);
    if (problem.column > 0)
        where += ":" + std::to_string(problem.column);
    return where + ": error: " + problem.message;
}

} // namespace SettingsCheck
