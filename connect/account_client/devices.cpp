// The member side of adding a device to the account.
#include <algorithm>

#include "connect/account_client/account.hpp"
#include "connect/words.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"

namespace tovrel::connect::account {
namespace {

namespace dev = tovrel_relay::device;
namespace auth = broker::approvals::owner_auth;

// A key of the state, or an empty key when the text is not a valid point.
trust::Key key_or_empty(std::string_view text) { return trust::point(text).value_or(trust::Key{}); }

}  // namespace

// The owner is asked about this join's own name, key, safety words and id within the given
// account. confirm_join builds the same action for the gate, so a change to these fields changes
// what an owner proof has to cover.
auth::OwnerAction PendingJoin::owner_action(std::string_view account_id) const {
  return auth::act::AddAccountDevice{std::string(account_id), device_name, dev::encode_b64(public_key), words, join_id};
}

// Makes the code on this computer from the account id, the root key and this device's key, then
// registers its hash with the service. The code itself is handed back to the caller, who must keep
// it: pending_joins and confirm_join need it again to check a waiting device.
ConnectResult<DeviceLink> ConnectAccount::start_link() {
  const trust::Key root = key_or_empty(state_.root);
  const trust::Key own = key_or_empty(state_.public_key);
  auto code = words::LinkCode::generate(state_.account_id, root, own);
  if (!code) return std::unexpected(code.error());
  const std::string hash = words::link_hash(code->view());
  auto answer = with_token<client::LinkAnswer>([&](const SecretText& token) { return client_.link(token, hash); });
  if (!answer) return std::unexpected(answer.error());
  return DeviceLink{std::move(*code), answer->link_id, answer->expires_at};
}

// Rebuilds the statement from this side's origin, account id and link hash, and takes just the key
// and name from the claim. A signature made for another link, account or name therefore does not
// verify here.
bool ConnectAccount::join_signed(std::string_view code, const trust::Key& public_key, std::string_view device_name,
                                 const trust::Key& signature) const {
  if (!share::valid_name(device_name)) return false;
  const auto statement = dev::account_join_message(client_.origin().origin, state_.account_id, words::link_hash(code),
                                                   dev::encode_b64(public_key), device_name);
  // The size is tested before the first byte is read, so an empty key stops here. 0x04 is the
  // standard marker of an uncompressed curve point.
  if (public_key.size() != dev::kPublicKeyBytes || public_key.front() != 0x04 ||
      signature.size() > dev::kMaxSignatureBytes)
    return false;
  return dev::verify(public_key, statement, signature);
}

ConnectResult<std::vector<PendingJoin>> ConnectAccount::pending_joins(std::string_view code) {
  auto views =
      with_token<std::vector<tovrel_relay::api::AccountPendingJoin>>([&](const SecretText& token) { return client_.pending(token); });
  if (!views) return std::unexpected(views.error());
  const trust::Key own = key_or_empty(state_.public_key);
  std::vector<PendingJoin> out;
  // Entries that do not parse or whose signature does not fit this code are skipped without an
  // error, so the result can be shorter than the service's answer, or empty. A join made under
  // another link is dropped here too, because its signed link hash differs.
  for (const auto& view : *views) {
    auto key = trust::point(view.public_key);
    auto name = clean_name(view.device_name);
    auto signature = dev::decode_b64(view.signature);
    if (!key || !name || !signature || view.signature.empty() || !join_signed(code, *key, *name, *signature)) continue;
    // The safety words are worked out here from the code and both keys, not taken from the
    // service. link_id is copied as reported and is compared with the link in confirm_join.
    out.push_back(PendingJoin{.device_name = std::move(*name),
                              .platform = view.platform,
                              .public_key = *key,
                              .signature = std::move(*signature),
                              .words = words::safety_words(state_.account_id, code, own, *key),
                              .join_id = view.join_id,
                              .link_id = view.link_id,
                              .created_at = view.created_at,
                              .expires_at = view.expires_at});
  }
  return out;
}

// Checks the chosen device again before admitting it, since the caller hands both values back. The
// order matters: link and words, then signature, then owner gate, and the signed list change goes
// out after these have passed.
ConnectResult<client::DeviceView> ConnectAccount::confirm_join(const DeviceLink& link, const PendingJoin& pending,
                                                               const auth::OwnerProof& proof,
                                                               const auth::Epoch& session) {
  const std::string_view code = link.code.view();
  if (pending.link_id != link.link_id ||
      words::safety_words(state_.account_id, code, key_or_empty(state_.public_key), pending.public_key) !=
          pending.words)
    return std::unexpected(fail(ConnectErrorKind::SafetyWordsMismatch));
  if (!join_signed(code, pending.public_key, pending.device_name, pending.signature))
    return std::unexpected(fail(ConnectErrorKind::DeviceUnverified));
  // The gate gets the action built from this very join, so the proof has to match the device that
  // is about to be signed into the list.
  if (auto gate = owner_gate(proof, pending.owner_action(state_.account_id), session); !gate)
    return std::unexpected(gate.error());

  const std::string key_text = dev::encode_b64(pending.public_key);
  const std::string hash = words::link_hash(code);
  // The callback can return success or failure but no value, so the service's device view leaves
  // it through this variable.
  std::optional<client::DeviceView> admitted;
  auto changed = signed_change("add", pending.public_key, hash, pending.device_name,
                               [&](const SecretText& token, std::uint64_t version,
                                   const std::string& statement) -> ConnectResult<void> {
                                 auto answer = client_.confirm(token, pending.join_id, key_text, version, statement);
                                 if (!answer) return std::unexpected(answer.error());
                                 admitted = std::move(*answer);
                                 return {};
                               });
  if (!changed) return std::unexpected(changed.error());
  // By now the service has accepted the change, so BadAnswer here does not mean that the device
  // was kept out of the account.
  if (!admitted || admitted->public_key != key_text || !words::valid_id(admitted->device_id, "dev_"))
    return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  admitted->fingerprint = words::key_fingerprint(pending.public_key);
  admitted->listed_name = pending.device_name;
  admitted->verified = true;
  return std::move(*admitted);
}

// The echoed id must equal the one asked for; an answer about another join counts as BadAnswer,
// not as a refusal.
ConnectResult<void> ConnectAccount::refuse_join(std::uint64_t join_id) {
  auto answer = with_token<client::JoinId>([&](const SecretText& token) { return client_.refuse(token, join_id); });
  if (!answer) return std::unexpected(answer.error());
  if (answer->join_id != join_id) return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  return {};
}

}  // namespace tovrel::connect::account
