#pragma once

#include <string>
#include <string_view>

namespace Inet {

// A text bound for the log with its secrets masked as "***": the string value of every JSON
// member whose name speaks of a token, a password, a secret or a key (a session token, the proxy's
// and the mail server's passwords, the account's key; not "key_id"), also in a piece of JSON cut off anywhere; and the
// password in a URL's user part ("http://user:***@host/").
std::string maskSecrets(std::string_view text);

} // namespace Inet
