/*
 * Makes a new account on the service and deletes or forgets one on this computer. Before a
 * creation is first sent, its signed request is written beside the account file, so that a lost
 * answer can be followed by the very same request, even after a restart. The recovery code is not
 * written: it waits in a process-wide list until the account file is saved, then goes to the
 * caller once. A success saves the account file first and drops the request after; a final refusal
 * drops both request and code. Removal works on the account file first and the device key second.
 */
#include "connect/account_client/creation.hpp"

#include <sys/stat.h>

#include <mutex>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "connect/account_client/pending_join.hpp"
#include "relay/device/keys.hpp"

namespace tovrel::connect::account {
namespace {

namespace dev = tovrel_relay::device;

// Bounds the loop in create. A pass is one request with all its resends; a further pass follows
// only a taken account id or the single key renewal.
constexpr std::size_t kPasses = 4;
// Waits before the second to the fifth try of a request that may not have arrived.
constexpr std::chrono::milliseconds kSendWaits[] = {std::chrono::milliseconds(250), std::chrono::seconds(1),
                                                    std::chrono::seconds(2), std::chrono::seconds(4)};

// A code is found by account path and account id together, so codes for different data folders or
// attempts in one process do not mix.
struct HeldCode {
  std::filesystem::path account_path;
  std::string account_id;
  words::RecoveryCode code;
};

// A local static is built on first use, in a way that is safe between threads, so the order in
// which source files are initialized does not matter.
std::mutex& held_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Hands out the bare list: hold held_mutex() for as long as the reference or an iterator into it
// is in use.
std::vector<HeldCode>& held_codes() {
  static std::vector<HeldCode> codes;
  return codes;
}

std::filesystem::path pending_path(const std::filesystem::path& account_path) {
  return account_path.parent_path() / kPendingAccountFile;
}

// With these two errors the service may have acted on the request or not, so only the identical
// request may follow. Other errors make send stop at once.
bool may_not_have_arrived(const ConnectError& e) {
  return e.kind() == ConnectErrorKind::Unreachable || e.kind() == ConnectErrorKind::ConnectionBroke;
}

// Transient failures keep the request, so that the next creation sends the same one.
bool keeps_request(const ConnectError& e) {
  // Includes 500 and 599 themselves. A refusal with status 409, for example, is final for this
  // request and does not keep it.
  return may_not_have_arrived(e) || e.kind() == ConnectErrorKind::RateLimited ||
         (e.kind() == ConnectErrorKind::RefusedWithCode && e.status() >= 500 && e.status() <= 599);
}

// Makes the code, the id and the signatures, then writes the file, then holds the code. An early
// return leaves nothing held and nothing sent.
ConnectResult<PendingCreation> new_request(const client::ConnectClient& client,
                                           const device_key::AccountSigner& signer,
                                           const std::filesystem::path& account_path, const std::string& name,
                                           const std::string& device_name) {
  auto code = words::RecoveryCode::generate();
  if (!code) return std::unexpected(code.error());
  // The request carries only the public half of the key derived from the code, so the file on disk
  // cannot bring the code back.
  auto recovery = code->key();
  if (!recovery) return std::unexpected(recovery.error());
  auto account_id = words::new_account_id();
  if (!account_id) return std::unexpected(account_id.error());
  const std::string& origin = client.origin().origin;
  PendingCreation request;
  request.origin = origin;
  request.account_id = *account_id;
  request.name = name;
  request.device_name = device_name;
  request.public_key = signer.key_text();
  request.recovery_key = recovery->public_key_b64();
  // Signs the same origin, id and device name that are stored in the request; changing one of them
  // afterwards would leave the statement not matching what is sent.
  auto root = signer.sign_root(origin, request.account_id, device_name);
  if (!root) return std::unexpected(root.error());
  auto account = signer.sign_account(origin, request.recovery_key);
  if (!account) return std::unexpected(account.error());
  request.signature = dev::encode_b64(*account);
  request.statement = dev::encode_b64(root->signature);
  // Must succeed before the request is sent: without the file, a creation whose answer was lost
  // could not be repeated under the same id after a restart.
  if (auto written = write_private(pending_path(account_path), json::fields::to_text<std::string, false, true>(request));
      !written)
    return std::unexpected(written.error());
  hold_pending_code(account_path, request.account_id, std::move(*code));
  return request;
}

// Up to five sends of one body, the first at once and the rest after 0.25, 1, 2 and 4 seconds,
// 7.25 seconds of waiting in all. An answer, or an error that proves the request arrived, ends it
// early.
ConnectResult<client::AccountCreated> send(const client::ConnectClient& client, const PendingCreation& r,
                                           const Sleep& sleep) {
  // The platform is text that may come from the file. An unknown one fails before any network use,
  // and create then drops the request, so the next creation starts afresh.
  const auto platform = client::platform_of(r.platform);
  if (!platform) return std::unexpected(ConnectError(ConnectErrorKind::InvalidValue));
  const client::CreateAccount body{r.account_id, r.name,         r.device_name, *platform,
                                   r.public_key, r.recovery_key, r.signature,   r.statement};
  auto answer = client.create_account(body);
  for (auto wait : kSendWaits) {
    if (answer || !may_not_have_arrived(answer.error())) break;
    (*sleep)(wait);
    answer = client.create_account(body);
  }
  return answer;
}

// The account file of the made account and its handle; RecoveryCodeNotShown when the code
// is no longer held (the program was restarted since the request was written).
ConnectResult<std::pair<ConnectAccount, words::RecoveryCode>> created(
    client::ConnectClient client, std::shared_ptr<const device_key::AccountSigner> signer,
    const std::filesystem::path& account_path, const PendingCreation& pending, const client::AccountCreated& answer) {
  // Checked before anything is saved. On a mismatch the request file and the held code both stay,
  // so the next creation sends the same request again.
  if (answer.account_id != pending.account_id || !words::valid_id(answer.device_id, "dev_"))
    return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  AccountState state = AccountState::for_root(client.origin().origin, pending.account_id, answer.device_id,
                                              pending.device_name, pending.public_key, answer.created_at);
  state.name = pending.name;
  state.recovery_key = pending.recovery_key;
  // Saved before the code is handed out, so a crash in between still leaves a record that the user
  // has not seen it.
  state.recovery_unseen = true;
  // The order protects the account: if the save fails, the request and the code are still there
  // and a later creation can repeat them. Removing the request first could leave an account on the
  // service with no trace here.
  if (auto saved = state.save(account_path); !saved) return std::unexpected(saved.error());
  PendingCreation::remove(account_path);
  // A missing code does not undo the save. The caller gets an error, yet the account exists and a
  // further creation reports AlreadyMember.
  auto code = take_pending_code(account_path, pending.account_id);
  if (!code) return std::unexpected(fail(ConnectErrorKind::RecoveryCodeNotShown));
  return std::pair{ConnectAccount::build(std::move(client), std::move(state), account_path, std::move(signer)),
                   std::move(*code)};
}

}  // namespace

// Gives the request only if it can be sent as it stands: same origin, same key, the current state
// version and a well-formed id. A request that fails one of these is deleted, so a changed key or
// service leads to a new one.
std::optional<PendingCreation> PendingCreation::load(const std::filesystem::path& account_path,
                                                     std::string_view origin, std::string_view key_text) {
  const auto path = pending_path(account_path);
  auto info = files::lstat_info(path);
  if (info && info->type == files::FileType::Missing) return std::nullopt;
  std::optional<PendingCreation> request;
  // The check is on the path itself, so a symbolic link is not followed. Mode 0600 passes; 0640
  // does not, since 0640 & 077 is 040.
  if (info && info->type == files::FileType::Regular && (info->mode & 077) == 0)
    if (auto text = files::read_text_file(path, kMaxFileBytes))
      if (auto parsed = json::fields::read_text<PendingCreation>(*text))
        if (parsed->v == kStateVersion && parsed->origin == origin && parsed->public_key == key_text &&
            words::valid_id(parsed->account_id, "acc_"))
          request = std::move(*parsed);
  if (!request) remove(account_path);
  return request;
}

// Failure is ignored on purpose: a file that stays behind goes through the checks in load before
// it is used again.
void PendingCreation::remove(const std::filesystem::path& account_path) {
  std::error_code ignored;
  std::filesystem::remove(pending_path(account_path), ignored);
}

void hold_pending_code(const std::filesystem::path& account_path, std::string account_id, words::RecoveryCode code) {
  std::lock_guard lock(held_mutex());
  held_codes().push_back({account_path, std::move(account_id), std::move(code)});
}

// Takes the code out of the list, so a second call for the same account gives nothing and the code
// is handed over once.
std::optional<words::RecoveryCode> take_pending_code(const std::filesystem::path& account_path,
                                                     std::string_view account_id) {
  std::lock_guard lock(held_mutex());
  auto& codes = held_codes();
  // Paths compare component by component, so "a//b" finds what "a/b" holds.
  for (auto it = codes.begin(); it != codes.end(); ++it)
    if (it->account_path == account_path && it->account_id == account_id) {
      auto code = std::move(it->code);
      // Fills the gap with the last element instead of shifting the rest: taking a from a, b, c
      // leaves c, b. The test avoids moving the last element onto itself.
      if (it != codes.end() - 1) *it = std::move(codes.back());
      codes.pop_back();
      return code;
    }
  return std::nullopt;
}

// Everything that can fail locally comes first: the existing file, the names, then the key. Only
// then does the loop send a stored or new request, and each answer decides between finishing,
// keeping the request for later, or dropping it and perhaps trying again.
ConnectResult<std::pair<ConnectAccount, words::RecoveryCode>> ConnectAccount::create(
    client::ConnectClient client, device_key::DeviceKeyStore& store, const std::filesystem::path& account_path,
    std::string_view name, std::string_view device_name, Sleep sleep) {
  if (!sleep)
    sleep = std::make_shared<const std::function<void(std::chrono::milliseconds)>>(
        [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); });
  // Only whether this computer has an account: a task holds no files lock, so a repair of the file
  // waits for the session's own load.
  auto existing = AccountState::load(account_path, AccountState::Repair::in_memory);
  // A file that cannot be read also stops the creation, since going on would overwrite an account
  // that may still be there.
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::unexpected(fail(ConnectErrorKind::AlreadyMember));
  // Checked before the key is opened, so that a bad name does not leave a newly made key in the
  // store.
  auto account_name = clean_name(name);
  auto own_name = clean_name(device_name);
  if (!account_name || !own_name) return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  auto opened = device_key::AccountSigner::open_or_create(store);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<const device_key::AccountSigner> signer = std::move(*opened);
  // Read before end_pending_join ends it, because a key renewal further down is given this record.
  // A join made with another key has nothing to do with this signer and is left out.
  auto earlier_join = PendingJoinFile::load(account_path);
  if (earlier_join && earlier_join->public_key != signer->key_text()) earlier_join.reset();
  end_pending_join(account_path, *signer);
  // A stored request goes out with the names it was written with, even if the caller passes others
  // this time; its signatures cover the old device name.
  auto request = PendingCreation::load(account_path, client.origin().origin, signer->key_text());
  bool renewed = false;
  std::optional<EarlierJoin> note;
  for (std::size_t pass = 0; pass < kPasses; ++pass) {
    if (!request) {
      auto made = new_request(client, *signer, account_path, *account_name, *own_name);
      if (!made) return std::unexpected(made.error());
      request = std::move(*made);
    }
    auto answer = send(client, *request, sleep);
    if (answer) {
      // The client and signer are moved away here, which is fine only because this branch returns
      // whatever the outcome.
      auto done = created(std::move(client), std::move(signer), account_path, *request, *answer);
      if (done && renewed) done->first.set_earlier_join(std::move(note));
      return done;
    }
    // The file and the held code both stay, so a later call in the same process can still finish
    // with the code.
    if (keeps_request(answer.error())) return std::unexpected(answer.error());
    // The request and its code go together: the account was not made, so its code must not stay in
    // memory, and the next pass needs a new id and new signatures.
    PendingCreation::remove(account_path);
    (void)take_pending_code(account_path, request->account_id);
    request.reset();
    const auto kind = answer.error().kind();
    if (kind == ConnectErrorKind::Conflict && !renewed) {
      // The key is, or was, a device of some account: a new key asks again.
      auto fresh = renew_key(store, std::move(signer), earlier_join, note);
      if (!fresh) return std::unexpected(fresh.error());
      // The old signer was moved into renew_key, so it has to be replaced before the next pass
      // signs with it. renewed then makes a second conflict final.
      signer = std::move(*fresh);
      renewed = true;
      continue;
    }
    // Only a taken id is worth another pass, since new_request draws a new one. Four taken ids in
    // a row end the loop.
    if (kind != ConnectErrorKind::AccountIdTaken) return std::unexpected(answer.error());
  }
  return std::unexpected(fail(ConnectErrorKind::AccountIdTaken));
}

}  // namespace tovrel::connect::account

namespace tovrel::connect::account {
namespace {

namespace auth = broker::approvals::owner_auth;

// Deletes the account file; a file already gone is no failure.
ConnectResult<void> remove_account_file(const std::filesystem::path& account_path) {
  std::error_code error;
  std::filesystem::remove(account_path, error);
  if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(fail(ConnectErrorKind::LocalFailure));
  return {};
}

}  // namespace

// Callable only on a handle being given up. The service is asked first, and nothing local is
// removed until it confirms, so a failed request leaves a working account here.
ConnectResult<client::AccountDeleted> ConnectAccount::delete_account(device_key::DeviceKeyStore& store,
                                                                     const auth::OwnerProof& proof,
                                                                     const auth::Epoch& session) && {
  if (auto gate = owner_gate(proof, auth::act::DeleteAccount{state_.account_id}, session); !gate)
    return std::unexpected(gate.error());
  auto answer =
      with_token<client::AccountDeleted>([&](const SecretText& token) { return client_.delete_account(token); });
  if (!answer) return std::unexpected(answer.error());
  // A confirmation that names another account is not taken as proof, and file and key stay.
  if (answer->account_id != state_.account_id) return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  sign_out();
  // File before key: if the second step fails, a spare key is left. The other order could leave a
  // file that names a key no longer there.
  if (auto removed = remove_account_file(account_path_); !removed) return std::unexpected(removed.error());
  if (auto forgotten = device_key::AccountSigner::forget(store); !forgotten) return std::unexpected(forgotten.error());
  return answer;
}

// Works on this computer alone and sends the service nothing. A call that failed at the key can be
// repeated, because the missing file then counts as removed.
ConnectResult<void> forget_this_device(device_key::DeviceKeyStore& store, const std::filesystem::path& account_path) {
  if (auto removed = remove_account_file(account_path); !removed) return std::unexpected(removed.error());
  if (auto forgotten = device_key::AccountSigner::forget(store); !forgotten) return std::unexpected(forgotten.error());
  return {};
}

ConnectResult<bool> forget_old_account_file(device_key::DeviceKeyStore& store,
                                            const std::filesystem::path& account_path, const auth::OwnerProof& proof,
                                            const auth::Epoch& session) {
  if (auto gate = owner_gate(proof, auth::act::ForgetAccount{}, session); !gate) return std::unexpected(gate.error());
  auto loaded = AccountState::load(account_path, AccountState::Repair::in_memory);
  // Success covers both a readable account and no file at all, so neither can be deleted by this
  // route.
  if (loaded) return std::unexpected(fail(ConnectErrorKind::InvalidValue));  // nothing old to forget
  // Failing to read the file does not show that it is old, so it is kept; the other load errors
  // lead to removal.
  if (loaded.error().kind() == ConnectErrorKind::StateUnreadable) return std::unexpected(loaded.error());
  if (auto removed = remove_account_file(account_path); !removed) return std::unexpected(removed.error());
  return device_key::AccountSigner::forget(store);
}

}  // namespace tovrel::connect::account
