// A vault: one SQLCipher database file and the object that stands for it while the
// program works with it.
//
// A Vault owns the file's lock file for its whole life, so one process (and one Vault in
// that process) is the only user of the file. While unlocked it holds the one working
// connection; without it every store operation answers Locked. Every lock, and so every
// unlock, ends the deliveries of the previous unlocked period, runs the registered
// end-of-session work, empties the scoped-access permits and renews the 32-byte epoch:
// nothing decided under one unlocked period takes effect in the next.
//
// Thread-safety: a Vault is not synchronised, except for its delivery fence and lock
// probe. Callers share the open vault through one mutex-guarded slot and hold that mutex
// for the whole of each operation. A DeliveryFence is made under that mutex and used after
// it is released.
//
// Store operations of the other modules are member functions declared below in one block
// per module and implemented in that module's own .cpp file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/sqlite.hpp"
#include "vault/access_runtime.hpp"
#include "vault/types.hpp"
#include "vault/vault_files.hpp"

namespace tovrel::vault {

using Epoch = std::array<std::uint8_t, 32>;
// Consulted by is_locked(): when present and true, the vault counts as locked.
using LockProbe = std::shared_ptr<const std::function<bool()>>;

// The shared flag behind a delivery fence: true while results of one unlocked period may
// still be delivered.
struct FenceState {
  std::shared_mutex mutex;
  bool open = false;
};

// Delivers a result only while the unlocked period it was made in lasts. A lock waits for
// deliveries in progress and no delivery starts after it.
class DeliveryFence {
 public:
  DeliveryFence(std::shared_ptr<FenceState> state, LockProbe probe)
      : state_(std::move(state)), probe_(std::move(probe)) {}

  // Calls `make` under the fence's read lock when the fence is open and no probe says
  // locked; otherwise returns nothing without calling it. For a closure without a result
  // the answer is whether it was called.
  template <class F>
  auto deliver(F&& make) const {
    using R = std::invoke_result_t<F>;
    std::shared_lock guard(state_->mutex);
    const bool open = state_->open && !(probe_ && (*probe_)());
    if constexpr (std::is_void_v<R>) {
      if (open) std::forward<F>(make)();
      return open;
    } else {
      if (!open) return std::optional<R>();
      return std::optional<R>(std::in_place, std::forward<F>(make)());
    }
  }

 private:
  std::shared_ptr<FenceState> state_;
  LockProbe probe_;
};

class Vault {
 public:
  // Opens an existing vault file under its lock file; the vault is locked and the
  // database itself is not read yet.
  static Result<Vault> open(const fs::path& path);
  // Creates a new vault file with the full schema; the result is locked and is unlocked
  // with the same passphrase. A failed create leaves no vault file (the lock file stays).
  static Result<Vault> create(const fs::path& path, std::string_view passphrase);

  Vault(Vault&& other) noexcept;
  Vault& operator=(Vault&& other) noexcept;
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;
  // Ends deliveries, closes the connection and releases the lock file.
  ~Vault();

  // Locks first, then opens, verifies and (for older files) migrates the working
  // connection. On failure the vault stays locked.
  Status unlock(std::string_view passphrase);
  // Ends the unlocked period; locking a locked vault succeeds.
  Status lock();
  bool is_locked() const;

  // Work to run once when the unlocked period ends (at the next lock, unlock or drop).
  void on_session_end(std::function<void()> closure);
  // Closes the fence (waiting for deliveries in progress), then runs the end-of-session
  // work in registration order. Must not be called from inside a delivery.
  void end_delivery();
  // A fence bound to the current unlocked period.
  DeliveryFence delivery_fence() const { return DeliveryFence(fence_, lock_probe_); }

  const Epoch& epoch() const { return epoch_; }
  const fs::path& path() const { return path_; }
  void set_lock_probe(LockProbe probe) { lock_probe_ = std::move(probe); }
  access_once::Runtime& access_runtime() { return access_runtime_; }

  // The working connection for store operations; Locked when there is none.
  Result<sql::Connection*> connection();

  // Copies the encrypted file to a new file; the vault is locked afterwards, also on success.
  Status backup(const fs::path& target);
  // Turns a backup into a new, separate vault at `target` (agents revoked, new sync
  // device); the result is locked. The source is only read.
  static Result<Vault> restore(const fs::path& source, const fs::path& target, std::string_view passphrase);
  // Re-keys the file in place; on success the vault is unlocked under the new passphrase.
  Status change_passphrase(std::string_view current, std::string_view fresh);

  // ---- items ----
  // ---- end items ----

  // ---- history ----
  // ---- end history ----

  // ---- folders ----
  // ---- end folders ----

  // ---- overview ----
  // ---- end overview ----

  // ---- search ----
  // ---- end search ----

  // ---- add ----
  // ---- end add ----

  // ---- agents ----
  // ---- end agents ----

  // ---- grants ----
  // ---- end grants ----

  // ---- activity ----
  // ---- end activity ----

  // ---- visibility ----
  // ---- end visibility ----

  // ---- declarations ----
  // ---- end declarations ----

  // ---- bindings ----
  // ---- end bindings ----

  // ---- run_bindings ----
  // ---- end run_bindings ----

  // ---- short_lived ----
  // ---- end short_lived ----

  // ---- temp_creds ----
  // ---- end temp_creds ----

  // ---- usage ----
  // ---- end usage ----

  // ---- waiting ----
  // Ends the waits left in the vault by runs that no longer wait (the unlock calls it
  // with keep_live); returns how many were ended. Defined by the waiting module
  // (vault/waiting.cpp); vault.cpp holds a weak stand-in that ends nothing.
  Result<std::int64_t> end_recorded_waits(std::string_view lead, bool keep_live);
  // ---- end waiting ----

  // ---- requests ----
  // ---- end requests ----

  // ---- agent_items ----
  // ---- end agent_items ----

  // ---- corrections ----
  // ---- end corrections ----

  // ---- rates ----
  // ---- end rates ----

  // ---- access_once ----
  // ---- end access_once ----

  // ---- policy ----
  // ---- end policy ----

  // ---- scopes ----
  // ---- end scopes ----

  // ---- answers ----
  // ---- end answers ----

  // ---- bouncer_host ----
  // ---- end bouncer_host ----

  // ---- item_policy ----
  // ---- end item_policy ----

  // ---- suggestions ----
  // ---- end suggestions ----

  // ---- bouncer_log ----
  // ---- end bouncer_log ----

  // ---- models ----
  // ---- end models ----

  // ---- stats ----
  // ---- end stats ----

 private:
  Vault(fs::path path, LockFile lock_file, Epoch epoch);
  void drop_connection_quietly();

  fs::path path_;
  std::vector<std::function<void()>> end_callbacks_;
  std::optional<sql::Connection> conn_;
  std::shared_ptr<FenceState> fence_;
  Epoch epoch_{};
  access_once::Runtime access_runtime_;
  LockProbe lock_probe_;
  LockFile lock_file_;
};

// The sentence the unlock uses to end waits that a previous run of the program left.
inline constexpr std::string_view kEndedByRestart =
    "Ended by restart: Tovrel stopped, or the vault was locked, before the owner decided. The run did not start.";

// Creates the schema of a new vault in an empty file: keying, cipher check, connection
// pragmas, every schema step up to `last_step` in one transaction. The file is removed by
// the caller on failure.
Status initialize_new_db(const fs::path& path, std::string_view passphrase, int last_step = 34);

// Prepares a restored copy: opened (and migrated), its agents revoked and its grants
// removed, and a new sync device id.
Status prepare_restored(const fs::path& path, std::string_view passphrase);

// Re-keys an open working connection of the file at `vault_path` with a new passphrase.
Status rekey(sql::Connection& conn, const fs::path& vault_path, std::string_view fresh);

namespace agents {
// Resets agent state in a restored copy, in one transaction on the copy's connection.
// Defined by the agents module; backup.cpp holds a weak stand-in that revokes every
// agent and removes grants, answers and scopes, without history events.
Status prepare_restored(sql::Connection& conn);
}  // namespace agents

}  // namespace tovrel::vault
