#pragma once
// How a recent upload reported by the server is shown, the same in every client.

#include <cstdint>
#include <string>
#include <vector>

namespace RecentUploads {

// The "Documents" cell: the names joined with " + ", cut to fit 99 bytes at the last whole UTF-8
// character (a single long name keeps 96 bytes and "...", a long list 96 bytes and " + ... ").
std::string documentsCell(const std::vector<std::string>& names);
// The "Uploaded" cell: the server's time (seconds since 1970) in local time, as
// "Tue 14 Nov 2023 22:13:20"; empty for 0, and the number itself when it is no date this machine
// can show (the server chose it).
std::string uploadedCell(std::int64_t secondsSince1970);

} // namespace RecentUploads
