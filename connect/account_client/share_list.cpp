// Appending share entries to the account's own list.
#include <algorithm>

#include "connect/account_client/account.hpp"
#include "relay/device/keys.hpp"

namespace tovrel::connect::account {
namespace {

namespace dev = tovrel_relay::device;

// The last version that an entry of a list may take; fits() tests the number the new entry would
// get, not the length of the list before it.
constexpr std::uint64_t kMaxEntries = trust::kMaxListEntries;

// Whether an entry of `op` may stand at `version` of a list.
bool fits(std::string_view op, std::uint64_t version) {
  // Each op stops at kMaxEntries, and an op that share::adds() reports stops at kMaxGrowingVersion
  // as well. Where that second limit is the lower one, the versions between the two are left for
  // ops that do not add.
  return version <= kMaxEntries && !(share::adds(op) && version > trust::kMaxGrowingVersion);
}

}  // namespace

// Returns a copy of the share state, so the caller may apply an entry to it without touching
// verified_. A view that is not verified gives BadAnswer, which keeps share_entry from signing on
// top of a list that was not checked.
ConnectResult<share::ListShares> ConnectAccount::own_shares() {
  auto seen = view();
  if (!seen) return std::unexpected(seen.error());
  if (!seen->verified || !verified_) return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  return verified_->share_state;
}

// The stores recorded in state_ answer first, and the verified list is asked only when they do not
// know the store. While verified_ is empty, false means only that no own store is recorded under
// this id.
bool ConnectAccount::is_own_store(std::string_view store) const {
  const bool recorded = std::any_of(state_.stores.begin(), state_.stores.end(), [&](const share::StoreShare& s) {
    return s.team_id == store && s.owner == share::kSelf;
  });
  if (recorded || !verified_) return recorded;
  const auto& shares = verified_->share_state;
  return shares.made(store) ||
         std::any_of(shares.shares.begin(), shares.shares.end(), [&](const auto& p) { return p.first == store; });
}

ConnectResult<void> ConnectAccount::share_entry(std::string_view op, std::optional<std::string_view> account,
                                                std::optional<std::string_view> root,
                                                std::optional<std::string_view> store) {
  if (removed_) return std::unexpected(fail(ConnectErrorKind::DeviceRemoved));
  if (!signer_) return std::unexpected(fail(ConnectErrorKind::SignedOut));
  auto parsed = tovrel_relay::api::parse_list_op(op);
  if (!parsed) return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  // There are at most two passes. The version, the local checks and the signature all depend on
  // the current list, so a second pass builds each of them again and sends nothing left over from
  // the first.
  for (int pass = 0;; ++pass) {
    auto shares = own_shares();
    if (!shares) return std::unexpected(shares.error());
    // Read after own_shares() on each pass, so that it follows the state as that call left it;
    // with list_version 7 the new entry stands at 8.
    const std::uint64_t version = state_.list_version + 1;
    if (!fits(op, version)) return std::unexpected(fail(ConnectErrorKind::AccountLimit));
    trust::ListEntry entry;
    entry.version = version;
    entry.op = *parsed;
    if (account) entry.account_id = std::string(*account);
    if (root) entry.root = std::string(*root);
    if (store) entry.team_id = std::string(*store);
    entry.by = signer_->key_text();
    // The rules of the list are applied here first, so that an entry they refuse is neither signed
    // nor sent.
    switch (shares->check(state_.account_id, entry)) {
      case share::Outcome::OverLimit: return std::unexpected(fail(ConnectErrorKind::AccountLimit));
      case share::Outcome::Refused: return std::unexpected(fail(ConnectErrorKind::Conflict));
      case share::Outcome::Accepted: break;
    }
    if (op == "share" && (!store || !shares->made(*store))) return std::unexpected(fail(ConnectErrorKind::Conflict));
    // The signer is given the new version together with the current list head, which ties the
    // entry to one place in one list.
    auto signed_entry = signer_->sign_share_entry(client_.origin().origin, state_.account_id,
                                                  {version, state_.list_head}, op, account, root, store);
    if (!signed_entry) return std::unexpected(signed_entry.error());
    const share::ListAppend body{version,
                                 *parsed,
                                 entry.account_id,
                                 entry.root,
                                 entry.team_id,
                                 dev::encode_b64(signed_entry->signature)};
    auto answer = with_token<share::ListAppended>(
        [&](const SecretText& token) { return client_.append_list<share::ListAppended>(token, body); });
    if (!answer) {
      // A conflict on the first pass may mean that the list has moved on, so the entry is built
      // once more; a second conflict goes to the caller.
      if (answer.error().kind() == ConnectErrorKind::Conflict && pass == 0) continue;
      return std::unexpected(answer.error());
    }
    if (answer->version != version) return std::unexpected(fail(ConnectErrorKind::BadAnswer));
    auto adopted = adopt_entry(*shares, entry, signed_entry->entry_hash);
    // adopt_entry worked on the copy in `shares`, so verified_ still lacks the new entry. It is
    // dropped before the result is looked at, because the service has accepted the entry even when
    // adopting it failed.
    verified_.reset();
    if (!adopted) return std::unexpected(adopted.error());
    if (!*adopted) return std::unexpected(fail(ConnectErrorKind::LocalFailure));
    return {};
  }
}

// Takes an accepted entry into the local state: first the share rules, then the list position,
// then what the shares teach about the own stores and peers. False means that the rules refused
// the entry and state_ was not advanced.
ConnectResult<bool> ConnectAccount::adopt_entry(share::ListShares& shares, const trust::ListEntry& entry,
                                                const std::string& hash) {
  if (shares.apply(state_.account_id, entry, hash) != share::Outcome::Accepted) return false;
  if (auto advanced = advance(entry.version, hash, known_keys(), {}); !advanced) return std::unexpected(advanced.error());
  if (share::learn_own(sharing(), shares))
    if (auto saved = save_state(); !saved) return std::unexpected(saved.error());
  return true;
}

// Appends the entries in order, each through its own share_entry call. With list_version 5, the
// third of three entries is tested at 5 + 1 + 2 = 8 before the first one is sent.
ConnectResult<void> ConnectAccount::sign_entries(const std::vector<broker::approvals::owner_auth::ShareEntry>& entries,
                                                 std::optional<std::span<const std::uint8_t>> peer_root_key,
                                                 std::optional<std::string_view> join_root) {
  // The whole batch fits, or nothing is appended.
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!fits(entries[i].name, state_.list_version + 1 + i)) return std::unexpected(fail(ConnectErrorKind::AccountLimit));
  for (const auto& e : entries) {
    std::optional<std::string> root;
    if (e.name == "peer") {
      if (!peer_root_key) return std::unexpected(fail(ConnectErrorKind::InvalidValue));
      root = dev::encode_b64(*peer_root_key);
    } else if (e.name == "join") {
      if (!join_root) return std::unexpected(fail(ConnectErrorKind::InvalidValue));
      root = std::string(*join_root);
    }
    // The first failure ends the batch, and entries appended before it stay in the list.
    if (auto done = share_entry(e.name, e.account, root, e.detail); !done) return done;
  }
  return {};
}

}  // namespace tovrel::connect::account
