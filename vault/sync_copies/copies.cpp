// The Vault operations on sync copies: write, inspect, adopt, take a passphrase, merge.
#include "vault/sync_copies/copies.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>

#include "common/files.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "vault/device_records/companion_records.hpp"
#include "vault/device_records/relay_device.hpp"
#include "vault/merge/merge.hpp"
#include "vault/merge/record_digest.hpp"
#include "vault/merge/stamps.hpp"
#include "vault/merge/sync_schema.hpp"
#include "vault/storage/keying.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/sync_copies/strip.hpp"

namespace tovrel::vault {
namespace {

using records::run;

// Passed to the digest of a written copy and to that of an adopted vault alike, so that the two
// can be compared.
constexpr int kCurrentCopySchema = 34;

// A system clock set before 1970 gives 0 instead of a negative time.
std::int64_t unix_seconds_now() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// Stamps local changes so that the copy carries them as clock steps.
Status stamp_local_changes(sql::Connection& conn) {
  auto tx = records::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  // The applying flag is raised only while merge::stamp runs. Raising and clearing it belong to
  // one transaction, and a failed step returns before the commit.
  if (auto ok = run(conn, "UPDATE sync_device SET applying = ?1 WHERE id = 1", std::int64_t{1}); !ok) return ok;
  if (auto ok = merge::stamp(conn); !ok) return ok;
  if (auto ok = merge::set_applying(conn, false); !ok) return ok;
  return records::commit(*tx);
}

// The vault records the copy it is about to write, so copy and vault agree on it.
Status record_push(sql::Connection& conn, std::string_view name, std::int64_t now) {
  auto tx = records::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  auto row = sync::read_sync_row(conn, sync::Schema::Main);
  if (!row) return std::unexpected(row.error());
  // Checked before the addition below, because adding 1 to the largest signed value would
  // overflow. A vault at that generation cannot write another copy.
  if (row->identity.generation == std::numeric_limits<std::int64_t>::max()) return fail(VaultErrorKind::Storage);
  if (auto ok = run(conn, "UPDATE sync_meta SET generation = ?1, pushed_by = ?2, pushed_at = ?3 WHERE id = 1",
                    row->identity.generation + 1, name, now);
      !ok) {
    return ok;
  }
  if (auto ok = run(conn, "UPDATE sync_device SET device_name = ?1 WHERE id = 1", name); !ok) return ok;
  // The device also lists itself among the peers. The first push inserts its row; later ones hit
  // the conflict on device_id and refresh the name and time, so two pushes by one device leave one
  // row. The id is read from sync_device, which is why write_sync_copy calls ensure_device
  // beforehand.
  if (auto ok = run(conn,
                    "INSERT INTO sync_peer (device_id, name, seen_at) SELECT device_id, ?1, ?2 FROM sync_device "
                    "WHERE id = 1 ON CONFLICT(device_id) DO UPDATE SET name = excluded.name, seen_at = excluded.seen_at",
                    name, now);
      !ok) {
    return ok;
  }
  return records::commit(*tx);
}

// Steps 11 to 14 of writing: attach, strip, read, detach (whose failure is ignored).
Result<sync::SyncCopy> strip_and_read(sql::Connection& conn, const fs::path& target) {
  {
    // The path is bound as a parameter, so quotes in it need no escaping. The enclosing block ends
    // the statement's life before stripping starts.
    auto st = records::prepare(conn, "ATTACH DATABASE ?1 AS sync_push");
    if (!st) return std::unexpected(st.error());
    st->bind(1, std::string_view(target.native()));
    if (auto ok = records::run(*st); !ok) return std::unexpected(ok.error());
  }
  // From here on errors are stored in out and not returned at once, so that each path reaches the
  // DETACH and the vault's connection does not keep sync_push attached.
  Result<sync::SyncCopy> out = sync::SyncCopy{};
  if (auto ok = sync::strip_attached(conn); !ok) {
    (void)conn.exec("ROLLBACK");
    out = std::unexpected(ok.error());
  }
  if (out) {
    // Read from the attached copy after stripping, so identity and digest describe the copy and
    // not the vault. If the row cannot be read, its error is passed on through digest and reported
    // by the one check below.
    auto row = sync::read_sync_row(conn, sync::Schema::SyncPush);
    auto digest = row ? merge::sync_content_digest(conn, sync::Schema::SyncPush, kCurrentCopySchema)
                      : Result<crypto::Sha256Digest>(std::unexpected(row.error()));
    if (!digest) {
      out = std::unexpected(digest.error());
    } else {
      out->identity = std::move(row->identity);
      out->record_digest = *digest;
    }
  }
  (void)conn.exec("DETACH DATABASE sync_push");
  return out;
}

// Flushes the written file, then opens it again by name: the new descriptor starts at offset 0,
// while the old one has been moved by the byte copy. O_NOFOLLOW makes the open fail if the last
// path component has become a symbolic link.
Result<crypto::Sha256Digest> flush_and_hash(int fd, const fs::path& target) {
  if (::fsync(fd) != 0) return fail(VaultErrorKind::Io);
  files::UniqueFd again(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!again) return fail(VaultErrorKind::Io);
  return sync::hash_open_file(again.get());
}

Status check_copy_passphrase(std::string_view passphrase) { return check_passphrase(passphrase, PassphraseUse::Unlock); }

// The copy must be a plain file: a link could make the check see one file and the copy another.
Status check_copy_path(const fs::path& copy) {
  auto info = files::lstat_info(copy);
  if (!info) return fail(VaultErrorKind::Io);
  if (info->type == files::FileType::Missing) return fail(VaultErrorKind::NotFound);
  // A second hard link is refused as well as a symbolic link or a directory, because the same
  // bytes could then be changed through another name.
  if (info->type != files::FileType::Regular || info->links != 1) return fail(VaultErrorKind::InvalidInput);
  return refuse_sqlite_companions(copy, VaultErrorKind::InvalidInput);
}

// Discards the stamps that came with the copy and derives them afresh: one for each item that has
// a uuid, from its update time and author, and one for each tombstone, from its deletion. Items
// without a uuid get none. Deleting and refilling share a transaction, so an emptied table is not
// committed when the insert fails.
Status rebuild_stamps(sql::Connection& conn) {
  auto tx = records::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto ok = run(conn, "DELETE FROM sync_stamp"); !ok) return ok;
  if (auto ok = run(conn,
                    "INSERT INTO sync_stamp (uuid, updated_at, updated_by) "
                    "SELECT uuid, updated_at, updated_by FROM item WHERE uuid IS NOT NULL "
                    "UNION SELECT uuid, deleted_at, deleted_by FROM sync_tombstone");
      !ok) {
    return ok;
  }
  return records::commit(*tx);
}

// Gives the adopted file its own device state, so that it does not go on under the identity of the
// device that wrote the copy. The three steps are committed together or not at all.
Status make_own_device(sql::Connection& conn) {
  auto tx = records::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto ok = companion::prepare_adopted(conn); !ok) return ok;
  if (auto ok = relay_device::prepare_adopted(conn); !ok) return ok;
  if (auto ok = merge::new_device(conn); !ok) return ok;
  return records::commit(*tx);
}

// Steps 5 to 9 of adopting, on the new file.
Result<crypto::Sha256Digest> prepare_adopted_file(const fs::path& target, std::string_view passphrase,
                                                  const LockFile& held) {
  auto conn = open_working_conn(target, passphrase, held);
  if (!conn) return std::unexpected(conn.error());
  // Each of these two steps opens and commits its own transaction; the second runs only if the
  // first succeeded.
  Status prepared = make_own_device(*conn);
  if (prepared) prepared = rebuild_stamps(*conn);
  Result<crypto::Sha256Digest> digest = std::unexpected(VaultError(VaultErrorKind::Storage));
  if (prepared) {
    digest = merge::sync_content_digest(*conn, sync::Schema::Main, kCurrentCopySchema);
  } else {
    digest = std::unexpected(prepared.error());
  }
  // After a failure the first error is the one reported and the result of closing is ignored.
  // After success a failed close does count, since the caller is about to treat the file as a
  // finished vault.
  if (!digest) {
    (void)conn->close();
    return digest;
  }
  if (auto ok = close_conn(*conn); !ok) return std::unexpected(ok.error());
  return digest;
}

// Expects the copy to be attached already. Rollback comes before detach, as SQLite cannot detach
// inside a transaction, and the detach runs after success and failure alike, which leaves the
// connection free for a later merge.
Result<merge::MergeReport> merge_attached_and_detach(sql::Connection& conn) {
  auto report = merge::merge_attached(conn);
  // No transaction may stay open on the vault's connection.
  if (!report) (void)conn.exec("ROLLBACK");
  merge::detach(conn);
  return report;
}

}  // namespace

namespace sync {

std::string clean_device_name(std::string_view name) {
  const std::string_view trimmed = text::trim_white_space(name);
  std::string out;
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    const auto decoded = text::decode_utf8(trimmed, pos);
    // A decoded length of 0 counts as one byte, so the loop moves forward on undecodable input
    // too.
    const std::size_t len = decoded.length == 0 ? 1 : decoded.length;
    if (!text::is_control(decoded.code_point)) {
      // Stops at the first character that does not fit and does not look for a shorter one behind
      // it. With 63 letters followed by "é" and "z", 63 + 2 passes 64, so the result is the 63
      // letters without the "z".
      if (out.size() + len > kMaxDeviceNameBytes) break;
      out.append(trimmed.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

}  // namespace sync

Result<sync::SyncIdentity> Vault::sync_identity() {
  if (!conn_) return fail(VaultErrorKind::Locked);
  auto row = sync::read_sync_row(*conn_, sync::Schema::Main);
  if (!row) return std::unexpected(row.error());
  return std::move(row->identity);
}

// Raises the generation in the vault first and then copies the vault's file, so both carry the
// same sync row. The copy is then stripped in place through the vault's own connection, and hashed
// last. The push is committed before the bytes are copied, so a later failure removes the target
// but leaves the vault's generation raised; generations can therefore skip numbers.
Result<sync::SyncCopy> Vault::write_sync_copy(const fs::path& target, std::string_view device_name) {
  if (!conn_) return fail(VaultErrorKind::Locked);
  if (auto ok = require_no_nul(target); !ok) return std::unexpected(ok.error());
  // Checked before anything is created or recorded, so a refusal at this point leaves no target
  // file and the generation unchanged.
  if (auto ok = refuse_sqlite_companions(path_, VaultErrorKind::InvalidInput); !ok) return std::unexpected(ok.error());
  // O_EXCL makes an existing target fail with AlreadyExists and stay untouched. It also means that
  // the removal at the end can only concern a file this call created.
  files::UniqueFd out(::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, files::kPrivateFileMode));
  if (!out) return fail(errno == EEXIST ? VaultErrorKind::AlreadyExists : VaultErrorKind::Io);
  // From here on a failure removes what this call created.
  auto result = [&]() -> Result<sync::SyncCopy> {
    const std::string name = sync::clean_device_name(device_name);
    const std::int64_t now = unix_seconds_now();
    // The order matters: the device row must exist before record_push reads its id, and the
    // changes must be stamped and the push committed before the file's bytes are read.
    if (auto ok = merge::ensure_device(*conn_); !ok) return std::unexpected(ok.error());
    if (auto ok = stamp_local_changes(*conn_); !ok) return std::unexpected(ok.error());
    if (auto ok = record_push(*conn_, name, now); !ok) return std::unexpected(ok.error());
    // Repeated because the transactions above have just written to the vault. The byte copy reads
    // only the main file and would miss changes still held in a companion file.
    if (auto ok = refuse_sqlite_companions(path_, VaultErrorKind::InvalidInput); !ok) return std::unexpected(ok.error());
    {
      // The bytes of the file this vault holds, not of whatever the path names now.
      files::UniqueFd in(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!in || !lock_file_.check_vault_file(path_)) return fail(VaultErrorKind::Io);
      if (auto copied = sync::copy_hashing(in.get(), out.get()); !copied) return fail(VaultErrorKind::Io);
    }
    // strip_and_read binds the path as SQL text, which SQLite takes as UTF-8.
    if (!text::is_valid_utf8(target.native())) return fail(VaultErrorKind::InvalidInput);
    if (!conn_) return fail(VaultErrorKind::Locked);
    auto copy = strip_and_read(*conn_, target);
    if (!copy) return copy;
    // Hashed only now, because stripping rewrote the file after copy_hashing had gone through it.
    auto hashed = flush_and_hash(out.get(), target);
    if (!hashed) return std::unexpected(hashed.error());
    copy->file_sha256 = *hashed;
    return copy;
  }();
  if (!result) {
    out.reset();
    remove_quietly(target);
    // SQLite names a rollback journal after its database with "-journal" added, so an interrupted
    // strip may have left one beside the target.
    fs::path journal = target;
    journal += "-journal";
    remove_quietly(journal);
  }
  return result;
}

Result<sync::CopyInfo> Vault::inspect_sync_copy_schema(const fs::path& copy, std::string_view passphrase) {
  if (auto ok = check_copy_passphrase(passphrase); !ok) return std::unexpected(ok.error());
  if (auto ok = require_no_nul(copy); !ok) return std::unexpected(ok.error());
  if (auto ok = check_copy_path(copy); !ok) return std::unexpected(ok.error());
  auto conn = open_configured(copy, sql::OpenMode::ReadOnly);
  if (!conn) return std::unexpected(conn.error());
  // The connection is closed whatever the inspection found. An inspection error takes precedence
  // over an error from closing.
  auto info = sync::inspect_open_copy(*conn, passphrase);
  auto closed = close_conn(*conn);
  if (!info) return info;
  if (!closed) return std::unexpected(closed.error());
  return info;
}

Result<sync::AdoptedCopy> Vault::adopt_sync_copy(const fs::path& copy, const fs::path& target,
                                                 std::string_view passphrase) {
  if (auto ok = require_no_nul(target); !ok) return std::unexpected(ok.error());
  auto canonical = canonical_new_target(target);
  if (!canonical) return std::unexpected(canonical.error());
  // The lock on the new path is taken before the copy is inspected or any byte is written, and is
  // later moved into the returned Vault, so it is held throughout.
  auto lock = acquire_sidecar_lock(*canonical);
  if (!lock) return std::unexpected(lock.error());
  auto info = inspect_sync_copy_schema(copy, passphrase);
  if (!info) return std::unexpected(info.error());
  // A failure up to this point returns without deleting the target. Once this call succeeds the
  // file belongs to this operation, and each later failure goes through the removal below.
  if (auto ok = copy_into_new_file(copy, *canonical); !ok) return std::unexpected(ok.error());
  auto digest = [&]() -> Result<crypto::Sha256Digest> {
    if (auto ok = lock->hold_vault_file(*canonical); !ok) return std::unexpected(ok.error());
    return prepare_adopted_file(*canonical, passphrase, *lock);
  }();
  Epoch epoch{};
  // A failure to get random bytes for the epoch is turned into a digest error, so that it takes
  // the same cleanup path.
  if (digest && !fill_random(epoch)) digest = fail(VaultErrorKind::Io);
  if (!digest) {
    remove_quietly(*canonical);
    return std::unexpected(digest.error());
  }
  return sync::AdoptedCopy{Vault(std::move(*canonical), std::move(*lock), epoch), std::move(info->identity), *digest,
                           info->schema_version};
}

Status Vault::take_passphrase_of_copy_report(const fs::path& copy, std::string_view passphrase) {
  if (!conn_) return fail(VaultErrorKind::Locked);
  auto info = inspect_sync_copy_schema(copy, passphrase);
  if (!info) return std::unexpected(info.error());
  auto own = sync::read_sync_row(*conn_, sync::Schema::Main);
  if (!own) return std::unexpected(own.error());
  // Compared before anything is changed: a copy of another vault must not hand its passphrase to
  // this one.
  if (own->identity.vault_id != info->identity.vault_id) return fail(VaultErrorKind::OtherVault);
  end_delivery();
  // The connection leaves the vault before rekeying. If rekeying or reopening then fails, conn_
  // stays empty and the operations that check it answer Locked.
  sql::Connection old = std::move(*conn_);
  conn_.reset();
  Epoch fresh{};
  if (fill_random(fresh)) epoch_ = fresh;
  const Status rekeyed = rekey(old, path_, passphrase);
  (void)old.close();
  if (!rekeyed) return rekeyed;
  // Opening again with the new passphrase shows that it really opens the rekeyed file before the
  // vault counts as open.
  auto reopened = open_working_conn(path_, passphrase, lock_file_);
  if (!reopened) return std::unexpected(reopened.error());
  conn_ = std::move(*reopened);
  // A new object is made and the previous one is not reopened, so whoever still holds the old
  // FenceState does not see it turn open.
  fence_ = std::make_shared<FenceState>();
  fence_->open = true;
  return {};
}

Result<merge::MergeReport> Vault::merge_from(const fs::path& copy) {
  if (!conn_) return fail(VaultErrorKind::Locked);
  // If attaching fails, this returns at once, and neither the rollback nor the detach of
  // merge_attached_and_detach runs.
  if (auto ok = merge::SyncScope::attach(*conn_, copy); !ok) return std::unexpected(ok.error());
  return merge_attached_and_detach(*conn_);
}

Result<merge::MergeReport> Vault::merge_from_with_passphrase(const fs::path& copy, std::string_view passphrase) {
  if (!conn_) return fail(VaultErrorKind::Locked);
  if (auto ok = check_copy_passphrase(passphrase); !ok) return std::unexpected(ok.error());
  if (auto ok = merge::SyncScope::attach_with_key(*conn_, copy, passphrase); !ok) return std::unexpected(ok.error());
  return merge_attached_and_detach(*conn_);
}

}  // namespace tovrel::vault
