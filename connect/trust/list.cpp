/*
 * Replays a signed list from its root entry and returns the account state it ends in, or nothing
 * once one entry fails. verify_list feeds the entries in order to a Chain, which sends device and
 * share entries down separate paths. Both rebuild the signed statement from the entry's fields and
 * the hash before it, check the signature, apply the change and make the statement's hash the next
 * link. Signers are looked up in the state built so far, so entries cannot be checked out of
 * order. learn stands apart and only merges key lists.
 */
#include "connect/trust/list.hpp"

#include <algorithm>

#include "common/p256_public_key.hpp"
#include "connect/device_key.hpp"
#include "connect/share/pins.hpp"
#include "relay/device/keys.hpp"

namespace tovrel::connect::trust {
namespace {

namespace dev = tovrel_relay::device;
using tovrel_relay::api::ListOp;

bool contains(const std::vector<Key>& keys, KeyView key) {
  return std::any_of(keys.begin(), keys.end(), [&](const Key& k) { return std::equal(k.begin(), k.end(), key.begin(), key.end()); });
}

// The index also addresses names, added_by, link_hashes and signers_, which run parallel to the
// keys.
std::optional<std::size_t> place_of(const std::vector<Key>& keys, KeyView key) {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (std::equal(keys[i].begin(), keys[i].end(), key.begin(), key.end())) return i;
  return std::nullopt;
}

bool is_share_op(ListOp op) {
  switch (op) {
    case ListOp::store:
    case ListOp::share:
    case ListOp::unshare:
    case ListOp::leave:
    case ListOp::join:
    case ListOp::peer:
    case ListOp::unpeer: return true;
    case ListOp::root:
    case ListOp::add:
    case ListOp::remove: break;
  }
  return false;
}

// The signature's DER bytes when it is there, decodes, and is not longer than DER allows.
std::optional<Key> signature_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto bytes = dev::decode_b64(*text);
  if (!bytes || bytes->size() > dev::kMaxSignatureBytes) return std::nullopt;
  return bytes;
}

class Chain {
 public:
  Chain(std::string_view origin, std::string_view account_id, KeyView root_key)
      : origin_(origin), account_id_(account_id), root_key_(root_key.begin(), root_key.end()) {}

  bool take(std::size_t i, const ListEntry& e) {
    // Versions count from 1 while i counts from 0, so entry 0 must carry version 1; a gap, a
    // repeat or a missing entry fails here.
    if (e.version != i + 1) return false;
    return is_share_op(e.op) ? share_entry(i, e) : device_entry(i, e);
  }

  Verified finish(std::size_t count) && {
    out_.entry_count = count;
    return std::move(out_);
  }

 private:
  // Keys are read in their form only: a signer must be a current key and a removed key one
  // too, both checked on the curve when they were added, and a new key is checked as it is
  // parsed for the signatures it will make.
  bool device_entry(std::size_t i, const ListEntry& e) {
    // Share fields are refused rather than ignored, since the device statement below does not
    // cover them and they would stand unsigned.
    if (e.account_id || e.root || e.team_id || !e.key) return false;
    auto key = dev::decode_public_key_form(*e.key);
    auto by = dev::decode_public_key_form(e.by);
    if (!key || !by) return false;
    // Absent optional fields are signed as "-". previous_ ties the statement to the entry before
    // it, so a signature cannot be moved to another place in the list.
    const auto statement = device_key::list_message(origin_, account_id_, e.version, previous_, op_word(e.op), *e.key,
                                                    e.link_hash.value_or("-"), e.name.value_or("-"), e.by);
    auto signature = signature_of(e.signature);
    if (!signature) return false;
    if (i == 0) {
      if (e.op != ListOp::root || !e.name || !share::valid_name(*e.name) || root_key_.size() != dev::kPublicKeyBytes ||
          *key != root_key_ || *by != root_key_ || e.link_hash)
        return false;
      // signers_ is still empty, so the root's signature is checked with the root key itself.
      auto root = crypto::P256PublicKey::from_point(*key);
      if (!root || !root->verify_der(statement, *signature)) return false;
      out_.account_name = *e.name;
      add(*key, *e.name, *key, std::nullopt, std::move(*root));
    } else {
      // Checked before the change is applied, so a device may sign its own removal but nothing
      // after it.
      if (!signed_by_current(*by, statement, *signature)) return false;
      if (e.op == ListOp::remove) {
        if (e.link_hash || e.name) return false;
        auto at = place_of(out_.keys, *key);
        if (!at) return false;
        // Key and name are moved out first; then the same index is erased from the five parallel
        // vectors, or later signatures would be checked with another device's key.
        out_.removed_keys.push_back(std::move(out_.keys[*at]));
        out_.removed_names.push_back(std::move(out_.names[*at]));
        out_.keys.erase(out_.keys.begin() + static_cast<std::ptrdiff_t>(*at));
        out_.names.erase(out_.names.begin() + static_cast<std::ptrdiff_t>(*at));
        out_.added_by.erase(out_.added_by.begin() + static_cast<std::ptrdiff_t>(*at));
        out_.link_hashes.erase(out_.link_hashes.begin() + static_cast<std::ptrdiff_t>(*at));
        signers_.erase(signers_.begin() + static_cast<std::ptrdiff_t>(*at));
      } else if (e.op == ListOp::add) {
        // seen_ also holds removed keys, so a key is added at most once per list. Version 822 may
        // still add, 823 may not, and with 10 current keys one must be removed first.
        if (!e.name || !e.link_hash || !valid_list_hash(*e.link_hash) || !share::valid_name(*e.name) ||
            e.version > kMaxGrowingVersion || contains(seen_, *key) || out_.keys.size() >= kMaxCurrentKeys)
          return false;
        auto added = crypto::P256PublicKey::from_point(*key);
        if (!added) return false;
        add(*key, *e.name, *by, e.link_hash, std::move(*added));
      } else {
        return false;
      }
    }
    return chain(device_key::entry_hash(statement));
  }

  bool share_entry(std::size_t i, const ListEntry& e) {
    auto by = dev::decode_public_key_form(e.by);
    if (!by || i == 0 || !contains(out_.keys, *by) || e.key || e.link_hash || e.name) return false;
    // A store entry must not name an account and the other share ops must: store with an id
    // compares true == true, share without one false == false, and both are refused.
    if ((e.op == ListOp::store) == e.account_id.has_value()) return false;
    switch (e.op) {
      case ListOp::peer:
        if (!e.root || e.team_id) return false;
        break;
      case ListOp::join:
        if (!e.team_id || (e.root && !valid_list_hash(*e.root))) return false;
        break;
      case ListOp::unpeer:
        if (e.root || e.team_id) return false;
        break;
      default:
        if (e.root || !e.team_id) return false;
    }
    const auto statement =
        device_key::share_list_message(origin_, account_id_, e.version, previous_, op_word(e.op),
                                       e.account_id.value_or("-"), e.root.value_or("-"), e.team_id.value_or("-"), e.by);
    auto signature = signature_of(e.signature);
    if (!signature || !signed_by_current(*by, statement, *signature)) return false;
    if (share::adds(op_word(e.op)) && e.version > kMaxGrowingVersion) return false;
    std::string hash = device_key::entry_hash(statement);
    if (out_.share_state.apply(account_id_, e, hash) != share::Outcome::Accepted) return false;
    return chain(std::move(hash));
  }

  // Whether `by` is a current key and its signature over the statement verifies.
  bool signed_by_current(const Key& by, const Key& statement, const Key& signature) const {
    auto at = place_of(out_.keys, by);
    return at && signers_[*at].verify_der(statement, signature);
  }

  void add(const Key& key, const std::string& name, const Key& by, std::optional<std::string> link_hash,
           crypto::P256PublicKey signer) {
    // These four and signers_ grow together, because place_of's index is used for each of them;
    // seen_ is never shortened.
    out_.keys.push_back(key);
    out_.names.push_back(name);
    out_.added_by.push_back(by);
    out_.link_hashes.push_back(std::move(link_hash));
    signers_.push_back(std::move(signer));
    seen_.push_back(key);
  }

  bool chain(std::string hash) {
    out_.hashes.push_back(std::move(hash));
    previous_ = out_.hashes.back();
    return true;
  }

  // Views into the caller's strings, so a Chain must not outlive the arguments of verify_list.
  std::string_view origin_;
  std::string_view account_id_;
  Key root_key_;
  // What the root entry signs as its previous hash; root_hash passes the same "-".
  std::string previous_ = "-";
  std::vector<Key> seen_;
  std::vector<crypto::P256PublicKey> signers_;  // the current keys, parsed, in the order of `out_.keys`
  Verified out_;
};

}  // namespace

// The root entry has no link hash, so this is false for the root key whatever is passed.
bool Verified::added(KeyView key, KeyView by, std::string_view link_hash) const {
  auto at = place_of(keys, key);
  return at && std::equal(added_by[*at].begin(), added_by[*at].end(), by.begin(), by.end()) && link_hashes[*at] &&
         *link_hashes[*at] == link_hash;
}

std::optional<std::string> Verified::name_of(KeyView key) const {
  auto at = place_of(keys, key);
  if (!at) return std::nullopt;
  return names[*at];
}

std::optional<Verified> verify_list(std::string_view origin, std::string_view account_id, KeyView root_key,
                                    std::span<const ListEntry> entries) {
  if (entries.empty() || entries.size() > kMaxListEntries) return std::nullopt;
  Chain chain(origin, account_id, root_key);
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!chain.take(i, entries[i])) return std::nullopt;
  return std::move(chain).finish(entries.size());
}

std::optional<Key> point(std::string_view text) { return dev::decode_public_key(text); }

bool valid_list_hash(std::string_view text) { return share::valid_hash(text); }

// Builds the first entry's statement: version 1, no previous hash, no link, and the root key as
// both key and signer.
std::string root_hash(std::string_view origin, std::string_view account_id, KeyView root_key, std::string_view name) {
  const std::string key = dev::encode_b64(root_key);
  return device_key::entry_hash(device_key::list_message(origin, account_id, 1, "-", "root", key, "-", name, key));
}

bool learn(std::vector<Key>& known, std::vector<Key>& left, const std::vector<Key>& current,
           const std::vector<Key>& removed) {
  const auto known_before = known;
  const auto left_before = left;
  // Known keys missing from current come first, then reported removals, so the newest stand at the
  // end of left.
  for (const auto* source : {&known_before, &removed})
    for (const auto& key : *source)
      if (!contains(current, key) && !contains(left, key)) left.push_back(key);
  std::erase_if(left, [&](const Key& key) { return contains(current, key); });
  // Cuts from the front: with 130 keys the two oldest go and 128 stay.
  if (left.size() > kMaxLeftKeys) left.erase(left.begin(), left.end() - static_cast<std::ptrdiff_t>(kMaxLeftKeys));
  known.assign(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(std::min(current.size(), kMaxKnownKeys)));
  return known != known_before || left != left_before;
}

}  // namespace tovrel::connect::trust
