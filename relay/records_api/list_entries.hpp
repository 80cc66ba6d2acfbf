// The entries of an account's signed, append-only list as the relay shows them, and the
// words of their operations. Device entries carry `key`, `link_hash` and `name`; sharing
// entries carry `account_id`, `root` and `team_id`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

enum class ListOp { root, add, remove, peer, unpeer, share, unshare, join, leave, store };
inline constexpr std::array<std::string_view, 10> kListOpWords = {"root",  "add",     "remove", "peer",  "unpeer",
                                                                  "share", "unshare", "join",   "leave", "store"};
constexpr std::span<const std::string_view> enum_words(ListOp) { return kListOpWords; }
constexpr std::string_view op_word(ListOp op) { return kListOpWords[static_cast<std::size_t>(op)]; }

// The operation whose word the text is exactly (case included), or none; the relay reads
// stored words with it.
std::optional<ListOp> parse_list_op(std::string_view text);

struct ListEntry {
  std::uint64_t version = 0;
  ListOp op = ListOp::root;
  std::optional<std::string> key;        // the device key a device entry names
  std::optional<std::string> link_hash;
  std::optional<std::string> name;
  std::string by;                        // the key of the device that signed the entry
  std::optional<std::string> signature;
  std::optional<std::string> account_id;  // the other account a sharing entry names
  std::optional<std::string> root;        // the pinned root key (peer) or share list hash (join)
  std::optional<std::string> team_id;     // the vault store a sharing entry names

  static constexpr std::string_view kName = "ListEntry";
  static constexpr auto fields() {
    using M = ListEntry;
    return std::tuple{
        field("version", &M::version),
        field("op", &M::op),
        field("key", &M::key, Need::optional, Emit::null_none),
        field("link_hash", &M::link_hash, Need::optional, Emit::null_none),
        field("name", &M::name, Need::optional, Emit::null_none),
        field("by", &M::by),
        field("signature", &M::signature, Need::optional, Emit::null_none),
        field("account_id", &M::account_id, Need::optional, Emit::skip_none),
        field("root", &M::root, Need::optional, Emit::skip_none),
        field("team_id", &M::team_id, Need::optional, Emit::skip_none),
    };
  }
};
using ListEntries = std::vector<ListEntry>;

}  // namespace tovrel_relay::api
