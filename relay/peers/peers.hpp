// Peer accounts of the hosted account service: two accounts of one family or team group
// pin each other through share codes. A device of one account registers the link hash of
// a code for the other account; a device of that account answers it with a peer-join
// statement signed by its key; the code's device sees the answer with the answering
// account's device list and confirms it by pinning that account in its own list.
//
// Thread-safety: every function may be called from any request thread; the writes are
// single directory transactions and the reads hold the directory's lock for one read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "relay/account_service/accounts.hpp"
#include "relay/records_api/account_devices.hpp"
#include "relay/records_api/peers.hpp"

namespace tovrel_relay::server::peers {

using account::AccountCaller;
using account::Accounts;
using error::RelayResult;
using error::RelayStatus;
using tovrel::sql::Connection;

inline constexpr std::uint64_t kShareCodeSeconds = 600;
inline constexpr std::uint64_t kLiveCodesPerDevice = 3;
inline constexpr std::int64_t kPendingAnswersPerDevice = 3;

enum class PeerEndpoint { append, link, join, pending, join_state, join_end, view, lists };

struct PeerRoute {
  PeerEndpoint endpoint = PeerEndpoint::append;
  std::uint64_t join_id = 0;
  std::string account_id;
  friend bool operator==(const PeerRoute&, const PeerRoute&) = default;
};

// The peer endpoint of a method and the path segments after "/v1/account/"; not_found
// "No such path." or method_not_allowed for a known path and another method.
RelayResult<PeerRoute> route(std::string_view method, std::span<const std::string_view> rest);

// Whether the endpoint counts against the read allowance rather than the sharing one.
bool is_read(PeerEndpoint endpoint);

// The answer of a peer endpoint for the signed-in caller, its body read strictly.
RelayResult<tovrel::json::Json> dispatch(Accounts& accounts, const AccountCaller& caller, const PeerRoute& route,
                                         std::string_view body, std::uint64_t now);

RelayResult<api::AccountLinkCreated> link(Accounts& accounts, const AccountCaller& caller,
                                          const api::PeerLinkRequest& request, std::uint64_t now);
RelayResult<api::PeerJoined> join(Accounts& accounts, const AccountCaller& caller, const api::PeerJoinRequest& request,
                                  std::uint64_t now);
// The newest three live answers to the calling device's codes, in ascending join id.
RelayResult<api::PeerPendingList> pending(Accounts& accounts, const AccountCaller& caller, std::uint64_t now);
RelayResult<api::PeerJoinView> join_state(Accounts& accounts, const AccountCaller& caller, std::uint64_t join_id,
                                          std::uint64_t now);
// Refuses (the code's device) or cancels (the answering device) a pending answer.
RelayResult<api::PeerJoinView> join_end(Accounts& accounts, const AccountCaller& caller, std::uint64_t join_id,
                                        std::uint64_t now);

// One answer as one of its two devices sees it.
struct OwnJoin {
  std::string state;  // a pending answer past its time reads "expired"
  std::uint64_t join_id = 0;
  std::uint64_t expires_at = 0;
  bool made_code = false;
};
// not_found "No such answer." for an unknown join or a device that is neither of its two.
RelayResult<OwnJoin> own_join(Connection& conn, const AccountCaller& caller, std::uint64_t join_id, std::uint64_t now);
// The device that made the code, with its account's name.
RelayResult<api::PeerInviter> inviter(Connection& conn, std::uint64_t link_id);
// The key of the account's version-1 list entry; not_found "No such account." without one.
RelayResult<std::string> root_of(Connection& conn, std::string_view account_id);
// Whether both accounts are active members of one group.
RelayResult<bool> same_group(const Accounts& accounts, std::string_view a, std::string_view b);
// not_in_group unless both accounts are active members of one group, inside the caller's
// transaction.
RelayStatus same_group_on(const Accounts& accounts, Connection& conn, std::string_view a, std::string_view b);

}  // namespace tovrel_relay::server::peers
