// Reading the signed device lists of other accounts: an account reads the lists of its
// group's active members whole, and those linked to it by vault stores whole or, through a
// store its owner unshared, up to the unshare entry. GET "/v1/account/peers/<id>" shows one
// account; POST "/v1/account/peers/lists" refreshes many pins within a byte budget.
//
// Thread-safety: reads only, each on the directory's shared connection under its lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "relay/account_service/accounts.hpp"
#include "relay/records_api/peers.hpp"

namespace tovrel_relay::server::peers {

using account::AccountCaller;
using account::Accounts;
using error::RelayResult;
using tovrel::sql::Connection;

inline constexpr std::size_t kMaxListPins = 64;
// List text per `lists` answer beyond its first "newer" item.
inline constexpr std::uint64_t kListsBudgetBytes = 1'048'576;

// How far one account may read another's list: whole, or up to one entry.
struct ListRead {
  struct Bound {
    std::uint64_t version = 0;
    std::string hash;
  };
  std::optional<Bound> bound;
  bool whole() const { return !bound; }
};

using Participants = std::map<std::string, ListRead, std::less<>>;

// The current join of the owner's store by the joining account, as a read of the owner's list.
RelayResult<std::optional<ListRead>> store_join(Connection& conn, std::string_view joining, std::string_view store,
                                                std::string_view owner);
// The accounts whose lists the account may read because of vault stores.
RelayResult<Participants> store_participants(Connection& conn, std::string_view account_id);
// How far the caller's account may read the other's list, or none when it may not.
RelayResult<std::optional<ListRead>> may_read(const Accounts& accounts, std::string_view caller_account,
                                              const Participants& participants, std::string_view other);
// The readable entries, or none when the bound is no longer in the list.
RelayResult<std::optional<api::ListEntries>> read_entries(Connection& conn, std::string_view account_id,
                                                          const ListRead& read);
// The account's voided shares to the peer, in version order.
RelayResult<std::vector<api::VoidShare>> void_between(Connection& conn, std::string_view account_id,
                                                      std::string_view peer);
// The device keys current at the end of the entries.
std::set<std::string> live_keys(const api::ListEntries& entries);

RelayResult<api::PeerView> view(Accounts& accounts, const AccountCaller& caller, std::string_view account_id);
RelayResult<api::PeerLists> lists(Accounts& accounts, const AccountCaller& caller,
                                  const api::PeerListsRequest& request);

}  // namespace tovrel_relay::server::peers
