// Finding passkeys among the logins, choosing the one login that speaks for each
// credential (its canonical holder), and removing a passkey.
//
// Sync can leave several logins holding one (relying party id, credential id) pair. The
// holder is the login with the lowest item id among those that are not archived and whose
// fields parse, leaving out conflict copies whose credential another (non-conflict) login
// claims. Only the holder is listed and only the holder signs.
//
// The functions take the open connection and are as thread-safe as it (not shared); the
// operations on the open vault are declared in vault/vault.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "vault/items_store/passkey_fields.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::passkey {

struct PasskeyInfo {
  std::optional<std::int64_t> created;  // the login's earliest history event
  std::string title;
  std::string rp_id;
  Bytes credential_id;
  Bytes user_handle;
  std::string user_name;
  std::string user_display_name;
  std::int64_t item_id = 0;
  friend bool operator==(const PasskeyInfo&, const PasskeyInfo&) = default;
};

using Credential = std::pair<std::string, Bytes>;  // (relying party id, credential id)

// Item id to (title, passkey fields in position order) of every login, secret values
// blanked; archived logins only when asked for.
using ListedRows = std::map<std::int64_t, std::pair<std::string, std::vector<Field>>>;
Result<ListedRows> listed_rows(sql::Connection& conn, bool include_archived);

// The pair named by the first plain "passkey_credential_id" (which must decode) and the
// first plain "passkey_rp_id", unchecked otherwise.
std::optional<Credential> claimed_credential(std::span<const Field> fields);

// The credentials of every login (archived ones too) whose fields parse without the key.
Result<std::vector<Credential>> known_credentials(sql::Connection& conn);

// Storage on failure.
Result<bool> is_archived(sql::Connection& conn, std::int64_t item_id);
// MIN(at) of the item's events; none for no event or a negative time.
Result<std::optional<std::int64_t>> first_event_at(sql::Connection& conn, std::int64_t item_id);
// The item as a login draft: title, notes, its fields other than the passkey fields, tags.
Result<ItemDraft> generic_draft(sql::Connection& conn, std::int64_t item_id);

// The logins whose credentials include one equal to `credential_id` (any relying party),
// with their titles and blanked passkey fields, read through a partial index on the
// credential field, so that finding a holder does not read every login.
// `archived`, when given, receives the ids of those logins that are archived.
Result<ListedRows> credential_rows(sql::Connection& conn, ByteView credential_id,
                                   std::set<std::int64_t>* archived = nullptr);

// The logins (any kind, archived or not) with a credential field holding this id's text.
Result<std::vector<std::int64_t>> credential_items(sql::Connection& conn, ByteView credential_id);

// The canonical holder of the pair, or none; the same answer as the full listing gives.
Result<std::optional<std::int64_t>> holder_of(sql::Connection& conn, const Credential& credential);

// Whether a login (archived or not) holds a passkey of this credential id, whatever its
// relying party, or of this pair when `rp_id` is given.
Result<bool> credential_known(sql::Connection& conn, ByteView credential_id, const std::string* rp_id);

}  // namespace tovrel::vault::passkey
