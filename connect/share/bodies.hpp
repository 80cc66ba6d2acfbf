// The request bodies of sharing vault stores between accounts, as the sharing code fills
// them and the account-service client sends them. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_fields.hpp"

namespace tovrel::connect::share {

using json::fields::field;

// An entry appended to the account's share list; the names it leaves out are written null.
struct ListAppend {
  std::uint64_t version = 0;
  std::string op;
  std::optional<std::string> account_id;
  std::optional<std::string> root;
  std::optional<std::string> team_id;
  std::string statement;

  static constexpr std::string_view kName = "ListAppend";
  static constexpr auto fields() {
    using M = ListAppend;
    return std::tuple{field("version", &M::version), field("op", &M::op),     field("account_id", &M::account_id),
                      field("root", &M::root),       field("team_id", &M::team_id), field("statement", &M::statement)};
  }
};

struct PeerJoinBody {
  std::string account_id;
  std::string link_hash;
  std::string signature;

  static constexpr std::string_view kName = "PeerJoinBody";
  static constexpr auto fields() {
    return std::tuple{field("account_id", &PeerJoinBody::account_id), field("link_hash", &PeerJoinBody::link_hash),
                      field("signature", &PeerJoinBody::signature)};
  }
};

struct PeerLinkRequest {
  std::string link_hash;
  std::string account_id;

  static constexpr std::string_view kName = "PeerLinkRequest";
  static constexpr auto fields() {
    return std::tuple{field("link_hash", &PeerLinkRequest::link_hash),
                      field("account_id", &PeerLinkRequest::account_id)};
  }
};

// The list heads the sharing code already holds, one per other account.
struct PeerListHead {
  std::string account_id;
  std::uint64_t version = 0;
  std::string head;

  static constexpr std::string_view kName = "PeerListHead";
  static constexpr auto fields() {
    return std::tuple{field("account_id", &PeerListHead::account_id), field("version", &PeerListHead::version),
                      field("head", &PeerListHead::head)};
  }
};

struct PeerListsRequest {
  std::vector<PeerListHead> accounts;

  static constexpr std::string_view kName = "PeerListsRequest";
  static constexpr auto fields() { return std::tuple{field("accounts", &PeerListsRequest::accounts)}; }
};

// The service's answer to an append: the version it stored.
struct ListAppended {
  std::uint64_t version = 0;

  static constexpr std::string_view kName = "ListAppended";
  static constexpr auto fields() { return std::tuple{field("version", &ListAppended::version)}; }
};

// No fields: written as "{}".
struct Empty {
  static constexpr std::string_view kName = "Empty";
  static constexpr auto fields() { return std::tuple{}; }
};

}  // namespace tovrel::connect::share
