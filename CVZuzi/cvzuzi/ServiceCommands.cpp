// status, pause, resume, retry and recent: what the service is doing, and orders to it.
#include "CVZuzi/core/RecentUploads.h"
#include "CVZuzi/cvzuzi/Cli.h"
#include "CVZuzi/cvzuzi/Terminal.h"
#include "common/commands/Commands.h"
#include "common/commands/ServiceStatus.h"
#include "common/commands/TestCfg.h"
#include "common/settings/Bandwidth.h"
#include "foundation/inet/RequestI.h"
#include "foundation/platform/Terminal.h"
#include "foundation/platform/Text.h"

#include <chrono>
#include <iostream>
#include <sstream>
#include <tuple>

namespace Cli {

namespace {

// The items in progress ("vals" of the service's answer), or nothing after reporting why.
std::optional<json::Array> currentUploads(const Session& s, int& code)
{
    // The first of the requests that status and recent make, each through the same runner.
    auto uploads = std::make_shared<Ipc::GetUploads>(s.runner.processor());
    const CmdRunner::Outcome outcome = s.runner.run(uploads);
    if (!outcome.answered) {
        code = s.unreachable(outcome.error);
        return std::nullopt;
    }
    const json::Value vals = uploads->resp().get("vals");
    // A missing or non-array "vals" gives an empty list, read as nothing in progress rather than
    // as a failure.
    return vals.isArray() ? json::Array(vals) : json::Array();
}

// Pause and Resume share their answer: done (with a note) or refused (with the reason).
int stateOrder(const Session& s, const std::shared_ptr<Ipc::Resume>& order, const char* doneText)
{
    const CmdRunner::Outcome outcome = s.runner.run(order);
    if (!outcome.answered)
        return s.unreachable(outcome.error);
    // answer prints doneText when the service agreed, or fails with REFUSED and the service's
    // message.
    return s.answer(order->response(), order->respMsg(), doneText);
}

// Text columns, each as wide as its widest cell as a terminal shows it.
void printTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows)
{
    // Rows may differ in length, so widths grows to the longest row seen.
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], Terminal::displayWidth(row[c]));
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c)
            line += c + 1 == row.size() ? row[c]
                                        : row[c] + std::string(widths[c] - Terminal::displayWidth(row[c]) + 2, ' ');
        // Trailing spaces are trimmed, as rows may end in empty cells, like the Letters and ID
        // cells of uploads still in progress; a row of spaces only becomes empty, since npos + 1
        // wraps to 0.
        out << line.substr(0, line.find_last_not_of(' ') + 1) << "\n";
    }
}

std::int64_t nowSecs()
{
    // Seconds since the Unix epoch from the system clock, the "now" passed to describe and
    // whenText.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "running", or "paused" and why, with the way forward where there is one.
std::string stateLine(const Ipc::IsRunning& running)
{
    // A true response means the service is running; otherwise the pause reason says why not.
    if (running.response())
        return "running";
    const Ipc::PauseReason& why = running.pauseReason();
    std::string line = "paused " + why.describe(nowSecs());
    // The advice depends on the kind of pause; Unknown gets the description alone.
    switch (why.kind) {
    case Ipc::PauseReason::Kind::Administrator:
    case Ipc::PauseReason::Kind::Server:
        return line + "\n  \"cvzuzi resume\" resumes it";
    case Ipc::PauseReason::Kind::MissingKeys:
    case Ipc::PauseReason::Kind::InvalidConfiguration:
        return line + "\n  Mend the configuration (\"cvzuzi config test FILE\", then \"cvzuzi config save FILE\")";
    case Ipc::PauseReason::Kind::UnprotectedLinks:
        return line + "\n  \"cvzuzi resume\" resumes it once the kernel protects links";
    case Ipc::PauseReason::Kind::Unknown:
        break;
    }
    return line;
}

// Where the answers came from: the connection actually made, else the address asked for.
std::string serviceAt(const Session& s)
{
    const std::string connected = s.runner.connectedTo();
    // connectedTo is empty when no connection was made, so the address asked for is named instead.
    return connected.empty() ? s.runner.address().str() : connected;
}

std::string bytesText(std::uint64_t bytes)
{
    // Below one million the exact count is shown: 999,999 reads "999999 bytes", 1,500,000 reads
    // "1.5 MB".
    if (bytes < 1'000'000)
        return std::to_string(bytes) + " bytes";
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / 1'000'000.0 << " MB";
    return text.str();
}

// "  version 7.0.1.0, started ... (3 min ago)\n  since then: ..."; nothing from an older service.
std::string totalsLines(const Ipc::ServiceTotals& t, std::int64_t now)
{
    // An empty version marks a service that sent no totals.
    if (t.version.empty())
        return {};
    std::string text = "  version " + t.version + ", started " + Ipc::whenText(t.started, now) + "\n  since then: ";
    if (t.documents == 0)
        return text + "no document uploaded\n";
    text += std::to_string(t.documents) + (t.documents == 1 ? " document" : " documents") + " uploaded (" +
            bytesText(t.bytes) + ")";
    // A lastSuccess of zero or less means nothing has succeeded since the start, and nothing is
    // added.
    if (t.lastSuccess > 0)
        text += ", the last " + Ipc::whenText(t.lastSuccess, now);
    return text + "\n";
}

// "  upload bandwidth limit: 200 KiB/s until ... (in 3 h)"; nothing without a limit.
std::string bandwidthLine(const Ipc::ServiceTotals& t, std::int64_t now)
{
    // A negative limit means none. Zero means uploads are held, and a positive value is a rate.
    if (t.bandwidthLimit < 0)
        return {};
    std::string text =
        "  upload bandwidth limit: " + (t.bandwidthLimit == 0
                                            ? std::string("uploads held")
                                            : Bandwidth::Limit::rateText(static_cast<std::uint64_t>(t.bandwidthLimit)));
    if (t.bandwidthUntil > 0)
        text += " until " + Ipc::whenText(t.bandwidthUntil, now);
    return text + "\n";
}

// "Waiting: 3 items in Incoming, none in Outgoing", and with `names` each folder's names below it;
// nothing from an older service.
std::string waitingLines(const Ipc::ServiceTotals& t, bool names)
{
    // A negative count in either folder marks a service that does not report what waits.
    if (t.incoming.count < 0 || t.outgoing.count < 0)
        return {};
    const auto counted = [](std::int64_t n) {
        return n == 0 ? std::string("none") : std::to_string(n) + (n == 1 ? " item" : " items");
    };
    std::string text =
        "Waiting: " + counted(t.incoming.count) + " in Incoming, " + counted(t.outgoing.count) + " in Outgoing\n";
    if (!names)
        return text;
    // The service may list fewer names than its count: with a count of 5 and 3 names, three lines
    // follow and then "... and 2 more".
    for (const auto& [folder, waiting] : {std::pair{"Incoming", &t.incoming}, {"Outgoing", &t.outgoing}}) {
        for (const std::string& name : waiting->names)
            text += std::string("  ") + folder + ": " + name + "\n";
        if (waiting->count > static_cast<std::int64_t>(waiting->names.size()))
            text += std::string("  ") + folder + ": ... and " +
                    std::to_string(waiting->count - static_cast<std::int64_t>(waiting->names.size())) + " more\n";
    }
    return text;
}

// "Last reload: ... (3 min ago) of "FILE": refused" and each finding below it; nothing before the
// first reload or from an older service.
std::string reloadLines(const Ipc::ServiceTotals& t, std::int64_t now)
{
    // The service has not reloaded its configuration, or sent no report of it.
    if (!t.lastReload)
        return {};
    const Ipc::ServiceTotals::Reload& r = *t.lastReload;
    std::string text = "Last reload: " + Ipc::whenText(r.at, now) + " of " + logQuoted(r.file) + ": " + r.result + "\n";
    for (const std::string& finding : r.findings)
        text += "  " + finding + "\n";
    return text;
}

// One row per upload the server reported; json::Exc when the answer is not shaped as agreed.
std::vector<std::vector<std::string>> serverRows(const json::Array& result)
{
    std::vector<std::vector<std::string>> rows;
    for (std::size_t i = 0; i < result.size(); ++i) {
        // asObject, asInteger and asString throw json::Exc on a mis-shaped answer; recent()
        // catches it and refuses the whole listing.
        const json::Object upload = result.at(i).asObject();
        std::vector<std::string> names;
        const json::Array documents(upload.get("documents"));
        for (std::size_t d = 0; d < documents.size(); ++d)
            names.push_back(escapeControls(documents.at(d).asObject().get("file").asString()));
        const std::int64_t letters = upload.get("letter_count").asInteger();
        rows.push_back({RecentUploads::documentsCell(names),
                        RecentUploads::uploadedCell(upload.get("uploaded").asInteger()),
                        escapeControls(upload.get("sts").asString()), letters == 0 ? "" : std::to_string(letters),
                        escapeControls(upload.get("cvid").asString().substr(0, 6))});
    }
    return rows;
}

// Why an item was not retried, as the operator reads it.
const char* notRetriedText(Ipc::Retry::NotRetried why)
{
    switch (why) {
    case Ipc::Retry::NotRetried::Uploading:
        return "it is being worked on now";
    case Ipc::Retry::NotRetried::NotReleased:
        return "it waits in Incoming until it is complete and released";
    case Ipc::Retry::NotRetried::ServerWait:
        return "the server asked its upload to wait";
    case Ipc::Retry::NotRetried::Unknown:
        break;
    }
    // Unknown, and any value outside the listed cases, falls here.
    return "the service has no upload of this name (\"cvzuzi status\" lists them)";
}

} // namespace

// IsRunning is asked first. When the service cannot be reached, a JSON run still gets an object
// with "reachable" false, built from the failure text that unreachable stored. Otherwise the
// uploads in progress are fetched, and their failure returns its own code.
int status(const Session& s)
{
    auto running = std::make_shared<Ipc::IsRunning>(s.runner.processor());
    const CmdRunner::Outcome outcome = s.runner.run(running);
    if (!outcome.answered) {
        const int code = s.unreachable(outcome.error);
        json::Object o = failureJson(code, s.lastFailure);
        s.printJson(o.set("service", s.runner.address().str()).set("reachable", false));
        return code;
    }
    int code = DONE;
    const std::optional<json::Array> uploads = currentUploads(s, code);
    if (!uploads)
        return code;
    const Ipc::ServiceTotals& totals = running->totals();
    if (s.inv.json) {
        json::Object o;
        // "service" is the address asked for and "connectedTo" the one actually used; they differ
        // when the connection went elsewhere.
        o.set("service", s.runner.address().str()).set("connectedTo", serviceAt(s)).set("reachable", true);
        o.set("running", running->response());
        if (!running->response())
            o.set("pause", running->pauseReason().toJson());
        // These members come only from a service that sent a version, the same test totalsLines
        // makes for the text.
        if (!totals.version.empty()) {
            o.set("version", totals.version).set("started", static_cast<long long>(totals.started));
            o.set("documents", static_cast<long long>(totals.documents))
                .set("bytes", static_cast<long long>(totals.bytes));
            if (totals.lastSuccess > 0)
                o.set("lastSuccess", static_cast<long long>(totals.lastSuccess));
            if (totals.bandwidthLimit >= 0)
                o.set("bandwidthLimit", static_cast<long long>(totals.bandwidthLimit));
            if (totals.bandwidthLimit >= 0 && totals.bandwidthUntil > 0)
                o.set("bandwidthUntil", static_cast<long long>(totals.bandwidthUntil));
        }
        if (totals.incoming.count >= 0) {
            json::Object names;
            // The names object is filled only with --verbose, matching the names shown by
            // waitingLines.
            o.set("waiting", totals.waitingJson(s.inv.verbose ? &names : nullptr));
            if (s.inv.verbose)
                o.set("waitingNames", names);
        }
        if (const std::optional<json::Object> reload = totals.lastReloadJson())
            o.set("lastReload", *reload);
        o.set("uploads", *uploads);
        s.printJson(o);
        return DONE;
    }
    // nowSecs is called for each section, so the "ago" texts of different lines may differ by a
    // second.
    s.out << "Service at " << serviceAt(s) << ": " << stateLine(*running) << "\n"
          << totalsLines(totals, nowSecs()) << bandwidthLine(totals, nowSecs()) << reloadLines(totals, nowSecs())
          << waitingLines(totals, s.inv.verbose);
    if (uploads->size() == 0) {
        s.out << "Uploads in progress: none\n";
        return DONE;
    }
    s.out << "Uploads in progress: " << uploads->size() << "\n";
    std::vector<std::vector<std::string>> rows;
    const std::int64_t now = nowSecs();
    for (std::size_t i = 0; i < uploads->size(); ++i) {
        const json::Object item = json::Object::fromValue(uploads->at(i));
        rows.push_back({"  " + escapeControls(item.get("name").strOrEmpty()),
                        escapeControls(item.get("sts").strOrEmpty()), Ipc::uploadNote(item, now)});
    }
    printTable(s.out, rows);
    return DONE;
}

// Without deleteAll, a plain pause is asked for. With it, Pause gets true, and the service's
// account of what it discarded is reported per folder.
int pause(const Session& s)
{
    if (!s.inv.deleteAll)
        return stateOrder(s, std::make_shared<Ipc::Pause>(s.runner.processor()), "Service paused.");
    auto order = std::make_shared<Ipc::Pause>(s.runner.processor(), true);
    const CmdRunner::Outcome outcome = s.runner.run(order);
    if (!outcome.answered)
        return s.unreachable(outcome.error);
    const Ipc::DiscardedItems& discarded = order->discarded();
    // When the service refused, or reported nothing about the discarded items, the plain answer is
    // given without counts.
    if (!order->response() || !discarded.known())
        return s.answer(order->response(), order->respMsg(), "Service paused; waiting items discarded.");
    // Each folder's display name, JSON key and discarded items, used both for the JSON and for the
    // verbose listing, so both keep the same order.
    const std::tuple<const char*, const char*, const Ipc::ServiceTotals::Waiting*> folders[] = {
        {"Incoming", "incoming", &discarded.incoming}, {"Outgoing", "outgoing", &discarded.outgoing}};
    json::Object counts, names;
    for (const auto& [folder, key, items] : folders) {
        counts.set(key, static_cast<long long>(items->count));
        json::Array list;
        for (const std::string& name : items->names)
            list.append(name);
        names.set(key, list);
    }
    // Worked: 2 items from Incoming and 1 from Outgoing give "3 waiting items discarded (2 from
    // Incoming, 1 from Outgoing)."
    const std::int64_t total = discarded.incoming.count + discarded.outgoing.count;
    const std::string done =
        "Service paused; " + (total == 0
                                  ? std::string("no waiting item to discard.")
                                  : std::to_string(total) + (total == 1 ? " waiting item" : " waiting items") +
                                        " discarded (" + std::to_string(discarded.incoming.count) + " from Incoming, " +
                                        std::to_string(discarded.outgoing.count) + " from Outgoing).");
    json::Object reply;
    reply.set("discarded", counts).set("discardedNames", names);
    // ok is passed as true, since a refusal already returned at the check above.
    const int code = s.answer(true, order->respMsg(), done, reply);
    // Names are listed only in verbose text mode; JSON already carries them in discardedNames.
    if (!s.inv.verbose || s.inv.json)
        return code;
    for (const auto& [folder, key, items] : folders) {
        for (const std::string& name : items->names)
            s.out << "  " << folder << ": " << escapeControls(name) << "\n";
        if (items->count > static_cast<std::int64_t>(items->names.size()))
            s.out << "  " << folder << ": ... and " << items->count - static_cast<std::int64_t>(items->names.size())
                  << " more (the service's log names each)\n";
    }
    return code;
}

int resume(const Session& s)
{
    return stateOrder(s, std::make_shared<Ipc::Resume>(s.runner.processor()), "Service resumed.");
}

int retry(const Session& s)
{
    // The arguments go to the service as given; with none, the service's own choice applies.
    auto order = std::make_shared<Ipc::Retry>(s.runner.processor(), s.inv.args);
    const CmdRunner::Outcome outcome = s.runner.run(order);
    if (!outcome.answered)
        return s.unreachable(outcome.error);
    const Ipc::Retry::Report& report = order->report();
    json::Object reply;
    json::Array retriedNames, notRetriedItems;
    for (const std::string& name : report.retriedNames) {
        retriedNames.append(name);
        if (!s.inv.json)
            s.out << "Retrying " << name << " now\n";
    }
    for (const Ipc::Retry::Skipped& item : report.notRetriedItems) {
        json::Object entry;
        notRetriedItems.append(entry.set("name", item.name).set("reason", Ipc::Retry::reasonKey(item.why)));
        if (!s.inv.json)
            s.out << "Not retrying " << item.name << ": " << notRetriedText(item.why) << "\n";
    }
    if (!s.inv.json) {
        // The service may name fewer items than it counts: 7 retried with 5 names gives "Retrying
        // 2 more now".
        const auto unnamed = [](std::int64_t count, std::size_t named) {
            return count - static_cast<std::int64_t>(named);
        };
        if (const std::int64_t more = unnamed(report.retried, report.retriedNames.size()); more > 0)
            s.out << "Retrying " << more << " more now (the service's log names each)\n";
        if (const std::int64_t more = unnamed(report.notRetried, report.notRetriedItems.size()); more > 0)
            s.out << "Not retrying " << more << " more (the service's log names each)\n";
    }
    reply.set("retried", static_cast<long long>(report.retried)).set("retriedNames", retriedNames);
    reply.set("notRetried", static_cast<long long>(report.notRetried)).set("notRetriedItems", notRetriedItems);
    // The done text counts only what was retried; the skipped items are already printed above or
    // sit in the JSON.
    const std::string done = report.retried == 0 ? std::string("No upload waits to be retried.")
                                                 : std::to_string(report.retried) +
                                                       (report.retried == 1 ? " upload" : " uploads") + " retried now.";
    return s.answer(order->response(), order->respMsg(), done, reply);
}

// The settings give the account and node id, and the service lists its uploads in progress. The
// server's list is then fetched through the service, and in text mode both are printed as one
// table.
int recent(const Session& s)
{
    int code = DONE;
    const std::unique_ptr<Settings> settings = fetchSettings(s, code);
    if (!settings)
        return code;
    const std::optional<json::Array> uploads = currentUploads(s, code);
    if (!uploads)
        return code;

    json::Object params;
    params.set("account", settings->account()).set("pstatus", true);
    // The thisNode option narrows the server's list to this node's uploader id.
    if (s.inv.thisNode)
        params.set("uploader_id", static_cast<long long>(settings->nodeId()));
    auto call = std::make_shared<Ipc::ServerRequest>(s.runner.processor(), "recent_uploads", params, nullptr);
    const CmdRunner::Outcome outcome = s.runner.run(call);
    if (!outcome.answered)
        return s.unreachable(outcome.error);
    const json::Object& reply = call->srvResponse();
    // A JSON-RPC error in the server's reply is reported as a refusal, and nothing is printed.
    if (const std::string error = Inet::RequestI::jRPCRespError(reply); !error.empty())
        return s.fail(REFUSED, "Server responded with error. " + escapeControls(error));

    // A header row comes first, then the service's uploads in progress with empty Uploaded,
    // Letters and ID cells, then the server's rows.
    std::vector<std::vector<std::string>> rows{{"Documents", "Uploaded", "Status", "Letters", "ID"}};
    for (std::size_t i = 0; i < uploads->size(); ++i) {
        const json::Object item = json::Object::fromValue(uploads->at(i));
        rows.push_back(
            {escapeControls(item.get("name").strOrEmpty()), "", escapeControls(item.get("sts").strOrEmpty()), "", ""});
    }
    json::Array result;
    // Any shape error in the server's result abandons the whole listing, including the rows
    // already gathered.
    try {
        result = json::Array(reply.get("result"));
        for (auto& row : serverRows(result))
            rows.push_back(std::move(row));
    } catch (const json::Exc& e) {
        return s.fail(REFUSED, std::string("Invalid server response. ") + e.what());
    }
    if (s.inv.json) {
        json::Object o;
        // JSON carries the raw arrays, not the table rows.
        o.set("service", s.runner.address().str()).set("current", *uploads).set("server", result);
        s.printJson(o);
        return DONE;
    }
    printTable(s.out, rows);
    return DONE;
}

} // namespace Cli
