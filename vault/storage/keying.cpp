#include "vault/storage/keying.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/thread.hpp"
#include "common/engine_calls.hpp"
#include "vault/storage/schema.hpp"
#include "vault/merge/sync_schema.hpp"

namespace tovrel::vault {
namespace {

constexpr std::size_t kMaxPassphraseBytes = 1024;
constexpr std::size_t kMinNewPassphraseBytes = 12;

// Versions that have a schema step; 30, 31 and 33 were never written by any release.
bool is_supported_version(std::int64_t v) { return (v >= 1 && v <= kLastUnbrokenStep) || v == kStepAfterGap || v == kCurrentSchemaVersion; }

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

std::optional<std::int64_t> integer_text(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes "-" but not "+"; the digits were checked above.
  std::string_view parse = text.front() == '+' ? text.substr(1) : text;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), value);
  if (ec != std::errc() || end != parse.data() + parse.size()) return std::nullopt;
  return value;
}

// The first column of the first row as present, non-blank text; Storage otherwise.
Result<std::string> pragma_text(sql::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(VaultErrorKind::Storage);
  auto row = stmt->step();
  if (!row || !*row || stmt->column_type(0) == SQLITE_NULL) return fail(VaultErrorKind::Storage);
  std::string text = stmt->column_text(0);
  if (is_blank(text)) return fail(VaultErrorKind::Storage);
  return text;
}

Status require_i64(sql::Connection& conn, std::string_view sql, std::int64_t expected) {
  auto value = pragma_i64(conn, sql);
  if (!value || *value != expected) return fail(VaultErrorKind::Storage);
  return {};
}

Status check_compile_options(sql::Connection& conn) {
  auto stmt = conn.prepare("PRAGMA compile_options");
  if (!stmt) return fail(VaultErrorKind::Storage);
  std::vector<std::string> options;
  if (auto ok = each_row(*stmt, [&](sql::Statement& s) { options.push_back(s.column_text(0)); }); !ok) return ok;
  const auto has = [&](std::string_view o) { return std::find(options.begin(), options.end(), o) != options.end(); };
  if (!has("OMIT_LOAD_EXTENSION") || !has("DEFAULT_LOOKASIDE=0,0")) return fail(VaultErrorKind::Storage);
  if (has("ENABLE_LOAD_EXTENSION") || has("USE_URI")) return fail(VaultErrorKind::Storage);
  return {};
}

Status enable_defensive_mode(sql::Connection& conn) {
  int value = 0;
  if (sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, &value) != SQLITE_OK) {
    return fail(VaultErrorKind::Storage);
  }
  value = 0;
  if (sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_DEFENSIVE, -1, &value) != SQLITE_OK || value != 1) {
    return fail(VaultErrorKind::Storage);
  }
  return {};
}

// The engine's own default page cache (2,000 KiB) is the least a working connection keeps.
constexpr std::int64_t kMinCacheKiB = 2000;
// A vault larger than this still works, its scans then read some pages again.
constexpr std::int64_t kMaxCacheKiB = 256 * 1024;

// Every page of the file fits the connection's cache, with room for a quarter more, so a
// scan of the whole vault decrypts each page once per unlocked period instead of on every
// read. The size comes from the file that `held` holds.
Result<std::int64_t> page_cache_kib(const LockFile& held) {
  struct stat st {};
  if (held.vault_fd() < 0 || ::fstat(held.vault_fd(), &st) != 0) return fail(VaultErrorKind::Io);
  const std::int64_t file_kib = static_cast<std::int64_t>(st.st_size) / 1024;
  return std::clamp(file_kib + file_kib / 4, kMinCacheKiB, kMaxCacheKiB);
}

// Every page of the whole file carries a valid HMAC; no row means none failed.
Status cipher_check(sql::Connection& conn) {
  auto stmt = conn.prepare("PRAGMA cipher_integrity_check");
  if (!stmt) return fail(VaultErrorKind::WrongKeyOrCorrupt);
  auto row = stmt->step();
  if (!row || *row) return fail(VaultErrorKind::WrongKeyOrCorrupt);
  return {};
}

// The engine's full check of the whole file: exactly one row, "ok".
Status integrity_check(sql::Connection& conn) {
  auto stmt = conn.prepare("PRAGMA integrity_check");
  if (!stmt) return fail(VaultErrorKind::WrongKeyOrCorrupt);
  auto row = stmt->step();
  if (!row || !*row || stmt->column_type(0) != SQLITE_TEXT || stmt->column_text(0) != "ok") {
    return fail(VaultErrorKind::WrongKeyOrCorrupt);
  }
  auto more = stmt->step();
  if (!more || *more) return fail(VaultErrorKind::WrongKeyOrCorrupt);
  return {};
}

std::optional<std::pair<dev_t, ino_t>> main_file_identity(sql::Connection& conn) {
  struct stat st {};
  const int fd = tovrel_engine_main_fd(conn.handle());
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// A read-only connection to the very file that `keyed` reads (same device and inode through
// the engine's own descriptors), keyed with the key that `keyed` derived, with memory
// security on as every vault connection has it. Nothing when any of that fails: the caller
// then runs the check on `keyed` itself.
std::optional<sql::Connection> open_cipher_check_conn(sql::Connection& keyed) {
  const char* name = sqlite3_db_filename(keyed.handle(), "main");
  const auto identity = main_file_identity(keyed);
  if (name == nullptr || *name == '\0' || !identity) return std::nullopt;
  auto conn = open_configured(name, sql::OpenMode::ReadOnly);
  if (!conn || !enable_defensive_mode(*conn)) return std::nullopt;
  if (!conn->exec("PRAGMA cipher_memory_security = ON")) return std::nullopt;
  if (auto on = pragma_i64(*conn, "PRAGMA cipher_memory_security"); !on || *on != 1) return std::nullopt;
  if (tovrel_engine_key_like(conn->handle(), keyed.handle()) != SQLITE_OK) return std::nullopt;
  // The first read opens the file; only then does the engine hold a descriptor of it.
  if (auto read = pragma_i64(*conn, "PRAGMA user_version"); !read) return std::nullopt;
  if (main_file_identity(*conn) != identity) return std::nullopt;
  return std::move(*conn);
}

// Whether this process may run on more than one CPU (a second thread would only take turns
// with the first on one).
bool may_run_on_several_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 1;
}

// Both checks over the whole file, each with its own verdict; the file passes when both do.
// The cipher check reads the file's pages itself, apart from the page cache, so where the
// process has several CPUs it runs on a second connection beside the integrity check, which
// fills the working connection's cache.
Status run_both_checks(sql::Connection& conn) {
  std::optional<sql::Connection> second;
  if (may_run_on_several_cpus()) second = open_cipher_check_conn(conn);
  Status ciphered = fail(VaultErrorKind::WrongKeyOrCorrupt);
  std::optional<NamedThread> worker;
  if (second) {
    try {
      worker.emplace("tovrel-cipher-check", [&] { ciphered = cipher_check(*second); });
    } catch (const std::system_error&) {
      worker.reset();
    }
  }
  if (!worker) ciphered = cipher_check(conn);
  const Status checked = integrity_check(conn);
  if (worker) worker->join();
  if (second) (void)second->close();
  if (!ciphered) return ciphered;
  return checked;
}

}  // namespace

Status check_passphrase(std::string_view passphrase, PassphraseUse use) {
  const std::size_t min = use == PassphraseUse::New ? kMinNewPassphraseBytes : 1;
  if (passphrase.size() < min || passphrase.size() > kMaxPassphraseBytes) return fail(VaultErrorKind::InvalidInput);
  if (passphrase.find('\0') != std::string_view::npos) return fail(VaultErrorKind::InvalidInput);
  if (passphrase.starts_with("x'") || passphrase.starts_with("X'")) return fail(VaultErrorKind::InvalidInput);
  return {};
}

SecretBytes key_statement(std::string_view pragma_name, std::string_view passphrase) {
  const auto quotes = static_cast<std::size_t>(std::count(passphrase.begin(), passphrase.end(), '\''));
  // "PRAGMA " + name + " = '" + doubled passphrase + "'": 12 fixed bytes.
  const std::size_t size = 12 + pragma_name.size() + passphrase.size() + quotes;
  SecretBytes text = SecretBytes::with_capacity(size);
  text.append("PRAGMA ");
  text.append(pragma_name);
  text.append(" = '");
  for (char c : passphrase) {
    text.push_back(static_cast<std::uint8_t>(c));
    if (c == '\'') text.push_back('\'');
  }
  text.push_back('\'');
  return text;
}

VaultError map_open_error(const sql::DbError& error) {
  switch (error.primary()) {
    case SQLITE_PERM:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN: return VaultError(VaultErrorKind::Io);
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return VaultError(VaultErrorKind::Busy);
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return VaultError(VaultErrorKind::WrongKeyOrCorrupt);
    default: return VaultError(VaultErrorKind::Storage);
  }
}

Result<std::int64_t> pragma_i64(sql::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(VaultErrorKind::Storage);
  auto row = stmt->step();
  if (!row || !*row) return fail(VaultErrorKind::Storage);
  switch (stmt->column_type(0)) {
    case SQLITE_INTEGER: return stmt->column_int(0);
    case SQLITE_TEXT: {
      if (auto v = integer_text(stmt->column_text(0))) return *v;
      return fail(VaultErrorKind::Storage);
    }
    default: return fail(VaultErrorKind::Storage);
  }
}

Status exec_storage(sql::Connection& conn, const char* sql) {
  if (!conn.exec(sql)) return fail(VaultErrorKind::Storage);
  return {};
}

Status apply_key(sql::Connection& conn, std::string_view passphrase) {
  if (auto ok = check_passphrase(passphrase, PassphraseUse::Unlock); !ok) return ok;
  if (auto ok = check_compile_options(conn); !ok) return ok;
  if (auto ok = enable_defensive_mode(conn); !ok) return ok;
  if (auto ok = exec_storage(conn, "PRAGMA cipher_memory_security = ON"); !ok) return ok;
  if (auto ok = require_i64(conn, "PRAGMA cipher_memory_security", 1); !ok) return ok;
  {
    const SecretBytes statement = key_statement("key", passphrase);
    if (!conn.exec_secret(statement)) return fail(VaultErrorKind::Storage);
  }
  if (auto ok = exec_storage(conn, "PRAGMA temp_store = MEMORY"); !ok) return ok;
  return require_i64(conn, "PRAGMA temp_store", 2);
}

Status verify_cipher_defaults(sql::Connection& conn) {
  if (auto v = pragma_text(conn, "PRAGMA cipher_version"); !v) return std::unexpected(v.error());
  if (auto ok = require_i64(conn, "PRAGMA cipher_page_size", 4096); !ok) return ok;
  if (auto ok = require_i64(conn, "PRAGMA kdf_iter", 256000); !ok) return ok;
  auto hmac = pragma_text(conn, "PRAGMA cipher_hmac_algorithm");
  if (!hmac || *hmac != "HMAC_SHA512") return fail(VaultErrorKind::Storage);
  auto kdf = pragma_text(conn, "PRAGMA cipher_kdf_algorithm");
  if (!kdf || *kdf != "PBKDF2_HMAC_SHA512") return fail(VaultErrorKind::Storage);
  if (auto ok = require_i64(conn, "PRAGMA cipher_use_hmac", 1); !ok) return ok;
  if (auto ok = require_i64(conn, "PRAGMA cipher_plaintext_header_size", 0); !ok) return ok;
  auto provider = pragma_text(conn, "PRAGMA cipher_provider");
  if (!provider || !ascii::iequals(*provider, "openssl")) return fail(VaultErrorKind::Storage);
  return {};
}

Result<int> verify_readable_schema(sql::Connection& conn, std::optional<std::int64_t> cache_kib) {
  std::int64_t version = 0;
  {
    // The first read of the file: a wrong passphrase shows up here as "not a database".
    auto stmt = conn.prepare("PRAGMA user_version");
    if (!stmt) {
      const auto kind = map_open_error(stmt.error()).kind();
      return fail(kind == VaultErrorKind::Busy ? kind : VaultErrorKind::WrongKeyOrCorrupt);
    }
    auto row = stmt->step();
    if (!row) {
      const auto kind = map_open_error(row.error()).kind();
      return fail(kind == VaultErrorKind::Busy ? kind : VaultErrorKind::WrongKeyOrCorrupt);
    }
    if (!*row || stmt->column_type(0) != SQLITE_INTEGER) return fail(VaultErrorKind::WrongKeyOrCorrupt);
    version = stmt->column_int(0);
  }
  if (!is_supported_version(version)) return fail(VaultErrorKind::UnsupportedSchema);
  if (cache_kib) {
    // Set once the file has proved readable, before the checks read every page. The pragma
    // reads the schema first, so a damaged schema page shows up here as it would in the
    // checks.
    auto stmt = conn.prepare(fmt::format("PRAGMA cache_size = -{}", *cache_kib));
    sql::DbStatus set = stmt ? stmt->run() : sql::DbStatus(std::unexpected(stmt.error()));
    if (!set) {
      const auto kind = map_open_error(set.error()).kind();
      const bool damaged_or_busy = kind == VaultErrorKind::WrongKeyOrCorrupt || kind == VaultErrorKind::Busy;
      return fail(damaged_or_busy ? kind : VaultErrorKind::Storage);
    }
  }
  if (auto ok = run_both_checks(conn); !ok) return std::unexpected(ok.error());
  const int v = static_cast<int>(version);
  if (auto ok = verify_expected_columns_in(conn, "main", v); !ok) return std::unexpected(ok.error());
  return v;
}

Status apply_session_pragmas(sql::Connection& conn) {
  if (auto ok = exec_storage(conn, "PRAGMA temp_store = MEMORY"); !ok) return ok;
  if (auto ok = exec_storage(conn, "PRAGMA secure_delete = ON"); !ok) return ok;
  if (auto ok = require_i64(conn, "PRAGMA secure_delete", 1); !ok) return ok;
  auto mode = pragma_text(conn, "PRAGMA journal_mode = DELETE");
  if (!mode || !ascii::iequals(*mode, "delete")) return fail(VaultErrorKind::Storage);
  return {};
}

Result<sql::Connection> open_configured(const std::filesystem::path& path, sql::OpenMode mode) {
  if (auto ok = require_no_nul(path); !ok) return std::unexpected(ok.error());
  auto conn = sql::Connection::open(path, mode);
  if (!conn) return std::unexpected(map_open_error(conn.error()));
  if (sqlite3_busy_timeout(conn->handle(), kBusyTimeoutMs) != SQLITE_OK) return fail(VaultErrorKind::Storage);
  return std::move(*conn);
}

Status require_held_file(sql::Connection& conn, const LockFile& held) {
  // The engine keeps its write lock as a POSIX record lock on one byte of its own open file.
  // An open-file-description query through the held descriptor sees locks of this process
  // too, so the lock shows there exactly when both name the same file.
  constexpr off_t kEngineReservedByte = 0x40000000 + 1;
  if (held.vault_fd() < 0) return fail(VaultErrorKind::InvalidInput);
  if (!conn.exec("BEGIN IMMEDIATE")) {
    const auto kind = map_open_error(conn.last_error()).kind();
    return fail(kind == VaultErrorKind::Busy ? kind : VaultErrorKind::Storage);
  }
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kEngineReservedByte;
  probe.l_len = 1;
  const bool asked = ::fcntl(held.vault_fd(), F_OFD_GETLK, &probe) == 0;
  const bool rolled_back = conn.exec("ROLLBACK").has_value();
  if (!asked || !rolled_back) return fail(VaultErrorKind::Storage);
  if (probe.l_type == F_UNLCK || probe.l_pid != ::getpid()) return fail(VaultErrorKind::InvalidInput);
  return {};
}

Result<sql::Connection> open_working_conn(const std::filesystem::path& path, std::string_view passphrase,
                                          const LockFile& held) {
  auto conn = open_configured(path, sql::OpenMode::ReadWrite);
  if (!conn) return conn;
  // Every early return below drops (and so closes) the connection.
  if (auto ok = apply_key(*conn, passphrase); !ok) return std::unexpected(ok.error());
  if (auto ok = verify_cipher_defaults(*conn); !ok) return std::unexpected(ok.error());
  auto cache_kib = page_cache_kib(held);
  if (!cache_kib) return std::unexpected(cache_kib.error());
  auto version = verify_readable_schema(*conn, *cache_kib);
  if (!version) return std::unexpected(version.error());
  if (auto ok = require_held_file(*conn, held); !ok) return std::unexpected(ok.error());
  if (auto ok = apply_session_pragmas(*conn); !ok) return std::unexpected(ok.error());
  if (*version < kCurrentSchemaVersion) {
    if (auto ok = migrate_to_current(*conn, *version); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = merge::ensure_device(*conn); !ok) return std::unexpected(ok.error());
  return conn;
}

Status validate_encrypted_source(const std::filesystem::path& path, std::string_view passphrase) {
  if (auto ok = check_passphrase(passphrase, PassphraseUse::Unlock); !ok) return ok;
  auto conn = open_configured(path, sql::OpenMode::ReadOnly);
  if (!conn) return std::unexpected(conn.error());
  Status checked = apply_key(*conn, passphrase);
  if (checked) checked = verify_cipher_defaults(*conn);
  if (checked) {
    auto version = verify_readable_schema(*conn);
    if (!version) checked = std::unexpected(version.error());
  }
  Status closed = close_conn(*conn);
  if (!checked) return checked;
  return closed;
}

Status close_conn(sql::Connection& conn) {
  if (!conn.close()) return fail(VaultErrorKind::Storage);
  return {};
}

}  // namespace tovrel::vault
