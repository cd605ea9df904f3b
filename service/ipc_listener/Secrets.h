#pragma once

#include "common/settings/Settings.h"

// The secret keys: the proxy and mail passwords and the account key (with the account and node ids, enough to open
// upload sessions) go only to peers that may have them.
Settings withoutSecrets(const Settings& s);

// A configuration from a peer that was sent none of the secrets: where one arrives empty or
// missing the saved one is kept, as long as it still goes where it went (the proxy password to
// the same proxy and user, the mail password to the same mail server and user), so that a peer
// cannot send a saved password to a server of its own choosing. Call with valid settings only.
Settings withSavedSecrets(const Settings& received, const Settings& saved);
