// The request bodies of sharing vault stores between accounts, as the sharing code fills
// them and the account-service client sends them. Plain values; thread-safe.
#pragma once

#include <string_view>
#include <tuple>

#include "common/json_fields.hpp"
#include "relay/records_api/peers.hpp"

namespace tovrel::connect::share {

using json::fields::field;

// The service's own request records, named by the sharing code's words: the client writes
// each by the field table the service reads it with.
// An entry appended to the account's share list; the names it leaves out are written null.
using ListAppend = tovrel_relay::api::AccountListAppend;
// The service's answer to an append: the version it stored and the entry's operation.
using ListAppended = tovrel_relay::api::AccountListAppended;
using PeerJoinBody = tovrel_relay::api::PeerJoinRequest;
using PeerLinkRequest = tovrel_relay::api::PeerLinkRequest;
// The list heads the sharing code already holds, one per other account.
using PeerListHead = tovrel_relay::api::PeerListPin;
using PeerListsRequest = tovrel_relay::api::PeerListsRequest;

// No fields: written as "{}".
struct Empty {
  static constexpr std::string_view kName = "Empty";
  static constexpr auto fields() { return std::tuple{}; }
};

}  // namespace tovrel::connect::share
