#include "sync/vault_digest.hpp"

#include <array>
#include <mutex>
#include <optional>

#include "common/codec.hpp"
#include "sync/folder_sync.hpp"
#include "vault/merge/record_digest.hpp"

namespace tovrel::sync {
namespace {

// What the content of one connection's "main" was when its digest was taken. The epoch
// is drawn anew for every unlock, so a later connection at a reused address never matches.
struct ContentKey {
  vault::Epoch epoch{};
  const void* connection = nullptr;
  std::uint64_t changes = 0;
  std::int64_t data_version = 0;
  friend bool operator==(const ContentKey&, const ContentKey&) = default;
};

struct Remembered {
  ContentKey key;
  std::string hex;
};

// A few open vaults at a time at most; the oldest entry gives way.
constexpr std::size_t kRemembered = 4;

std::mutex& remembered_lock() {
  static auto* lock = new std::mutex;  // never destroyed: sync threads may outlive statics
  return *lock;
}
std::array<std::optional<Remembered>, kRemembered>& remembered() {
  static auto* entries = new std::array<std::optional<Remembered>, kRemembered>;
  return *entries;
}
std::size_t next_slot = 0;

std::optional<ContentKey> key_of(vault::Vault& vault, sql::Connection& conn) {
  auto st = conn.prepare("PRAGMA main.data_version");
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return ContentKey{vault.epoch(), conn.handle(), conn.total_changes(), st->column_int(0)};
}

}  // namespace

SyncResult<std::string> vault_record_digest(vault::Vault& vault) {
  auto conn = vault.connection();
  if (!conn) return fail(SyncError::vault(vault::VaultErrorKind::Locked));
  const std::optional<ContentKey> key = key_of(vault, **conn);
  if (key) {
    std::lock_guard lock(remembered_lock());
    for (const auto& entry : remembered()) {
      if (entry && entry->key == *key) return entry->hex;
    }
  }
  auto digest = mapped(vault::merge::sync_content_digest(**conn, vault::sync::Schema::Main, kCurrentSchema));
  if (!digest) return fail(digest.error());
  std::string hex = codec::hex_encode(*digest);
  if (key && key_of(vault, **conn) == key) {
    std::lock_guard lock(remembered_lock());
    auto& entries = remembered();
    for (auto& entry : entries) {
      if (entry && entry->key.epoch == key->epoch && entry->key.connection == key->connection) entry.reset();
    }
    entries[next_slot] = Remembered{*key, hex};
    next_slot = (next_slot + 1) % kRemembered;
  }
  return hex;
}

}  // namespace tovrel::sync
