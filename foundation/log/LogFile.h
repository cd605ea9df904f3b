#pragma once
// The log's file as the operating system opens it.

#include "foundation/NoCopy.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

// The log file, open for appending: readable by its owner and group only (a root program's
// group: the administrators', where the machine has that group). The platform's implementation
// owns the open file.
class LogFile : NoCopyAssignMove {
public:
    // Opened never through a symbolic link; null when it cannot be opened.
    static std::unique_ptr<LogFile> openForAppend(const std::filesystem::path& file);
    virtual ~LogFile() = default;

    // Appends the bytes at the file's end. What the file does not take (a full disk, say) is
    // lost: a log line is never worth holding up its writer.
    virtual void append(std::string_view bytes) = 0;
    std::int64_t sizeWhenOpened() const { return m_sizeWhenOpened; }

protected:
    explicit LogFile(std::int64_t size) : m_sizeWhenOpened(size) {}

private:
    const std::int64_t m_sizeWhenOpened;
};

// Gives an existing log file (a rotated one, say) the same owner group and mode; a missing one
// is fine.
void restrictLogFile(const std::filesystem::path& file);

// A thread that writes the file in the background. It takes no signals: a program that handles
// them on a thread of its own (or leaves them to end it) never has one land here.
std::thread startLogWriterThread(std::function<void()> body);
