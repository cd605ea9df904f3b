#include "service/upload/UploadThreadFunc.h"

#include "foundation/inet/ThreadInet.h"
#include "foundation/log/Log.h"
#include "foundation/platform/Platform.h"
#include "service/core/CVZuziSvc.h"

#include <chrono>
#include <fstream>

namespace fs = std::filesystem;

UploadThreadFunc::UploadThreadFunc(CVZuziSvc& svc, fs::path path, bool fromIncoming)
    : m_svc(svc), m_path(std::move(path)), m_fromIncoming(fromIncoming),
      m_progress(std::make_shared<std::atomic<std::int32_t>>(0)), m_waker(svc.config(), *this)
{
}

void UploadThreadFunc::WakerUpper::onRunningChanged()
{
    // Taking the item's lock first means the item is either before its check of the flag or
    // already waiting: the wake-up cannot fall in between.
    std::lock_guard lock(m_item.m_mutex);
    m_item.m_cond.notify_all();
}

void UploadThreadFunc::run()
{
    Config& config = m_svc.config();
    if (!config.running()) {
        Log::line(LogPriority::Notice) << "Skipping upload for " << quoted(m_path) << ". Service is stopping uploads";
        m_svc.unscheduleItem(m_path, m_progress);
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    Log::line(LogPriority::Notice) << "Starting upload for " << quoted(m_path);
    std::unique_ptr<UploadSessionI> session;
    try {
        const Settings& settings = config.settings();
        Inet::ThreadInet::inst().init(settings.inetCfg(), Inet::InitMode{true, false, false});
        m_outPath = m_fromIncoming ? settings.outgoingDir() / m_path.filename() : m_path;
        session = m_svc.makeSession(m_outPath, m_progress);
        while (config.running()) {
            if (moveToOutgoing() && !tryUpload(*session))
                break;
            if (config.running())
                waitBeforeNextAttempt();
            if (!config.running())
                Log::line(LogPriority::Warning) << "Discontinuing upload of " << quoted(m_outPath)
                                                << " because service is stopping/pausing";
        }
    } catch (const FileNotFoundExc&) {
        Log::line(LogPriority::Notice) << "Failed to upload " << quoted(m_path)
                                       << "! Item disappeared before being able to move it to outgoing";
    } catch (const std::exception& e) {
        Log::line(LogPriority::Error) << "Failed to upload " << quoted(m_path)
                                      << "! It is possible that the file/folder is not and will not be uploaded. Error: "
                                      << e.what();
    } catch (...) {
        Log::line(LogPriority::Critical) << "Unknown exception while uploading " << quoted(m_outPath)
                                         << "! It is possible that the file/folder is not and will not be uploaded.";
    }
    session.reset();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    Log::line(LogPriority::Notice) << "Upload of " << quoted(m_outPath) << " took " << secs / 60 << "m:" << secs % 60 << "s";
    m_svc.unscheduleItem(m_path, m_progress);
}

void UploadThreadFunc::waitBeforeNextAttempt()
{
    const Config& config = m_svc.config();
    std::unique_lock lock(m_mutex);
    m_cond.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(m_waitSecs),
                      [&] { return !config.running(); });
}

bool UploadThreadFunc::moveToOutgoing()
{
    if (!m_fromIncoming)
        return true;
    if (isItemReady() && Platform::inst().lockAndMovePath(m_path, m_outPath)) {
        m_waitSecs = 1;
        *m_progress = 1;
        m_fromIncoming = false;
        return true;
    }
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(m_path, ec)) || ec)
        throw FileNotFoundExc("item disappeared");
    if (m_waitSecs >= GIVE_UP_WAIT_SECS) {
        m_svc.notify("Failed to upload " + quoted(m_path) + ". Waited too long for the item to be filled/released!");
        throw std::runtime_error("Waited too long for the item to be filled/released! Giving up.");
    }
    m_waitSecs = 2 * m_waitSecs + 2;
    Log::line(LogPriority::Notice) << "Cannot move " << quoted(m_path) << " to outgoing (empty or locked)! Waiting for "
                                   << m_waitSecs << "secs in before trying again.";
    return false;
}

bool UploadThreadFunc::isItemReady() const
{
    std::error_code ec;
    if (fs::is_directory(m_path, ec)) {
        fs::path zip = m_outPath;
        zip += ".zip";
        return !fs::is_empty(m_path, ec) && !ec && !fs::exists(zip, ec);
    }
    const std::uintmax_t size = fs::file_size(m_path, ec);
    return !ec && size > 0 && std::ifstream(m_path, std::ios::binary).is_open();
}

bool UploadThreadFunc::tryUpload(UploadSessionI& session)
{
    *m_progress = 1;
    const Settings& settings = m_svc.config().settings();
    const bool uploaded = session.upload();
    m_outPath = session.itemPath();
    if (uploaded) {
        Log::line(LogPriority::Notice) << "Successfully uploaded " << quoted(m_outPath);
        disposeItem(settings.backupExpireSecs() > 0 ? settings.backupDir() : fs::path());
        return false;
    }
    Log::line(LogPriority::Notice) << "Failed to upload " << quoted(m_outPath);
    const std::int64_t retryAfter = session.retryAfter();
    if (retryAfter == UploadSessionI::RETRY_AFTER_REJECTED) {
        rejected();
        return false;
    }
    if (!m_svc.config().running())
        return true;
    if (retryAfter > 0) {
        m_waitSecs = retryAfter;
        Log::line(LogPriority::Notice) << "Server paused upload of " << quoted(m_outPath) << " for " << m_waitSecs << "secs";
        return true;
    }
    if (m_waitSecs < MAX_GROWING_WAIT_SECS)
        m_waitSecs = 2 * m_waitSecs + 2;
    Log::line(LogPriority::Notice) << "Pausing the upload of " << quoted(m_outPath) << " for " << m_waitSecs << "secs";
    return true;
}

void UploadThreadFunc::rejected()
{
    const Settings& settings = m_svc.config().settings();
    std::string names;
    std::error_code ec;
    if (fs::is_directory(m_outPath, ec)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(m_outPath, ec))
            names += quoted(entry.path()) + "; ";
    } else {
        names = quoted(m_outPath);
    }
    Log::line(LogPriority::Warning) << "Upload for " << names << " rejected";
    if (settings.backupExpireSecs() == 0) {
        disposeItem({});
        m_svc.notify("Rejected upload. " + names + "discarded");
        return;
    }
    fs::path folder = settings.rejectedDir();
    try {
        Platform::inst().chkCreateDirPerms(folder, true, true, false);
    } catch (const std::exception& e) {
        Log::line(LogPriority::Error) << "Failed to create the service rejected folder - using the root backup folder "
                                         "instead. "
                                      << e.what();
        folder = settings.backupDir();
    }
    const fs::path kept = disposeItem(folder);
    m_svc.notify("Rejected upload. " + names + "discarded and backed up to " + quoted(kept));
}

fs::path UploadThreadFunc::disposeItem(const fs::path& folder)
{
    fs::path target;
    try {
        if (folder.empty()) {
            fs::remove_all(m_outPath);
            Log::line(LogPriority::Notice) << "Item " << quoted(m_outPath) << " deleted";
        } else {
            constexpr int MAX_NAME_ATTEMPTS = 999;
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            const fs::path name = m_outPath.filename();
            target = folder / name;
            bool moved = false;
            for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS && !moved; ++attempt) {
                std::error_code ec;
                moved = !fs::exists(target, ec) && !ec && Platform::inst().move(m_outPath, target);
                if (moved)
                    Log::line(LogPriority::Notice) << "Item " << quoted(m_outPath) << " backed up to " << quoted(target);
                else
                    target = folder / (name.stem().string() + "_" + std::to_string(now + attempt) + name.extension().string());
            }
            if (!moved) {
                Log::line(LogPriority::Error) << "Failed too many times to move " << quoted(m_outPath)
                                              << " to backup folder. Deleting the item instead!";
                target.clear();
                fs::remove_all(m_outPath);
            }
        }
    } catch (const std::exception& e) {
        if (target.empty())
            Log::line(LogPriority::Error) << "Ignored error while attempting to remove uploaded item " << quoted(m_outPath)
                                          << ". Error: " << e.what();
        else
            Log::line(LogPriority::Error) << "Ignored error while attempting to move uploaded item " << quoted(m_outPath)
                                          << " to the backup location " << quoted(target) << ". Error: " << e.what();
    }
    m_svc.config().purgeExpiredBackups();
    return target;
}
