/*
 * Keeps the record of a join that waits for confirmation in a private file beside the account
 * file, and withdraws such a join at the service. A record is used only after its file type, mode,
 * form and values pass; one that fails is deleted on load. Withdrawing a join or leaving the
 * account is signed with the key that asked to join, so both must happen before that key is
 * forgotten, and renew_key keeps this order.
 */
#include "connect/account_client/pending_join.hpp"

#include "common/files.hpp"
#include "common/json.hpp"
#include "connect/account_client/account.hpp"
#include "connect/account_client/state.hpp"
#include "connect/share/pins.hpp"
#include "connect/trust/list.hpp"
#include "connect/words.hpp"
#include "relay/device/keys.hpp"
#include "sync/relay_client/request.hpp"

namespace tovrel::connect::account {
namespace {

namespace dev = tovrel_relay::device;

// The one version that valid() accepts; a record with another number is dropped on load.
constexpr std::uint32_t kPendingVersion = 4;

// 32 bytes are 256 bits, which at 6 bits a character take 43 characters without padding. The
// length is checked as well as the decoded size, so a padded text of 44 does not pass.
bool hash_text(std::string_view text) {
  auto bytes = dev::decode_b64(text);
  return text.size() == 43 && bytes && bytes->size() == 32;
}

// The record of the array form: the 14 values in the order of the object form.
std::optional<std::string> array_as_object(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  // The names come from the fields of PendingJoinFile in their declared order, so moving a field
  // there changes how an array is read.
  constexpr auto keys = json::fields::detail::keys<PendingJoinFile>();
  if (parsed->size() != keys.size()) return std::nullopt;
  json::Json object = json::Json::object();
  for (std::size_t i = 0; i < keys.size(); ++i) object[std::string(keys[i])] = (*parsed)[i];
  return object.dump();
}

std::optional<PendingJoinFile> read_record(const std::filesystem::path& path) {
  // A symbolic link is seen as itself and not followed, so it fails the test for a regular file.
  auto info = files::lstat_info(path);
  // No right may be given to group or others: mode 0600 leaves 0 under the mask, while 0644 leaves
  // 044 and is refused.
  if (!info || info->type != files::FileType::Regular || (info->mode & 077) != 0) return std::nullopt;
  auto text = files::read_text_file(path, kMaxFileBytes);
  if (!text) return std::nullopt;
  auto record = json::fields::read_text<PendingJoinFile>(*text);
  // The object form is tried first; an array is turned into an object and read by the same reader,
  // so both forms meet the same checks.
  if (!record)
    if (auto object = array_as_object(*text)) record = json::fields::read_text<PendingJoinFile>(*object);
  if (!record || !record->valid()) return std::nullopt;
  return std::move(*record);
}

}  // namespace

std::filesystem::path pending_join_path(const std::filesystem::path& account_path) {
  return account_path.parent_path() / kPendingJoinFile;
}

// The origin is not checked here, so code that uses it has to parse it and handle a failure.
bool PendingJoinFile::valid() const {
  return v == kPendingVersion && words::valid_id(account_id, "acc_") && hash_text(link_hash) && hash_text(list_head) &&
         list_version != 0 && share::valid_name(device_name) && trust::point(public_key) && trust::point(confirmer) &&
         trust::point(root);
}

std::optional<PendingJoinFile> PendingJoinFile::load(const std::filesystem::path& account_path) {
  const auto path = pending_join_path(account_path);
  auto info = files::lstat_info(path);
  // A missing file is simply no waiting join. A file that exists but cannot be used is removed
  // below, so that it is not met again on the next load.
  if (!info || info->type == files::FileType::Missing) return std::nullopt;
  auto record = read_record(path);
  if (!record) remove(account_path);
  return record;
}

ConnectResult<void> PendingJoinFile::save(const std::filesystem::path& account_path) const {
  return write_private(pending_join_path(account_path), json::fields::to_text<std::string, false, true>(*this));
}

void PendingJoinFile::remove(const std::filesystem::path& account_path) {
  // Removal is best effort: a file that is already gone is as good as removed, and other failures
  // are not reported.
  std::error_code ignored;
  std::filesystem::remove(pending_join_path(account_path), ignored);
}

// Takes no sign-in: the request carries the public key and a signature over the origin, the
// account and the link hash. The result is the id of the withdrawn join.
ConnectResult<std::uint64_t> cancel_join(const client::ConnectClient& client, const device_key::AccountSigner& key,
                                         std::string_view account_id, std::string_view link_hash) {
  auto signature = key.sign_join_cancel(client.origin().origin, account_id, link_hash);
  if (!signature) return std::unexpected(signature.error());
  const std::string signature_text = dev::encode_b64(*signature);
  auto request = sync::relay::json_request("POST", "/v1/account/devices/join/cancel", nullptr,
                                           client::JoinCancel{std::string(account_id), std::string(link_hash),
                                                                             std::string(key.key_text()), signature_text});
  if (!request) return std::unexpected(ConnectError(ConnectErrorKind::LocalFailure));
  auto answer = client.send(std::move(*request));
  if (!answer) return std::unexpected(answer.error());
  return answer->join_id;
}

void end_pending_join(const std::filesystem::path& account_path, const device_key::AccountSigner& key) {
  auto file = PendingJoinFile::load(account_path);
  if (!file) return;
  // Only the key that asked for the join can sign its withdrawal. With another key, or an origin
  // that does not parse, the service is not asked, and the file is deleted all the same.
  if (file->public_key == key.key_text())
    if (auto url = sync::relay_http::RelayUrl::parse(file->origin))
      (void)cancel_join(client::ConnectClient(std::move(*url)), key, file->account_id, file->link_hash);
  PendingJoinFile::remove(account_path);
}

// Returns nothing when the old key is known to be out of the account, and otherwise a note with
// both device names, since the key may still be listed there. Each step that fails therefore ends
// with the note.
std::optional<EarlierJoin> leave_earlier_join(const PendingJoinFile& file, const device_key::AccountSigner& key) {
  const EarlierJoin note{file.confirmer_name, file.device_name};
  auto url = sync::relay_http::RelayUrl::parse(file.origin);
  if (!url) return note;
  const client::ConnectClient client(std::move(*url));
  auto challenge = client.challenge({file.account_id, key.key_text()});
  if (!challenge) {
    const auto kind = challenge.error().kind();
    // A challenge refused in one of these ways shows that the join never took effect, so there is
    // nothing to leave. Other errors, such as a failed connection, prove nothing and keep the
    // note.
    const bool never_joined = kind == ConnectErrorKind::SignInRefused || kind == ConnectErrorKind::JoinPending ||
                              kind == ConnectErrorKind::JoinRefused;
    return never_joined ? std::nullopt : std::optional(note);
  }
  auto signed_in = finish_sign_in(client, key, file.account_id, *challenge, std::nullopt, (*system_clock())());
  if (!signed_in)
    return signed_in.error().kind() == ConnectErrorKind::DeviceRemoved ? std::nullopt : std::optional(note);
  const auto& [token, device_id] = *signed_in;
  auto view = client.account(token.token);
  if (!view) return note;
  auto root = trust::point(file.root);
  if (!root) return note;
  // The list is verified from the root kept in the file before anything is signed on top of it,
  // and it must hold this key, or there would be nothing to remove.
  auto list = trust::verify_list(client.origin().origin, file.account_id, *root, view->device_list);
  if (!list || !list->name_of(key.public_key())) return note;
  // The key signs its own removal as the next entry: on a list of 5 entries it becomes number 6,
  // over the hash of the fifth.
  auto entry = key.sign_list_entry(client.origin().origin, file.account_id,
                                   {list->entry_count + 1, list->hashes.back()}, "remove", key.key_text(), std::nullopt,
                                   std::nullopt);
  if (!entry) return note;
  auto revoked = client.revoke(token.token, device_id, list->entry_count + 1, dev::encode_b64(entry->signature));
  if (!revoked || revoked->device_id != device_id) return note;
  return std::nullopt;
}

ConnectResult<std::shared_ptr<const device_key::AccountSigner>> renew_key(
    device_key::DeviceKeyStore& store, std::shared_ptr<const device_key::AccountSigner> old_key,
    const std::optional<PendingJoinFile>& pending, std::optional<EarlierJoin>& earlier) {
  // Has to come first, because leaving is signed with the old key. Without a pending record,
  // earlier stays as the caller set it.
  if (pending) earlier = leave_earlier_join(*pending, *old_key);
  old_key.reset();  // the key's buffer wipes itself once no handle holds it
  // If the stored key cannot be forgotten, the error is returned and no new key is opened.
  if (auto forgotten = device_key::AccountSigner::forget(store); !forgotten) return std::unexpected(forgotten.error());
  return device_key::AccountSigner::open_or_create(store);
}

}  // namespace tovrel::connect::account
