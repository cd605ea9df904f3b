#pragma once

#include "foundation/json/Json.h"

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

// JSON configuration files: read leniently, written whole or not at all.
namespace ConfigFiles {

using path = std::filesystem::path;

// Null on failure (why goes to *error when given; a missing file is no error); saved with
// indentation 4 and sorted keys, and not at all (false) when that text holds more than
// `maxBytes`. An empty path is the program's default configuration file.
json::Value loadCfg(const path& p, const path& altPath = {}, std::string* error = nullptr);
bool saveCfg(const json::Object& cfg, const path& p, const path& oldPath = {},
             std::size_t maxBytes = std::numeric_limits<std::size_t>::max());
// The whole text of a configuration file, opened without following a link at its name and
// without waiting on a pipe: nothing, with `refusal` empty, when it does not exist; nothing,
// with `refusal` saying why, when it is no regular file, holds more than `maxBytes` or
// cannot be read.
std::optional<std::string> readConfigText(const path& file, std::size_t maxBytes, std::string& refusal);
// Writes a new file readable by everyone and puts it in place of `file` atomically (a link
// there is replaced, never followed); false when that failed, `file` untouched.
bool replaceFileReadable(const path& file, const std::string& bytes);
// As replaceFileReadable, but the new file is readable by its owner only.
bool replaceFileOwnerOnly(const path& file, const std::string& bytes);

} // namespace ConfigFiles
