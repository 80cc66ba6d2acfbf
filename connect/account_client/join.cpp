/*
 * Joins this computer to an existing account with a link code, from the signed request to a saved
 * account state. start_on sends the request, checks the answered device list against the code and
 * keeps a pending file, from which resume can rebuild the request after a restart. The caller then
 * repeats poll, which tries to sign in with the same key and, once that works, verifies the list
 * again before saving the account. The root key, list position and list hash seen at the start
 * travel in JoinRequest and tie the later list to the first one.
 */
#include "connect/account_client/join.hpp"

#include <algorithm>
#include <variant>

#include "connect/words.hpp"
#include "relay/device/keys.hpp"

namespace tovrel::connect::account {
namespace {

namespace dev = tovrel_relay::device;
using Kind = JoinPoll::Kind;

// A coded refusal with status 503 is taken as temporary, so poll_once goes on waiting instead of
// reporting an error.
bool busy(const ConnectError& e) { return is(e, ConnectErrorKind::RefusedWithCode) && e.status() == 503; }

// Linear search by key value; the lists searched here are the verified device keys of one account.
bool contains(const std::vector<trust::Key>& keys, const trust::Key& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The service answered Conflict: this key is, or once was, a device of some account.
struct KeyKnown {};
using Asked = std::variant<JoinRequest, KeyKnown>;

// Sends one join request and turns a checked answer into a JoinRequest. A key the service already
// knows comes back as KeyKnown rather than as an error, which leaves start_on to find out whether
// the join is already done or needs a new key.
ConnectResult<Asked> ask(const client::ConnectClient& client, std::shared_ptr<const device_key::AccountSigner> key,
                         const std::filesystem::path& account_path, const words::LinkCode& code,
                         const std::string& device_name, std::string_view platform) {
  const std::string& origin = client.origin().origin;
  const std::string account_id(code.account_id());
  const std::string link_hash = words::link_hash(code.text());
  // The signature binds origin, account, link hash and device name. The member side rebuilds the
  // statement from the same values, so the name sent in the body must be the name signed here.
  auto signature = key->sign_join(origin, account_id, link_hash, device_name);
  if (!signature) return std::unexpected(signature.error());
  const std::string signature_text = dev::encode_b64(*signature);
  const auto platform_word = client::platform_of(platform);
  if (!platform_word) return std::unexpected(ConnectError(ConnectErrorKind::InvalidValue));
  const client::JoinBody body{account_id, link_hash, device_name, *platform_word, key->key_text(), signature_text};
  auto answer = client.join(body);
  // The first request may have arrived although its answer was lost, so the identical body is sent
  // once more. If that fails as well, the second error is the one handled below.
  if (!answer && (is(answer.error(), ConnectErrorKind::Unreachable) || is(answer.error(), ConnectErrorKind::ConnectionBroke)))
    answer = client.join(body);
  if (!answer) {
    if (is(answer.error(), ConnectErrorKind::Conflict)) return KeyKnown{};
    return std::unexpected(answer.error());
  }
  auto confirmer = trust::point(answer->confirmer.public_key);
  if (!confirmer || answer->account_id != account_id || !words::valid_id(answer->confirmer.device_id, "dev_"))
    return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  // Withdraws the join before reporting the mismatch. The result of the withdrawal is ignored, so
  // the caller sees CodeDeviceMismatch even when the service cannot be reached.
  const auto mismatch = [&]() -> ConnectResult<Asked> {
    (void)cancel_join(client, *key, account_id, link_hash);
    return std::unexpected(fail(ConnectErrorKind::CodeDeviceMismatch));
  };
  // The root is the key of the first list entry. An empty list, a first entry without a key or an
  // invalid point leaves it unset, which the next check treats as a mismatch.
  std::optional<trust::Key> root;
  if (!answer->device_list.empty() && answer->device_list.front().key)
    root = trust::point(*answer->device_list.front().key);
  // The code carries a fingerprint over the root and the key of the device that made it. Comparing
  // it first ties both keys to the code the user typed; after that the root can serve to verify
  // the rest of the list.
  if (!root || words::link_fingerprint(*root, *confirmer) != code.fingerprint()) return mismatch();
  auto list = trust::verify_list(origin, account_id, *root, answer->device_list);
  // Matching the code is not enough: the confirming device must still be among the current keys of
  // the verified list, so one that has since been removed cannot bring in this computer.
  if (!list || !contains(list->keys, *confirmer)) return mismatch();

  // An unusable name does not stop the join, because the confirming device is identified by its
  // key; kOtherDevice stands in for the name.
  auto name = clean_name(answer->confirmer.name);
  JoinRequest request{.client = client,
                      .account_path = account_path,
                      .account_id = account_id,
                      .link_hash = link_hash,
                      .device_name = device_name,
                      .confirmer_name = name ? std::move(*name) : std::string(kOtherDevice),
                      .root = *root,
                      .words = words::safety_words(account_id, code.text(), *confirmer, key->public_key()),
                      .list_version = list->entry_count,
                      .list_head = list->hashes.back(),
                      .confirmer = *confirmer,
                      .earlier = std::nullopt,
                      .key = key,
                      .clock = system_clock(),
                      .join_id = answer->join_id,
                      .expires_at = answer->expires_at,
                      .new_key = false};
  // Without this file resume could not pick the join up after a restart, so a failed save
  // withdraws the request and reports the save error.
  if (auto saved = request.pending_file().save(account_path); !saved) {
    (void)cancel_join(client, *key, account_id, link_hash);
    return std::unexpected(saved.error());
  }
  return request;
}

// A ready request when this key is already a device of the account, none when it is not.
ConnectResult<std::optional<JoinRequest>> already_joined(const client::ConnectClient& client,
                                                         std::shared_ptr<const device_key::AccountSigner> key,
                                                         const std::filesystem::path& account_path,
                                                         const words::LinkCode& code) {
  const std::string& origin = client.origin().origin;
  const std::string account_id(code.account_id());
  auto challenge = client.challenge({account_id, key->key_text()});
  if (!challenge) {
    const auto& e = challenge.error();
    // These three answers mean that the key is no finished member of this account, so the result
    // is none and start_on may replace the key. Other errors, such as a lost connection, are
    // passed on and leave the key in place.
    if (is(e, ConnectErrorKind::SignInRefused) || is(e, ConnectErrorKind::JoinPending) ||
        is(e, ConnectErrorKind::JoinRefused))
      return std::optional<JoinRequest>();
    return std::unexpected(e);
  }
  const Clock clock = system_clock();
  auto signed_in = finish_sign_in(client, *key, account_id, *challenge, std::nullopt, (*clock)());
  if (!signed_in) {
    if (is(signed_in.error(), ConnectErrorKind::DeviceRemoved)) return std::optional<JoinRequest>();
    return std::unexpected(signed_in.error());
  }
  auto view = client.account(std::get<0>(*signed_in).token);
  if (!view) return std::unexpected(view.error());
  if (view->account_id != account_id || view->device_list.empty() || !view->device_list.front().key)
    return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  auto root = trust::point(*view->device_list.front().key);
  if (!root) return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  auto list = trust::verify_list(origin, account_id, *root, view->device_list);
  if (!list) return std::unexpected(fail(ConnectErrorKind::CodeDeviceMismatch));
  // No confirming device is named here, so each current key is tried with the root against the
  // code's fingerprint. A match shows that the root belongs to the code and finds the device that
  // made it.
  auto maker = std::find_if(list->keys.begin(), list->keys.end(),
                            [&](const trust::Key& k) { return words::link_fingerprint(*root, k) == code.fingerprint(); });
  if (maker == list->keys.end()) return std::unexpected(fail(ConnectErrorKind::CodeDeviceMismatch));
  // The name comes from the verified list and can differ from the one typed for this attempt;
  // poll_once later compares against it. A key without a name there counts as not joined.
  auto own_name = list->name_of(key->public_key());
  if (!own_name) return std::optional<JoinRequest>();
  // An unset confirmer marks a request with no join waiting at the service: poll_once then checks
  // plain membership, and cancel has nothing to withdraw. This request is not written to the
  // pending file.
  return std::optional<JoinRequest>(JoinRequest{.client = client,
                                                .account_path = account_path,
                                                .account_id = account_id,
                                                .link_hash = words::link_hash(code.text()),
                                                .device_name = std::move(*own_name),
                                                .confirmer_name = list->name_of(*maker).value_or(std::string(kOtherDevice)),
                                                .root = *root,
                                                .words = {},
                                                .list_version = list->entry_count,
                                                .list_head = list->hashes.back(),
                                                .confirmer = std::nullopt,
                                                .earlier = std::nullopt,
                                                .key = key,
                                                .clock = clock,
                                                .join_id = 0,
                                                .expires_at = 0,
                                                .new_key = false});
}

// The state of a Mac whose join the verified list shows.
AccountState joined_state(const JoinRequest& r, const client::AccountView& view, const trust::Verified& list,
                          const std::string& device_id) {
  // Fills the state from the verified list and the request; from the account view it takes the
  // name, if it is usable, and the recovery key.
  AccountState state;
  state.origin = r.client.origin().origin;
  state.account_id = r.account_id;
  state.device_id = device_id;
  if (auto name = clean_name(view.name)) state.name = std::move(*name);
  state.device_name = r.device_name;
  state.public_key = r.key->key_text();
  state.created_at = (*r.clock)();
  state.root = dev::encode_b64(r.root);
  state.list_version = list.entry_count;
  state.list_head = list.hashes.back();
  for (const auto& key : list.keys) state.known.push_back(dev::encode_b64(key));
  // A key that was removed and later added again is in both lists; it counts as known and is left
  // out here.
  for (const auto& key : list.removed_keys)
    if (!contains(list.keys, key)) state.left.push_back(dev::encode_b64(key));
  // Drops entries from the front, so the last kMaxLeftDevices stay. With two entries too many, the
  // first two are erased.
  if (state.left.size() > kMaxLeftDevices)
    state.left.erase(state.left.begin(), state.left.end() - static_cast<std::ptrdiff_t>(kMaxLeftDevices));
  // A recovery key that is absent, does not decode or is not 32 bytes long is left out of the
  // state; the join still goes through.
  auto recovery = view.recovery_key ? dev::decode_b64(*view.recovery_key) : std::nullopt;
  if (recovery && recovery->size() == 32) state.recovery_key = view.recovery_key;
  return state;
}

// Makes one attempt to finish the join. Answers that may change with time keep it waiting, a
// refused challenge ends it, and other failures go back as errors for poll to judge.
ConnectResult<JoinPoll> poll_once(JoinRequest& r) {
  auto challenge = r.client.challenge({r.account_id, r.key->key_text()});
  if (!challenge) {
    const auto& e = challenge.error();
    if (is(e, ConnectErrorKind::JoinPending)) return JoinPoll{};
    if (is(e, ConnectErrorKind::SignInRefused) || is(e, ConnectErrorKind::JoinRefused)) return JoinPoll{Kind::Ended, {}};
    return std::unexpected(e);
  }
  auto signed_in = finish_sign_in(r.client, *r.key, r.account_id, *challenge, std::nullopt, (*r.clock)());
  if (!signed_in) {
    // SignInRefused ended the join at the challenge step, but here a challenge was already
    // granted, so the refusal is treated as passing and the next poll starts with a new challenge.
    if (is(signed_in.error(), ConnectErrorKind::SignInRefused) || busy(signed_in.error())) return JoinPoll{};
    return std::unexpected(signed_in.error());
  }
  auto& [token, device_id] = *signed_in;
  auto view = r.client.account(token.token);
  if (!view) {
    const auto& e = view.error();
    if (is(e, ConnectErrorKind::Unreachable) || is(e, ConnectErrorKind::ConnectionBroke) ||
        is(e, ConnectErrorKind::SignInRefused) || busy(e))
      return JoinPoll{};
    return std::unexpected(e);
  }
  if (view->account_id != r.account_id) return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  // The list is verified against the root kept since the start, not against a root read from this
  // answer, so a list grown from another root is not accepted.
  auto list = trust::verify_list(r.client.origin().origin, r.account_id, r.root, view->device_list);
  const trust::Key& own = r.key->public_key();
  // The list this join saw must still be where it was, and show this key added by the
  // confirming device under this link, with the name this computer asked for.
  const bool continues = list && list->hashes.size() >= r.list_version && list->entry_count >= r.list_version &&
                         r.list_version >= 1 && list->hashes[r.list_version - 1] == r.list_head;
  // With list_version 3, hashes[2] must equal the kept head, and later entries may follow. A list
  // that failed to verify makes `continues` false, so it is not read here. A request without a
  // confirmer comes from already_joined and needs just the key to be present.
  const bool shown = continues && (r.confirmer ? list->added(own, *r.confirmer, r.link_hash) : contains(list->keys, own));
  if (!shown || list->name_of(own) != r.device_name) return std::unexpected(fail(ConnectErrorKind::CodeDeviceMismatch));

  // Built while the list is still whole, because the list is moved into the account further down.
  AccountState state = joined_state(r, *view, *list, device_id);
  (void)share::learn_own({state.account_id, state.peers, state.stores}, list->share_state);
  // The state is on disk before the account object is built, so a failed save returns an error
  // instead of an account that would be gone after a restart.
  if (auto saved = state.save(r.account_path); !saved) return std::unexpected(saved.error());
  ConnectAccount account = ConnectAccount::build(r.client, std::move(state), r.account_path, r.key, r.clock);
  account.set_token(std::move(token));
  account.adopt_verified(std::move(*list));
  return JoinPoll{Kind::Joined, std::move(account)};
}

}  // namespace

// Copies what resume needs to go on. The device key is stored as its public text, by which resume
// recognises the matching key in the store; a missing confirmer becomes an empty string.
PendingJoinFile JoinRequest::pending_file() const {
  PendingJoinFile file;
  file.origin = client.origin().origin;
  file.account_id = account_id;
  file.link_hash = link_hash;
  file.device_name = device_name;
  file.public_key = key->key_text();
  file.join_id = join_id;
  file.confirmer_name = confirmer_name;
  file.confirmer = confirmer ? dev::encode_b64(*confirmer) : std::string();
  file.root = dev::encode_b64(root);
  file.list_version = list_version;
  file.list_head = list_head;
  file.words = words;
  file.expires_at = expires_at;
  return file;
}

// Tries the stored key first and replaces it when the service knows it but it is not a device of
// this account. Platform, existing account, code and name are checked before a key is opened or
// created, so bad input creates no key.
ConnectResult<JoinRequest> JoinRequest::start_on(client::ConnectClient client, device_key::DeviceKeyStore& store,
                                                 const std::filesystem::path& account_path, std::string_view code_text,
                                                 std::string_view device_name, std::string_view platform) {
  if (platform != "mac" && platform != "linux" && platform != "iphone")
    return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  auto existing = AccountState::load(account_path, AccountState::Repair::in_memory);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::unexpected(fail(ConnectErrorKind::AlreadyMember));
  auto code = words::LinkCode::parse(code_text);
  if (!code) return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  auto name = clean_name(device_name);
  if (!name) return std::unexpected(name.error());
  auto key = device_key::AccountSigner::open_or_create(store);
  if (!key) return std::unexpected(key.error());
  // Read before end_pending_join deals with the old join, because the account id is needed further
  // down. A file written for another key says nothing about this one and is dropped.
  auto earlier = PendingJoinFile::load(account_path);
  if (earlier && earlier->public_key != (*key)->key_text()) earlier.reset();
  end_pending_join(account_path, **key);

  auto asked = ask(client, *key, account_path, *code, *name, platform);
  if (!asked) return std::unexpected(asked.error());
  if (auto* request = std::get_if<JoinRequest>(&*asked)) return std::move(*request);
  // Reached on KeyKnown: an earlier join may have been confirmed without this computer learning of
  // it. If so, the ready request is returned and the key is kept.
  auto ready = already_joined(client, *key, account_path, *code);
  if (!ready) return std::unexpected(ready.error());
  if (*ready) return std::move(**ready);

  // The key was spent on a join that did not finish here: take it back where it may have
  // landed, and ask again with a new key.
  std::optional<EarlierJoin> note;
  // The note is made just for an earlier join to a different account. It is made before the old
  // key is taken out of the store, and it is attached to the new request below.
  if (earlier && earlier->account_id != code->account_id()) note = leave_earlier_join(*earlier, **key);
  if (auto forgotten = device_key::AccountSigner::forget(store); !forgotten) return std::unexpected(forgotten.error());
  auto renewed = device_key::AccountSigner::open_or_create(store);
  if (!renewed) return std::unexpected(renewed.error());
  auto again = ask(client, *renewed, account_path, *code, *name, platform);
  if (!again) return std::unexpected(again.error());
  auto* request = std::get_if<JoinRequest>(&*again);
  // A conflict on a newly made key is reported rather than answered with yet another key, so there
  // is at most one renewal for each call.
  if (!request) return std::unexpected(fail(ConnectErrorKind::Conflict));
  request->new_key = true;
  request->earlier = std::move(note);
  return std::move(*request);
}

// Removes the pending file once the join is over: joined, ended, device removed, or a list that
// does not match. Other errors, such as an unreachable service, keep the file, so polling can go
// on now or after a restart.
ConnectResult<JoinPoll> JoinRequest::poll() {
  auto result = poll_once(*this);
  const bool ended = result ? result->kind != Kind::Waiting
                            : is(result.error(), ConnectErrorKind::DeviceRemoved) ||
                                  is(result.error(), ConnectErrorKind::CodeDeviceMismatch);
  if (ended) PendingJoinFile::remove(account_path);
  return result;
}

// Rebuilds a waiting request from the pending file without contacting the service. An existing
// account or a missing file gives none; a key store that cannot be read gives an error and leaves
// the file alone.
ConnectResult<std::optional<JoinRequest>> JoinRequest::resume(device_key::DeviceKeyStore& store,
                                                              const std::filesystem::path& account_path) {
  auto existing = AccountState::load(account_path, AccountState::Repair::in_memory);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::optional<JoinRequest>();
  auto file = PendingJoinFile::load(account_path);
  if (!file) return std::optional<JoinRequest>();
  auto url = sync::relay_http::RelayUrl::parse(file->origin);
  if (!url) return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  auto key = device_key::AccountSigner::open(store);
  if (!key) return std::unexpected(key.error());
  auto confirmer = trust::point(file->confirmer);
  auto root = trust::point(file->root);
  // The request can go on just with the key it was signed with. If that key is gone or replaced,
  // or a stored point is invalid, the file is of no more use and is deleted.
  if (!*key || (**key)->key_text() != file->public_key || !confirmer || !root) {
    PendingJoinFile::remove(account_path);
    return std::optional<JoinRequest>();
  }
  // The words and the list position come back as saved, so the user compares the same words and
  // poll_once checks against the same list. The earlier-join note and the new-key mark are not in
  // the file and start out unset.
  return std::optional<JoinRequest>(JoinRequest{.client = client::ConnectClient(std::move(*url)),
                                                .account_path = account_path,
                                                .account_id = file->account_id,
                                                .link_hash = file->link_hash,
                                                .device_name = file->device_name,
                                                .confirmer_name = file->confirmer_name,
                                                .root = std::move(*root),
                                                .words = file->words,
                                                .list_version = file->list_version,
                                                .list_head = file->list_head,
                                                .confirmer = std::move(*confirmer),
                                                .earlier = std::nullopt,
                                                .key = std::move(**key),
                                                .clock = system_clock(),
                                                .join_id = file->join_id,
                                                .expires_at = file->expires_at,
                                                .new_key = false});
}

// Uses up the request. Without a confirmer no join is waiting, so it succeeds at once.
ConnectResult<void> JoinRequest::cancel() && {
  if (!confirmer) return {};
  auto cancelled = cancel_join(client, *key, account_id, link_hash);
  if (!cancelled) return std::unexpected(cancelled.error());
  // The pending file is removed after the service has named this very join as cancelled. On an
  // error or another id it stays, and the join can still be resumed.
  if (*cancelled != join_id) return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  PendingJoinFile::remove(account_path);
  return {};
}

}  // namespace tovrel::connect::account
