#pragma once

#include <filesystem>
#include <string>
#include <vector>

// An item holding content the server does not accept goes up in a session folder of its own,
// with the end of the log, and is rejected. Session folders lie in a hidden space of Outgoing
// (".sessions"), where no item can be, each named after the server's session id and made anew:
// whatever a server names its session, it never reaches another item.
namespace SessionFolders {

std::filesystem::path sessionsFolder(const std::filesystem::path& outgoing);

// The name of the log excerpt in a session's folder.
std::string excerptName(const std::string& sessionId);

// Makes the session's folder anew and moves the item into it; the folder. Throws, and moves
// nothing, when the id cannot name a fresh folder (one is there already, or the log excerpt
// would take the item's name): a server error, which another session mends.
std::filesystem::path moveInto(const std::filesystem::path& outgoing, const std::string& sessionId,
                               const std::filesystem::path& item);

// For the start of a run: the session folders the server is done with (they are marked) are
// returned, to be disposed of; the items in the others go back to Outgoing, to go up again, and
// those folders are removed.
std::vector<std::filesystem::path> recover(const std::filesystem::path& outgoing);

} // namespace SessionFolders
