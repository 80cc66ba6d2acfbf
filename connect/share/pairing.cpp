// Pairing two accounts by a share code: the owner's code and the join requests it draws, the
// joiner's signed join and its check against the code, and the confirmations on both sides.
#include "connect/share/pairing.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "connect/account_client/account.hpp"
#include "connect/words.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"
#include "sync/relay_crypto/team_id.hpp"

namespace tovrel::connect::share {

// Trims the name, drops control characters and keeps at most 64 bytes without cutting a character
// in half. After 63 ASCII bytes a two-byte character would make 65, so the result ends at 63. The
// loop relies on decode_utf8 giving a length above zero.
std::string cleaned_name(std::string_view name) {
  constexpr std::size_t kMaxBytes = 64;
  const std::string_view trimmed = text::trim_white_space(name);
  std::string out;
  for (std::size_t at = 0; at < trimmed.size();) {
    const auto decoded = text::decode_utf8(trimmed, at);
    const std::string_view piece = trimmed.substr(at, decoded.length);
    at += decoded.length;
    if (text::is_control(decoded.code_point)) continue;
    // Stops instead of skipping, so a shorter character further on cannot be joined to the text
    // after a gap.
    if (out.size() + piece.size() > kMaxBytes) break;
    out += piece;
  }
  return out;
}

// Only the verified name gets quotation marks; a listed name on its own is marked as not verified.
// For "Ann" and "Bob" the result is “Ann” (Bob), and for two equal names just “Ann”. The function
// checks nothing itself, so callers must pass the names in the right order.
std::string label(std::string_view verified, std::string_view listed) {
  if (verified.empty() && listed.empty()) return "a person of your family or team";
  if (verified.empty()) return std::string(listed) + " (not verified yet)";
  if (listed.empty() || listed == verified) return "\u201C" + std::string(verified) + "\u201D";
  return "\u201C" + std::string(verified) + "\u201D (" + std::string(listed) + ")";
}

}  // namespace tovrel::connect::share

namespace tovrel::connect::account {
namespace {

namespace dev = tovrel_relay::device;
namespace auth = broker::approvals::owner_auth;

// An empty key stands for text that is missing or is no valid point. Callers that must tell the
// difference have to test empty(), as accept_code does for the own root.
trust::Key valid_or_empty(std::string_view text) { return trust::point(text).value_or(trust::Key{}); }

// A view without a copy; the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The name the verified list gives the device with `key`; empty when it gives none.
std::string device_name_in(const trust::Verified& list, const trust::Key& key) {
  // keys and names are matched by position. A key beyond the end of names gives an empty name.
  const auto it = std::find(list.keys.begin(), list.keys.end(), key);
  if (it == list.keys.end()) return {};
  const auto at = static_cast<std::size_t>(it - list.keys.begin());
  return at < list.names.size() ? list.names[at] : std::string();
}

// The display text the screens give for the peer, else the name its verified list carries.
std::string shown_name(const share::ShareNames& names, std::string_view account, std::string_view list_name) {
  // An empty display text counts as none, so the list's name is used instead.
  if (auto it = names.people.find(std::string(account)); it != names.people.end() && !it->second.empty())
    return it->second;
  return std::string(list_name);
}

}  // namespace

// Creates a code for one named peer and registers only its hash with the service. The store's id
// is not part of the request; it stays in the returned link, where share_action and confirm_share
// read it. The own account is refused as peer.
ConnectResult<share::ShareLink> ConnectAccount::start_share(std::string_view peer, std::string_view team_id) {
  if (!words::valid_id(peer, "acc_") || peer == state_.account_id || !sync::relay_crypto::valid_team_id(team_id))
    return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  // The code is bound to this account, its root and this device. accept_code on the other side
  // compares the account id and the fingerprint with what the service answers.
  auto code = words::ShareCode::generate(state_.account_id, valid_or_empty(state_.root),
                                         valid_or_empty(state_.public_key));
  if (!code) return std::unexpected(code.error());
  const share::PeerLinkRequest body{words::share_link_hash(code->view()), std::string(peer)};
  auto answer = with_token<share::PeerLinkAnswer>(
      [&](const SecretText& token) { return client_.peer_link<share::PeerLinkAnswer>(token, body); });
  if (!answer) return std::unexpected(answer.error());  // the code is wiped with `code`
  return share::ShareLink{std::move(*code), std::string(peer), std::string(team_id), answer->link_id,
                          answer->expires_at};
}

// The joiner's half: signs a join for the code, sends it, then holds the service's answer against
// the code. Nothing is pinned or signed into the own list here; that waits for accept_share, which
// takes the returned join.
ConnectResult<share::SharePeerJoin> ConnectAccount::accept_code(std::string_view text) {
  auto code = words::ShareCode::parse(text);
  if (!code || code->account_id() == state_.account_id) return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  if (removed_) return std::unexpected(fail(ConnectErrorKind::DeviceRemoved));
  if (!signer_) return std::unexpected(fail(ConnectErrorKind::SignedOut));
  const std::string owner(code->account_id());
  const std::string origin = client_.origin().origin;
  const std::string link_hash = words::share_link_hash(code->text());
  const trust::Key own_root = valid_or_empty(state_.root);
  // accept_share computes the safety words again from state_.public_key, so the signer's key must
  // be the same one or the words will not match.
  const trust::Key own_device = valid_or_empty(signer_->key_text());
  // Covers the origin, the owner, the code's hash and this account with its root. share_requests
  // rebuilds the same statement on the owner's side, so a change to these fields must be made in
  // both places. A missing root is signed as empty text.
  auto signature = signer_->sign_peer_join(origin, owner, link_hash, state_.account_id,
                                           own_root.empty() ? std::string() : dev::encode_b64(own_root));
  if (!signature) return std::unexpected(signature.error());
  const share::PeerJoinBody body{owner, link_hash, dev::encode_b64(*signature)};
  auto answer = with_token<share::PeerJoinAnswer>(
      [&](const SecretText& token) { return client_.peer_join<share::PeerJoinAnswer>(token, body); });
  if (!answer) return std::unexpected(answer.error());

  // The service already holds the join by now, so each failed check ends it there. The outcome of
  // that call is ignored, and the caller gets the mismatch even when ending the join fails.
  const auto mismatch = [&]() -> std::unexpected<ConnectError> {
    (void)with_token<share::PeerJoinState>([&](const SecretText& token) {
      return client_.peer_join_end<share::PeerJoinState>(token, answer->join_id);
    });
    return std::unexpected(fail(ConnectErrorKind::CodeAccountMismatch));
  };
  if (answer->inviter.account_id != owner) return mismatch();
  const auto device_key = trust::point(answer->inviter.public_key);
  if (!device_key || answer->device_list.empty() || !answer->device_list.front().key) return mismatch();
  const auto root_key = trust::point(*answer->device_list.front().key);
  // The root comes from the answered list itself, so a list that verifies does not yet show whose
  // it is. Only the fingerprint ties the root and device key to the code.
  if (!root_key || words::share_fingerprint(*root_key, *device_key) != code->fingerprint()) return mismatch();
  auto verified = trust::verify_list(origin, owner, *root_key, answer->device_list);
  // The inviting device must also be among the list's keys; a matching fingerprint alone is not
  // enough.
  if (!verified || std::find(verified->keys.begin(), verified->keys.end(), *device_key) == verified->keys.end())
    return mismatch();

  // Both sides pass the owner first and the joiner second. Swapping the two here alone would break
  // the agreement with share_requests.
  const std::string words = words::share_safety_words(code->text(), {bytes_of(owner), *root_key, *device_key},
                                                      {bytes_of(state_.account_id), own_root, own_device});
  // The braces evaluate from left to right, so the device name and account name are read before
  // the verified list is moved. A new field that reads the list must stand before the move.
  share::SharePeerJoin join{SecretText(code->text()),
                            owner,
                            share::cleaned_name(answer->inviter.name),
                            device_name_in(*verified, *device_key),
                            verified->account_name,
                            *root_key,
                            *device_key,
                            words,
                            std::move(*verified),
                            answer->join_id,
                            answer->expires_at};
  return join;
}

// Ends the join at the service and changes no pins. The join is taken by value, so one that is
// moved in is destroyed on return, whether or not the call succeeds.
ConnectResult<void> ConnectAccount::cancel_share_answer(share::SharePeerJoin join) {
  const std::uint64_t id = join.join_id;
  auto ended = with_token<share::PeerJoinState>(
      [&](const SecretText& token) { return client_.peer_join_end<share::PeerJoinState>(token, id); });
  if (!ended) return std::unexpected(ended.error());
  return {};
}

// Lists the joins for this link that pass each check below. A join that fails one is left out
// without an error, so an empty result can mean that none came or that none passed. Only a failed
// fetch is reported.
ConnectResult<std::vector<share::ShareRequest>> ConnectAccount::share_requests(const share::ShareLink& link) {
  auto pending = with_token<std::vector<share::PeerPendingView>>(
      [&](const SecretText& token) { return client_.peer_pending<share::PeerPendingView>(token); });
  if (!pending) return std::unexpected(pending.error());
  const std::string origin = client_.origin().origin;
  const trust::Key own_root = valid_or_empty(state_.root);
  const trust::Key own_device = valid_or_empty(state_.public_key);
  const std::string link_hash = words::share_link_hash(link.code.view());
  std::vector<share::ShareRequest> out;
  for (const auto& view : *pending) {
    // The link is meant for one account, so a join by another account with the same code is
    // skipped too.
    if (view.link_id != link.link_id || view.account_id != link.account_id) continue;
    if (view.device_list.empty() || !view.device_list.front().key) continue;
    // The link knows the peer's account but not its root, so the root is taken from the submitted
    // list. The safety words built below include it.
    const auto root_key = trust::point(*view.device_list.front().key);
    if (!root_key) continue;
    auto verified = trust::verify_list(origin, view.account_id, *root_key, view.device_list);
    if (!verified) continue;
    const auto device_key = trust::point(view.public_key);
    if (!device_key || std::find(verified->keys.begin(), verified->keys.end(), *device_key) == verified->keys.end())
      continue;
    const auto signature = dev::decode_b64(view.signature);
    if (!signature || signature->size() > dev::kMaxSignatureBytes) continue;
    // Origin, owner and code hash come from this side and not from the view, so a signature made
    // for another code or another owner does not verify.
    const auto statement = dev::peer_join_message(origin, state_.account_id, link_hash, view.account_id,
                                                  dev::encode_b64(*root_key), view.public_key);
    if (!dev::verify(*device_key, statement, *signature)) continue;
    std::string words = words::share_safety_words(link.code.view(), {bytes_of(state_.account_id), own_root, own_device},
                                                  {bytes_of(view.account_id), *root_key, *device_key});
    out.push_back({view.account_id, share::cleaned_name(view.name), device_name_in(*verified, *device_key),
                   verified->account_name, *device_key, *root_key, std::move(words), std::move(*verified), view.join_id,
                   view.expires_at});
  }
  return out;
}

// Uses the same ending call as the joiner's cancel_share_answer, here with the join id from the
// request; local state is not touched.
ConnectResult<void> ConnectAccount::refuse_share_request(const share::ShareRequest& request) {
  auto ended = with_token<share::PeerJoinState>(
      [&](const SecretText& token) { return client_.peer_join_end<share::PeerJoinState>(token, request.join_id); });
  if (!ended) return std::unexpected(ended.error());
  return {};
}

// Builds the action for the owner check from a fresh read of the own list. It is a Conflict when
// that list does not hold the link's store.
ConnectResult<ConnectAccount::OwnerAction> ConnectAccount::share_action(const share::ShareLink& link,
                                                                        const share::ShareRequest& request,
                                                                        const share::ShareNames& names) {
  auto own = own_shares();
  if (!own) return std::unexpected(own.error());
  if (!holds(own->stores, link.team_id)) return std::unexpected(fail(ConnectErrorKind::Conflict));
  return share_action_on(*own, link, request, names);
}

// Chooses between two actions: when the own list calls for a repin to this root, the action is
// VerifyResetAccount and carries the entries; otherwise it is ShareVault, which is built without
// them. confirm_share depends on that difference.
ConnectAccount::OwnerAction ConnectAccount::share_action_on(const share::ListShares& own, const share::ShareLink& link,
                                                            const share::ShareRequest& request,
                                                            const share::ShareNames& names) const {
  auto entries = share::pin_and_share_entries(own, request.account_id, request.root_key, link.team_id);
  if (auto repin = share::repin_in(own, request.account_id, request.root_key))
    return repin_action(request.account_id, request.root_key, request.list_name, request.name, request.safety_words,
                        *repin, link.team_id, names, std::move(entries));
  // The owner check shows the vault and the peer; the entries follow from the same list
  // state, which the confirmation reads again before it signs.
  return auth::act::ShareVault{state_.account_id,
                               request.account_id,
                               shown_name(names, request.account_id, request.list_name),
                               link.team_id,
                               names.vault(link.team_id),
                               words::key_fingerprint(request.root_key),
                               request.list_name,
                               request.safety_words};
}

// The joiner's counterpart of share_action_on. No store is passed, as the joiner pins the owner
// but shares nothing of its own, and here both kinds of action carry their entries.
ConnectAccount::OwnerAction ConnectAccount::accept_action_on(const share::ListShares& own,
                                                             const share::SharePeerJoin& join,
                                                             const share::ShareNames& names) const {
  auto entries = share::pin_and_share_entries(own, join.account_id, join.root_key, std::nullopt);
  if (auto repin = share::repin_in(own, join.account_id, join.root_key))
    return repin_action(join.account_id, join.root_key, join.list_name, join.name, join.safety_words, *repin,
                        std::nullopt, names, std::move(entries));
  return auth::act::AcceptShares{{state_.account_id, join.account_id, shown_name(names, join.account_id, join.list_name),
                                  words::key_fingerprint(join.root_key), join.safety_words, std::string(),
                                  join.list_name},
                                 std::move(entries)};
}

// Serves both sides of a pairing. The vault list joins the stores shared with the peer and those
// joined from it, as a repin concerns both. Without a team_id the vault name and id stay empty.
ConnectAccount::OwnerAction ConnectAccount::repin_action(std::string_view peer, const trust::Key& new_root,
                                                         std::string_view list_name, std::string_view name,
                                                         std::string_view words, const share::Repin& repin,
                                                         std::optional<std::string_view> team_id,
                                                         const share::ShareNames& names,
                                                         std::vector<share::ShareEntry> entries) const {
  std::vector<std::string> vaults;
  for (const auto& team : repin.shared_stores) vaults.push_back(names.vault(team));
  for (const auto& team : repin.joined_stores) vaults.push_back(names.vault(team));
  // Prefers the name that came with the request and falls back to the list's name; unlike
  // shown_name it does not look in names.people.
  const std::string shown = name.empty() ? std::string(list_name) : std::string(name);
  return auth::act::VerifyResetAccount{
      {state_.account_id, std::string(peer), shown, words::key_fingerprint(new_root), std::string(words),
       team_id ? names.vault(*team_id) : std::string(), team_id ? std::string(*team_id) : std::string()},
      std::move(vaults),
      repin.old_fingerprint,
      words::key_fingerprint(new_root),
      std::move(entries)};
}

// The order matters: compare the words, read the own list, pass the owner gate, and only then sign
// the entries, pin the peer's list and add its devices. Any failure up to the gate leaves nothing
// signed. A failure after signing returns an error, but this method does not take the signed
// entries back.
ConnectResult<share::ShareConfirmed> ConnectAccount::confirm_share(const share::ShareLink& link,
                                                                   const share::ShareRequest& request,
                                                                   const share::ShareNames& names,
                                                                   const OwnerProof& proof, const Epoch& session) {
  // Computed again from the keys now in use, so a request or own key that changed since the words
  // were made stops here. The link must also be the one made for this account.
  const std::string words =
      words::share_safety_words(link.code.view(),
                                {bytes_of(state_.account_id), valid_or_empty(state_.root), valid_or_empty(state_.public_key)},
                                {bytes_of(request.account_id), request.root_key, request.device_key});
  if (words != request.safety_words || request.account_id != link.account_id)
    return std::unexpected(fail(ConnectErrorKind::SafetyWordsMismatch));
  auto own = own_shares();
  if (!own) return std::unexpected(own.error());
  if (!holds(own->stores, link.team_id)) return std::unexpected(fail(ConnectErrorKind::Conflict));
  // Built again from the list just read, so the gate judges the action that fits the current
  // state, even if it was a different kind when the owner was asked.
  const OwnerAction action = share_action_on(*own, link, request, names);
  if (auto gate = owner_gate(proof, action, session); !gate) return std::unexpected(gate.error());
  auto entries = share::share_entries_of(action);
  // Taken from the same list state as the action the gate accepted, so what is signed matches what
  // was confirmed.
  if (action.is<auth::act::ShareVault>())
    entries = share::pin_and_share_entries(*own, request.account_id, request.root_key, link.team_id);
  if (auto signed_entries = sign_entries(entries, request.root_key, std::nullopt); !signed_entries)
    return std::unexpected(signed_entries.error());
  if (auto pinned = pin_list(request.account_id, request.root_key, request.verified); !pinned)
    return std::unexpected(pinned.error());
  return add_peer_devices(link.team_id, request.account_id);
}

// Follows the same order as confirm_share, but ends with pinning the owner's list: no store is
// named and no devices are added.
ConnectResult<void> ConnectAccount::accept_share(const share::SharePeerJoin& join, const share::ShareNames& names,
                                                 const OwnerProof& proof, const Epoch& session) {
  // This account is the joiner, so the owner's values from the join come first and its own second,
  // the reverse of confirm_share.
  const std::string words = words::share_safety_words(
      join.code.view(), {bytes_of(join.account_id), join.root_key, join.device_key},
      {bytes_of(state_.account_id), valid_or_empty(state_.root), valid_or_empty(state_.public_key)});
  if (words != join.safety_words) return std::unexpected(fail(ConnectErrorKind::SafetyWordsMismatch));
  auto own = own_shares();
  if (!own) return std::unexpected(own.error());
  const OwnerAction action = accept_action_on(*own, join, names);
  if (auto gate = owner_gate(proof, action, session); !gate) return std::unexpected(gate.error());
  if (auto signed_entries = sign_entries(share::share_entries_of(action), join.root_key, std::nullopt); !signed_entries)
    return std::unexpected(signed_entries.error());
  return pin_list(join.account_id, join.root_key, join.verified);
}

// False only when the peer's current list pins this account under its present root. A pin that is
// absent, suspended or still at version 0 gives true without asking the service.
ConnectResult<bool> ConnectAccount::needs_share_code(std::string_view peer) {
  share::PeerPin* pin = share::pin_mut(state_.peers, peer);
  if (!pin || pin->suspended || pin->list_version == 0) return true;
  auto view = read_peer(peer);
  if (!view) return std::unexpected(view.error());
  // Looked up again because the pointer leads into state_.peers, and a change to that vector
  // during read_peer would leave the old one dangling.
  pin = share::pin_mut(state_.peers, peer);
  if (!pin) return true;
  share::ListCache cache;
  auto [list, changed] = share::take_peer_list(*pin, client_.origin().origin, view->device_list, cache);
  // Saved before the list is tested: a list from another root gives no list but does suspend the
  // pin, and that must be kept although the call then fails.
  if (changed)
    if (auto saved = save_state(); !saved) return std::unexpected(saved.error());
  if (!list) return std::unexpected(fail(ConnectErrorKind::DeviceUnverified));
  const trust::Key own_root = valid_or_empty(state_.root);
  const auto& peers = list->share_state.peers;
  const auto us = std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.first == state_.account_id; });
  // A peer that pinned an earlier root of this account needs a new code just like one that has no
  // pin for it.
  return us == peers.end() || us->second != own_root;
}

}  // namespace tovrel::connect::account
