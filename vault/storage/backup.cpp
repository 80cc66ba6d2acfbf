// Operations on the vault file as a whole: backup (a byte copy of the encrypted file),
// restore (a backup turned into a new, separate vault) and passphrase change (re-key in
// place).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include "common/ascii.hpp"
#include "common/random.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/merge/sync_schema.hpp"
#include "vault/storage/keying.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {

Status Vault::backup(const fs::path& target) {
  if (!conn_) return fail(VaultErrorKind::Locked);
  if (auto ok = require_no_nul(target); !ok) return ok;
  if (auto ok = lock(); !ok) return ok;
  if (auto ok = refuse_hot_companions(path_, VaultErrorKind::InvalidInput); !ok) return ok;
  auto canonical = canonical_new_target(target);
  if (!canonical) return std::unexpected(canonical.error());
  auto target_lock = acquire_sidecar_lock(*canonical);
  if (!target_lock) return std::unexpected(target_lock.error());
  // The copy is of the file this vault holds, not of whatever the path names now.
  if (auto ok = lock_file_.check_vault_file(path_); !ok) return ok;
  Status copied = copy_into_new_file(path_, *canonical);
  target_lock->release_removing(*canonical);
  return copied;
}

Result<Vault> Vault::restore(const fs::path& source, const fs::path& target, std::string_view passphrase) {
  if (auto ok = require_no_nul(source); !ok) return std::unexpected(ok.error());
  if (auto ok = require_no_nul(target); !ok) return std::unexpected(ok.error());
  auto canonical_target = canonical_new_target(target);
  if (!canonical_target) return std::unexpected(canonical_target.error());
  auto target_lock = acquire_sidecar_lock(*canonical_target);
  if (!target_lock) return std::unexpected(target_lock.error());
  auto canonical_source = canonical_existing_db(source);
  if (!canonical_source) return std::unexpected(canonical_source.error());
  auto source_lock = acquire_sidecar_lock(*canonical_source);
  if (!source_lock) return std::unexpected(source_lock.error());
  // A source open in another process is Busy even when its lock file was taken away.
  if (auto ok = source_lock->hold_vault_file(*canonical_source); !ok) return std::unexpected(ok.error());
  if (auto ok = refuse_hot_companions(*canonical_source, VaultErrorKind::InvalidInput); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = validate_encrypted_source(*canonical_source, passphrase); !ok) return std::unexpected(ok.error());
  if (auto ok = copy_into_new_file(*canonical_source, *canonical_target); !ok) return std::unexpected(ok.error());
  Status prepared = target_lock->hold_vault_file(*canonical_target);
  if (prepared) prepared = prepare_restored(*canonical_target, passphrase, *target_lock);
  if (!prepared) {
    remove_quietly(*canonical_target);
    return std::unexpected(prepared.error());
  }
  Epoch epoch{};
  if (!fill_random(epoch)) {
    // No half-made vault is left behind, whichever step fails.
    remove_quietly(*canonical_target);
    return fail(VaultErrorKind::Io);
  }
  source_lock->release_removing(*canonical_source);
  return Vault(std::move(*canonical_target), std::move(*target_lock), epoch);
}

Status prepare_restored(const fs::path& path, std::string_view passphrase, const LockFile& held) {
  auto conn = open_working_conn(path, passphrase, held);
  if (!conn) return std::unexpected(conn.error());
  Status prepared = agents::prepare_restored(*conn);
  if (prepared) prepared = merge::new_device(*conn);
  Status closed = close_conn(*conn);
  if (!prepared) return prepared;
  return closed;
}

Status rekey(sql::Connection& conn, const fs::path& vault_path, std::string_view fresh) {
  // The statement text is a wiped buffer that lives only inside this function.
  if (auto ok = check_passphrase(fresh, PassphraseUse::New); !ok) return ok;
  {
    auto stmt = conn.prepare("PRAGMA journal_mode");
    if (!stmt) return fail(VaultErrorKind::Storage);
    auto row = stmt->step();
    if (!row || !*row || !ascii::iequals(stmt->column_text(0), "delete")) return fail(VaultErrorKind::Storage);
  }
  if (auto ok = refuse_sqlite_companions(vault_path, VaultErrorKind::Storage); !ok) return ok;
  if (!conn.exec("BEGIN EXCLUSIVE; ROLLBACK;")) {
    (void)conn.exec("ROLLBACK");
    return fail(VaultErrorKind::Busy);
  }
  const SecretBytes statement = key_statement("rekey", fresh);
  auto stmt = conn.prepare(statement.view());
  if (!stmt) return fail(VaultErrorKind::Storage);
  auto row = stmt->step();
  if (!row || !*row || stmt->column_type(0) != 3 /* SQLITE_TEXT */ || stmt->column_text(0) != "ok") {
    return fail(VaultErrorKind::Storage);
  }
  return {};
}

Status Vault::change_passphrase(std::string_view current, std::string_view fresh) {
  if (!conn_) return fail(VaultErrorKind::Locked);
  if (auto ok = check_passphrase(current, PassphraseUse::Unlock); !ok) return ok;
  if (auto ok = check_passphrase(fresh, PassphraseUse::New); !ok) return ok;
  if (current == fresh) return fail(VaultErrorKind::InvalidInput);
  if (auto ok = validate_encrypted_source(path_, current); !ok) return ok;
  if (auto ok = lock(); !ok) return ok;
  auto conn = open_working_conn(path_, current, lock_file_);
  if (!conn) return std::unexpected(conn.error());
  const Status rekeyed = rekey(*conn, path_, fresh);
  (void)conn->close();
  if (rekeyed) {
    auto reopened = open_working_conn(path_, fresh, lock_file_);
    if (reopened) {
      conn_ = std::move(*reopened);
      fence_ = std::make_shared<FenceState>();
      fence_->open = true;
      return {};
    }
  }
  // Learn which passphrase the file answers to now; the vault stays locked either way.
  auto probe = open_working_conn(path_, current, lock_file_);
  if (!probe || !probe->close()) return fail(VaultErrorKind::WrongKeyOrCorrupt);
  if (!rekeyed && rekeyed.error() == VaultErrorKind::Busy) return fail(VaultErrorKind::Busy);
  return fail(VaultErrorKind::Storage);
}

}  // namespace tovrel::vault
