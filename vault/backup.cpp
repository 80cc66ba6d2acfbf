// Operations on the vault file as a whole: backup (a byte copy of the encrypted file),
// restore (a backup turned into a new, separate vault) and passphrase change (re-key in
// place).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include "common/random.hpp"
#include "vault/keying.hpp"
#include "vault/sync_schema.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// The agents module replaces this with the full reset (history events, learned patterns).
// Until it is linked in, a restored copy still loses every agent's access in one
// transaction, so a backup can never bring old grants back to life.
[[gnu::weak]] Status agents::prepare_restored(sql::Connection& conn) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return fail(VaultErrorKind::Storage);
  auto run = [&](const char* sql, bool bind_now) -> bool {
    auto stmt = conn.prepare(sql);
    if (!stmt) return false;
    if (bind_now) stmt->bind(1, static_cast<std::int64_t>(now));
    return stmt->run().has_value();
  };
  const bool ok =
      run("INSERT OR REPLACE INTO restore_review (item_id, restored_at) SELECT DISTINCT item_id, ?1 FROM exec_grant",
          true) &&
      run("UPDATE agent SET revoked_at = ?1 WHERE revoked_at IS NULL", true) &&
      run("DELETE FROM grant_rule", false) && run("DELETE FROM exec_grant", false) &&
      run("UPDATE agent SET see_all = 0", false) && run("DELETE FROM access_request", false) &&
      run("DELETE FROM remembered_pattern", false) && run("DELETE FROM owner_answer", false) &&
      run("DELETE FROM bouncer_scope", false) && run("UPDATE companion_setting SET enabled = 0", false) &&
      run("DELETE FROM cloud_agent", false) && run("DELETE FROM cloud_run", false) &&
      run("UPDATE cloud_node SET team_id = NULL, route_on = 0, tailnet_on = 0, node_origin = NULL WHERE id = 1",
          false) &&
      run("INSERT OR REPLACE INTO restore_review (item_id, restored_at) "
          "SELECT item_id, ?1 FROM declaration UNION SELECT item_id, ?1 FROM env_binding "
          "UNION SELECT item_id, ?1 FROM destination",
          true);
  if (!ok || !tx->commit()) return fail(VaultErrorKind::Storage);
  return {};
}

Status Vault::backup(const fs::path& target) {
  if (!conn_) return fail(VaultErrorKind::Locked);
  if (auto ok = lock(); !ok) return ok;
  if (auto ok = refuse_sqlite_companions(path_, VaultErrorKind::InvalidInput); !ok) return ok;
  auto canonical = canonical_new_target(target);
  if (!canonical) return std::unexpected(canonical.error());
  auto target_lock = acquire_sidecar_lock(*canonical);
  if (!target_lock) return std::unexpected(target_lock.error());
  return copy_into_new_file(path_, *canonical);
}

Result<Vault> Vault::restore(const fs::path& source, const fs::path& target, std::string_view passphrase) {
  auto canonical_target = canonical_new_target(target);
  if (!canonical_target) return std::unexpected(canonical_target.error());
  auto target_lock = acquire_sidecar_lock(*canonical_target);
  if (!target_lock) return std::unexpected(target_lock.error());
  auto canonical_source = canonical_existing_db(source);
  if (!canonical_source) return std::unexpected(canonical_source.error());
  auto source_lock = acquire_sidecar_lock(*canonical_source);
  if (!source_lock) return std::unexpected(source_lock.error());
  if (auto ok = refuse_sqlite_companions(*canonical_source, VaultErrorKind::InvalidInput); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = validate_encrypted_source(*canonical_source, passphrase); !ok) return std::unexpected(ok.error());
  if (auto ok = copy_into_new_file(*canonical_source, *canonical_target); !ok) return std::unexpected(ok.error());
  if (auto ok = prepare_restored(*canonical_target, passphrase); !ok) {
    remove_quietly(*canonical_target);
    return std::unexpected(ok.error());
  }
  Epoch epoch{};
  if (!fill_random(epoch)) {
    // No half-made vault is left behind, whichever step fails.
    remove_quietly(*canonical_target);
    return fail(VaultErrorKind::Io);
  }
  source_lock->release();
  return Vault(std::move(*canonical_target), std::move(*target_lock), epoch);
}

Status prepare_restored(const fs::path& path, std::string_view passphrase) {
  auto conn = open_working_conn(path, passphrase);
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
    if (!row || !*row || !equals_ignoring_case(stmt->column_text(0), "delete")) return fail(VaultErrorKind::Storage);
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
  auto conn = open_working_conn(path_, current);
  if (!conn) return std::unexpected(conn.error());
  const Status rekeyed = rekey(*conn, path_, fresh);
  (void)conn->close();
  if (rekeyed) {
    auto reopened = open_working_conn(path_, fresh);
    if (reopened) {
      conn_ = std::move(*reopened);
      fence_ = std::make_shared<FenceState>();
      fence_->open = true;
      return {};
    }
  }
  // Learn which passphrase the file answers to now; the vault stays locked either way.
  auto probe = open_working_conn(path_, current);
  if (!probe || !probe->close()) return fail(VaultErrorKind::WrongKeyOrCorrupt);
  if (!rekeyed && rekeyed.error() == VaultErrorKind::Busy) return fail(VaultErrorKind::Busy);
  return fail(VaultErrorKind::Storage);
}

}  // namespace tovrel::vault
