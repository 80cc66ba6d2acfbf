// A team's relay items: credentials that agents use in runs without seeing them. An item's
// value crosses the API only sealed by the team client; the views carry no value at all.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

// POST "/v1/items", as the relay reads it. The relay checks the words and hosts.
struct NewItem {
  ids::CollectionId collection_id;
  std::string name;
  std::string env_name;
  std::string uid;     // names the item's key in the team client's key file
  std::string sealed;  // the value, sealed by the team client
  std::optional<std::string> provider;
  std::vector<std::string> hosts;
  std::string environment;
  std::optional<std::string> risk;
  std::optional<std::string> scope;
  std::optional<std::string> reversibility;
  bool allow_broad_host = false;

  static constexpr std::string_view kName = "NewItem";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = NewItem;
    return std::tuple{field("collection_id", &M::collection_id),
                      field("name", &M::name),
                      field("env_name", &M::env_name),
                      field("uid", &M::uid),
                      field("sealed", &M::sealed),
                      field("provider", &M::provider, Need::optional, Emit::skip_none),
                      field("hosts", &M::hosts, Need::defaulted),
                      field("environment", &M::environment),
                      field("risk", &M::risk, Need::defaulted, Emit::skip_none),
                      field("scope", &M::scope, Need::defaulted, Emit::skip_none),
                      field("reversibility", &M::reversibility, Need::defaulted, Emit::skip_none),
                      field("allow_broad_host", &M::allow_broad_host, Need::defaulted, Emit::skip_false)};
  }
};

// The team client's writer of `NewItem`, from the values it holds.
struct NewItemRef {
  ids::CollectionId collection_id;
  std::string_view name;
  std::string_view env_name;
  std::string_view uid;
  std::string_view sealed;
  std::optional<std::string_view> provider;
  std::span<const std::string_view> hosts;
  std::string_view environment;
  std::optional<std::string_view> risk;
  std::optional<std::string_view> scope;
  std::optional<std::string_view> reversibility;
  bool allow_broad_host = false;

  static constexpr std::string_view kName = "NewItem";
  static constexpr auto fields() {
    using M = NewItemRef;
    return std::tuple{field("collection_id", &M::collection_id),
                      field("name", &M::name),
                      field("env_name", &M::env_name),
                      field("uid", &M::uid),
                      field("sealed", &M::sealed),
                      field("provider", &M::provider, Need::optional, Emit::skip_none),
                      field("hosts", &M::hosts, Need::defaulted),
                      field("environment", &M::environment),
                      field("risk", &M::risk, Need::defaulted, Emit::skip_none),
                      field("scope", &M::scope, Need::defaulted, Emit::skip_none),
                      field("reversibility", &M::reversibility, Need::defaulted, Emit::skip_none),
                      field("allow_broad_host", &M::allow_broad_host, Need::defaulted, Emit::skip_false)};
  }
};

// The new item's id and its hosts as the relay stored them.
struct ItemCreated {
  ids::ItemId id;
  std::vector<std::string> hosts;

  static constexpr std::string_view kName = "ItemCreated";
  static constexpr auto fields() {
    return std::tuple{field("id", &ItemCreated::id), field("hosts", &ItemCreated::hosts, Need::defaulted)};
  }
};

// A row of GET "/v1/items"; the relay stores all four words of every item.
struct ItemView {
  ids::ItemId id;
  ids::CollectionId collection_id;
  std::string collection;
  std::string name;
  std::string env_name;
  std::optional<std::string> provider;
  std::vector<std::string> hosts;
  std::string environment;
  std::string risk;
  std::string scope;
  std::string reversibility;
  std::uint64_t created_at = 0;

  static constexpr std::string_view kName = "ItemView";
  static constexpr auto fields() {
    using M = ItemView;
    return std::tuple{field("id", &M::id),
                      field("collection_id", &M::collection_id),
                      field("collection", &M::collection),
                      field("name", &M::name),
                      field("env_name", &M::env_name),
                      field("provider", &M::provider, Need::optional, Emit::null_none),
                      field("hosts", &M::hosts),
                      field("environment", &M::environment),
                      field("risk", &M::risk),
                      field("scope", &M::scope),
                      field("reversibility", &M::reversibility),
                      field("created_at", &M::created_at)};
  }
};
using ItemList = std::vector<ItemView>;

}  // namespace tovrel_relay::api
