#include "foundation/platform/DiskSteps.h"

#include "foundation/log/Log.h"
#include "foundation/platform/Environment.h"
#include "foundation/platform/Text.h"

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <optional>

namespace DiskSteps {

namespace {

// The step to stop at (0: none), or nothing when the steps are not watched at all.
std::optional<std::uint64_t> stopAt()
{
    const std::optional<std::string> text = envNonEmpty("CORVANE_STOP_AT_DISK_STEP");
    if (!text)
        return std::nullopt;
    std::uint64_t step = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), step);
    if (error != std::errc() || end != text->data() + text->size()) {
        Log::line(LogPriority::Warning) << "Ignoring CORVANE_STOP_AT_DISK_STEP " << logQuoted(*text)
                                        << ": not a step number";
        return std::nullopt;
    }
    return step;
}

} // namespace

void step(std::string_view name)
{
    static const std::optional<std::uint64_t> watched = stopAt();
    if (!watched)
        return;
    static std::atomic<std::uint64_t> taken{0};
    const std::uint64_t number = ++taken;
    if (number != *watched) {
        Log::line(LogPriority::Notice) << "Disk step " << number << ": " << name;
        return;
    }
    // A warning reaches the file at once, with every line before it.
    Log::line(LogPriority::Warning) << "Disk step " << number << ": " << name
                                    << ": stopping here, as CORVANE_STOP_AT_DISK_STEP asks";
    std::raise(SIGKILL);
}

} // namespace DiskSteps
