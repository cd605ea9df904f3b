// drop: files and folders sent to the service one item after another, checked against its
// configuration first; with --move, what the service confirmed is removed here.
#include "CVZuzi/core/DropChecks.h"
#include "CVZuzi/cvzuzi/Cli.h"
#include "CVZuzi/cvzuzi/Terminal.h"
#include "foundation/log/Log.h"
#include "foundation/platform/Terminal.h"
#include "foundation/platform/Text.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>

namespace Cli {

namespace {

namespace fs = std::filesystem;

// One line on the terminal, redrawn in place: name, bar, percentage and bytes.
class ProgressBar {
public:
    // The stream is held by reference, so it has to outlive the bar; the name is shown cut to the
    // width computed in show().
    ProgressBar(std::ostream& out, std::string name) : m_out(out), m_name(std::move(name)) {}

    void show(std::uint64_t sent, std::uint64_t total)
    {
        // Whole percent, rounded down: 250 of 1,000 bytes gives 25. A total of zero counts as
        // complete, which also avoids dividing by zero.
        const int percent = total == 0 ? 100 : static_cast<int>(sent * 100 / total);
        // The bar is redrawn only when the whole percentage changes, so each item draws at most
        // 101 times however often the transfer reports.
        if (percent == m_shownPercent)
            return;
        m_shownPercent = percent;
        const std::string figures = "  " + std::to_string(percent) + "%  " + megabytes(sent) + " / " + megabytes(total);
        // The width is read from standard error's terminal, one column less than it has.
        const int columns = Terminal::columns(Terminal::Stream::Err) - 1;
        // Worked at 80 columns, so 79: the name takes at most max(79/3, 8) = 26 columns. With
        // figures of 22 characters, the bar gets 79 - 26 - 22 - 3 = 28, never fewer than 10. The 3
        // covers " [" and "]".
        const int nameWidth = std::min<int>(static_cast<int>(m_name.size()), std::max(columns / 3, 8));
        const int barWidth = std::max(columns - nameWidth - static_cast<int>(figures.size()) - 3, 10);
        // At 25% of a 28-column bar, 28*25/100 = 7 cells get '#' and the other 21 get '.'.
        const int filled = barWidth * percent / 100;
        // The "\r" returns to the line's start, so each call overwrites the previous drawing until
        // end() moves to a new line.
        m_out << "\r" << cutUtf8(m_name, static_cast<std::size_t>(nameWidth)) << " ["
              << std::string(static_cast<std::size_t>(filled), '#')
              << std::string(static_cast<std::size_t>(barWidth - filled), '.') << "]" << figures << std::flush;
    }
    void end() { m_out << "\n" << std::flush; }

private:
    static std::string megabytes(std::uint64_t bytes)
    {
        char text[32];
        // Decimal megabytes with one digit, so 1,500,000 bytes read "1.5 MB".
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1'000'000.0);
        return text;
    }

    std::ostream& m_out;
    std::string m_name;
    // Starts at -1 so that the first show() always draws, even at 0%.
    int m_shownPercent = -1;
};

// What to send instead: the types the service's server accepts, as its configuration lists them.
std::string acceptedTypes(const Settings& settings)
{
    // The extensions come from the service's configuration, so each is escaped before it reaches
    // the terminal.
    const json::Array& list = settings.srvAcceptedFileExts().list();
    std::string text;
    for (std::size_t i = 0; i < list.size(); ++i)
        text += (text.empty() ? "" : ", ") + escapeControls(list.at(i).strOrEmpty());
    return "The service accepts these file types: " + text +
           "; ignored items are left out, and a folder may "
           "hold no sub-folder.";
}

// One item's outcome as the JSON report lists it; kept holds the lines that SentItem::remove
// returned for what --move left in place.
struct ItemResult {
    fs::path path;
    bool ok = false;
    std::string msg;
    std::vector<std::string> kept;
};

json::Object toJson(const ItemResult& r)
{
    json::Object o;
    o.set("path", r.path.string()).set("ok", r.ok);
    // msg and kept appear in the JSON only when they are not empty.
    if (!r.msg.empty())
        o.set("msg", r.msg);
    json::Array kept;
    for (const std::string& k : r.kept)
        kept.append(k);
    if (kept.size() != 0)
        o.set("kept", kept);
    return o;
}

// Why a file of the drop cannot be read here (the user may not), or "" when each can.
std::string unreadableFile(const Ipc::FileDrop& cmd)
{
    for (const Ipc::FileDrop::DiskFile& file : cmd.diskFiles()) {
        // errno is cleared first, so a value left by an earlier call is not reported; when the
        // open leaves it at zero, no reason is appended.
        errno = 0;
        // Opening each disk file is the whole check: nothing is read, and the stream closes at the
        // end of each loop turn.
        std::ifstream in(file.path, std::ios::binary);
        if (!in) {
            const int err = errno;
            return "cannot read the local file " + logQuoted(file.path) +
                   (err != 0 ? ": " + std::error_code(err, std::generic_category()).message() : std::string());
        }
    }
    return {};
}

} // namespace

// The settings are fetched, and every argument is checked before anything is sent. Then each item
// is prepared, its files checked for reading, sent with progress, and recorded. A failed
// preparation, an unreadable file or a lost connection ends the loop; an item the service refuses
// sets REFUSED but the next items are still sent.
int drop(const Session& s)
{
    int code = DONE;
    const std::unique_ptr<Settings> settings = fetchSettings(s, code);
    if (!settings)
        return code;
    std::vector<fs::path> paths;
    // Arguments are taken relative to the current directory and normalised, so "docs/../a.pdf"
    // becomes the working directory's "a.pdf".
    for (const std::string& arg : s.inv.args)
        paths.push_back(fs::absolute(arg).lexically_normal());
    const DropChecks::Checked checked = DropChecks::checkItems(*settings, paths);
    // A refusal covers the whole list: nothing at all has been sent yet.
    if (!checked.refusal.empty())
        return s.fail(REFUSED, checked.refusal + "\n" + acceptedTypes(*settings));

    // Progress is drawn only on a terminal, and never with --json, so redirected standard error
    // gets no "\r" lines.
    const bool showProgress = !s.inv.json && Terminal::isTerminal(Terminal::Stream::Err);
    std::vector<ItemResult> results;
    std::vector<fs::path> dropped;
    for (std::size_t i = 0; i < checked.items.size(); ++i) {
        const fs::path& item = checked.items[i];
        const DropChecks::Prepared prepared = DropChecks::prepareItem(s.runner.processor(), *settings, item);
        if (!prepared.cmd) {
            // Nothing after this item is sent; what went before stays sent.
            Log::line(LogPriority::Warning) << "Drop operation failed " << prepared.error;
            s.fail(USAGE, "Drop operation failed.\n\n" + prepared.error +
                              (i == 0 ? "" : "\n\nOther items may have already been sent!"));
            code = USAGE;
            break;
        }
        if (const std::string unreadable = unreadableFile(*prepared.cmd); !unreadable.empty()) {
            // Found before the transfer: once under way, a file that cannot be read ends the
            // connection, which would read as a service that is not there.
            s.fail(REFUSED, unreadable + (i == 0 ? "" : "\nOther items may have already been sent!"));
            results.push_back({item, false, unreadable, {}});
            code = REFUSED;
            break;
        }
        // Built from the prepared command's disk files before sending, so that --move later
        // removes exactly what went; without --move it stays empty.
        const std::optional<DropChecks::SentItem> sent =
            s.inv.move ? std::optional(DropChecks::SentItem(item, prepared.cmd->diskFiles())) : std::nullopt;
        ProgressBar bar(s.err, escapeControls(item.filename().string()));
        const CmdRunner::Outcome outcome = s.runner.runDrop(prepared.cmd, [&](std::uint64_t done, std::uint64_t total) {
            if (showProgress)
                bar.show(done, total);
        });
        if (showProgress)
            bar.end();
        // The connection failed mid-item; the summary after the loop still names the items sent
        // before.
        if (!outcome.answered) {
            results.push_back({item, false, outcome.error, {}});
            code = s.unreachable(outcome.error); // after the items that went, which the summary names
            break;
        }
        ItemResult result{item, prepared.cmd->droppedOK(), escapeControls(prepared.cmd->respMsg()), {}};
        // Files are removed only after the service confirmed the item, and each line about what
        // was kept goes to standard error.
        if (result.ok) {
            dropped.push_back(item);
            if (sent)
                result.kept = sent->remove();
            for (const std::string& why : result.kept)
                s.err << "cvzuzi: " << why << "\n";
        } else {
            Log::line(LogPriority::Warning)
                << "Ipc " << prepared.cmd->name() << " request failed for " << logQuoted(item) << ". " << result.msg;
            s.fail(REFUSED, "Failed to send for upload \"" + item.string() + "\"\n" + result.msg);
            code = REFUSED;
        }
        results.push_back(std::move(result));
    }

    // The summary is built only from the items the service confirmed; the flag passed is true when
    // --move was not given.
    const std::string summary = DropChecks::summary(dropped, !s.inv.move);
    if (s.inv.json) {
        json::Array items;
        for (const ItemResult& r : results)
            items.append(toJson(r));
        json::Object o;
        // "ok" is true only when every step ended in DONE.
        o.set("ok", code == DONE).set("exit", code).set("items", items).set("summary", summary);
        s.printJson(o);
    } else if (!summary.empty()) {
        // Failures already went to standard error through fail, so standard output gets only the
        // summary.
        s.out << summary << "\n";
    }
    return code;
}

} // namespace Cli
