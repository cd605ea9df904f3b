/*
 * Gathers the proxy variables set in this process's environment as NAME=value strings and passes
 * them as arguments to the installed helper, started through pkexec. Lower and upper case
 * spellings are both checked, so a variable set in both forms yields two arguments.
 */
#include "CVZuzi/CVZuziUI/ProxyCopy.h"

#include "foundation/log/Log.h"
#include "foundation/platform/ProductPaths.h"
#include "foundation/platform/Programs.h"
#include "foundation/platform/Text.h"

#include <cstdlib>

namespace ProxyCopy {

std::vector<std::string> proxyArguments()
{
    std::vector<std::string> args;
    for (const char* name : {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                             "HTTPS_PROXY", "FTP_PROXY", "ALL_PROXY", "NO_PROXY"}) {
        const char* value = std::getenv(name);
        // Unset and empty variables are skipped; with none set the list is empty and the helper
        // still runs.
        if (!value || !*value)
            continue;
        const std::string text(value);
        if (text.find_first_of("\r\n") != std::string::npos) {
            Log::line(LogPriority::Warning) << "Proxy variable " << name << " is not copied: its value holds a "
                                            << "line break";
            continue;
        }
        args.push_back(std::string(name) + "=" + text);
    }
    return args;
}

bool runElevated()
{
    // The helper sits under libexec/corvane-zuzi in the parent of the program's own folder.
    const std::filesystem::path helper =
        ProductPaths::exeDir().parent_path() / "libexec" / "corvane-zuzi" / HELPER_NAME;
    // Run directly, not through the shell helper: the values may carry proxy credentials, which
    // must not reach the log.
    const std::vector<std::string> args = proxyArguments();
    // The pointers refer into helper and args, which stay alive until exec returns; the list ends
    // with a null pointer, as exec-style calls expect.
    std::vector<const char*> argv{"pkexec", helper.c_str()};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    // Only the count of variables is logged, never their values.
    Log::line(LogPriority::Notice) << "Copying " << args.size() << " proxy variable(s) to the service through "
                                   << logQuoted(helper);
    return Programs::exec(argv.data(), 0) != 0;
}

} // namespace ProxyCopy
