// Sharing between hosted accounts: appending a sharing entry to the account's signed list,
// the share-code handshake, one peer account, and the lists of many pinned accounts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "relay/records_api/accounts.hpp"
#include "relay/records_api/list_entries.hpp"
#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

// POST "/v1/account/list": one sharing entry. Which of the three optional keys an
// operation takes is the route's rule; in the array form all six elements stand.
struct AccountListAppend {
  std::uint64_t version = 0;
  ListOp op = ListOp::peer;
  std::optional<std::string> account_id;
  std::optional<std::string> root;
  std::optional<std::string> team_id;
  std::string statement;

  static constexpr std::string_view kName = "AccountListAppend";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = AccountListAppend;
    return std::tuple{field("version", &M::version),
                      field("op", &M::op),
                      field("account_id", &M::account_id, Need::optional),
                      field("root", &M::root, Need::optional),
                      field("team_id", &M::team_id, Need::optional),
                      field("statement", &M::statement)};
  }
};

struct AccountListAppended {
  std::uint64_t version = 0;
  ListOp op = ListOp::peer;

  static constexpr std::string_view kName = "AccountListAppended";
  static constexpr auto fields() {
    return std::tuple{field("version", &AccountListAppended::version), field("op", &AccountListAppended::op)};
  }
};

// POST "/v1/account/peers/link": a share code for one other account.
struct PeerLinkRequest {
  std::string link_hash;
  std::string account_id;

  static constexpr std::string_view kName = "PeerLinkRequest";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    return std::tuple{field("link_hash", &PeerLinkRequest::link_hash), field("account_id", &PeerLinkRequest::account_id)};
  }
};

// POST "/v1/account/peers/join". The relay also writes it compact, to hash it.
struct PeerJoinRequest {
  std::string account_id;
  std::string link_hash;
  std::string signature;

  static constexpr std::string_view kName = "PeerJoinRequest";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = PeerJoinRequest;
    return std::tuple{field("account_id", &M::account_id), field("link_hash", &M::link_hash),
                      field("signature", &M::signature)};
  }
};

// The device that made a share code. The answers of the share-code handshake are written
// whole and read as the account client reads them: the keys it does not need may be left out.
struct PeerInviter {
  std::string account_id;
  std::string device_id;
  std::string name;
  std::string public_key;

  static constexpr std::string_view kName = "PeerInviter";
  static constexpr auto fields() {
    using M = PeerInviter;
    return std::tuple{field("account_id", &M::account_id), field("device_id", &M::device_id, Need::defaulted),
                      field("name", &M::name), field("public_key", &M::public_key)};
  }
};

struct PeerJoined {
  std::uint64_t join_id = 0;
  PeerInviter inviter;
  std::uint64_t expires_at = 0;
  std::vector<ListEntry> device_list;

  static constexpr std::string_view kName = "PeerJoined";
  static constexpr auto fields() {
    using M = PeerJoined;
    return std::tuple{field("join_id", &M::join_id), field("inviter", &M::inviter),
                      field("expires_at", &M::expires_at), field("device_list", &M::device_list, Need::defaulted)};
  }
};

// A row of GET "/v1/account/peers/pending".
struct PeerPending {
  std::uint64_t join_id = 0;
  std::uint64_t link_id = 0;
  std::string account_id;
  std::string name;
  std::string public_key;
  std::string signature;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  std::vector<ListEntry> device_list;

  static constexpr std::string_view kName = "PeerPending";
  static constexpr auto fields() {
    using M = PeerPending;
    return std::tuple{field("join_id", &M::join_id),         field("link_id", &M::link_id),
                      field("account_id", &M::account_id),   field("name", &M::name),
                      field("public_key", &M::public_key),   field("signature", &M::signature),
                      field("created_at", &M::created_at, Need::defaulted), field("expires_at", &M::expires_at),
                      field("device_list", &M::device_list, Need::defaulted)};
  }
};
using PeerPendingList = std::vector<PeerPending>;

struct PeerJoinView {
  std::uint64_t join_id = 0;
  std::string state;  // "pending", "confirmed", "expired" or "cancelled"
  std::uint64_t expires_at = 0;

  static constexpr std::string_view kName = "PeerJoinView";
  static constexpr auto fields() {
    using M = PeerJoinView;
    return std::tuple{field("join_id", &M::join_id), field("state", &M::state),
                      field("expires_at", &M::expires_at, Need::defaulted)};
  }
};

// The client needs only the id and the key; it reads any platform word.
struct PeerDevice {
  std::string device_id;
  std::string name;
  std::string platform;  // a `Platform` word as the service writes it
  std::string public_key;

  static constexpr std::string_view kName = "PeerDevice";
  static constexpr auto fields() {
    using M = PeerDevice;
    return std::tuple{field("device_id", &M::device_id), field("name", &M::name, Need::defaulted),
                      field("platform", &M::platform, Need::defaulted), field("public_key", &M::public_key)};
  }
};

// A `share` entry that has been made void.
struct VoidShare {
  std::string team_id;
  std::string account_id;

  static constexpr std::string_view kName = "VoidShare";
  static constexpr auto fields() {
    return std::tuple{field("team_id", &VoidShare::team_id), field("account_id", &VoidShare::account_id)};
  }
};

// GET "/v1/account/peers/<account id>". Written whole; the client reads every list defaulted.
struct PeerView {
  std::string account_id;
  std::string name;
  std::vector<PeerDevice> devices;
  std::vector<ListEntry> device_list;
  std::vector<VoidShare> void_shares;
  std::optional<std::vector<ListEntry>> reset_list;  // the list before the last recovery

  static constexpr std::string_view kName = "PeerView";
  static constexpr auto fields() {
    using M = PeerView;
    return std::tuple{field("account_id", &M::account_id),
                      field("name", &M::name),
                      field("devices", &M::devices, Need::defaulted),
                      field("device_list", &M::device_list, Need::defaulted),
                      field("void", &M::void_shares, Need::defaulted),
                      field("reset_list", &M::reset_list, Need::defaulted, Emit::skip_none)};
  }
};

// What the calling device knows of one pinned account.
struct PeerListPin {
  std::string account_id;
  std::uint64_t version = 0;
  std::string head;  // the list hash at that version, or empty for none

  static constexpr std::string_view kName = "PeerListPin";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = PeerListPin;
    return std::tuple{field("account_id", &M::account_id), field("version", &M::version), field("head", &M::head)};
  }
};

// POST "/v1/account/peers/lists".
struct PeerListsRequest {
  std::vector<PeerListPin> accounts;

  static constexpr std::string_view kName = "PeerListsRequest";
  static constexpr bool kStrict = true;
  static constexpr auto fields() { return std::tuple{field("accounts", &PeerListsRequest::accounts)}; }
};

// The answer for one pin: "refused" and "later" carry nothing more, "same" its void shares,
// "newer" the account's lists.
struct PeerListItem {
  std::string account_id;
  std::string state;
  std::optional<std::string> name;
  std::optional<std::vector<ListEntry>> device_list;
  std::optional<std::vector<VoidShare>> void_shares;
  std::optional<std::vector<ListEntry>> reset_list;

  static constexpr std::string_view kName = "PeerListItem";
  static constexpr auto fields() {
    using M = PeerListItem;
    return std::tuple{field("account_id", &M::account_id),
                      field("state", &M::state),
                      field("name", &M::name, Need::defaulted, Emit::skip_none),
                      field("device_list", &M::device_list, Need::defaulted, Emit::skip_none),
                      field("void", &M::void_shares, Need::defaulted, Emit::skip_none),
                      field("reset_list", &M::reset_list, Need::defaulted, Emit::skip_none)};
  }
};

struct PeerLists {
  std::vector<PeerListItem> accounts;  // one for each pin, in the order of the pins

  static constexpr std::string_view kName = "PeerLists";
  static constexpr auto fields() { return std::tuple{field("accounts", &PeerLists::accounts)}; }
};

}  // namespace tovrel_relay::api
