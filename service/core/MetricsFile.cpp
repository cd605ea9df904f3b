#include "service/core/MetricsFile.h"

#include "common/settings/Settings.h"
#include "foundation/log/Log.h"
#include "foundation/platform/ConfigFiles.h"
#include "foundation/platform/Text.h"

#include <sstream>

namespace fs = std::filesystem;

namespace {

// One metric: its help and type lines, then its samples.
class Family {
public:
    Family(std::ostream& out, const char* name, const char* type, const char* help) : m_out(out), m_name(name)
    {
        out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
    }
    template <class T> void sample(T value) { m_out << m_name << ' ' << value << '\n'; }
    // Label values here are the service's own words, never a name from outside.
    template <class T> void sample(const char* label, const std::string& labelValue, T value)
    {
        m_out << m_name << '{' << label << "=\"" << labelValue << "\"} " << value << '\n';
    }

private:
    std::ostream& m_out;
    const char* m_name;
};

} // namespace

std::string metricsText(const ServiceFigures& f)
{
    std::ostringstream out;
    Family(out, "cvzuzi_build_info", "gauge", "Always 1; the label names the version of the service.")
        .sample("version", std::string(CVZ_VERSION_TEXT), 1);
    Family(out, "cvzuzi_running", "gauge", "1 while the service uploads, 0 while it is paused or stopping.")
        .sample(f.running ? 1 : 0);
    Family paused(out, "cvzuzi_paused", "gauge", "1 for the reason the service is paused for, else 0.");
    for (const auto& [reason, current] : f.pausedFor)
        paused.sample("reason", reason, current ? 1 : 0);
    Family items(out, "cvzuzi_items", "gauge", "Items (files and folders) in the Incoming and Outgoing folders.");
    items.sample("folder", "incoming", f.incomingItems);
    items.sample("folder", "outgoing", f.outgoingItems);
    Family(out, "cvzuzi_current_uploads", "gauge", "Items the service is working on or waiting to try again.")
        .sample(f.currentUploads);
    if (f.bandwidthLimit)
        Family(out, "cvzuzi_bandwidth_limit_bytes_per_second", "gauge",
               "The upload bandwidth limit in force (0: uploads are held); absent while there is none.")
            .sample(*f.bandwidthLimit);
    Family(out, "cvzuzi_documents_uploaded_total", "counter",
           "Items (a file, or a folder with its files) the server verified since the service started.")
        .sample(f.documentsUploaded);
    Family(out, "cvzuzi_uploaded_bytes_total", "counter",
           "Bytes of the items the server verified since the service started.")
        .sample(f.bytesUploaded);
    Family(out, "cvzuzi_rejected_items_total", "counter", "Items the server rejected since the service started.")
        .sample(f.rejectedItems);
    Family failures(out, "cvzuzi_upload_failures_total", "counter",
                    "Failures on the items' way since the service started, by kind.");
    for (const auto& [kind, count] : f.failures)
        failures.sample("kind", kind, count);
    Family(out, "cvzuzi_last_success_timestamp_seconds", "gauge",
           "When the server last verified an item (seconds since 1970); 0 before the first since the service started.")
        .sample(f.lastSuccess);
    if (f.lastReading) {
        Family(out, "cvzuzi_config_last_reload_successful", "gauge",
               "1 when the last reload of the configuration file (before the first, its reading at the start) was "
               "taken up or changed nothing, 0 when it was refused.")
            .sample(f.lastReading->succeeded ? 1 : 0);
        Family(out, "cvzuzi_config_last_reload_timestamp_seconds", "gauge",
               "When the configuration file was last reloaded (before the first reload, read at the start), seconds "
               "since 1970.")
            .sample(f.lastReading->at);
    }
    return out.str();
}

MetricsFile::MetricsFile(std::function<std::string()> render) : m_render(std::move(render)) {}

MetricsFile::~MetricsFile() { stopThread(); }

void MetricsFile::retarget(const fs::path& file)
{
    fs::path previous;
    {
        std::lock_guard lock(m_mutex);
        if (file == m_file)
            return;
        previous = m_file;
    }
    stopThread();
    if (!previous.empty()) {
        // The figures there would stay at their last values for ever: the file goes.
        std::error_code ec;
        fs::remove(previous, ec);
    }
    if (file.empty())
        return;
    if (!Settings::isMetricsFileName(file)) {
        Log::line(LogPriority::Error) << "Not writing metrics to " << logQuoted(file)
                                      << ": \"MetricsFile\" must be an absolute path ending in \".prom\"";
        return;
    }
    std::lock_guard lock(m_mutex);
    m_file = file;
    m_stop = false;
    m_dirty = true;
    m_thread = std::thread([this] { run(); });
}

void MetricsFile::changed()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_file.empty() || m_dirty)
            return;
        m_dirty = true;
    }
    m_wake.notify_one();
}

void MetricsFile::finish()
{
    fs::path file;
    {
        std::lock_guard lock(m_mutex);
        file = m_file;
    }
    stopThread();
    if (!file.empty())
        write(file);
}

void MetricsFile::stopThread()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_file.clear();
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

void MetricsFile::run()
{
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        m_wake.wait_for(lock, PERIOD, [this] { return m_stop || m_dirty; });
        if (m_stop)
            break;
        // Lets a burst of changes (a folder of items arriving) end in one write.
        if (m_dirty && m_wake.wait_for(lock, CHANGE_DELAY, [this] { return m_stop; }))
            break; // the file is no longer named: finish() writes the last figures
        m_dirty = false;
        const fs::path file = m_file;
        lock.unlock();
        write(file);
        lock.lock();
    }
}

void MetricsFile::write(const fs::path& file)
{
    if (ConfigFiles::replaceFileReadable(file, m_render())) {
        if (!m_lastFailure.empty())
            Log::line(LogPriority::Notice) << "Writing metrics to " << logQuoted(file) << " again";
        m_lastFailure.clear();
        return;
    }
    const std::string failure = std::error_code(errno, std::generic_category()).message();
    if (failure != m_lastFailure)
        Log::line(LogPriority::Error) << "Failed to write metrics to " << logQuoted(file) << ". " << failure
                                      << ". The service keeps trying every " << PERIOD.count() << "s";
    m_lastFailure = failure;
}
