// A team's relay items: one credential each, its variable name, the hosts its value may be
// sent to, what it can do, and its value sealed on the owner's machine (the relay keeps the
// sealed bytes only). Creating an item passes every check below; archiving one denies the
// pending runs and ends the sessions that use it, in the same transaction.
//
// Thread-safety: runs on the request's thread; each change is one store transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/error/relay_error.hpp"
#include "relay/hub/core.hpp"
#include "relay/principal/principal.hpp"
#include "relay/records_api/items.hpp"
#include "relay/store_teams/team_reads.hpp"

namespace tovrel_relay::server::admin {

using error::RelayResult;
using tovrel::json::Json;

inline constexpr std::size_t kMaxItemHosts = 16;
inline constexpr std::size_t kMaxSealedText = 5502;
inline constexpr std::size_t kMinSealedBytes = 12 + 16 + 1;
inline constexpr std::size_t kMaxSealedBytes = 12 + 16 + 4096;

// An item after its checks: what the store keeps.
struct CheckedItem {
  std::string name;  // trimmed, not yet masked
  std::string env_name;
  std::string uid;
  std::vector<std::uint8_t> sealed;
  std::optional<std::string> provider;
  std::vector<std::string> hosts;
  std::vector<std::string> broad_hosts;  // the broad hosts the request allowed
  std::string environment;
  std::string risk;
  std::string scope;
  std::string reversibility;
};

// Why a host is too broad to hold a value: "a public suffix" or "a whole domain"; none for
// a host with two or more labels before its suffix, one under a private-section suffix, or
// a known host of the provider.
std::optional<std::string_view> broad_host(std::string_view host, std::span<const std::string> known_hosts);

// Every check of a new item, in order; the first failure answers. `sealed_value` checks the
// sealed value too, as a created item has one.
RelayResult<CheckedItem> checks(const api::NewItem& item, bool sealed_value);
// The checks of an item of the in-app node, which has no sealed value (one zero byte).
RelayResult<CheckedItem> checked_item(const api::NewItem& item);

// The in-app node keeps its items in step with the desktop vault through these three.
// A new item of the collection; its id.
RelayResult<std::uint64_t> insert_item(Core& core, const auth::MemberAuth& caller, std::uint64_t collection,
                                       const CheckedItem& item, std::uint64_t now);
// Replaces the item's content (it keeps its id, collection and uid, and lives again when
// archived), denies the pending runs and ends the sessions that use it, and wakes the
// team's long polls.
error::RelayStatus item_update(Core& core, const auth::MemberAuth& caller, std::uint64_t item, const CheckedItem& checked,
                               std::uint64_t now);
// Whether the stored item is live and already says what the checked item says.
bool item_matches(const Core& core, const store::ItemRow& stored, const CheckedItem& item);

// POST "/v1/items".
RelayResult<Json> item_create(Core& core, const auth::MemberAuth& caller, const api::NewItem& body, std::uint64_t now);
// DELETE "/v1/items/{n}".
RelayResult<Json> item_archive(Core& core, const auth::MemberAuth& caller, std::uint64_t item, std::uint64_t now);
// GET "/v1/items": live items, of one collection when given; members see only granted ones.
RelayResult<Json> item_list(Core& core, const auth::MemberAuth& caller, std::optional<std::uint64_t> collection);

}  // namespace tovrel_relay::server::admin
