// Opening and keying vault connections: passphrase rules, the key statement, the cipher
// settings and integrity checks every file must pass, and the working connection.
// The program never sets cipher parameters; it only verifies the engine's defaults.
// Functions here hold no state; a connection they return belongs to the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <type_traits>

#include "common/secret.hpp"
#include "common/sqlite.hpp"
#include "vault/types.hpp"
#include "vault/storage/vault_files.hpp"

namespace tovrel::vault {

inline constexpr int kBusyTimeoutMs = 5000;

enum class PassphraseUse {
  Unlock,  // unlocking, keying, verifying: 1 to 1024 bytes
  New,     // creating a vault or choosing a new passphrase: 12 to 1024 bytes
};

// Length in bytes, no NUL byte, not starting with "x'" or "X'" (which the engine would
// read as a raw key); InvalidInput otherwise.
Status check_passphrase(std::string_view passphrase, PassphraseUse use);

// "PRAGMA <name> = '<passphrase with quotes doubled>'" in one buffer of exactly its final
// size, wiped when dropped.
SecretBytes key_statement(std::string_view pragma_name, std::string_view passphrase);

// The database error mapping used on the paths that open a file.
VaultError map_open_error(const sql::DbError& error);

// Reads a pragma value that must be an integer (an integer, or decimal text that fits).
Result<std::int64_t> pragma_i64(sql::Connection& conn, std::string_view sql);

// Each step below fails with the kinds its name suggests; see the .cpp for the details.
Status apply_key(sql::Connection& conn, std::string_view passphrase);
Status verify_cipher_defaults(sql::Connection& conn);
// With `cache_kib`, the page cache is set to that many KiB once the file proved readable.
Result<int> verify_readable_schema(sql::Connection& conn, std::optional<std::int64_t> cache_kib = std::nullopt);
Status apply_session_pragmas(sql::Connection& conn);

// Opens a file read-write (never created), keys it, verifies it, migrates it to the
// current version and makes sure the sync device row exists. Before anything is written
// the connection must be proved to work on the vault file that `held` holds (InvalidInput
// when the engine reached another file through the path).
Result<sql::Connection> open_working_conn(const std::filesystem::path& path, std::string_view passphrase,
                                          const LockFile& held);

// Proves that `conn` works on the vault file that `held` holds: the engine's write lock,
// taken for a moment, must sit on that very file (InvalidInput otherwise; Busy when the
// lock cannot be taken).
Status require_held_file(sql::Connection& conn, const LockFile& held);

// Proves that a file opens with `passphrase` and passes every check except migration,
// without writing to it.
Status validate_encrypted_source(const std::filesystem::path& path, std::string_view passphrase);

// Closes a connection; a failure to close is Storage.
Status close_conn(sql::Connection& conn);

// Opens a connection configured the way every vault connection is (no create flag, no
// engine mutex, extended codes, no symbolic link in the path, 5000 ms busy timeout).
// A path with a NUL byte is InvalidInput.
Result<sql::Connection> open_configured(const std::filesystem::path& path, sql::OpenMode mode);

// Calls `on_row` for every row of `stmt`; a failed step is Storage. An `on_row` that
// returns a Status stops the walk with its error.
template <class F>
Status each_row(sql::Statement& stmt, F&& on_row) {
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(VaultErrorKind::Storage);
    if (!*row) return {};
    if constexpr (std::is_same_v<std::invoke_result_t<F&, sql::Statement&>, Status>) {
      if (auto ok = on_row(stmt); !ok) return ok;
    } else {
      on_row(stmt);
    }
  }
}

// Runs constant SQL; a failure is Storage.
Status exec_storage(sql::Connection& conn, const char* sql);

}  // namespace tovrel::vault
