/*
 * Loads, checks and saves what this computer knows about its account. A load goes from the file's
 * type and mode through a size-limited read and a strict parse to is_valid, with two narrow
 * repairs on the way. A save runs the same is_valid and then hands the text to write_private, so
 * an invalid state does not replace a good file. for_root builds the first state of a new list,
 * whose head is the hash of its root entry.
 */
#include "connect/account_client/state.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "common/files.hpp"
#include "common/json.hpp"
#include "connect/trust/list.hpp"
#include "connect/words.hpp"
#include "relay/device/keys.hpp"
#include "sync/relay_http/url.hpp"

namespace tovrel::connect::account {
namespace {

namespace dev = tovrel_relay::device;

constexpr std::uint32_t kFirstReadVersion = 3;
// Counted in decoded bytes, not in base64 characters.
constexpr std::size_t kMaxPendingSignature = 128;

bool decodes_to(std::string_view text, std::size_t size) {
  auto decoded = dev::decode_b64(text);
  return decoded && decoded->size() == size;
}

// Compares the parsed origin with the text itself, so only the spelling that the parser gives back
// is accepted. The origin goes into the root hash, where another spelling would give another hash.
bool canonical_origin(std::string_view origin) {
  auto url = sync::relay_http::RelayUrl::parse(origin);
  return url && url->origin == origin;
}

bool valid_pending(const PendingRotation& p) {
  auto signature = dev::decode_b64(p.signature);
  return decodes_to(p.previous, 32) && decodes_to(p.recovery_key, 32) && signature && !signature->empty() &&
         signature->size() <= kMaxPendingSignature;
}

// Drops the entries of `ended` lists that are not account ids; whether any went.
bool drop_bad_ended(AccountState& state) {
  bool dropped = false;
  for (auto& store : state.stores) {
    auto bad = [](const std::string& id) { return !words::valid_id(id, "acc_"); };
    const auto before = store.ended.size();
    std::erase_if(store.ended, bad);
    // The erase has already run at this point, so a true carried over from an earlier store does
    // not keep later stores from being cleaned.
    dropped = dropped || store.ended.size() != before;
  }
  return dropped;
}

// A key that does not decode to a point gives an empty string, not an error. for_root stores the
// result unchecked, and list_head is tested only when is_valid runs.
std::string root_hash(std::string_view origin, std::string_view account_id, std::string_view public_key,
                      std::string_view device_name) {
  auto key = trust::point(public_key);
  return key ? trust::root_hash(origin, account_id, *key, device_name) : std::string();
}

}  // namespace

// The whole rule for a state that may be saved or returned by load. Optional fields pass when
// absent, and list_version starts at 1 because the root entry takes that version.
bool AccountState::is_valid() const {
  return v == kStateVersion && canonical_origin(origin) && words::valid_id(account_id, "acc_") &&
         words::valid_id(device_id, "dev_") && (!name || share::valid_name(*name)) && share::valid_name(device_name) &&
         share::valid_key(public_key) && share::valid_key(root) && list_version >= 1 && share::valid_hash(list_head) &&
         share::valid_keys(known, kMaxKnownDevices) && share::valid_keys(left, kMaxLeftDevices) &&
         share::valid_state(account_id, peers, stores) && (!recovery_key || decodes_to(*recovery_key, 32)) &&
         (!recovery_pending || valid_pending(*recovery_pending));
}

// Looks at "v" alone, without the fields of AccountState, so that a file of quite another layout
// can still be recognised. A "v" of 2 gives true; 3, -1 and 2.0 give false.
bool earlier_version(std::string_view bytes) {
  auto parsed = json::parse_strict(bytes);
  if (!parsed || !parsed->is_object()) return false;
  auto v = parsed->find("v");
  return v != parsed->end() && v->is_number_integer() && v->get<std::int64_t>() >= 0 &&
         v->get<std::int64_t>() < static_cast<std::int64_t>(kFirstReadVersion);
}

ConnectResult<std::optional<AccountState>> AccountState::load(const std::filesystem::path& path, Repair repair) {
  // lstat describes a link itself and not its target, so a linked account file fails the
  // regular-file test below.
  auto info = files::lstat_info(path);
  if (!info) return std::unexpected(fail(ConnectErrorKind::StateUnreadable));
  if (info->type == files::FileType::Missing) return std::optional<AccountState>();
  // Any right for group or others refuses the file: 0640 & 077 leaves 040, while 0600 & 077 leaves
  // 0.
  if (info->type != files::FileType::Regular || (info->mode & 077) != 0)
    return std::unexpected(fail(ConnectErrorKind::LocalFailure));
  auto bytes = files::read_text_file(path, kMaxFileBytes);
  if (!bytes) {
    if (bytes.error().code == "too_large") return std::unexpected(fail(ConnectErrorKind::LocalFailure));
    return std::unexpected(fail(ConnectErrorKind::StateUnreadable));
  }
  auto parsed = json::fields::read_text<AccountState>(*bytes);
  // A file that does not fit this layout may be an older one, so its version is looked at before
  // it counts as a plain failure.
  if (!parsed || parsed->v > 255) {
    if (earlier_version(*bytes)) return std::unexpected(fail(ConnectErrorKind::OldAccountFile));
    return std::unexpected(fail(ConnectErrorKind::LocalFailure));
  }
  AccountState state = std::move(*parsed);
  // Version 3 differs only by the sharing state, so a version 3 file without one is read as
  // version 4; the file changes at the next save.
  if (state.v == kFirstReadVersion && state.peers.empty() && state.stores.empty()) state.v = kStateVersion;
  // The order of these conditions matters: drop_bad_ended changes `state` while the condition is
  // evaluated, and `repair` is asked last. Both modes therefore return the repaired state, and
  // only write_back saves it.
  if (state.v == kStateVersion && !state.is_valid() && !state.stores.empty() && drop_bad_ended(state) &&
      state.is_valid() && repair == Repair::write_back)
    (void)state.save(path);  // a repair that cannot be written is made again at the next load
  if (state.is_valid()) return std::optional<AccountState>(std::move(state));
  // Reached by an old file that happens to parse in the present layout.
  if (state.v < kFirstReadVersion) return std::unexpected(fail(ConnectErrorKind::OldAccountFile));
  return std::unexpected(fail(ConnectErrorKind::LocalFailure));
}

ConnectResult<void> AccountState::save(const std::filesystem::path& path) const {
  if (!is_valid()) return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  return write_private(path, json::fields::to_text<std::string, false, true>(*this));
}

AccountState AccountState::for_root(std::string origin, std::string account_id, std::string device_id,
                                    std::string device_name, std::string public_key, std::uint64_t created_at) {
  AccountState state;
  // Computed before the moves below, which would leave the strings it reads without their values;
  // public_key is likewise copied into root and known before it is moved.
  state.list_head = root_hash(origin, account_id, public_key, device_name);
  state.origin = std::move(origin);
  state.account_id = std::move(account_id);
  state.device_id = std::move(device_id);
  state.device_name = std::move(device_name);
  state.root = public_key;
  state.known = {public_key};
  state.public_key = std::move(public_key);
  state.created_at = created_at;
  state.list_version = 1;
  return state;
}

ConnectResult<void> write_private(const std::filesystem::path& path, std::string_view bytes) {
  const auto folder = path.parent_path();
  if (folder.empty() || !files::ensure_private_dir(folder)) return std::unexpected(fail(ConnectErrorKind::LocalFailure));
  // The folder's type is checked without following a link, and before the chmod, which would
  // follow one and change the target's mode.
  auto info = files::lstat_info(folder);
  if (!info || info->type != files::FileType::Directory) return std::unexpected(fail(ConnectErrorKind::LocalFailure));
  if ((info->mode & 077) != 0 && ::chmod(folder.c_str(), files::kPrivateDirMode) != 0)
    return std::unexpected(fail(ConnectErrorKind::LocalFailure));
  if (!files::write_file_atomic(path, bytes)) return std::unexpected(fail(ConnectErrorKind::LocalFailure));
  return {};
}

}  // namespace tovrel::connect::account
