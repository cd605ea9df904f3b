#pragma once
// How a recent upload reported by the server is shown, the same in every client.

#include <string>
#include <vector>

namespace RecentUploads {

// The "Documents" cell: the names joined with " + ", cut to fit 99 bytes at the last whole UTF-8
// character (a single long name keeps 96 bytes and "...", a long list 96 bytes and " + ... ").
std::string documentsCell(const std::vector<std::string>& names);

} // namespace RecentUploads
