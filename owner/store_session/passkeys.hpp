// The passkeys of the owner's logins as the window, the browser and AutoFill handlers see
// them: listing, one item's passkey with whether the login also has a password, the login
// a new passkey for a page would join, and removing a passkey after an owner check. The
// vault does the cryptography and the storage; its failures reach callers through
// `passkey_err`.
#pragma once

#include "owner/store_session/owner_session.hpp"
#include "vault/items_store/passkey_listing.hpp"

namespace tovrel::owner::owner_store::browser {

struct PasskeyItem {
  vault::passkey::PasskeyInfo passkey;
  bool has_password = false;  // removing the passkey of a login without one removes the login
  friend bool operator==(const PasskeyItem&, const PasskeyItem&) = default;
};

}  // namespace tovrel::owner::owner_store::browser
