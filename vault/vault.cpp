/*
 * Creates, opens, unlocks and locks a vault, and carries its resources through moves and
 * destruction. Both open and create return a locked object that already holds its file lock;
 * unlock later adds the keyed connection and an open fence. Lock, destruction and move assignment
 * first close the fence and run the callbacks, and only then drop the connection, so session work
 * ends while the connection still exists. Unlock begins with a full lock, so a failed attempt
 * cannot fall back to the earlier session.
 */
#include "vault/vault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "common/files.hpp"
#include "common/unique_fd.hpp"
#include "common/random.hpp"
#include "common/secret.hpp"
#include "vault/access/access_once.hpp"
#include "vault/storage/keying.hpp"
#include "vault/storage/schema.hpp"

namespace tovrel::vault {

// Nonces are overwritten before the map frees their memory, since erasing alone would leave the
// bytes behind.
void access_once::Runtime::clear() {
  for (auto& [id, permit] : permits) wipe(permit.nonce.data(), permit.nonce.size());
  permits.clear();
  deadlines.clear();
}

namespace {

Result<Epoch> new_epoch() {
  Epoch epoch{};
  if (!fill_random(epoch)) return fail(VaultErrorKind::Io);
  return epoch;
}

// A new vault starts as an empty file, created exclusively and checked to be a regular
// file with one link before it is keyed.
Status create_empty_file(const fs::path& target) {
  files::UniqueFd fd(::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, files::kPrivateFileMode));
  // EEXIST gets its own kind and removes nothing, because the file belongs to someone else.
  if (!fd) return fail(errno == EEXIST ? VaultErrorKind::AlreadyExists : VaultErrorKind::Io);
  struct stat st {};
  const bool stat_ok = ::fstat(fd.get(), &st) == 0;
  fd.reset();
  if (!stat_ok) {
    remove_quietly(target);
    return fail(VaultErrorKind::Io);
  }
  // A second hard link made since the open gives a count of 2, and the new file is refused and
  // removed.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    remove_quietly(target);
    return fail(VaultErrorKind::InvalidInput);
  }
  return {};
}

}  // namespace

// The key must come first, as SQLCipher cannot read or write encrypted pages without it. A null
// `held` skips the file check.
Status initialize_new_db(const fs::path& path, std::string_view passphrase, int last_step, const LockFile* held) {
  auto conn = open_configured(path, sql::OpenMode::ReadWrite);
  if (!conn) return std::unexpected(conn.error());
  if (auto ok = apply_key(*conn, passphrase); !ok) return ok;
  if (auto ok = verify_cipher_defaults(*conn); !ok) return ok;
  if (held) {
    if (auto ok = require_held_file(*conn, *held); !ok) return ok;
  }
  if (auto ok = apply_session_pragmas(*conn); !ok) return ok;
  if (auto ok = initialize_schema(*conn, last_step); !ok) return ok;
  return close_conn(*conn);
}

// The fresh fence starts closed and there is no connection, so a new object counts as locked.
Vault::Vault(fs::path path, LockFile lock_file, Epoch epoch)
    : path_(std::move(path)), fence_(std::make_shared<FenceState>()), epoch_(epoch), lock_file_(std::move(lock_file)) {}

Vault::Vault(Vault&& other) noexcept
    : path_(std::move(other.path_)),
      end_callbacks_(std::move(other.end_callbacks_)),
      conn_(std::exchange(other.conn_, std::nullopt)),
      fence_(std::move(other.fence_)),
      epoch_(other.epoch_),
      access_runtime_(std::move(other.access_runtime_)),
      lock_probe_(std::move(other.lock_probe_)),
      lock_file_(std::move(other.lock_file_)) {}

Vault& Vault::operator=(Vault&& other) noexcept {
  if (this != &other) {
    // The old session ends before any member is replaced, so its connection closes while its own
    // lock file is still held.
    end_delivery();
    drop_connection_quietly();
    path_ = std::move(other.path_);
    end_callbacks_ = std::move(other.end_callbacks_);
    conn_ = std::exchange(other.conn_, std::nullopt);
    fence_ = std::move(other.fence_);
    epoch_ = other.epoch_;
    access_runtime_ = std::move(other.access_runtime_);
    lock_probe_ = std::move(other.lock_probe_);
    lock_file_ = std::move(other.lock_file_);
  }
  return *this;
}

// The explicit drop matters because members are destroyed in reverse order: lock_file_, declared
// last, would otherwise go before conn_.
Vault::~Vault() {
  end_delivery();
  drop_connection_quietly();
  access_runtime_.clear();
}

void Vault::drop_connection_quietly() {
  if (conn_) {
    (void)conn_->close();
    conn_.reset();
  }
}

Result<Vault> Vault::open(const fs::path& path) {
  auto canonical = canonical_existing_db(path);
  if (!canonical) return std::unexpected(canonical.error());
  auto lock = acquire_sidecar_lock(*canonical);
  if (!lock) return std::unexpected(lock.error());
  if (auto held = lock->hold_vault_file(*canonical); !held) return std::unexpected(held.error());
  auto epoch = new_epoch();
  if (!epoch) return std::unexpected(epoch.error());
  return Vault(std::move(*canonical), std::move(*lock), *epoch);
}

Result<Vault> Vault::create(const fs::path& path, std::string_view passphrase) {
  // Checked first, so a rejected passphrase leaves neither a vault file nor a lock file.
  if (auto ok = check_passphrase(passphrase, PassphraseUse::New); !ok) return std::unexpected(ok.error());
  auto target = canonical_new_target(path);
  if (!target) return std::unexpected(target.error());
  auto lock = acquire_sidecar_lock(*target);
  if (!lock) return std::unexpected(lock.error());
  // No removal on this path: the target may be an existing file, and create_empty_file removes its
  // own.
  if (auto ok = create_empty_file(*target); !ok) return std::unexpected(ok.error());
  Status made = lock->hold_vault_file(*target);
  if (made) made = initialize_new_db(*target, passphrase, kCurrentSchemaVersion, &*lock);
  if (!made) {
    remove_quietly(*target);
    return std::unexpected(made.error());
  }
  auto epoch = new_epoch();
  if (!epoch) {
    remove_quietly(*target);
    return std::unexpected(epoch.error());
  }
  return Vault(std::move(*target), std::move(*lock), *epoch);
}

Status Vault::unlock(std::string_view passphrase) {
  if (auto ok = lock(); !ok) return ok;
  if (auto ok = check_passphrase(passphrase, PassphraseUse::Unlock); !ok) return ok;
  // Only the file that open checked and holds is unlocked, never what the path names now.
  if (auto ok = lock_file_.check_vault_file(path_); !ok) return ok;
  auto conn = open_working_conn(path_, passphrase, lock_file_);
  if (!conn) return std::unexpected(conn.error());
  conn_ = std::move(*conn);
  // Fences made before keep the old, closed flag.
  fence_ = std::make_shared<FenceState>();
  fence_->open = true;
  // A failure leaves the old waits recorded, and the next unlock ends them; the owner's
  // unlock does not fail over that bookkeeping.
  (void)end_recorded_waits(kEndedByRestart, true);
  return {};
}

Status Vault::lock() {
  end_delivery();
  access_runtime_.clear();
  lock_probe_.reset();
  // The close result is kept while the connection is dropped and the epoch renewed, so a failed
  // close still leaves the vault locked. It is reported ahead of an epoch error.
  Status closed;
  if (conn_) {
    closed = close_conn(*conn_);
    conn_.reset();
  }
  auto epoch = new_epoch();
  if (epoch) epoch_ = *epoch;
  if (!closed) return closed;
  if (!epoch) return std::unexpected(epoch.error());
  return {};
}

bool Vault::is_locked() const {
  if (!conn_) return true;
  // A probe can report locked while the connection is still open. It must hold a callable
  // function.
  if (lock_probe_) return (*lock_probe_)();
  return false;
}

// Work registered on a locked vault runs at the next unlock, because unlock locks first.
void Vault::on_session_end(std::function<void()> closure) { end_callbacks_.push_back(std::move(closure)); }

void Vault::end_delivery() {
  // A moved-from vault has no fence, yet its destructor still comes here.
  if (fence_) {
    std::unique_lock guard(fence_->mutex);  // waits for deliveries in progress
    fence_->open = false;
  }
  // Taking the list first makes each callback run once; one registered by a running callback waits
  // for the next session end.
  auto callbacks = std::exchange(end_callbacks_, {});
  for (auto& callback : callbacks) {
    if (callback) callback();
  }
}

// The pointer refers into conn_, so it must not be kept across a lock, unlock or move.
Result<sql::Connection*> Vault::connection() {
  if (!conn_) return fail(VaultErrorKind::Locked);
  return &*conn_;
}

}  // namespace tovrel::vault
