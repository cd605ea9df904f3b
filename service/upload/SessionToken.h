#pragma once

#include "common/settings/Settings.h"
#include "foundation/json/Json.h"

// The parameters of "get_session" for the account of `s`: its key id, and a token (the time,
// the account and the node) sealed with the account's public key and base64-encoded. Throws
// the encryption errors of a key that cannot be read. Used by every upload and by the
// configuration test, which opens a session to try the account.
json::Object sessionParams(const Settings& s);
