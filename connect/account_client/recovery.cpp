/*
 * Takes over an account with its old recovery code, and replaces the recovery code of an account
 * already in use, so that a lost answer can be settled later in both cases. recover signs a
 * request, writes it to a private file, sends it and turns a good answer into a saved
 * AccountState; if the outcome stays unknown the file remains, and the next recover or
 * resume_recovery settles it by resending or by signing in. The new code's words are not in that
 * file: they are held separately and taken when the account is written. new_recovery_code works
 * alike, but keeps its pending change inside the account state.
 */
#include "connect/account_client/recovery.hpp"

#include <thread>
#include <variant>

#include "common/files.hpp"
#include "common/text.hpp"
#include "connect/account_client/creation.hpp"
#include "connect/account_client/pending_join.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"

namespace tovrel::connect::account {
namespace {

namespace dev = tovrel_relay::device;
namespace auth = broker::approvals::owner_auth;
using dev::Bytes;

constexpr std::uint32_t kRecoveryVersion = 4;
// The length is given explicitly so that the closing NUL belongs to the label: 25 visible
// characters plus one. Built from the literal alone, the view would stop before the NUL and the
// prefix check would be weaker.
constexpr std::string_view kRecoverLabel{"tovrel-connect recover v1\0", 26};
// Waits before the second to the fifth try of a request that may not have arrived.
constexpr std::chrono::milliseconds kWaits[] = {std::chrono::milliseconds(250), std::chrono::seconds(1),
                                                std::chrono::seconds(2), std::chrono::seconds(4)};

// Covers the statuses 500 to 599. Such an answer says nothing certain about whether the request
// took effect, so still_open counts it as undecided.
bool server_error(const ConnectError& e) {
  return is(e, ConnectErrorKind::RefusedWithCode) && e.status() >= 500 && e.status() <= 599;
}
bool not_arrived(const ConnectError& e) {
  return is(e, ConnectErrorKind::Unreachable) || is(e, ConnectErrorKind::ConnectionBroke);
}
// The service may have taken the request: it stays for a later settling.
bool still_open(const ConnectError& e) { return not_arrived(e) || server_error(e); }

std::filesystem::path recovery_path(const std::filesystem::path& account_path) {
  return account_path.parent_path() / kPendingRecoveryFile;
}

Sleep thread_sleep() {
  return std::make_shared<const std::function<void(std::chrono::milliseconds)>>(
      [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); });
}

std::uint64_t now_seconds() { return (*system_clock())(); }

// The old code signs only a recover statement.
ConnectResult<Bytes> sign_recover(const dev::RecoveryKey& key, const Bytes& message) {
  const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  // Checked before signing, so a message of another kind yields KeyMismatch and no signature of
  // the old code comes into being.
  if (!text.starts_with(kRecoverLabel)) return std::unexpected(fail(ConnectErrorKind::KeyMismatch));
  const auto signature = key.sign(message);
  return Bytes(signature.begin(), signature.end());
}

// Sends the same body up to five times, with waits of 0.25, 1, 2 and 4 seconds, 7.25 in total.
// Just the errors of not_arrived lead to another try; a 5xx answer ends the loop at once and is
// left to the caller, which treats it as still open. An unknown platform fails before anything is
// sent.
ConnectResult<client::RecoverAnswer> send_recovery(const client::ConnectClient& client, const PendingRecovery& p,
                                                   const Sleep& sleep) {
  const auto platform = client::platform_of(p.platform);
  if (!platform) return std::unexpected(ConnectError(ConnectErrorKind::InvalidValue));
  const client::RecoverBody body{p.account_id,   p.device_name, *platform,            p.public_key,
                                 p.recovery_key, p.signature,   p.recovery_signature, p.statement};
  auto answer = client.recover(body);
  for (auto wait : kWaits) {
    if (answer || !not_arrived(answer.error())) break;
    (*sleep)(wait);
    answer = client.recover(body);
  }
  return answer;
}

// Shared end of both ways to success, the direct answer and the sign-in. It returns the new code's
// words if they are still held, and none otherwise; the callers decide what a missing code means.
ConnectResult<Recovered> write_recovered(const client::ConnectClient& client,
                                         std::shared_ptr<const device_key::AccountSigner> key,
                                         const std::filesystem::path& account_path, const PendingRecovery& pending,
                                         const std::string& device_id, const std::string& recovery_key) {
  const std::uint64_t now = now_seconds();
  AccountState state = AccountState::for_root(client.origin().origin, pending.account_id, device_id,
                                              pending.device_name, pending.public_key, now);
  state.recovered_at = now;
  state.recovery_key = recovery_key;
  state.recovery_unseen = true;
  // The account is saved before the request file goes. If saving fails, the file and the held code
  // stay for another settling; if the program stops between the two steps, resume_recovery finds
  // the account and clears the leftover file.
  if (auto saved = state.save(account_path); !saved) return std::unexpected(saved.error());
  std::error_code ignored;
  std::filesystem::remove(recovery_path(account_path), ignored);
  auto code = take_pending_code(recovery_path(account_path), pending.account_id);
  return Recovered{ConnectAccount::build(client, std::move(state), account_path, std::move(key)), std::move(code),
                   std::nullopt};
}

ConnectResult<Recovered> recovered(const client::ConnectClient& client,
                                   std::shared_ptr<const device_key::AccountSigner> key,
                                   const std::filesystem::path& account_path, const PendingRecovery& pending,
                                   const client::RecoverAnswer& answer) {
  // The answer must name the account that was asked for and carry a well-formed device id, since
  // both would otherwise end up in the saved state. On BadAnswer the request file stays.
  if (answer.account_id != pending.account_id || !words::valid_id(answer.device_id, "dev_"))
    return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  auto out = write_recovered(client, std::move(key), account_path, pending, answer.device_id, pending.recovery_key);
  if (out) out->deleted_stores = answer.deleted_stores;
  return out;
}

// The key handed back when the service did not take the pending request.
struct NotRecovered {
  std::shared_ptr<const device_key::AccountSigner> key;
};
using Settled = std::variant<Recovered, NotRecovered>;

// Finds out whether an earlier request was taken by signing in with this computer's key. Success
// alone is not enough: the device list must verify against this key and show it under the name the
// request used, else the result is BadAnswer. This way yields no deleted_stores.
ConnectResult<Recovered> settle_by_sign_in(const client::ConnectClient& client,
                                           const std::shared_ptr<const device_key::AccountSigner>& key,
                                           const std::filesystem::path& account_path, const PendingRecovery& pending,
                                           const client::Challenge& challenge) {
  auto signed_in = finish_sign_in(client, *key, pending.account_id, challenge, std::nullopt, now_seconds());
  if (!signed_in) return std::unexpected(signed_in.error());
  const auto& [token, device_id] = *signed_in;
  auto view = client.account(token.token);
  if (!view) return std::unexpected(view.error());
  auto list = trust::verify_list(client.origin().origin, pending.account_id, key->public_key(), view->device_list);
  if (view->account_id != pending.account_id || !list || list->name_of(key->public_key()) != pending.device_name)
    return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  // The service's present recovery key wins when it is well formed, because it may differ from the
  // one in the request; the requested key is the fallback.
  const std::string kept =
      view->recovery_key && valid_recovery_key(*view->recovery_key) ? *view->recovery_key : pending.recovery_key;
  return write_recovered(client, key, account_path, pending, device_id, kept);
}

// Settles a written-down request in two stages: while it is young it is sent again unchanged, and
// if that brings a definite refusal, or it is too old, a sign-in shows whether the key already
// belongs to the account. It ends in Recovered, in NotRecovered with the key handed back, or in an
// error that leaves the file in place.
ConnectResult<Settled> settle_pending_recovery(const client::ConnectClient& client,
                                               std::shared_ptr<const device_key::AccountSigner> key,
                                               const std::filesystem::path& account_path,
                                               const PendingRecovery& pending, const Sleep& sleep) {
  const std::uint64_t now = now_seconds();
  // A sending time ahead of the clock counts as age 0, because the unsigned subtraction would wrap
  // to a huge age. Sent at 1000 and read at 1030 gives 30; sent at 1030 and read at 1000 gives 0.
  const std::uint64_t age = pending.sent_at > now ? 0 : now - pending.sent_at;
  if (age < kResendWindow) {
    auto answer = send_recovery(client, pending, sleep);
    if (answer) {
      auto done = recovered(client, key, account_path, pending, *answer);
      if (!done) return std::unexpected(done.error());
      return Settled(std::move(*done));
    }
    // Only an undecided error stops here. A definite refusal is no proof of failure, since a copy
    // sent earlier may have been taken, so control goes on to the sign-in below.
    if (still_open(answer.error())) return std::unexpected(fail(ConnectErrorKind::RecoveryPending));
  }
  auto challenge = client.challenge({pending.account_id, key->key_text()});
  if (!challenge) {
    const auto& e = challenge.error();
    // These four answers mean that the key is not a device of the account, so the request did not
    // take effect. The file and the held code go, and the caller may start afresh with the same
    // key.
    if (is(e, ConnectErrorKind::SignInRefused) || is(e, ConnectErrorKind::DeviceRemoved) ||
        is(e, ConnectErrorKind::JoinPending) || is(e, ConnectErrorKind::JoinRefused)) {
      PendingRecovery::remove(account_path, pending.account_id);
      return Settled(NotRecovered{std::move(key)});
    }
  }
  // A challenge that failed for another reason is passed on as the result, so its error goes
  // through the same sorting as a failed sign-in.
  auto done = challenge ? settle_by_sign_in(client, key, account_path, pending, *challenge)
                        : ConnectResult<Recovered>(std::unexpected(challenge.error()));
  if (done) return Settled(std::move(*done));
  const auto& e = done.error();
  // Being rate limited also leaves the question open, so it is reported as pending and not as a
  // failure. The file is kept for this error and for the one returned below.
  if (still_open(e) || is(e, ConnectErrorKind::RateLimited)) return std::unexpected(fail(ConnectErrorKind::RecoveryPending));
  return std::unexpected(e);
}

// A new request of this key with the old code's consent, written down before it is sent.
ConnectResult<PendingRecovery> new_request(const client::ConnectClient& client, const device_key::AccountSigner& key,
                                           const std::filesystem::path& account_path, const std::string& account_id,
                                           const std::string& device_name, const dev::RecoveryKey& old_key,
                                           const std::string& new_recovery_key) {
  const std::string& origin = client.origin().origin;
  // One statement names the account, this computer's key and the new recovery key. This key and
  // the old code both sign these same bytes, so neither signature can be paired with a different
  // new key.
  const Bytes statement = dev::account_recover_message(origin, account_id, key.key_text(), new_recovery_key);
  auto root = key.sign_root(origin, account_id, device_name);
  if (!root) return std::unexpected(root.error());
  auto signature = key.sign(statement);
  if (!signature) return std::unexpected(signature.error());
  auto recovery_signature = sign_recover(old_key, statement);
  if (!recovery_signature) return std::unexpected(recovery_signature.error());
  PendingRecovery pending;
  pending.origin = origin;
  pending.account_id = account_id;
  pending.device_name = device_name;
  pending.public_key = key.key_text();
  pending.recovery_key = new_recovery_key;
  pending.signature = dev::encode_b64(*signature);
  pending.recovery_signature = dev::encode_b64(*recovery_signature);
  pending.statement = dev::encode_b64(root->signature);
  pending.sent_at = now_seconds();
  // Without a saved copy the request is not handed out for sending, because a lost answer could
  // then not be settled.
  if (auto saved = pending.save(account_path); !saved) return std::unexpected(saved.error());
  return pending;
}

// Turns a success without words into RecoveryCodeNotShown, as the caller would have no code to
// show. The account file has been saved by then, so the recovery itself stands.
ConnectResult<Recovered> with_code(ConnectResult<Recovered> result) {
  if (result && !result->code) return std::unexpected(fail(ConnectErrorKind::RecoveryCodeNotShown));
  return result;
}

}  // namespace

// Decodes and counts: 32 bytes are 256 bits, which take 43 characters at 6 bits each without
// padding. It checks the form alone, not whether the bytes are a usable key.
bool valid_recovery_key(std::string_view text) {
  auto bytes = dev::decode_b64(text);
  return bytes && bytes->size() == 32;
}

// Without an origin the record's own one is accepted, which resume_recovery needs because it
// learns the origin from the file. The key must match in either case.
std::optional<PendingRecovery> PendingRecovery::load(const std::filesystem::path& account_path,
                                                     std::optional<std::string_view> origin,
                                                     std::string_view key_text) {
  const auto path = recovery_path(account_path);
  auto info = files::lstat_info(path);
  if (!info || info->type == files::FileType::Missing) return std::nullopt;
  std::optional<PendingRecovery> request;
  // Refuses a file that gives group or others any permission: 0600 & 077 is 0, while 0640 & 077 is
  // 040. A link is not a regular file under lstat, so it is not read.
  if (info->type == files::FileType::Regular && (info->mode & 077) == 0)
    if (auto text = files::read_text_file(path, kMaxFileBytes))
      if (auto parsed = json::fields::read_text<PendingRecovery>(*text)) {
        // The stored name must already equal its cleaned form; a name that cleaning would change
        // marks the record as unusable.
        auto name = clean_name(parsed->device_name);
        if (parsed->v == kRecoveryVersion && (!origin || parsed->origin == *origin) && parsed->public_key == key_text &&
            words::valid_id(parsed->account_id, "acc_") && name && *name == parsed->device_name)
          request = std::move(*parsed);
      }
  // Every refusal after the file was found ends here, a mere mismatch of origin or key included,
  // so calling load with the wrong key destroys the record.
  if (!request) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  return request;
}

ConnectResult<void> PendingRecovery::save(const std::filesystem::path& account_path) const {
  return write_private(recovery_path(account_path), json::fields::to_text<std::string, false, true>(*this));
}

// Gives a request up for good, by dropping the file and the held words together. Where the words
// are still needed, the file alone has to be removed.
void PendingRecovery::remove(const std::filesystem::path& account_path, std::string_view account_id) {
  std::error_code ignored;
  std::filesystem::remove(recovery_path(account_path), ignored);
  (void)take_pending_code(recovery_path(account_path), account_id);  // the code's buffer wipes itself
}

// The order matters: the local account, the typed id and the owner's proof are checked before the
// words are parsed or a key is made. Then an older request is settled, since a new one would
// overwrite its file, and after that a waiting join is ended. A new request is sent last.
ConnectResult<Recovered> recover(client::ConnectClient client, device_key::DeviceKeyStore& store,
                                 const std::filesystem::path& account_path, std::string_view typed_id,
                                 std::string_view typed_words, std::string_view device_name,
                                 const auth::OwnerProof& proof, const auth::Epoch& session, Sleep sleep) {
  if (!sleep) sleep = thread_sleep();
  auto existing = AccountState::load(account_path, AccountState::Repair::in_memory);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::unexpected(fail(ConnectErrorKind::AlreadyMember));
  const std::string account_id = text::to_lower(text::trim_white_space(typed_id));
  if (!words::valid_id(account_id, "acc_")) return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  if (auto gate = owner_gate(proof, auth::act::RecoverAccount{account_id}, session); !gate)
    return std::unexpected(gate.error());
  auto old_code = words::RecoveryCode::parse(typed_words);
  if (!old_code) return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  auto name = clean_name(device_name);
  if (!name) return std::unexpected(name.error());
  auto key = device_key::AccountSigner::open_or_create(store);
  if (!key) return std::unexpected(key.error());
  std::shared_ptr<const device_key::AccountSigner> signer = std::move(*key);

  if (auto pending = PendingRecovery::load(account_path, client.origin().origin, signer->key_text())) {
    auto settled = settle_pending_recovery(client, signer, account_path, *pending, sleep);
    if (!settled) return std::unexpected(settled.error());
    if (auto* done = std::get_if<Recovered>(&*settled)) return with_code(std::move(*done));
    signer = std::get<NotRecovered>(*settled).key;
  }
  // Read before end_pending_join, which deletes the file. The record is needed later if the key
  // has to be renewed, and is of use just when this same key made the join.
  auto earlier_join = PendingJoinFile::load(account_path);
  if (earlier_join && earlier_join->public_key != signer->key_text()) earlier_join.reset();
  end_pending_join(account_path, *signer);

  auto new_code = words::RecoveryCode::generate();
  if (!new_code) return std::unexpected(new_code.error());
  auto new_key = new_code->key();
  auto old_key = old_code->key();
  if (!new_key) return std::unexpected(new_key.error());
  if (!old_key) return std::unexpected(old_key.error());
  const std::string new_recovery_key = new_key->public_key_b64();
  const auto held_at = recovery_path(account_path);
  // Runs at most twice. A Conflict on pass 0 renews the device key and signs a new request with
  // it; on pass 1 a Conflict is treated like other refusals and returned. The new recovery code is
  // the same in both passes.
  for (int pass = 0;; ++pass) {
    auto pending = new_request(client, *signer, account_path, account_id, *name, *old_key, new_recovery_key);
    if (!pending) return std::unexpected(pending.error());
    // The copy is held once, under the request's path and account, before the first sending. From
    // there write_recovered can take it, even if the answer is settled by a later call.
    if (pass == 0) {
      auto copy = words::RecoveryCode::parse(new_code->words().view());
      if (!copy) return std::unexpected(fail(ConnectErrorKind::LocalFailure));
      hold_pending_code(held_at, account_id, std::move(*copy));
    }
    auto answer = send_recovery(client, *pending, sleep);
    if (answer) return with_code(recovered(client, signer, account_path, *pending, *answer));
    if (is(answer.error(), ConnectErrorKind::Conflict) && pass == 0) {
      std::error_code ignored;
      // Removes just the file and not the held code, because pass 1 uses the same new code and
      // does not hold it again. PendingRecovery::remove would lose the words here.
      std::filesystem::remove(held_at, ignored);
      std::optional<EarlierJoin> note;
      auto renewed = renew_key(store, std::move(signer), earlier_join, note);
      if (!renewed) return std::unexpected(renewed.error());
      signer = std::move(*renewed);
      continue;
    }
    // The file and the held code stay, so the next recover or resume_recovery can finish this
    // request.
    if (still_open(answer.error())) return std::unexpected(fail(ConnectErrorKind::RecoveryPending));
    PendingRecovery::remove(account_path, account_id);
    return std::unexpected(answer.error());
  }
}

// Finishes a recovery left open earlier, without the owner typing anything. An empty result means
// there was nothing to finish or the service had not taken it. Unlike recover, it hands back a
// Recovered whose code may be missing.
ConnectResult<std::optional<Recovered>> resume_recovery(device_key::DeviceKeyStore& store,
                                                        const std::filesystem::path& account_path) {
  const auto path = recovery_path(account_path);
  auto info = files::lstat_info(path);
  if (!info || info->type != files::FileType::Regular) return std::optional<Recovered>();
  auto existing = AccountState::load(account_path, AccountState::Repair::in_memory);
  if (!existing) return std::unexpected(existing.error());
  std::error_code ignored;
  // An existing account means the recovery was already written, so the file is a leftover.
  if (*existing) {
    std::filesystem::remove(path, ignored);
    return std::optional<Recovered>();
  }
  // Opens the key without creating one: the request was signed by a key, and a newly made one
  // could not match it.
  auto key = device_key::AccountSigner::open(store);
  if (!key) return std::unexpected(key.error());
  if (!*key) {
    std::filesystem::remove(path, ignored);
    return std::optional<Recovered>();
  }
  auto pending = PendingRecovery::load(account_path, std::nullopt, (**key)->key_text());
  if (!pending) return std::optional<Recovered>();
  auto url = sync::relay_http::RelayUrl::parse(pending->origin);
  if (!url) return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  auto settled = settle_pending_recovery(client::ConnectClient(std::move(*url)), std::move(**key), account_path,
                                         *pending, thread_sleep());
  if (!settled) return std::unexpected(settled.error());
  if (auto* done = std::get_if<Recovered>(&*settled)) return std::optional<Recovered>(std::move(*done));
  return std::optional<Recovered>();
}

}  // namespace tovrel::connect::account

namespace tovrel::connect::account {
namespace {

// Waits before the second to the fifth try of a rotation whose answer may be lost.
constexpr std::chrono::milliseconds kRotationWaits[] = {std::chrono::milliseconds(250), std::chrono::seconds(1),
                                                        std::chrono::seconds(2), std::chrono::seconds(4)};

}  // namespace

// Makes the new key the current one in memory first. If saving fails, unsaved_ is set and false is
// returned with the code, so the words still reach the caller although the file is behind.
std::pair<bool, words::RecoveryCode> ConnectAccount::rotation_taken(words::RecoveryCode code, const std::string& key) {
  state_.recovery_pending.reset();
  state_.recovery_key = key;
  state_.recovery_unseen = true;
  const bool saved = save_state().has_value();
  unsaved_ = !saved;
  return {saved, std::move(code)};
}

// Takes back a rotation the service did not accept. recovery_unseen returns to its value from
// before the attempt, since the older code may itself still have been unseen; without a pending
// rotation nothing changes.
void ConnectAccount::drop_rotation() {
  if (!state_.recovery_pending) return;
  state_.recovery_unseen = state_.recovery_pending->unseen_before;
  state_.recovery_pending.reset();
  (void)save_state();
}

ConnectResult<std::pair<bool, words::RecoveryCode>> ConnectAccount::new_recovery_code(
    const broker::approvals::owner_auth::OwnerProof& proof, const broker::approvals::owner_auth::Epoch& session) {
  if (auto gate = owner_gate(proof, broker::approvals::owner_auth::act::NewRecoveryCode{state_.account_id}, session);
      !gate)
    return std::unexpected(gate.error());
  auto code = words::RecoveryCode::generate();
  if (!code) return std::unexpected(code.error());
  auto key = code->key();
  if (!key) return std::unexpected(key.error());
  const std::string new_key = key->public_key_b64();
  // Each pass reads the service's current recovery key and signs the step from it to the new one.
  // After a first Conflict that key is read again, as it may have changed in between; a second
  // Conflict is returned. The generated code serves both passes.
  for (int pass = 0;; ++pass) {
    auto seen = view();
    if (!seen) return std::unexpected(seen.error());
    if (!seen->verified) return std::unexpected(ConnectError(ConnectErrorKind::DeviceUnverified));
    if (!seen->recovery_key || !valid_recovery_key(*seen->recovery_key))
      return std::unexpected(ConnectError(ConnectErrorKind::BadAnswer));
    const std::string previous = *seen->recovery_key;
    if (removed_) return std::unexpected(ConnectError(ConnectErrorKind::DeviceRemoved));
    if (!signer_) return std::unexpected(ConnectError(ConnectErrorKind::SignedOut));
    auto signature = signer_->sign_recovery_rotate(client_.origin().origin, state_.account_id, previous, new_key);
    if (!signature) return std::unexpected(signature.error());
    const std::string signature_text = tovrel_relay::device::encode_b64(*signature);

    // Written down before it leaves this computer, so that a lost answer is settled later.
    const bool unseen = state_.recovery_unseen;
    state_.recovery_pending = PendingRotation{previous, new_key, signature_text, unseen};
    state_.recovery_unseen = true;
    if (auto saved = save_state(); !saved) {
      // Nothing was sent yet, so the state in memory is put back to match what it was before the
      // failed save.
      state_.recovery_pending.reset();
      state_.recovery_unseen = unseen;
      return std::unexpected(saved.error());
    }
    const client::RecoveryRotate body{previous, new_key, signature_text};
    auto rotate = [&] {
      return with_token<tovrel_relay::api::AccountRecoveryRotated>(
          [&](const SecretText& token) { return client_.rotate_recovery(token, body); });
    };
    // Here 5xx answers are also tried again, unlike in send_recovery. The repeated body is
    // identical, signature included.
    auto lost = [](const ConnectError& e) {
      return e.kind() == ConnectErrorKind::Unreachable || e.kind() == ConnectErrorKind::ConnectionBroke ||
             (e.kind() == ConnectErrorKind::RefusedWithCode && e.status() >= 500 && e.status() <= 599);
    };
    auto answer = rotate();
    for (auto wait : kRotationWaits) {
      if (answer || !lost(answer.error())) break;
      (*sleep_)(wait);
      answer = rotate();
    }
    if (!answer) {
      const ConnectError& e = answer.error();
      if (e.kind() == ConnectErrorKind::Conflict) {
        drop_rotation();
        if (pass == 0) continue;
        return std::unexpected(e);
      }
      // The outcome is unknown, so recovery_pending stays in the saved state for later settling;
      // dropping it could lose track of a change that took effect.
      if (lost(e) || e.kind() == ConnectErrorKind::RateLimited)
        return std::unexpected(ConnectError(ConnectErrorKind::RecoveryRotationUnknown));
      drop_rotation();
      return std::unexpected(e);
    }
    if (answer->account_id != state_.account_id) return std::unexpected(ConnectError(ConnectErrorKind::BadAnswer));
    if (answer->recovery_key == new_key) return rotation_taken(std::move(*code), new_key);
    // The answer names a different key, so the account is read once more. The rotation counts as
    // taken only if that view() cleared recovery_pending and left recovery_key equal to the new
    // key; otherwise it is dropped and reported as refused.
    if (!view()) return std::unexpected(ConnectError(ConnectErrorKind::RecoveryRotationUnknown));
    if (state_.recovery_pending || state_.recovery_key != new_key) {
      drop_rotation();
      return std::unexpected(ConnectError(ConnectErrorKind::RecoveryRotationRefused));
    }
    return rotation_taken(std::move(*code), new_key);
  }
}

// Accepts a recovery key changed elsewhere as known to the owner. The key must be the one last
// seen from the service, so an outdated notice cannot confirm a newer change, and no own rotation
// may be open. Confirming the key already recorded succeeds without writing.
ConnectResult<void> ConnectAccount::recovery_change_seen(std::string_view key) {
  if (!service_recovery_key_ || *service_recovery_key_ != key || state_.recovery_pending)
    return std::unexpected(ConnectError(ConnectErrorKind::InvalidValue));
  if (state_.recovery_key == key) return {};
  state_.recovery_key = std::string(key);
  return save_state();
}

}  // namespace tovrel::connect::account
