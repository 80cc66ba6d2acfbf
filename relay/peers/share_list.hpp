// The sharing entries of an account's signed list: which accounts it pins, which of its
// vault stores it offers to them, which of their shares it joins, and which stores it
// made. `append` takes one signed entry from a device; `ListState` is the state the
// entries before it leave, against which the next one is checked.
//
// Thread-safety: as the directory store; every write is one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/account_service/accounts.hpp"
#include "relay/account_service/shares.hpp"
#include "relay/records_api/peers.hpp"

namespace tovrel_relay::server::peers {

using account::AccountCaller;
using account::Accounts;
using account::Bytes;
using error::RelayResult;
using error::RelayStatus;
using tovrel::sql::Connection;

inline constexpr std::size_t kMaxPins = 64;
inline constexpr std::size_t kMaxSharedStores = 128;

class ListState {
 public:
  struct Pin {
    std::string account;
    Bytes root;
  };
  struct Share {
    std::string store;
    std::string account;
  };
  struct Join {
    std::string store;
    std::string owner;
    std::optional<Bytes> share_hash;
  };

  // Folds one entry of the list, in version order.
  void take(api::ListOp op, const std::optional<std::string>& peer, const std::optional<Bytes>& root,
            const std::optional<std::string>& store);
  // Accepted when the entry fits the state; conflict, account_limit or invalid_request.
  RelayStatus check(api::ListOp op, const std::optional<std::string>& peer, const std::optional<std::string>& store,
                    const std::optional<Bytes>& root) const;
  bool holds_store(std::string_view store) const;
  const Join* join_of(std::string_view store) const;

 private:
  bool pinned(std::string_view account) const;
  std::size_t shared_count() const { return shares_.size() + joins_.size(); }

  std::vector<Pin> pins_;
  std::vector<Share> shares_;
  std::vector<Join> joins_;
  std::vector<std::string> stores_;
  std::vector<Join> answered_;
};

RelayResult<ListState> list_state(Connection& conn, std::string_view account_id);

// The owner's share entry of the store that is live for the joining account.
struct AnsweredShare {
  std::uint64_t version = 0;
  std::string hash;
};
RelayResult<std::optional<AnsweredShare>> answered_share(Connection& conn, std::string_view owner,
                                                         std::string_view store, std::string_view joining);

// POST "/v1/account/list": one sharing entry, signed by the calling device.
RelayResult<api::AccountListAppended> append(Accounts& accounts, const AccountCaller& caller,
                                             const api::AccountListAppend& request, std::uint64_t now);

}  // namespace tovrel_relay::server::peers
