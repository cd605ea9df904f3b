#pragma once
// The log's file as the operating system opens it.

#include <filesystem>
#include <memory>
#include <streambuf>

// The log file opened for appending, never through a symbolic link, created readable by all
// and writable by its owner only; null when it cannot be opened.
std::unique_ptr<std::streambuf> openLogFileForAppend(const std::filesystem::path& file);
