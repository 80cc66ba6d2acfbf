/*
 * Signs this computer in to the account service and keeps its saved account state in step with the
 * signed device list the service returns. Signing in answers a challenge with the device key and
 * holds the token in memory only. view() fetches the account, checks the list against the saved
 * root and the last head seen, and learns keys only from a list that passes. signed_change() runs
 * view() first, so that its new entry extends the current head. State is written through
 * save_state(), which then publishes the signer policy to an attached record.
 */
#include "connect/account_client/account.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <variant>

#include "common/text.hpp"
#include "connect/share/learn.hpp"
#include "connect/share/signers.hpp"
#include "connect/words.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"

namespace tovrel::connect::account {
namespace {

namespace dev = tovrel_relay::device;

constexpr std::string_view kTokenPrefix = "tovrel_act_";
constexpr std::size_t kTokenHex = 64;
// Waits before the second and the third sign-in when the service refuses or is busy.
constexpr std::chrono::milliseconds kSignInWaits[] = {std::chrono::seconds(1), std::chrono::seconds(3)};

// Adds without wrapping. With a = 18446744073709551615 and b = 60, a is above the maximum minus
// 60, so the maximum is returned; a plain sum would wrap to 59 and make a far expiry look long
// past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Picks the failures worth another try: a refused sign-in, which gets a fresh challenge next time,
// and status 503 from a busy service. Other errors go straight to the caller.
bool retried_sign_in(const ConnectError& error) {
  return error.kind() == ConnectErrorKind::SignInRefused ||
         (error.kind() == ConnectErrorKind::RefusedWithCode && error.status() == 503);
}

using share::keys_of;

// The reverse of keys_of: the saved state holds keys as base64 text.
std::vector<std::string> texts_of(const std::vector<trust::Key>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& key : keys) out.push_back(dev::encode_b64(key));
  return out;
}

// Marks each device of a verified list as the list names it (view step 7).
void mark_devices(client::AccountView& view, const trust::Verified& list, const AccountState& state,
                  const std::optional<trust::Key>& own) {
  // This loop only sets marks, so view() must clear them beforehand. A device whose key cannot be
  // read or is not in the list is skipped and stays unverified.
  for (auto& device : view.devices) {
    auto key = trust::point(device.public_key);
    if (!key) continue;
    auto at = std::find(list.keys.begin(), list.keys.end(), *key);
    if (at == list.keys.end()) continue;
    const bool mine = device.device_id == state.device_id;
    // The device id comes from the service, so it must agree with the key: this computer's entry
    // must hold its own key, and no other entry may hold it. If the own key is unknown, this
    // computer's entry stays unmarked.
    const bool verified = own ? (mine ? *key == *own : *key != *own) : !mine;
    if (!verified) continue;
    device.verified = true;
    // Names and keys run in parallel, so the key's position also finds its name.
    device.listed_name = list.names[static_cast<std::size_t>(at - list.keys.begin())];
  }
}

}  // namespace

// Gives wall-clock seconds since 1970. A clock set before that gives 0, since casting a negative
// count to unsigned would produce a huge time.
Clock system_clock() {
  return std::make_shared<const std::function<std::uint64_t()>>([] {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(seconds);
  });
}

ConnectAccount::ConnectAccount(client::ConnectClient client, AccountState state, std::filesystem::path account_path,
                               std::shared_ptr<const device_key::AccountSigner> signer)
    : state_(std::move(state)),
      client_(std::move(client)),
      account_path_(std::move(account_path)),
      clock_(system_clock()),
      sleep_(std::make_shared<const std::function<void(std::chrono::milliseconds)>>(
          [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); })),
      signer_(std::move(signer)) {}

ConnectAccount ConnectAccount::build(client::ConnectClient client, AccountState state,
                                     std::filesystem::path account_path,
                                     std::shared_ptr<const device_key::AccountSigner> signer, Clock clock) {
  ConnectAccount account(std::move(client), std::move(state), std::move(account_path), std::move(signer));
  // An empty clock keeps the system clock set by the constructor.
  if (clock) account.clock_ = std::move(clock);
  return account;
}

ConnectResult<std::optional<ConnectAccount>> ConnectAccount::open(device_key::DeviceKeyStore& store,
                                                                  const std::filesystem::path& account_path) {
  auto loaded = AccountState::load(account_path, AccountState::Repair::write_back);
  if (!loaded) return std::unexpected(loaded.error());
  // An empty optional means there is no account here, which is not an error; callers must test
  // both levels of the result.
  if (!*loaded) return std::optional<ConnectAccount>();
  return open_loaded(store, std::move(**loaded), account_path);
}

ConnectResult<std::optional<ConnectAccount>> ConnectAccount::open_loaded(device_key::DeviceKeyStore& store,
                                                                         AccountState state,
                                                                         const std::filesystem::path& account_path) {
  auto url = sync::relay_http::RelayUrl::parse(state.origin);
  if (!url) return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  auto signer = device_key::AccountSigner::open(store);
  if (!signer) return std::unexpected(signer.error());
  // A missing key and a key other than the one in the account file end the same way, because
  // neither can sign for this account.
  if (!*signer || (**signer)->key_text() != state.public_key) return std::unexpected(fail(ConnectErrorKind::KeyGone));
  return std::optional<ConnectAccount>(
      build(client::ConnectClient(std::move(*url)), std::move(state), account_path, std::move(**signer)));
}

// Makes at most three attempts: after the first failure it waits 1 second, after the second 3
// seconds, and a third failure ends it. The old token is dropped at the start, so a failed sign-in
// leaves none behind.
ConnectResult<void> ConnectAccount::sign_in() {
  token_.reset();
  if (removed_) return std::unexpected(fail(ConnectErrorKind::DeviceRemoved));
  if (!signer_) return std::unexpected(fail(ConnectErrorKind::SignedOut));
  for (std::size_t attempt = 0;; ++attempt) {
    // Fetched anew on each pass, so each attempt signs a new challenge. A failure to get one is
    // returned without a retry.
    auto challenge = client_.challenge({state_.account_id, signer_->key_text()});
    if (!challenge) return std::unexpected(challenge.error());
    auto finished = finish_sign_in(client_, *signer_, state_.account_id, *challenge, state_.device_id, now());
    if (finished) {
      token_ = std::move(std::get<0>(*finished));
      return {};
    }
    if (finished.error().kind() == ConnectErrorKind::DeviceRemoved) {
      // Signing out drops the key, and removed_ then makes later calls report DeviceRemoved. It is
      // tested before the missing signer, which would otherwise give the vaguer SignedOut.
      sign_out();
      removed_ = true;
      return std::unexpected(finished.error());
    }
    if (!retried_sign_in(finished.error())) return std::unexpected(finished.error());
    // At attempt 2 both waits are used up. The caller gets SignInRefused even if the last failure
    // was a 503.
    if (attempt == std::size(kSignInWaits)) return std::unexpected(fail(ConnectErrorKind::SignInRefused));
    (*sleep_)(kSignInWaits[attempt]);
  }
}

// Works on this handle only: the service is not told, and the key store and account file are left
// alone. Without signer_ the handle cannot sign in again; a new one must be opened.
void ConnectAccount::sign_out() {
  token_.reset();  // the token's buffer wipes itself
  signer_.reset();
}

std::optional<SecretText> ConnectAccount::usable_token() const {
  // A token counts as used up kTokenMargin before its expiry, so that it does not run out while a
  // request is under way. Reaching the margin exactly already counts.
  if (!token_ || saturating_add(now(), kTokenMargin) >= token_->expires) return std::nullopt;
  return token_->token.clone();
}

ConnectResult<SecretText> ConnectAccount::fresh_token() {
  if (auto cached = usable_token()) return std::move(*cached);
  if (auto signed_in = sign_in(); !signed_in) return std::unexpected(signed_in.error());
  if (!token_) return std::unexpected(fail(ConnectErrorKind::SignInRefused));
  // Hands out a copy, so the caller's token survives a later reset of token_.
  return token_->token.clone();
}

// Returns the account even when the device list does not verify; verified is then false and no
// keys are learned from it. Callers that rely on the list must test that flag.
ConnectResult<client::AccountView> ConnectAccount::view() {
  // Taken before the request, so a slow answer cannot make the check look more recent than the
  // moment it was asked for.
  const auto started = std::chrono::steady_clock::now();
  auto answer = with_token<client::AccountView>([&](const SecretText& token) { return client_.account(token); });
  if (!answer) return std::unexpected(answer.error());
  client::AccountView view = std::move(*answer);
  if (view.account_id != state_.account_id) return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  const auto own = trust::point(state_.public_key);
  const auto root = trust::point(state_.root).value_or(trust::Key{});
  // hashes[i] belongs to version i + 1. With a saved version of 5 the list needs at least five
  // hashes and hashes[4] must equal the saved head; further entries may follow. Version 0 is
  // refused before the subtraction could wrap.
  auto list = trust::verify_list(client_.origin().origin, state_.account_id, root, view.device_list);
  // The list must reach the head this computer saw, at its place: the service cannot roll it back.
  const bool reaches = list && state_.list_version >= 1 && list->hashes.size() >= state_.list_version &&
                       list->hashes[state_.list_version - 1] == state_.list_head;
  // This computer's own key must also be among the current keys, so a list that no longer includes
  // it does not count as verified.
  view.verified = reaches && own && std::find(list->keys.begin(), list->keys.end(), *own) != list->keys.end();
  // Fingerprints are worked out here from the keys, and the marks are cleared for every device, so
  // nothing the answer claimed about them survives.
  for (auto& device : view.devices) {
    auto key = trust::point(device.public_key);
    device.fingerprint = key ? words::key_fingerprint(*key) : std::string();
    device.listed_name.reset();
    device.verified = false;
  }
  if (view.verified) {
    mark_devices(view, *list, state_, own);
    if (auto advanced = advance(list->entry_count, list->hashes.empty() ? std::string() : list->hashes.back(),
                                list->keys, list->removed_keys);
        !advanced)
      return std::unexpected(advanced.error());
    if (share::learn_own(sharing(), list->share_state))
      if (auto saved = save_state(); !saved) return std::unexpected(saved.error());
    // The list is moved away here, so the steps that read it have to come earlier.
    verified_ = std::move(list);
    // advance() saves and publishes only when something changed. An unchanged list still has to
    // publish its newer check time.
    if (!last_verified_at_ || started > *last_verified_at_) {
      last_verified_at_ = started;
      publish();
    }
  }
  auto recovery = view.recovery_key ? dev::decode_b64(*view.recovery_key) : std::nullopt;
  // A value that does not decode to 32 bytes is treated as absent, and a pending rotation then
  // stays pending.
  service_recovery_key_ = recovery && recovery->size() == 32 ? view.recovery_key : std::nullopt;
  bool changed = unsaved_;
  // The call stands left of || so that it runs even when changed is already true; the other way
  // round it would be skipped.
  if (service_recovery_key_) changed = settle_rotation(*service_recovery_key_) || changed;
  // The service's name only fills a gap: a saved name is kept, and one that fails clean_name is
  // ignored.
  if (!state_.name)
    if (auto name = clean_name(view.name)) {
      state_.name = std::move(*name);
      changed = true;
    }
  if (changed) {
    if (auto saved = save_state(); !saved) return std::unexpected(saved.error());
    unsaved_ = false;
  }
  return view;
}

// Moves the saved head forward and merges the keys into known and left. The arguments must come
// from a verified list or from an entry this computer just signed, since they are not checked
// again. If nothing changed, the file is not written.
ConnectResult<void> ConnectAccount::advance(std::uint64_t version, std::string head,
                                            const std::vector<trust::Key>& current,
                                            const std::vector<trust::Key>& removed) {
  auto known = keys_of(state_.known);
  auto left = keys_of(state_.left);
  const bool changed = trust::learn(known, left, current, removed);
  if (!changed && version == state_.list_version && head == state_.list_head) return {};
  state_.list_version = version;
  state_.list_head = std::move(head);
  state_.known = texts_of(known);
  state_.left = texts_of(left);
  return save_state();
}

// Signs one list entry and sends it through call. A Conflict on the first pass means the head has
// moved, so the loop fetches the list again and signs on the new head. A second Conflict is
// returned to the caller.
ConnectResult<void> ConnectAccount::signed_change(std::string_view op, const trust::Key& key,
                                                  std::optional<std::string_view> link_hash,
                                                  std::optional<std::string_view> name, const ListCall& call) {
  if (removed_) return std::unexpected(fail(ConnectErrorKind::DeviceRemoved));
  if (!signer_) return std::unexpected(fail(ConnectErrorKind::SignedOut));
  const std::string key_text = dev::encode_b64(key);
  for (int pass = 0;; ++pass) {
    auto seen = view();
    if (!seen) return std::unexpected(seen.error());
    // The entry vouches for the head it builds on, so nothing is signed on top of a list that
    // failed its checks.
    if (!seen->verified) return std::unexpected(fail(ConnectErrorKind::BadAnswer));
    // view() has just brought the state up to date: at saved version 5 the new entry is version 6
    // and links to the head of version 5.
    const std::uint64_t version = state_.list_version + 1;
    auto entry = signer_->sign_list_entry(client_.origin().origin, state_.account_id, {version, state_.list_head}, op,
                                          key_text, link_hash, name);
    if (!entry) return std::unexpected(entry.error());
    const std::string statement = dev::encode_b64(entry->signature);
    auto sent = with_token<std::monostate>([&](const SecretText& token) -> ConnectResult<std::monostate> {
      if (auto done = call(token, version, statement); !done) return std::unexpected(done.error());
      return std::monostate{};
    });
    if (!sent) {
      if (sent.error().kind() == ConnectErrorKind::Conflict && pass == 0) continue;
      return std::unexpected(sent.error());
    }
    // Works out the list after the change without fetching it again. A removal takes the key out
    // and reports it as gone; any other op keeps it, adding it only if absent.
    auto current = known_keys();
    std::vector<trust::Key> gone;
    if (op == "remove") {
      std::erase(current, key);
      gone.push_back(key);
    } else if (std::find(current.begin(), current.end(), key) == current.end()) {
      current.push_back(key);
    }
    // The kept list ends before the new entry and is out of date; the next verified view() fills
    // it again.
    verified_.reset();
    return advance(version, std::move(entry->entry_hash), current, gone);
  }
}

// Settles a recovery key change whose outcome was unknown. If the service holds the pending key,
// the change went through and that key is adopted, with its code marked unseen. Otherwise the
// earlier unseen flag returns. True tells view() that the state needs saving.
bool ConnectAccount::settle_rotation(const std::string& service_key) {
  if (!state_.recovery_pending) return false;
  if (service_key == state_.recovery_pending->recovery_key) {
    state_.recovery_key = service_key;
    state_.recovery_unseen = true;
  } else {
    state_.recovery_unseen = state_.recovery_pending->unseen_before;
  }
  state_.recovery_pending.reset();
  return true;
}

sync::relay::SignerPolicy signer_policy(const AccountState& state) {
  return {share::keys_of(state.known), share::keys_of(state.left),
          share::shared_signers(state.account_id, state.known, state.left, state.peers, state.stores)};
}

ConnectResult<sync::relay::SignerPolicy> ConnectAccount::signer_policy() {
  if (auto seen = view(); !seen) return std::unexpected(seen.error());
  // The prefix is needed because the member function hides the free one. An unverified view is no
  // error here; the policy then rests on keys saved earlier.
  return account::signer_policy(state_);
}

std::vector<trust::Key> ConnectAccount::known_keys() const { return keys_of(state_.known); }

ConnectResult<void> ConnectAccount::save_state() {
  ConnectResult<void> saved;
  if (published_) {
    // The files lock covers only the write and is released before publish() takes the other mutex,
    // so the two are never nested here. A failed save publishes nothing.
    std::lock_guard lock(published_->files);
    saved = state_.save(account_path_);
  } else {
    saved = state_.save(account_path_);
  }
  if (saved) publish();
  return saved;
}

void ConnectAccount::attach(std::shared_ptr<Published> record) {
  published_ = std::move(record);
  // Fills the new record at once, so its readers need not wait for the next change.
  publish();
}

void ConnectAccount::publish() {
  if (!published_) return;
  // Built before locking to keep the lock short. Generation, policy and check time then change
  // under one lock, so a reader holding it sees a matching set.
  auto policy = account::signer_policy(state_);
  std::lock_guard lock(published_->mutex);
  ++published_->generation;
  published_->policy = std::move(policy);
  published_->last_verified_at = last_verified_at_;
}

// Turns one challenge into a token without touching any stored state. With a device id given, the
// answer must name that device; without one, any well-formed id is accepted and returned.
ConnectResult<std::tuple<AccountToken, std::string>> finish_sign_in(const client::ConnectClient& client,
                                                                    const device_key::AccountSigner& signer,
                                                                    std::string_view account_id,
                                                                    const client::Challenge& challenge,
                                                                    std::optional<std::string_view> device_id,
                                                                    std::uint64_t now) {
  const std::string& origin = client.origin().origin;
  // Checked before signing, so no signature is made for a challenge that names another origin.
  if (dev::trimmed_origin(challenge.origin) != origin) return std::unexpected(fail(ConnectErrorKind::WrongOrigin));
  auto nonce = dev::decode_b64(challenge.nonce);
  if (!nonce || nonce->size() != dev::kNonceBytes) return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  auto signature = signer.sign_sign_in(origin, account_id, challenge.nonce);
  if (!signature) return std::unexpected(signature.error());
  const std::string signature_text = dev::encode_b64(*signature);
  auto answer = client.token({std::string(account_id), signer.key_text(), challenge.nonce, signature_text});
  if (!answer) return std::unexpected(answer.error());
  if (!valid_token(answer->token.view(), account_id) || answer->account_id != account_id ||
      !words::valid_id(answer->device_id, "dev_") || (device_id && answer->device_id != *device_id))
    return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  // Lifetime is the time left by the local clock, at most kTokenLifetime. With now at 1000, an
  // expiry of 1600 leaves 600 before the cap. An expiry of 900, as when this clock runs ahead,
  // gives kTokenLifetime, since the subtraction would wrap.
  const std::uint64_t lifetime =
      answer->expires_at > now ? std::min(answer->expires_at - now, kTokenLifetime) : kTokenLifetime;
  return std::tuple{AccountToken{std::move(answer->token), saturating_add(now, lifetime)}, answer->device_id};
}

bool valid_token(std::string_view token, std::string_view account_id) {
  // Settling the exact length first keeps the later steps in range. A 14-character account id
  // needs 11 + 14 + 1 + 64 = 90 characters, so front() has a character to read and exactly 64
  // digits remain at the end.
  if (token.size() != kTokenPrefix.size() + account_id.size() + 1 + kTokenHex || !token.starts_with(kTokenPrefix))
    return false;
  token.remove_prefix(kTokenPrefix.size());
  if (!token.starts_with(account_id)) return false;
  token.remove_prefix(account_id.size());
  if (token.front() != '_') return false;
  token.remove_prefix(1);
  return std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The result can differ from the input, for example with outer spaces gone, so callers must keep
// the returned text.
ConnectResult<std::string> clean_name(std::string_view text) {
  auto name = dev::canonical_name(text);
  if (!name) return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  return std::move(*name);
}

}  // namespace tovrel::connect::account
