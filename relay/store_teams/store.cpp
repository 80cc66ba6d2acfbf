/*
 * Opens, creates, copies and closes the SQLite files behind team stores, keyed through SQLCipher
 * or plain. A file passes the path checks, the build and defensive checks, keying and
 * `finish_open` before its connection serves a `Store`. A store writes on one connection under
 * `mutex_` and lends read-only ones from a pool under `readers_mutex_`. A closable store gives its
 * connections up in `close_for_room` and opens them again in `open_locked`, with the settings it
 * had. Besides direct operations, writes come through a queue with its own thread or as grouped
 * bodies that share one commit.
 */
#include "relay/store_teams/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/random.hpp"
#include "common/unique_fd.hpp"
#include "relay/store_teams/open_stores.hpp"

namespace tovrel_relay::server::store {
namespace {

using tovrel::sql::DbError;
using tovrel::sql::OpenMode;

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::string_view kRelayError = "relay_error";

std::unexpected<RelayError> relay_error(std::string message) {
  return tovrel::fail(std::string(kRelayError), std::move(message));
}

// Texts of different length are unequal, because both ranges are given with their ends. The casts
// matter: `std::tolower` is undefined for a negative `char`.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

RelayStatus exec(Connection& conn, const char* sql) {
  if (auto ok = conn.exec(sql); !ok) return std::unexpected(db(ok.error()));
  return {};
}

// The first call asks for defensive mode and the second, with -1, changes nothing and reads the
// setting back. A library that accepts the request but leaves the mode off is therefore refused.
RelayStatus enable_defensive(Connection& conn) {
  int value = 0;
  if (sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, &value) != SQLITE_OK) {
    return std::unexpected(db(conn.last_error()));
  }
  value = 0;
  if (sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_DEFENSIVE, -1, &value) != SQLITE_OK) {
    return std::unexpected(db(conn.last_error()));
  }
  if (value == 0) return relay_error("SQLite defensive mode is not available.");
  return {};
}

// What the path itself is, without following a final symbolic link.
struct PathChecks {
  const char* missing;
  const char* not_regular;
  const char* mode;
};
constexpr PathChecks kKeyedChecks{"The vault file does not exist.", "The vault is not a regular file.",
                                  "The vault file mode cannot be set to 0600."};
constexpr PathChecks kPlainChecks{"The file does not exist.", "The file is not a regular file.",
                                  "The file mode cannot be set to 0600."};

// `lstat` looks at the path itself, so a symbolic link fails here even when it points to a regular
// file. An error other than ENOENT, such as a folder that may not be searched, is reported as not
// regular.
RelayStatus require_regular(const fs::path& path, const PathChecks& texts) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return relay_error(texts.missing);
    return relay_error(texts.not_regular);
  }
  if (!S_ISREG(st.st_mode)) return relay_error(texts.not_regular);
  return {};
}

RelayStatus set_private_mode(const fs::path& path, const PathChecks& texts) {
  // O_NOFOLLOW: the mode goes on the file that was checked, never through a link put there since.
  tovrel::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  // The mode is changed through the descriptor, so the file opened is the file changed. O_NONBLOCK
  // keeps the open from hanging if a FIFO stands at the path by now.
  if (!fd.valid() || ::fchmod(fd.get(), tovrel::files::kPrivateFileMode) != 0) return relay_error(texts.mode);
  return {};
}

// A symbolic link counts as existing even when its target is gone, since `lstat` does not follow
// it.
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

RelayResult<Connection> open_conn(const fs::path& path, OpenMode mode, const char* failure) {
  auto conn = Connection::open(path, mode);
  if (!conn) return relay_error(failure);
  return std::move(*conn);
}

// Creates `path` exclusively with mode 0600; EEXIST is the caller's conflict.
RelayStatus create_exclusive(const fs::path& path, const char* conflict, const char* failure) {
  tovrel::files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             tovrel::files::kPrivateFileMode));
  if (!fd.valid()) {
    if (errno == EEXIST) return tovrel::fail("conflict", conflict);
    return relay_error(failure);
  }
  // What is left is an empty file with its mode in place, which SQLite opens as a new database.
  return {};
}

// A backup never overwrites: an existing destination fails like one that cannot be made, and both
// give the same relay error instead of a conflict.
RelayStatus create_backup_file(const fs::path& destination) {
  constexpr const char* kCannot = "The backup file cannot be created.";
  if (auto ok = create_exclusive(destination, kCannot, kCannot); !ok) return relay_error(kCannot);
  return {};
}

StoreHandle handle_of(Connection conn) { return std::make_shared<Store>(std::move(conn)); }

// A read-write open makes the folder and puts private modes on folder and file; a read-only open
// leaves both as they are. The path is checked before SQLite sees it, so a missing file gives its
// own message and is not taken for a new vault.
RelayResult<StoreHandle> open_keyed_file(const fs::path& path, std::string_view key, OpenMode mode) {
  if (mode == OpenMode::ReadWrite) {
    if (auto ok = prepare_dir(path.parent_path()); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = require_regular(path, kKeyedChecks); !ok) return std::unexpected(ok.error());
  if (mode == OpenMode::ReadWrite) {
    if (auto ok = set_private_mode(path, kKeyedChecks); !ok) return std::unexpected(ok.error());
  }
  auto conn = open_keyed_with(path, key, mode);
  if (!conn) return std::unexpected(conn.error());
  return handle_of(std::move(*conn));
}

// Takes the same steps as `open_keyed_file` without a key. It does not ask `plain_allowed`:
// callers bound by that rule must ask it first.
RelayResult<StoreHandle> open_plain_file(const fs::path& path, OpenMode mode) {
  if (mode == OpenMode::ReadWrite) {
    if (auto ok = prepare_dir(path.parent_path()); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = require_regular(path, kPlainChecks); !ok) return std::unexpected(ok.error());
  if (mode == OpenMode::ReadWrite) {
    if (auto ok = set_private_mode(path, kPlainChecks); !ok) return std::unexpected(ok.error());
  }
  auto conn = open_plain_conn_with(path, mode);
  if (!conn) return std::unexpected(conn.error());
  return handle_of(std::move(*conn));
}

// Syncs a new file and the folder that names it.
RelayStatus sync_new_file(const fs::path& path) {
  tovrel::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return relay_error("The vault file cannot be written to disk.");
  // Syncing a file does not cover the folder entry that names it. Without this step a crash could
  // keep the content and lose the name.
  if (!tovrel::files::sync_dir(path.parent_path())) return relay_error("The vault file cannot be written to disk.");
  return {};
}

// A new file whose first transaction needs no journal: a crash before the end leaves a file
// that nothing names yet, so its content is written unsynced and synced once at the end.
struct Unjournaled {
  Connection& conn;
  std::int64_t synchronous = 2;  // FULL, the engine's own
};

// Must run before BEGIN, because SQLite changes neither setting inside a transaction. The old
// `synchronous` value is read first, as the last statement overwrites it and `end_unjournaled`
// needs it back.
RelayStatus begin_unjournaled(Unjournaled& file) {
  auto synchronous = pragma_i64(file.conn, "synchronous");
  if (!synchronous) return std::unexpected(synchronous.error());
  file.synchronous = *synchronous;
  if (auto ok = exec(file.conn, "PRAGMA journal_mode = OFF"); !ok) return ok;
  return exec(file.conn, "PRAGMA synchronous = OFF");
}

// Called after COMMIT. The content goes to disk first, and just then does the connection return to
// its earlier sync level and to a rollback journal, so later writes are protected from their first
// page on.
RelayStatus end_unjournaled(Unjournaled& file, const fs::path& path) {
  if (auto ok = sync_new_file(path); !ok) return ok;
  const std::string synchronous = fmt::format("PRAGMA synchronous = {}", file.synchronous);
  if (auto ok = exec(file.conn, synchronous.c_str()); !ok) return ok;
  return finish_open(file.conn);  // the journal again, from the next write on
}

// The page size of a new plain team store: a hosted service keeps many of them small, and an
// empty one has a page for each table and index. Keyed files keep the fixed cipher page size.
constexpr std::int64_t kPlainTeamPageSize = 1024;

// Runs the schema on a new file's connection (with its own page size, unless 0); on failure
// the file goes again.
RelayResult<StoreHandle> fill_new(const fs::path& path, RelayResult<Connection> conn, const char* schema_sql,
                                  const Store::FirstRows& first, NewFile kind, std::int64_t page_size) {
  // The callers have already made the empty file. If it cannot be opened it is removed, or the
  // next attempt would meet its own leftover as a conflict.
  if (!conn) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return std::unexpected(conn.error());
  }
  Unjournaled file{*conn};
  RelayStatus ran;
  // SQLite takes a new page size while the file has no content, so this has to come before the
  // schema is written.
  if (page_size != 0) ran = exec(*conn, fmt::format("PRAGMA page_size = {}", page_size).c_str());
  if (ran && kind == NewFile::unnamed) ran = begin_unjournaled(file);
  // One transaction: the file is synced once for the whole schema, not once per table.
  if (ran) {
    if (auto begun = conn->exec("BEGIN IMMEDIATE"); !begun) ran = std::unexpected(db(begun.error()));
  }
  if (ran) {
    if (auto made = conn->exec(schema_sql); !made) ran = std::unexpected(db(made.error()));
  }
  // `first` runs in the same transaction as the schema, so no file is committed with its tables
  // but without its first rows. Its error, a failed COMMIT and a failed sync all lead to the same
  // cleanup below.
  std::optional<RelayError> failed;
  if (!ran) {
    failed = ran.error();
  } else if (first) {
    if (auto ok = first(*conn); !ok) failed = ok.error();
  }
  if (!failed) {
    if (auto committed = conn->exec("COMMIT"); !committed) failed = db(committed.error());
  }
  if (!failed && kind == NewFile::unnamed) {
    if (auto ok = end_unjournaled(file, path); !ok) failed = ok.error();
  }
  // No ROLLBACK is needed: the connection is closed and the file removed, and an open transaction
  // goes with them.
  if (failed) {
    const RelayError error = *failed;
    (void)conn->close();
    std::error_code ignored;
    fs::remove(path, ignored);
    return std::unexpected(error);
  }
  return handle_of(std::move(*conn));
}

// Copies the source's pages into `dest`, closes it, syncs the file and returns its size in bytes.
// It owns `dest`, so an early return drops that connection, but the destination file stays for the
// caller to deal with.
RelayResult<std::uint64_t> finish_snapshot(Connection& source, const fs::path& destination, Connection dest) {
  sqlite3_backup* backup = sqlite3_backup_init(dest.handle(), "main", source.handle(), "main");
  if (backup == nullptr) return std::unexpected(db(dest.last_error()));
  // The caller holds the source's mutex and the destination is new, so nothing else can
  // hold either: a busy step is a failure like any other, never a reason to wait.
  int rc = sqlite3_backup_step(backup, kSnapshotPagesPerStep);
  while (rc == SQLITE_OK) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rc = sqlite3_backup_step(backup, kSnapshotPagesPerStep);
  }
  // Called after a failed step as well, since it frees the backup object that still uses both
  // connections. The result is judged from `rc`, where SQLITE_DONE means that the last page was
  // copied.
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return std::unexpected(db(DbError{rc, {}}));
  // Closed before the file is opened again, so that the sync and the size apply to the finished
  // copy.
  if (auto closed = dest.close(); !closed) return std::unexpected(db(closed.error()));
  tovrel::files::UniqueFd fd(::open(destination.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return relay_error("The backup cannot be read.");
  if (::fsync(fd.get()) != 0) return relay_error("The backup cannot be synced.");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return relay_error("The backup cannot be read.");
  return static_cast<std::uint64_t>(st.st_size);
}

// Reads a whole signed number and refuses anything beside it: " +42 " gives 42 and "-7" gives -7,
// while "12a", "++7", blank text and a value outside 64 bits give nothing.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // `std::from_chars` does not accept a leading plus, so one is taken off here; a second one is
  // refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// A write that would pass the page limit set by `set_max_bytes` ends in SQLITE_FULL, which callers
// can tell apart as `team_limit`. Other codes share one general message, so SQLite's own text does
// not reach them.
RelayError db(const DbError& error) {
  if (error.primary() == SQLITE_FULL) return RelayError{"team_limit", "The team's storage limit is reached."};
  return RelayError{std::string(kRelayError), "The team vault failed."};
}

tovrel::SecretBytes key_statement_for(std::string_view pragma_name, std::string_view value) {
  const auto quotes = static_cast<std::size_t>(std::count(value.begin(), value.end(), '\''));
  // "PRAGMA " + name + " = '" + the doubled value + "'": 12 fixed bytes.
  tovrel::SecretBytes text = tovrel::SecretBytes::with_capacity(12 + pragma_name.size() + value.size() + quotes);
  text.append("PRAGMA ");
  text.append(pragma_name);
  text.append(" = '");
  for (char c : value) {
    text.push_back(static_cast<std::uint8_t>(c));
    if (c == '\'') text.push_back('\'');
  }
  text.push_back('\'');
  return text;
}

// Options are compared as whole strings, in the form SQLite lists them, without the SQLITE_
// prefix. Two must be present and two absent, so a build that can load extensions or was built
// with USE_URI is refused.
bool build_options_ok(const std::vector<std::string>& options) {
  const auto has = [&](std::string_view o) { return std::find(options.begin(), options.end(), o) != options.end(); };
  return has("OMIT_LOAD_EXTENSION") && has("DEFAULT_LOOKASIDE=0,0") && !has("ENABLE_LOAD_EXTENSION") &&
         !has("USE_URI");
}

// Asks the library in use rather than trusting the build. Both open functions call it first, so a
// keyed file's key is not handed to a library that fails the check.
RelayStatus require_build_options(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA compile_options");
  if (!stmt) return std::unexpected(db(stmt.error()));
  std::vector<std::string> options;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) break;
    options.push_back(stmt->column_text(0));
  }
  if (!build_options_ok(options)) {
    return relay_error("This SQLite build lacks the required flags (see cmake/TovrelDeps.cmake).");
  }
  return {};
}

RelayResult<std::int64_t> pragma_i64(Connection& conn, std::string_view pragma) {
  const std::string sql = fmt::format("PRAGMA {}", pragma);
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (*row) {
    if (stmt->column_type(0) == SQLITE_INTEGER) return stmt->column_int(0);
    if (stmt->column_type(0) == SQLITE_TEXT) {
      if (auto value = signed_decimal(stmt->column_text(0))) return *value;
    }
  }
  return relay_error("A vault setting cannot be read.");
}

// Must run outside a transaction, where SQLite would ignore the `foreign_keys` setting. That
// setting belongs to the connection and not to the file, so each newly opened connection needs it
// again.
RelayStatus finish_open(Connection& conn) {
  if (auto ok = exec(conn, "PRAGMA secure_delete = ON"); !ok) return ok;
  if (auto ok = exec(conn, "PRAGMA foreign_keys = ON"); !ok) return ok;
  auto stmt = conn.prepare("PRAGMA journal_mode = DELETE");
  if (!stmt) return std::unexpected(db(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  // SQLite reports a journal mode it could not change by answering with the old one, not by
  // failing, so the answer itself is compared.
  if (!*row || !equals_ignoring_case(stmt->column_text(0), "delete")) {
    return relay_error("The vault journal mode is not DELETE.");
  }
  return {};
}

// The order of the steps matters: the build checks and memory protection come before the key, the
// key before the cipher settings, and those before the first read, which already needs them. The
// path is not checked here; callers do that.
RelayResult<Connection> open_keyed_with(const fs::path& path, std::string_view key, OpenMode mode) {
  // Every early return drops, and so closes, the connection.
  auto conn = open_conn(path, mode, "The vault cannot be opened.");
  if (!conn) return conn;
  if (auto ok = require_build_options(*conn); !ok) return std::unexpected(ok.error());
  if (auto ok = enable_defensive(*conn); !ok) return std::unexpected(ok.error());
  if (auto ok = exec(*conn, "PRAGMA cipher_memory_security = ON"); !ok) return std::unexpected(ok.error());
  auto security = pragma_i64(*conn, "cipher_memory_security");
  if (!security) return std::unexpected(security.error());
  if (*security != 1) return relay_error("SQLCipher memory security is not on.");
  {
    // The block ends the life of the statement, and the copy of the key in it, as soon as it has
    // run.
    const tovrel::SecretBytes keying = key_statement_for("key", key);
    if (auto ok = conn->exec_secret(keying); !ok) return std::unexpected(db(ok.error()));
  }
  if (auto ok = exec(*conn,
                     "PRAGMA cipher_page_size = 4096; PRAGMA kdf_iter = 256000; "
                     "PRAGMA cipher_hmac_algorithm = HMAC_SHA512; PRAGMA cipher_kdf_algorithm = PBKDF2_HMAC_SHA512;");
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = exec(*conn, "PRAGMA temp_store = MEMORY"); !ok) return std::unexpected(ok.error());
  // Giving a key does not test it. This first read has to decrypt the file, so a wrong key or a
  // foreign file shows up here; a new empty file passes.
  if (!conn->exec("SELECT count(*) FROM sqlite_master")) {
    return relay_error("The vault key is wrong, or the file is not a team vault.");
  }
  auto page_size = pragma_i64(*conn, "cipher_page_size");
  if (!page_size) return std::unexpected(page_size.error());
  auto iterations = pragma_i64(*conn, "kdf_iter");
  if (!iterations) return std::unexpected(iterations.error());
  // The values in force are compared with the constants that `derive` and the page limits rely on,
  // so a mismatch fails at the open.
  if (*page_size != kPageSize || *iterations != kKdfIterations) {
    return relay_error("The vault has unexpected cipher parameters.");
  }
  if (auto ok = finish_open(*conn); !ok) return std::unexpected(ok.error());
  return conn;
}

RelayResult<Connection> open_plain_conn_with(const fs::path& path, OpenMode mode) {
  auto conn = open_conn(path, mode, "The file cannot be opened.");
  if (!conn) return conn;
  if (auto ok = require_build_options(*conn); !ok) return std::unexpected(ok.error());
  if (auto ok = enable_defensive(*conn); !ok) return std::unexpected(ok.error());
  if (auto ok = exec(*conn, "PRAGMA temp_store = MEMORY"); !ok) return std::unexpected(ok.error());
  // Opening reads nothing yet. This first read finds out whether the content is plain SQLite, so
  // an encrypted file is refused here.
  if (!conn->exec("SELECT count(*) FROM sqlite_master")) {
    return relay_error("The file is not a plain SQLite file of the relay.");
  }
  if (auto ok = finish_open(*conn); !ok) return std::unexpected(ok.error());
  return conn;
}

// A folder that exists already is no error and gets its private mode set again.
RelayStatus prepare_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return relay_error("The data directory cannot be created.");
  if (::chmod(dir.c_str(), tovrel::files::kPrivateDirMode) != 0) {
    return relay_error("The data directory mode cannot be set to 0700.");
  }
  return {};
}

// Gives the first reason that forbids plain files, or success when none applies. The environment
// is asked besides the configuration, and a variable that is set refuses even if its value is
// empty.
RelayStatus plain_allowed(const config::RelayConfig& config) {
  const char* reason = nullptr;
  if (!config.connect.connect_mode) {
    reason = "the relay is not in connect mode.";
  } else if (!config.master_key.empty()) {
    reason = "a master key is set.";
  } else if (std::getenv("TOVREL_RELAY_KEY") != nullptr || std::getenv("TOVREL_RELAY_KEY_FILE") != nullptr) {
    reason = "TOVREL_RELAY_KEY or TOVREL_RELAY_KEY_FILE is set.";
  } else {
    return {};
  }
  return relay_error(
      fmt::format("A plain file is opened only in TOVREL_RELAY_MODE=connect without a master key: {}", reason));
}

// Copies a regular file's bytes to a new private file and returns how many there were. Neither
// path may end in a symbolic link, and an existing destination is refused.
RelayResult<std::uint64_t> copy_private(const fs::path& source, const fs::path& destination) {
  tovrel::files::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return relay_error("A file to back up cannot be read.");
  tovrel::files::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              tovrel::files::kPrivateFileMode));
  if (!out.valid()) return relay_error("A backup file cannot be created.");
  // The mode given to `open` is reduced by the process's umask; this sets it exactly.
  if (::fchmod(out.get(), tovrel::files::kPrivateFileMode) != 0) {
    return relay_error("The backup file mode cannot be set to 0600.");
  }
  std::vector<char> buffer(1 << 16);
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return relay_error("A file cannot be copied to the backup.");
    if (n == 0) break;
    // A write may take fewer bytes than it was given, so the rest is sent from where it stopped.
    // Of 65536 bytes with 40000 taken, the next call offers the last 25536. A write of 0 counts as
    // a failure, or the loop could spin without progress.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return relay_error("A file cannot be copied to the backup.");
      done += w;
    }
    copied += static_cast<std::uint64_t>(n);
  }
  if (::fsync(out.get()) != 0) return relay_error("A backup file cannot be written to disk.");
  return copied;
}

// The file is created before SQLite opens it, so it has mode 0600 before a page reaches it and an
// existing file is refused. The copy is encrypted under `key` and not under the source's.
RelayResult<std::uint64_t> snapshot_on(Connection& source, const fs::path& destination, std::string_view key) {
  if (auto ok = create_backup_file(destination); !ok) return std::unexpected(ok.error());
  auto dest = open_keyed_with(destination, key, OpenMode::ReadWrite);
  if (!dest) return std::unexpected(dest.error());
  return finish_snapshot(source, destination, std::move(*dest));
}

// The rule for plain files is asked before the destination is created, so a refusal leaves no file
// behind.
RelayResult<std::uint64_t> snapshot_plain_on(Connection& source, const fs::path& destination,
                                             const config::RelayConfig& config) {
  if (auto ok = plain_allowed(config); !ok) return std::unexpected(ok.error());
  if (auto ok = create_backup_file(destination); !ok) return std::unexpected(ok.error());
  auto dest = open_plain_conn_with(destination, OpenMode::ReadWrite);
  if (!dest) return std::unexpected(dest.error());
  return finish_snapshot(source, destination, std::move(*dest));
}

RelayResult<StoreHandle> Store::open_at(const fs::path& path, std::string_view key) {
  return open_keyed_file(path, key, OpenMode::ReadWrite);
}

RelayResult<StoreHandle> Store::open_read_only(const fs::path& path, std::string_view key) {
  return open_keyed_file(path, key, OpenMode::ReadOnly);
}

RelayResult<StoreHandle> Store::create_at(const fs::path& path, std::string_view key, const char* schema_sql,
                                          const FirstRows& first, NewFile kind) {
  if (auto ok = prepare_dir(path.parent_path()); !ok) return std::unexpected(ok.error());
  constexpr const char* kConflict = "The vault file already exists. Refusing to create it again.";
  // This look answers the usual case early. When two creators race past it, the exclusive create
  // below decides, and the loser gets the same conflict.
  if (path_exists(path)) return tovrel::fail("conflict", kConflict);
  if (auto ok = create_exclusive(path, kConflict, "The vault file cannot be created."); !ok) {
    return std::unexpected(ok.error());
  }
  // Page size 0 leaves the file with the cipher page size set in `open_keyed_with`.
  return fill_new(path, open_keyed_with(path, key, OpenMode::ReadWrite), schema_sql, first, kind, 0);
}

RelayResult<StoreHandle> Store::open_plain(const fs::path& path, const config::RelayConfig& config) {
  if (auto ok = plain_allowed(config); !ok) return std::unexpected(ok.error());
  return open_plain_file(path, OpenMode::ReadWrite);
}

// Differs from `create_at` in asking `plain_allowed` first, before a folder or file is touched,
// and in the page size it may choose.
RelayResult<StoreHandle> Store::create_plain(const fs::path& path, const config::RelayConfig& config,
                                             const char* schema_sql, const FirstRows& first, NewFile kind) {
  if (auto ok = plain_allowed(config); !ok) return std::unexpected(ok.error());
  if (auto ok = prepare_dir(path.parent_path()); !ok) return std::unexpected(ok.error());
  if (auto ok = create_exclusive(path, "The file already exists. Refusing to create it again.",
                                 "The file cannot be created.");
      !ok) {
    return std::unexpected(ok.error());
  }
  // Only team stores are made unnamed, and only they take the small pages.
  return fill_new(path, open_plain_conn_with(path, OpenMode::ReadWrite), schema_sql, first, kind,
                  kind == NewFile::unnamed ? kPlainTeamPageSize : 0);
}

RelayResult<StoreHandle> Store::open_read_only_plain(const fs::path& path, const config::RelayConfig& config) {
  if (auto ok = plain_allowed(config); !ok) return std::unexpected(ok.error());
  return open_plain_file(path, OpenMode::ReadOnly);
}

RelayResult<StoreHandle> Store::open_plain_read_only_unchecked(const fs::path& path) {
  return open_plain_file(path, OpenMode::ReadOnly);
}

namespace {

// A reader that meets a write holding the file gives up after this and reads on the writer's
// connection instead, once the write is done; the writer waits for readers at most this long
// (they hold the file for a few statements).
constexpr int kReaderBusyMs = 50;
constexpr int kWriterBusyMs = 10000;

RelayStatus step_prepared(Connection& conn, const char* sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  if (auto done = stmt->step(); !done) return std::unexpected(db(done.error()));
  return {};
}

// Whether `key` is SQLCipher's raw form of a 32-byte key, "x'<64 hex digits>'", which the
// engine takes as it stands (with the salt from the file) instead of deriving from it.
bool is_raw_key(std::string_view key) {
  // Two characters of prefix, 64 digits and the closing quote make 67. The longer form that
  // carries a salt does not match.
  if (key.size() != 67 || !key.starts_with("x'") || !key.ends_with('\'')) return false;
  return std::all_of(key.begin() + 2, key.end() - 1, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

namespace {

// SQLCipher's raw form "x'<key hex><salt hex>'"; without a salt the engine reads the file's.
tovrel::SecretBytes raw_form(const tovrel::SecretBytes& derived, std::span<const std::uint8_t> salt) {
  // A derived key of 32 bytes without a salt gives 3 + 64 = 67 characters, the length `is_raw_key`
  // expects. Each byte becomes two digits, high half first: 0x3f is written as 3f.
  constexpr std::string_view kDigits = "0123456789abcdef";
  tovrel::SecretBytes raw = tovrel::SecretBytes::with_capacity(3 + 2 * (derived.size() + salt.size()));
  raw.append("x'");
  const auto hex = [&](std::uint8_t byte) {
    raw.push_back(static_cast<std::uint8_t>(kDigits[byte >> 4]));
    raw.push_back(static_cast<std::uint8_t>(kDigits[byte & 0xf]));
  };
  for (const std::uint8_t byte : derived.bytes()) hex(byte);
  for (const std::uint8_t byte : salt) hex(byte);
  raw.push_back('\'');
  return raw;
}

// The key SQLCipher derives from the passphrase and a file's salt, with the fixed settings.
RelayResult<tovrel::SecretBytes> derive(std::string_view key, std::span<const std::uint8_t> salt) {
  // Hash, iterations and length must match what `open_keyed_with` sets on the connection.
  // Otherwise the raw key would not open a file made with the passphrase.
  auto derived = tovrel::crypto::pbkdf2_hmac_sha512(tovrel::crypto::view(key), salt,
                                                    static_cast<std::uint32_t>(kKdfIterations), 32);
  if (!derived) return relay_error("The vault cannot be opened.");
  return std::move(*derived);
}

}  // namespace

RelayResult<tovrel::SecretBytes> raw_key_of(const fs::path& path, std::string_view key) {
  // Not blocking: a FIFO in the file's place fails the read here instead of hanging the open.
  tovrel::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // SQLCipher stores the salt unencrypted at the start of the file. A file shorter than the salt,
  // such as one just created and still empty, fails here.
  std::uint8_t salt[kSaltBytes] = {};
  if (!fd.valid() || ::pread(fd.get(), salt, sizeof salt, 0) != static_cast<ssize_t>(sizeof salt)) {
    return relay_error("The vault cannot be opened.");
  }
  auto derived = derive(key, salt);
  if (!derived) return std::unexpected(derived.error());
  return raw_form(*derived, {});
}

// Derives once and returns two forms of the same key. The first carries the new salt and is for
// creating the file; the second leaves it out and is for later opens, when the file supplies it.
RelayResult<NewFileKey> new_file_key(std::string_view key) {
  std::uint8_t salt[kSaltBytes] = {};
  if (!tovrel::fill_random(salt)) return relay_error("The vault file cannot be created.");
  auto derived = derive(key, salt);
  if (!derived) return std::unexpected(derived.error());
  return NewFileKey{raw_form(*derived, salt), raw_form(*derived, {})};
}

RelayStatus Store::begin(Connection& conn) { return step_prepared(conn, "BEGIN"); }

// True means that a read transaction is open and `end_read` must follow; on false nothing is left
// open.
bool Store::begin_read(Connection& conn) {
  if (!begin(conn)) return false;
  // Reading the schema cookie takes the file's shared lock now, so that the body never
  // meets a busy file halfway.
  if (!step_prepared(conn, "PRAGMA schema_version")) {
    end_read(conn);
    return false;
  }
  return true;
}

void Store::end_read(Connection& conn) {
  // An error can make SQLite end the transaction by itself, and a ROLLBACK without one would fail,
  // so autocommit is asked first. A read has nothing to commit.
  if (sqlite3_get_autocommit(conn.handle()) == 0) (void)step_prepared(conn, "ROLLBACK");
}

RelayStatus Store::keep_readers(const fs::path& path, std::optional<std::string_view> key) {
  return start_readers(path, key, true);
}

RelayStatus Store::add_readers(const fs::path& path, std::optional<std::string_view> key) {
  return start_readers(path, key, false);
}

// Records what `open_file` needs to open this file again. The two methods above differ in
// `closable`: with `keep_readers` the writing connection may be closed for room too, with
// `add_readers` it stays open. The two mutexes are taken one after the other here, not nested.
RelayStatus Store::start_readers(const fs::path& path, std::optional<std::string_view> key, bool closable) {
  std::int64_t cache_kib = 0;
  {
    std::lock_guard lock(mutex_);
    sqlite3_busy_timeout(conn_.handle(), kWriterBusyMs);
    auto cache = pragma_i64(conn_, "cache_size");
    if (!cache) return std::unexpected(cache.error());
    cache_kib = *cache;
  }
  {
    std::lock_guard lock(readers_mutex_);
    Readers readers;
    readers.path = path;
    // A key already in raw form is stored as such, which spares `open_file` the slow derivation.
    // Without a key both stay empty and the file is opened as plain.
    if (key && is_raw_key(*key)) {
      readers.raw_key.emplace(*key);
    } else if (key) {
      readers.key.emplace(*key);
    }
    readers.cache_kib = cache_kib;
    readers_.emplace(std::move(readers));
  }
  if (!closable) return {};
  // Counted, and closable, only once it can be opened again.
  std::lock_guard lock(mutex_);
  // A second call must not count the writing connection twice.
  if (closable_) return {};
  closable_ = true;
  last_use_.store(steady_now_ns(), std::memory_order_relaxed);
  OpenStores::instance().opened(*this, conn_.handle() != nullptr ? 1 : 0);
  return {};
}

// Opens another connection to the store's file for the writer or a reader. Path and key are copied
// under `readers_mutex_` and used after it is released, so a slow derivation or open does not hold
// up readers being lent and returned.
RelayResult<Connection> Store::open_file(OpenMode mode) {
  fs::path path;
  std::optional<tovrel::SecretBytes> key;
  bool raw = false;
  {
    std::lock_guard lock(readers_mutex_);
    if (!readers_) return relay_error("The team vault failed.");
    path = readers_->path;
    if (readers_->raw_key) {
      key.emplace(readers_->raw_key->clone());
      raw = true;
    } else if (readers_->key) {
      key.emplace(readers_->key->clone());
    }
  }
  if (key && !raw) {
    // Derived once, outside the readers' lock: connections opened at once wait for the first
    // one's derivation rather than each run it again.
    std::lock_guard deriving(deriving_mutex_);
    std::optional<tovrel::SecretBytes> known;
    {
      // Looked up again now that `deriving_mutex_` is held: the thread that held it before may
      // have stored the raw key. `readers_mutex_` is taken inside `deriving_mutex_`, so the
      // opposite order would risk a deadlock.
      std::lock_guard lock(readers_mutex_);
      if (readers_->raw_key) known.emplace(readers_->raw_key->clone());
    }
    if (!known) {
      auto derived = raw_key_of(path, key->view());
      if (!derived) return std::unexpected(derived.error());
      known.emplace(derived->clone());
      std::lock_guard lock(readers_mutex_);
      readers_->raw_key.emplace(std::move(*derived));
    }
    key.emplace(std::move(*known));
  }
  // Never created again: a file removed under a closed store stays removed.
  if (auto ok = require_regular(path, kKeyedChecks); !ok) return std::unexpected(ok.error());
  return key ? open_keyed_with(path, key->view(), mode) : open_plain_conn_with(path, mode);
}

// Lends a reader, or returns null when the caller has to read on the writing connection. An idle
// reader is taken first; with none idle and fewer than `kReaders` open, a new one is made; only
// with the pool full does the call wait, for at most `wait`. A lent reader comes back through
// `give_back`.
std::unique_ptr<Connection> Store::take_reader(std::chrono::milliseconds wait) {
  // A file never opened yet is opened, and checked, by the writer's connection first.
  if (!first_opened_.load(std::memory_order_acquire)) return nullptr;
  const std::int64_t now = steady_now_ns();
  last_use_.store(now, std::memory_order_relaxed);
  last_reader_use_.store(now, std::memory_order_relaxed);
  std::int64_t cache = 0;
  {
    std::unique_lock lock(readers_mutex_);
    if (!readers_) return nullptr;
    if (readers_->idle.empty() && readers_->open >= kReaders) {
      (void)reader_given_back_.wait_for(
          lock, wait, [&] { return !readers_->idle.empty() || readers_->open < kReaders; });
    }
    if (!readers_->idle.empty()) {
      // The reader returned last goes out first, as its page cache is the most recent.
      auto reader = std::move(readers_->idle.back());
      readers_->idle.pop_back();
      return reader;
    }
    if (readers_->open >= kReaders) return nullptr;
    // The place is taken before the lock is released, so threads that open readers at the same
    // time cannot pass `kReaders` together. A failed open returns it through `close_unopened`.
    ++readers_->open;
    cache = readers_->cache_kib;
  }
  auto conn = open_file(OpenMode::ReadOnly);
  if (conn) {
    sqlite3_busy_timeout(conn->handle(), kReaderBusyMs);
    if (auto sized = conn->exec(fmt::format("PRAGMA cache_size = {}", cache).c_str()); !sized) {
      conn = std::unexpected(db(sized.error()));
    }
  }
  if (!conn) {
    close_unopened();
    return nullptr;
  }
  // Reported with none of the store's locks held, because making room takes other stores' locks.
  OpenStores::instance().opened(*this, 1);
  return std::make_unique<Connection>(std::move(*conn));
}

namespace {

// Limits and counts of pages are in pages of `kPageSize`, whatever the file's own page size
// (smaller in a plain team store): the file's own pages in one of them.
RelayResult<std::uint64_t> own_pages_per_page(Connection& conn) {
  auto size = pragma_i64(conn, "page_size");
  if (!size) return std::unexpected(size.error());
  // A plain team store with pages of 1024 bytes has 4096 / 1024 = 4 of its own in one counted
  // page. A size that is larger, equal or no divisor counts one for one.
  if (*size <= 0 || *size >= kPageSize || kPageSize % *size != 0) return 1;
  return static_cast<std::uint64_t>(kPageSize / *size);
}

// Sets the file's page limit from one in pages of `kPageSize`.
RelayStatus set_page_limit(Connection& conn, std::uint64_t pages) {
  auto per = own_pages_per_page(conn);
  if (!per) return std::unexpected(per.error());
  // A limit of 100 pages becomes 400 in a file with 1024-byte pages. The bound is compared by
  // division, so the product cannot overflow before it is capped.
  const std::uint64_t own = pages >= kMaxPageCount / *per ? kMaxPageCount : pages * *per;
  // The assignment answers with the limit now in force. SQLite does not set it below the pages the
  // file already has, so a larger file keeps its size as the limit and cannot grow.
  auto answer = pragma_i64(conn, fmt::format("max_page_count = {}", own));
  if (!answer) return std::unexpected(answer.error());
  return {};
}

}  // namespace

// Makes sure the writing connection is there; the caller holds `mutex_`. With the file open it
// just renews the time of use, which keeps the store from being picked as the least recently used.
// The new connection gets its settings before it is put in place, so a failure up to there leaves
// the store closed.
RelayStatus Store::open_locked() {
  last_use_.store(steady_now_ns(), std::memory_order_relaxed);
  if (conn_.handle() != nullptr) return {};
  if (!closable_) return relay_error("The team vault failed.");
  auto conn = open_file(OpenMode::ReadWrite);
  if (!conn) return std::unexpected(conn.error());
  // What the connection had been given before it closed.
  sqlite3_busy_timeout(conn->handle(), kWriterBusyMs);
  std::int64_t cache = 0;
  {
    std::lock_guard lock(readers_mutex_);
    cache = readers_->cache_kib;
  }
  // Zero means that no size was recorded, and the connection keeps its default. The same holds for
  // the page limit below.
  if (cache != 0) {
    if (auto sized = conn->exec(fmt::format("PRAGMA cache_size = {}", cache).c_str()); !sized) {
      return std::unexpected(db(sized.error()));
    }
  }
  if (max_pages_ != 0) {
    if (auto limited = set_page_limit(*conn, max_pages_); !limited) return limited;
  }
  conn_ = std::move(*conn);
  // The change counter belongs to the connection and starts afresh. Keeping the old mark would
  // make `note_writes` compare two unrelated counters.
  changes_noted_ = sqlite3_total_changes64(conn_.handle());
  OpenStores::instance().opened(*this, 1);
  if (!first_opened_.load(std::memory_order_relaxed)) {
    // A failed step closes the file again, so the next operation opens it and resumes with that
    // step. `note_writes` comes before the close because the change counter goes with the
    // connection, and steps committed before the failed one have written.
    if (auto ok = run_first_open(); !ok) {
      note_writes();
      (void)conn_.close();
      OpenStores::instance().closed(*this, 1);
      return ok;
    }
  }
  return {};
}

// Runs the waiting steps in order, each in a transaction of its own. A step is removed after its
// commit, so after a failure the finished ones do not run again and the failed one is still first.
RelayStatus Store::run_first_open() {
  while (!first_open_.empty()) {
    if (auto begun = conn_.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(db(begun.error()));
    RelayStatus ran = first_open_.front()(conn_);
    if (ran) {
      if (auto committed = conn_.exec("COMMIT"); !committed) ran = std::unexpected(db(committed.error()));
    }
    rollback_if_open();
    if (!ran) return ran;
    first_open_.erase(first_open_.begin());
  }
  // Pairs with the acquire load in `take_reader`: readers are lent once the last step has
  // committed.
  first_opened_.store(true, std::memory_order_release);
  return {};
}

void Store::on_first_open(FirstOpen step) {
  std::lock_guard lock(mutex_);
  // Added at the end, so steps run in the order they were given. The flag then goes false and no
  // further reader is lent until the step has run.
  first_open_.push_back(std::move(step));
  first_opened_.store(false, std::memory_order_release);
  // A file open now has had its first open: the step runs on it at once.
  if (conn_.handle() != nullptr) (void)run_first_open();
}

// Builds a store without touching its file. No key is recorded, so `open_file` opens it as plain,
// and `check` runs at the first operation that needs the file. It is not counted in `OpenStores`
// until then.
StoreHandle Store::make_unopened(const fs::path& path, FirstOpen check) {
  auto store = std::make_shared<Store>(Connection{});
  Readers readers;
  readers.path = path;
  store->readers_.emplace(std::move(readers));
  store->first_open_.push_back(std::move(check));
  store->first_opened_.store(false, std::memory_order_release);
  store->closable_ = true;
  return store;
}

// Closes the idle readers and, if `writer` is set, the writing connection, and returns how many
// for the caller to subtract. `OpenStores` calls it under its own mutex. Readers out on loan are
// left alone.
std::size_t Store::close_for_room(bool writer) {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(readers_mutex_);
    if (readers_) {
      idle.swap(readers_->idle);
      // `open` counts idle and lent readers together. With 3 open and 2 idle, 1 remains and two
      // places are free.
      readers_->open -= idle.size();
    }
  }
  std::size_t closed = idle.size();
  // The connections are closed after `readers_mutex_` is released, so reads do not wait for it.
  idle.clear();
  if (closed != 0) reader_given_back_.notify_all();  // their places may be taken again
  if (!writer) return closed;
  // Must not block: a thread inside an operation can hold `mutex_` while it waits in
  // `OpenStores::opened` for the mutex held here, and both would wait forever. A store in use
  // keeps its writing connection.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (lock.owns_lock() && closable_ && conn_.handle() != nullptr) {
    note_writes();
    (void)conn_.close();
    ++closed;
  }
  return closed;
}

void Store::unopened_fatal(const RelayError& error) {
  std::fprintf(stderr, "tovrel relay: a closed store cannot be opened again for a caller that cannot be told: %s\n",
               error.message.c_str());
  std::abort();
}

// Tells about the writing connection alone; readers may be open either way. It waits for an
// operation that is running.
bool Store::is_open() {
  std::lock_guard lock(mutex_);
  return conn_.handle() != nullptr;
}

// Goes through `OpenStores` instead of calling `close_for_room` directly, so that the closing and
// the count change under one mutex.
std::size_t Store::close_files() { return OpenStores::instance().close(*this); }

// Returns the place `take_reader` reserved for a reader that could not be opened. Without it,
// failed opens would use up the pool.
void Store::close_unopened() {
  {
    std::lock_guard lock(readers_mutex_);
    --readers_->open;
  }
  reader_given_back_.notify_one();  // its place may be taken by a waiting read
}

// The reader stays open and keeps its place in `open`; it just becomes idle.
void Store::give_back(std::unique_ptr<Connection> reader) {
  {
    std::lock_guard lock(readers_mutex_);
    readers_->idle.push_back(std::move(reader));
  }
  reader_given_back_.notify_one();
}

namespace {
// Write epochs are drawn from one counter, so that a store opened at a closed one's address
// never repeats its values.
std::atomic<std::uint64_t> last_epoch{0};
// The values start at 1. Relaxed order is enough, since uniqueness needs no more than the atomic
// addition.
std::uint64_t next_epoch() { return last_epoch.fetch_add(1, std::memory_order_relaxed) + 1; }
}  // namespace

Store::Store(Connection conn)
    : conn_(std::move(conn)), epoch_(next_epoch()) {
  // Changes made before the store took the connection over, such as filling a new file, are taken
  // as already noted.
  if (conn_.handle() != nullptr) changes_noted_ = sqlite3_total_changes64(conn_.handle());
}

// Moves the epoch on when rows have changed on the writing connection since the last call, so an
// unchanged epoch means no write was noted. It has to run before that connection closes, or the
// count of its last changes is lost.
void Store::note_writes() {
  if (conn_.handle() == nullptr) return;
  const std::int64_t changes = sqlite3_total_changes64(conn_.handle());
  if (changes == changes_noted_) return;
  changes_noted_ = changes;
  epoch_.store(next_epoch(), std::memory_order_release);
}

// The writer thread finishes what is queued before it ends, so the join comes while the store's
// members still exist. `forget` comes after it, because those last writes can open the file and
// count it again.
Store::~Store() {
  {
    std::lock_guard lock(queue_mutex_);
    // Set under the mutex, so the thread cannot miss it between testing its condition and going to
    // sleep.
    queue_closing_ = true;
  }
  queue_work_.notify_all();
  if (queue_writer_.joinable()) queue_writer_.join();
  OpenStores::instance().forget(*this);
}

// Hands a write to the store's own thread and returns without waiting for its commit; a failure is
// told through `failed`. The thread is started by the first write, so a store that queues nothing
// has none.
void Store::queue(QueuedWrite write, std::function<void()> failed) {
  std::unique_lock lock(queue_mutex_);
  // Writes being committed count as well as those waiting. With `kQueued` of them unfinished the
  // caller waits here, which bounds the memory they hold.
  queue_progress_.wait(lock, [&] { return queued_count_.load() - finished_count_.load() < kQueued; });
  if (!queue_writer_.joinable()) {
    try {
      queue_writer_ = tovrel::NamedThread("relay-store-writer", [this] { write_queued(); });
    } catch (const std::system_error&) {
      // No thread to hand it to: the caller writes it, after what was queued before.
      lock.unlock();
      // Written straight from here, this one enters neither counter, so `wait_for_queued` has
      // nothing to wait for on its account.
      std::vector<Queued> alone;
      alone.push_back(Queued{std::move(write), std::move(failed)});
      std::lock_guard store_lock(mutex_);
      write_batch(alone);
      return;
    }
  }
  queued_.push_back(Queued{std::move(write), std::move(failed)});
  queued_count_.fetch_add(1, std::memory_order_release);
  lock.unlock();
  queue_work_.notify_one();
}

// Returns once the writes queued before the call are done, failed ones included. The target is
// fixed on entry: with 12 queued and 9 finished it waits for 12, and a 13th arriving meanwhile
// does not prolong it.
void Store::wait_for_queued() {
  if (finished_count_.load(std::memory_order_acquire) == queued_count_.load(std::memory_order_acquire)) return;
  std::unique_lock lock(queue_mutex_);
  const std::uint64_t target = queued_count_.load();
  queue_progress_.wait(lock, [&] { return finished_count_.load() >= target; });
}

// The writer thread's loop. It takes whatever is waiting as one batch, so writes that pile up
// during a commit share the next one. The queue is unlocked while the batch is written, so callers
// can go on adding.
void Store::write_queued() {
  std::unique_lock lock(queue_mutex_);
  while (true) {
    queue_work_.wait(lock, [&] { return queue_closing_ || !queued_.empty(); });
    // Closing alone does not end the loop: it leaves when the queue is empty too, so queued writes
    // are not dropped.
    if (queued_.empty()) return;  // closing, and nothing is left
    std::vector<Queued> batch(std::make_move_iterator(queued_.begin()), std::make_move_iterator(queued_.end()));
    queued_.clear();
    lock.unlock();
    {
      std::lock_guard store_lock(mutex_);
      write_batch(batch);
    }
    const std::size_t done = batch.size();
    batch.clear();  // what the writes held goes before their callers hear of them
    lock.lock();
    // Advanced under the mutex, so a waiter that has just tested its condition cannot miss the
    // wake-up.
    finished_count_.fetch_add(done, std::memory_order_release);
    queue_progress_.notify_all();
  }
}

// Tries the batch in one transaction and, if that fails, each write by itself. With three writes
// of which the second fails, the first and third are committed alone and the second's `failed` is
// called. A write can therefore run twice and must allow for it.
void Store::write_batch(std::vector<Queued>& batch) {
  const auto write_all = [](std::span<Queued> writes) {
    return [writes](Connection& conn) -> RelayStatus {
      for (auto& queued : writes) {
        if (auto ok = queued.write(conn); !ok) return ok;
      }
      return {};
    };
  };
  if (tx_locked(write_all(batch))) return;
  // One write that fails must not take the others with it.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // A batch of one has just failed by itself and is not tried again. `failed` runs on the
    // writing thread with `mutex_` held.
    if (batch.size() > 1 && tx_locked(write_all(std::span(batch).subspan(i, 1)))) continue;
    if (batch[i].failed) batch[i].failed();
  }
}

// Runs the caller's body in a commit shared with others and returns when it is done. One waiting
// caller leads and commits what has gathered, and the rest sleep; bodies that arrive meanwhile
// form the next group. Queued writes go first, so the body sees what its caller queued earlier.
void Store::run_grouped(GroupedBody& member) {
  wait_for_queued();
  std::unique_lock lock(group_mutex_);
  // The list holds pointers to objects their callers own. They stay valid because no caller leaves
  // before its body is marked done.
  grouped_.push_back(&member);
  while (!member.done) {
    if (group_leading_) {
      group_done_.wait(lock);
      continue;
    }
    // Whoever finds no commit on its way takes every body waiting, its own among them.
    group_leading_ = true;
    std::vector<GroupedBody*> bodies;
    bodies.swap(grouped_);
    // Released during the commit, so that new bodies can join the next group.
    lock.unlock();
    {
      std::lock_guard store_lock(mutex_);
      commit_group(bodies);
    }
    lock.lock();
    for (auto* body : bodies) body->done = true;
    group_leading_ = false;
    group_done_.notify_all();
  }
}

void Store::commit_group(std::span<GroupedBody*> bodies) {
  const NoteWrites noted{*this};
  // A single body goes straight to `commit_alone`, without a savepoint. If the shared commit
  // fails, the bodies run again one by one, so a body must be able to run twice.
  if (bodies.size() > 1 && commit_together(bodies)) return;
  for (auto* body : bodies) commit_alone(*body);
}

// Results of an earlier attempt are cleared first, as the body may be on its second run. An
// exception is stored for the body's own caller: thrown from here it would unwind the leader, and
// the others would never be marked done.
bool Store::run_body(GroupedBody& member) {
  member.failed.reset();
  member.thrown = nullptr;
  try {
    return member.run(conn_);
  } catch (...) {
    member.thrown = std::current_exception();
    return false;
  }
}

// True means the shared COMMIT passed and each body's result stands, a failed one included. False
// leaves no transaction open, and the caller starts over with the bodies alone.
bool Store::commit_together(std::span<GroupedBody*> bodies) {
  if (!open_locked() || !conn_.exec("BEGIN IMMEDIATE")) return false;
  for (auto* body : bodies) {
    if (!conn_.exec("SAVEPOINT grouped")) break;
    const bool ok = run_body(*body);
    // An error that ends the whole transaction took the bodies before this one with it.
    if (sqlite3_get_autocommit(conn_.handle()) != 0) return false;
    // Undoes the failed body's changes and keeps those before it. ROLLBACK TO leaves the savepoint
    // in place, so RELEASE follows in both cases, or the next body's savepoint would nest inside
    // it.
    if (!ok && !conn_.exec("ROLLBACK TO grouped")) break;
    if (!conn_.exec("RELEASE grouped")) break;
    if (body == bodies.back()) {
      if (conn_.exec("COMMIT")) return true;
    }
  }
  rollback_if_open();
  return false;
}

// Gives one body its own transaction. Failures to open, begin or commit are put in
// `member.failed`; when the body returns false, what it or `run_body` recorded is left as it is.
void Store::commit_alone(GroupedBody& member) {
  member.failed.reset();
  if (auto opened = open_locked(); !opened) {
    member.failed = opened.error();
    return;
  }
  if (auto begun = conn_.exec("BEGIN IMMEDIATE"); !begun) {
    member.failed = db(begun.error());
    return;
  }
  if (run_body(member)) {
    auto committed = conn_.exec("COMMIT");
    // A COMMIT that fails can leave the transaction open, which would make the next BEGIN on this
    // connection fail. After a commit that passed this does nothing.
    rollback_if_open();
    if (!committed) member.failed = db(committed.error());
    return;
  }
  rollback_if_open();
}

void Store::rollback_if_open() {
  if (sqlite3_get_autocommit(conn_.handle()) == 0) (void)conn_.exec("ROLLBACK");
}

RelayResult<std::int64_t> Store::user_version() {
  return with([](Connection& conn) { return pragma_i64(conn, "user_version"); });
}

// SQLite reads a negative cache size as KiB and a positive one as pages, so 2048 KiB is stored and
// sent as -2048. At least 1 KiB is set. Readers already open keep the size they have.
RelayStatus Store::set_cache_kib(std::uint64_t kib) {
  const std::int64_t size = std::max<std::int64_t>(1, clamp_i64(kib));
  {
    std::lock_guard lock(readers_mutex_);
    if (readers_) readers_->cache_kib = -size;  // readers opened from now on
  }
  {
    // A closed file takes it when it opens again.
    std::lock_guard lock(mutex_);
    if (closable_ && conn_.handle() == nullptr) return {};
  }
  return with([&](Connection& conn) -> RelayStatus {
    auto stmt = conn.prepare(fmt::format("PRAGMA cache_size = -{}", size));
    if (!stmt) return std::unexpected(db(stmt.error()));
    if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
    return {};
  });
}

// Rounds up to whole pages of 4096 bytes: 10000 bytes give 2 pages and a remainder, so 3. A limit
// of 0 becomes one page, and no value means the largest count. The remainder is added after the
// division, so a huge limit cannot overflow.
RelayStatus Store::set_max_bytes(std::optional<std::uint64_t> bytes) {
  std::uint64_t pages = kMaxPageCount;
  if (bytes) {
    pages = *bytes / static_cast<std::uint64_t>(kPageSize) + (*bytes % static_cast<std::uint64_t>(kPageSize) != 0);
    pages = std::clamp<std::uint64_t>(pages, 1, kMaxPageCount);
  }
  {
    std::lock_guard lock(mutex_);
    if (closable_ && conn_.handle() == nullptr) {
      max_pages_ = pages;  // set on the file when it opens again
      return {};
    }
  }
  return with([&](Connection& conn) -> RelayStatus {
    if (auto limited = set_page_limit(conn, pages); !limited) return limited;
    // Remembered once the file has accepted it, so that `open_locked` can set the same limit on
    // the next connection.
    max_pages_ = pages;
    return {};
  });
}

// Free pages inside the file count as room and not as use. With 103 pages, 2 of them free, and 4
// to a counted page, 101 are used and give 26; a limit of 400 gives 100. Use is rounded up and the
// limit down, so the room left is not overstated.
RelayResult<Pages> Store::pages() {
  return with([](Connection& conn) -> RelayResult<Pages> {
    auto count = pragma_i64(conn, "page_count");
    if (!count) return std::unexpected(count.error());
    auto free = pragma_i64(conn, "freelist_count");
    if (!free) return std::unexpected(free.error());
    auto limit = pragma_i64(conn, "max_page_count");
    if (!limit) return std::unexpected(limit.error());
    auto per = own_pages_per_page(conn);
    if (!per) return std::unexpected(per.error());
    const std::uint64_t used = unsigned_of(*count - *free);
    return Pages{used / *per + (used % *per != 0), unsigned_of(*limit) / *per};
  });
}

}  // namespace tovrel_relay::server::store
