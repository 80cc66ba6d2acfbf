// What the vault stores need to know of an account's sharing, read from the signed lists:
// whether a share from a store's owner to another account stands, whether that account has
// joined the store, which shares a group change made void, and the `store` entry with which
// an account names a store it makes.
//
// Every function works on a directory connection the caller holds; none keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/account_service/accounts.hpp"
#include "relay/account_service/device_list.hpp"
#include "relay/ids/ids.hpp"

namespace tovrel_relay::server::account {

// The live-share condition as SQL, with the three SQL expressions put in for the owner, the
// store and the member; `with_join` adds that the member joined the share.
std::string active_share_sql(std::string_view owner, std::string_view team, std::string_view member, bool with_join);
// Whether the owner's share of the store to the member stands (the join not asked).
RelayResult<bool> share_active(Connection& conn, std::string_view owner, std::string_view team,
                               std::string_view member);
// The owning account of a vault store; not_found "No such vault store." for any other id.
RelayResult<std::string> store_owner(Connection& conn, const ids::TeamId& store);
// Whether the joining account's latest join of the owner's store answers a share entry
// of the owner's list.
RelayResult<bool> has_store_join(Connection& conn, std::string_view joining, std::string_view team,
                                 std::string_view owner);
// The peer accounts of the owner's voided shares of the store, in version order.
RelayResult<std::vector<std::string>> void_accounts(Connection& conn, std::string_view owner, std::string_view team);
// Voids, inside the caller's transaction, every share that names the account or that it
// made, up to each list's current head: a group change ends them without list entries.
// The number of void rows written.
RelayResult<std::uint64_t> void_shares_naming(Connection& conn, std::string_view account_id, std::uint64_t now);
// conflict: the entry does not fit the list's sharing state.
tovrel::Error list_refuses();

// A sharing entry on its way into the list.
struct ShareEntry {
  api::ListOp op = api::ListOp::peer;
  std::uint64_t version = 0;
  std::optional<std::string> peer_account;
  std::optional<Bytes> peer_root;
  std::optional<std::string> team_id;
  Bytes signature;
};
// The entry's statement when it is the list's next entry and the calling device signed it.
RelayResult<Bytes> signed_entry(Connection& conn, std::string_view origin, const Signer& caller,
                                const ShareEntry& entry);
// Appends the entry with the statement `signed_entry` gave.
RelayStatus write_entry(Connection& conn, const Signer& caller, const ShareEntry& entry, const Bytes& statement,
                        std::uint64_t now);

// Appends the `store` entry of a store being made, signed by the calling device, inside
// the creating transaction.
RelayStatus store_entry(Connection& conn, std::string_view origin, const Signer& caller, const ids::TeamId& store,
                        std::uint64_t version, const Bytes& signature, std::uint64_t now);

}  // namespace tovrel_relay::server::account
