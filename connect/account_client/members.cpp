// What the account holds besides this computer: revoking its devices, its family or team, and
// its vault stores at the service.
#include <algorithm>

#include "common/text.hpp"
#include "connect/account_client/account.hpp"
#include "connect/words.hpp"
#include "relay/device/keys.hpp"
#include "sync/relay_crypto/team_id.hpp"

namespace tovrel::connect::account {
namespace {

namespace dev = tovrel_relay::device;
namespace auth = broker::approvals::owner_auth;

// An invite code is this prefix, a group id, "_" and a tail of 64 lower-case hex characters.
// group_invite_code checks the parts in that order.
constexpr std::string_view kInvitePrefix = "tovrel_gin_";
constexpr std::size_t kInviteTail = 64;
constexpr std::size_t kMinInviteUrl = 9;
constexpr std::size_t kMaxInviteUrl = 4096;
constexpr std::size_t kMaxStoreName = 64;

// Empty text passes, so a caller that needs digits has to check the length itself, as
// group_invite_code does for the tail.
bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A clean "https://" link, or one on the service's own plain origin (a service on this
// computer's loopback, which the client reaches by http): no white space or control
// character anywhere.
bool clean_link(std::string_view url, std::string_view service_origin) {
  // The length test comes first because the code below indexes into the link; the upper bound also
  // limits the scan.
  if (url.size() < kMinInviteUrl || url.size() > kMaxInviteUrl) return false;
  const bool own_plain = service_origin.starts_with("http://") && url.size() > service_origin.size() &&
                         url.starts_with(service_origin) && url[service_origin.size()] == '/';
  if (!own_plain && (!url.starts_with("https://") || url[8] == '/')) return false;
  // The scan goes by code point and not by byte, so that white space and control characters
  // outside ASCII are found too.
  for (std::size_t at = 0; at < url.size();) {
    const auto decoded = text::decode_utf8(url, at);
    if (text::is_white_space(decoded.code_point) || text::is_control(decoded.code_point)) return false;
    at += decoded.length;
  }
  return true;
}

// The lower-case text form of a UUID.
bool valid_vault_id(std::string_view id) {
  // 32 hex digits and 4 dashes. The fixed length also keeps the index in the loop within the
  // layout 8-4-4-4-12.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !lower_hex(id.substr(i, 1))) return false;
  }
  return true;
}

}  // namespace

// Takes a bare code or a whole link and returns just the code, or nothing when a part has the
// wrong form. invite uses it to check the service's link and join_group to read what the user
// typed, so both accept the same form.
std::optional<std::string> group_invite_code(std::string_view text) {
  text = text::trim_white_space(text);
  // The last "#" counts, so "link#x# code" gives "code". The second trim removes space between the
  // "#" and the code.
  if (auto hash = text.rfind('#'); hash != std::string_view::npos) text = text::trim_white_space(text.substr(hash + 1));
  if (text.size() <= kInvitePrefix.size() || !text.starts_with(kInvitePrefix)) return std::nullopt;
  const std::string_view rest = text.substr(kInvitePrefix.size());
  // The group id has an underscore of its own, in "grp_", while a hex tail can have none.
  // Splitting at the last underscore therefore gives the whole id: "grp_abcdefgh27_aaa..." becomes
  // "grp_abcdefgh27" and "aaa...".
  const auto split = rest.rfind('_');
  if (split == std::string_view::npos) return std::nullopt;
  const std::string_view tail = rest.substr(split + 1);
  if (!words::valid_id(rest.substr(0, split), "grp_") || tail.size() != kInviteTail || !lower_hex(tail))
    return std::nullopt;
  return std::string(text);
}

// Describes the removal that the owner confirms. revoke builds it twice, from the caller's view
// and from a fresh one, and compares the two, so it must depend on nothing but the account and the
// device. The name in the list goes before the name the service gives, and a key that cannot be
// read leaves the fingerprint empty.
auth::OwnerAction ConnectAccount::revoke_action(const client::DeviceView& device) const {
  auto key = trust::point(device.public_key);
  return auth::act::RemoveAccountDevice{state_.account_id, device.device_id, device.listed_name.value_or(device.name),
                                        key ? words::key_fingerprint(*key) : std::string()};
}

// Removes a device through a signed "remove" entry. The second value of the result is true when
// the device was this computer, which is then signed out.
ConnectResult<std::pair<client::RevokeAnswer, bool>> ConnectAccount::revoke(const client::DeviceView& device,
                                                                            const auth::OwnerProof& proof,
                                                                            const auth::Epoch& session) {
  const auth::OwnerAction action = revoke_action(device);
  // The owner's proof is checked before the first request, so a refused proof leaves the service
  // unasked.
  if (auto gate = owner_gate(proof, action, session); !gate) return std::unexpected(gate.error());
  auto key = trust::point(device.public_key);
  if (!key) return std::unexpected(fail(ConnectErrorKind::DeviceUnverified));
  const auto own = trust::point(state_.public_key);
  // The id and the key must agree on whether this is our own device. Our id with another key, or
  // our key with another id, is refused; otherwise the self test at the end, which goes by id
  // alone, could disagree with the key that was removed.
  if ((own && *own == *key) != (device.device_id == state_.device_id))
    return std::unexpected(fail(ConnectErrorKind::DeviceUnverified));
  // The caller's view may be old, so the device is looked up again in a fresh, verified one, by
  // both id and key.
  auto seen = view();
  if (!seen) return std::unexpected(seen.error());
  if (!seen->verified) return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  auto fresh = std::find_if(seen->devices.begin(), seen->devices.end(), [&](const client::DeviceView& d) {
    return d.device_id == device.device_id && d.public_key == device.public_key;
  });
  // The device must still be the one the owner confirmed, and one of the account's keys.
  if (fresh == seen->devices.end() || !fresh->verified || revoke_action(*fresh) != action ||
      std::find(state_.known.begin(), state_.known.end(), dev::encode_b64(*key)) == state_.known.end())
    return std::unexpected(fail(ConnectErrorKind::DeviceUnverified));
  // The callback reports only success or failure to signed_change, so the service's answer is
  // carried out through this variable.
  std::optional<client::RevokeAnswer> answer;
  auto changed = signed_change("remove", *key, std::nullopt, std::nullopt,
                               [&](const SecretText& token, std::uint64_t version,
                                   const std::string& statement) -> ConnectResult<void> {
                                 auto revoked = client_.revoke(token, device.device_id, version, statement);
                                 if (!revoked) return std::unexpected(revoked.error());
                                 answer = std::move(*revoked);
                                 return {};
                               });
  if (!changed) return std::unexpected(changed.error());
  // The answer is empty if the callback never stored one, so this is tested before it is read.
  if (!answer || answer->device_id != device.device_id) return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  // Decided before sign_out, so that the result does not depend on what signing out does to
  // state_.
  const bool self = answer->device_id == state_.device_id;
  if (self) sign_out();
  return std::pair{std::move(*answer), self};
}

ConnectResult<client::InviteAnswer> ConnectAccount::invite(std::string_view role) {
  if (role != "admin" && role != "member") return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  auto answer = with_token<client::InviteAnswer>([&](const SecretText& token) { return client_.invite(token, role); });
  if (!answer) return std::unexpected(answer.error());
  // The link must be fit to show and must hold a code that join_group would accept; a link that
  // fails either test counts as a bad answer and is not passed on.
  if (!clean_link(answer->url.view(), client_.origin().origin) || !group_invite_code(answer->url.view()))
    return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  return answer;
}

ConnectResult<std::optional<client::GroupDetail>> ConnectAccount::group() {
  auto answer = with_token<client::GroupDetail>([&](const SecretText& token) { return client_.group(token); });
  if (!answer) {
    // Having no group is a normal state, so these two refusals become a success with an empty
    // value. Other errors go to the caller as errors.
    const auto kind = answer.error().kind();
    if (kind == ConnectErrorKind::NotInGroup || kind == ConnectErrorKind::NotKnown)
      return std::optional<client::GroupDetail>();
    return std::unexpected(answer.error());
  }
  if (!words::valid_id(answer->group_id, "grp_")) return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  return std::optional<client::GroupDetail>(std::move(*answer));
}

ConnectResult<client::GroupJoined> ConnectAccount::join_group(std::string_view text) {
  auto code = group_invite_code(text);
  if (!code) return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  auto answer =
      with_token<client::GroupJoined>([&](const SecretText& token) { return client_.join_group(token, *code); });
  if (!answer) return std::unexpected(answer.error());
  // The code itself names its group, so the answer is checked against it. The id's form is tested
  // first, because an empty id would be found in any code.
  if (!words::valid_id(answer->group_id, "grp_") || code->find(answer->group_id) == std::string::npos)
    return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  return answer;
}

// Ties a membership change to this account and to one group, so that the proof covers who is
// changed, how and where.
auth::OwnerAction ConnectAccount::group_change_action(std::string_view group_id, auth::ConnectGroupChange change) const {
  return auth::act::ChangeGroup{std::move(change), state_.account_id, std::string(group_id)};
}

ConnectResult<client::GroupMember> ConnectAccount::confirm_member(std::string_view group_id,
                                                                  std::string_view account_id, std::string_view name,
                                                                  const auth::OwnerProof& proof,
                                                                  const auth::Epoch& session) {
  // The group id and the name go into the action the owner confirms; the request itself carries
  // the member's account id and no more.
  const auto action = group_change_action(
      group_id, {auth::ConnectGroupChange::Add{std::string(account_id), std::string(name)}});
  if (auto gate = owner_gate(proof, action, session); !gate) return std::unexpected(gate.error());
  auto answer = with_token<client::GroupMember>(
      [&](const SecretText& token) { return client_.confirm_member(token, account_id); });
  if (!answer) return std::unexpected(answer.error());
  if (answer->account_id != account_id) return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  return answer;
}

ConnectResult<client::MemberRemoved> ConnectAccount::remove_member(std::string_view group_id,
                                                                   std::string_view account_id, std::string_view name,
                                                                   const auth::OwnerProof& proof,
                                                                   const auth::Epoch& session) {
  // Built as Remove, where confirm_member builds Add, so the two changes are different actions for
  // the same member.
  const auto action = group_change_action(
      group_id, {auth::ConnectGroupChange::Remove{std::string(account_id), std::string(name)}});
  if (auto gate = owner_gate(proof, action, session); !gate) return std::unexpected(gate.error());
  auto answer = with_token<client::MemberRemoved>(
      [&](const SecretText& token) { return client_.remove_member(token, account_id); });
  if (!answer) return std::unexpected(answer.error());
  if (answer->account_id != account_id) return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  return answer;
}

ConnectResult<std::vector<client::VaultStoreView>> ConnectAccount::vault_stores() {
  return with_token<std::vector<client::VaultStoreView>>(
      [&](const SecretText& token) { return client_.vault_stores(token); });
}

// Signs a "store" entry for the next place in the device list, sends it with the new store's id,
// and then applies the same entry to the local share state. Values are checked before the state of
// the device, so a bad name gives InvalidValue even when signed out.
ConnectResult<client::VaultStoreView> ConnectAccount::create_vault_store(std::string_view vault_id,
                                                                         std::string_view name) {
  // The limit applies to the trimmed name, in bytes, and the trimmed name is the one sent: 64
  // letters between spaces pass.
  const std::string_view trimmed = text::trim_white_space(name);
  if (!valid_vault_id(vault_id) || trimmed.empty() || trimmed.size() > kMaxStoreName || text::has_control(trimmed))
    return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  // Tested before the signer, so that a removed device is told so and not just that it is signed
  // out.
  if (removed_) return std::unexpected(fail(ConnectErrorKind::DeviceRemoved));
  if (!signer_) return std::unexpected(fail(ConnectErrorKind::SignedOut));
  // At most two passes: a conflict on the first one starts again with a new view, and the second
  // returns whatever happens.
  for (int pass = 0;; ++pass) {
    auto seen = view();
    if (!seen) return std::unexpected(seen.error());
    if (!seen->verified || !verified_) return std::unexpected(fail(ConnectErrorKind::BadAnswer));
    // Read after view(), because the entry must follow the newest list: after version 821 it is
    // signed as 822 over the head of 821.
    const std::uint64_t version = state_.list_version + 1;
    if (version > trust::kMaxGrowingVersion) return std::unexpected(fail(ConnectErrorKind::AccountLimit));
    // Each pass takes a new id, so a retry does not reuse the one from the refused request.
    auto store_id = words::new_store_id();
    if (!store_id) return std::unexpected(store_id.error());
    // The signature covers the origin, the account, the place in the list and the store id. The
    // request below must send the same version and id, or the statement would not match it.
    auto entry = signer_->sign_share_entry(client_.origin().origin, state_.account_id, {version, state_.list_head},
                                           "store", std::nullopt, std::nullopt, *store_id);
    if (!entry) return std::unexpected(entry.error());
    const std::string statement = dev::encode_b64(entry->signature);
    auto answer = with_token<client::VaultStoreView>([&](const SecretText& token) {
      return client_.create_vault_store(token, {std::string(vault_id), std::string(trimmed), *store_id, version, statement});
    });
    if (!answer) {
      if (answer.error().kind() == ConnectErrorKind::Conflict && pass == 0) continue;
      return std::unexpected(answer.error());
    }
    // The service must keep the id that was signed; under another id the signed entry would not
    // name the store it returned.
    if (answer->vault_id != vault_id || !sync::relay_crypto::valid_team_id(answer->team_id) ||
        answer->team_id != *store_id)
      return std::unexpected(fail(ConnectErrorKind::BadAnswer));
    // The entry as every reader of the list will apply it; one the share state does not
    // accept changes nothing here.
    share::ListShares shares = verified_->share_state;
    // Filled with the very values that were signed and sent, so the local state takes the entry
    // without reading the list again.
    tovrel_relay::api::ListEntry added;
    added.version = version;
    added.op = tovrel_relay::api::ListOp::store;
    added.by = signer_->key_text();
    added.team_id = *store_id;
    auto adopted = adopt_entry(shares, added, entry->entry_hash);
    // The verified list lacks the new entry, so it is dropped whether or not the entry was
    // adopted, and the next change has to get it through view(). An error returned after this
    // point comes when the service has already answered with the store.
    verified_.reset();
    if (!adopted) return std::unexpected(adopted.error());
    return answer;
  }
}

// The proof is for this one store id, and the answer must name the same id before the deletion
// counts as done.
ConnectResult<void> ConnectAccount::delete_vault_store(std::string_view store_id, const auth::OwnerProof& proof,
                                                       const auth::Epoch& session) {
  if (auto gate = owner_gate(proof, auth::act::DeleteRelayCopy{std::string(store_id)}, session); !gate)
    return std::unexpected(gate.error());
  auto answer = with_token<tovrel_relay::api::VaultStoreDeleted>(
      [&](const SecretText& token) { return client_.delete_vault_store(token, store_id); });
  if (!answer) return std::unexpected(answer.error());
  if (answer->team_id != store_id) return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  return {};
}

ConnectResult<client::StoreDevice> ConnectAccount::register_own_store_device(
    std::string_view store_id, std::string_view device_id, const std::vector<client::DeviceView>& devices) {
  // The key sent to the service comes from the caller's device list and not from a new request,
  // which is why the entry must be marked verified. An unknown id and this computer's own id are
  // both refused with NotInGroup.
  auto device = std::find_if(devices.begin(), devices.end(),
                             [&](const client::DeviceView& d) { return d.device_id == device_id; });
  if (device == devices.end() || device->device_id == state_.device_id)
    return std::unexpected(fail(ConnectErrorKind::NotInGroup));
  if (!device->verified) return std::unexpected(fail(ConnectErrorKind::DeviceUnverified));
  auto answer = with_token<client::StoreDevice>([&](const SecretText& token) {
    return client_.add_store_device(token, store_id, device_id, device->public_key);
  });
  if (!answer) return std::unexpected(answer.error());
  // The account is compared too, since the device must be registered as one of our own and not as
  // another member's.
  if (answer->device_id != device_id || answer->account_id != state_.account_id)
    return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  return answer;
}

}  // namespace tovrel::connect::account
