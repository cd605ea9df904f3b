#pragma once

#include "foundation/json/Json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A configuration file read the way a compiler reads a source: the service itself reads its
// configuration leniently (a key it does not know is ignored, a value of the wrong type or out
// of range takes its default), so an operator's typo would pass unnoticed and could, for
// example, turn backups off. The check names each such key with its line, before it is saved.
namespace SettingsCheck {

struct Problem {
    enum class Kind { Syntax, Unknown, Type, Range, Missing };
    Kind kind;
    int line = 0;   // 1-based; 0 when the problem is the file's as a whole (a missing key)
    int column = 0; // 1-based, for syntax errors only; 0 otherwise
    std::string key;
    std::string message;
};

const char* kindName(Problem::Kind kind);

struct Result {
    std::optional<json::Object> settings; // the parsed object; empty after a syntax error
    std::vector<Problem> problems;        // in the order of the file's lines
};

// Checks a configuration file's text: it must be one JSON object with no key given twice, every
// key known, of its type and in its range; the account keys must be there.
Result check(const std::string& text);

// Every key of settings sent as an object (a client's save) known, of its type and in its range;
// the problems carry no lines.
std::vector<Problem> checkKeys(const json::Object& settings);

// "FILE: warning: ..." when users other than its owner may read the file: it holds the
// account's key, with which anybody can upload in the account's name, or a password. `settings`,
// when given, are what the file holds: one whose secrets are all masked ("***", as `cvzuzi config
// show` writes them) or left out exposes nothing.
std::optional<std::string> exposureWarning(const std::filesystem::path& file, const json::Object* settings = nullptr);

// The port a text that is no JSON object still names as the port key with a number (the first such member,
// 1 to 65535), so that clients set up for it can still reach the service and learn what is wrong.
std::optional<std::uint16_t> findIpcPort(const std::string& text);

// "FILE:LINE:COLUMN: error: MESSAGE", leaving out what the problem does not have.
std::string format(const std::string& file, const Problem& problem);

} // namespace SettingsCheck
