#include "common/commands/DropWriter.h"

#include "foundation/log/Log.h"
#include "foundation/platform/Text.h"

#include <limits>
#include <mutex>
#include <random>
#include <unordered_set>

namespace Ipc {

namespace {

std::mutex& uniqueNameMutex()
{
    static std::mutex m;
    return m;
}

} // namespace

bool DropWriter::isPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.size() <= MAX_NAME_SZ &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

void DropWriter::checkEntries(const std::vector<DropEntry>& entries, std::uint64_t freeBytes, std::uint64_t keptBytes)
{
    if (entries.empty())
        throw DropRefused("Drop refused: it holds no files");
    if (entries.size() > MAX_ENTRIES)
        throw DropRefused("Drop refused: " + std::to_string(entries.size()) + " files, more than " +
                          std::to_string(MAX_ENTRIES));
    std::unordered_set<std::string> names;
    std::uint64_t total = 0;
    for (const DropEntry& e : entries) {
        if (!isPlainName(e.name))
            throw DropRefused("Drop refused: " + ::logQuoted(e.name) + " is not a plain file name");
        if (!names.insert(e.name).second)
            throw DropRefused("Drop refused: the name " + ::logQuoted(e.name) + " comes twice");
        if (e.size > std::numeric_limits<std::uint64_t>::max() - total)
            throw DropRefused("Drop refused: the sizes add up to more than can be stored");
        total += e.size;
    }
    if (freeBytes < FREE_SPACE_MARGIN || keptBytes > freeBytes - FREE_SPACE_MARGIN ||
        total > freeBytes - FREE_SPACE_MARGIN - keptBytes)
        throw DropRefused("Drop refused: " + std::to_string(total) + " bytes do not fit in the free space of " +
                          std::to_string(freeBytes) + " bytes" +
                          (keptBytes == 0
                               ? std::string()
                               : " (" + std::to_string(keptBytes) + " bytes of it are kept for drops being received)"));
}

std::optional<std::string> DropWriter::uniqueItemName(const std::string& stem, const std::string& ext,
                                                      const std::function<Attempt(const std::string&)>& act)
{
    const auto attempt = [&](std::uint64_t i) {
        const std::string candidate = i == 0 ? stem + ext : stem + "_" + std::to_string(i) + ext;
        std::lock_guard lock(uniqueNameMutex());
        return std::pair(candidate, act(candidate));
    };
    for (std::uint64_t i = 0; i < 10; ++i) {
        auto [name, result] = attempt(i);
        if (result == Attempt::Done)
            return name;
        if (result == Attempt::Failed)
            return std::nullopt; // not a taken name: another index would fail the same way
    }
    std::mt19937 gen(std::random_device{}());
    std::uniform_int_distribution<std::uint32_t> index(1, 4'294'967'295u);
    for (int n = 0; n < 999; ++n) {
        auto [name, result] = attempt(index(gen));
        if (result == Attempt::Done)
            return name;
        if (result == Attempt::Failed)
            return std::nullopt;
    }
    Log::line(LogPriority::Error) << "Ipc Failed too many times to create temp file item \"" << stem << ext << "\"";
    return std::nullopt;
}

} // namespace Ipc
