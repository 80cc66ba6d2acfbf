// The relay's handle on one database file: the directory "relay.db" and each team's store.
// A store is keyed (SQLCipher with fixed cipher settings, the normal form) or plain (only
// for a relay in connect mode without a master key). Every other module reads and writes a
// store through `tx` (one BEGIN IMMEDIATE transaction) or `with` (the bare connection).
//
// Thread-safety: a Store is shared by shared_ptr between threads; every operation takes
// the store's mutex for its whole duration (the connection has no engine mutex of its own).
// A team store also keeps a few read-only connections of its file for `read`, so that reads
// never queue behind the writer's mutex; the file stays in journal mode DELETE. Writes that
// must not hold up their caller go to the store's own writer thread (`queue`), which is
// started on the first and drains what is left when the store closes.
//
// A served team store (one that `keep_readers` was called on) closes its connections while
// nobody uses it, and when the process holds more store connections than its bound (see
// relay/store_teams/open_stores.hpp); its next operation opens the file again, with the key
// in the raw form it keeps, so callers never see the difference.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/secret.hpp"
#include "common/sqlite.hpp"
#include "common/thread.hpp"
#include "relay/config/relay_config.hpp"
#include "relay/error/relay_error.hpp"

namespace tovrel_relay::server::store {

namespace fs = std::filesystem;
using error::RelayError;
using error::RelayResult;
using error::RelayStatus;
using tovrel::sql::Connection;

// The relay error of a database failure: a full database or disk is the team's storage
// limit, every other failure "The team vault failed."; the engine's words are dropped.
RelayError db(const tovrel::sql::DbError& error);

class Store;
class OpenStores;
using StoreHandle = std::shared_ptr<Store>;

// The fixed cipher settings of every keyed file.
inline constexpr std::int64_t kPageSize = 4096;
inline constexpr std::int64_t kKdfIterations = 256000;
// The page limit of a store without a storage limit.
inline constexpr std::uint64_t kMaxPageCount = 4294967294ULL;
// Snapshots copy this many pages per step, with a 1 ms pause between steps.
inline constexpr int kSnapshotPagesPerStep = 128;

// How a new file's first transaction survives a crash: through its journal (a file that a
// start opens by its name), or, for a file that nothing names until it is complete and that a
// start removes while nothing names it (a team's store before its directory row), by one sync
// of the file and its folder at the end, with no journal written.
enum class NewFile { named, unnamed };

struct Pages {
  std::uint64_t in_use = 0;
  std::uint64_t limit = 0;
};

class Store {
 public:
  // Keyed files.
  static RelayResult<StoreHandle> open_at(const fs::path& path, std::string_view key);
  // The rows a new file starts with, written in the schema's own transaction.
  using FirstRows = std::function<RelayStatus(Connection&)>;
  static RelayResult<StoreHandle> create_at(const fs::path& path, std::string_view key, const char* schema_sql,
                                            const FirstRows& first = {}, NewFile kind = NewFile::named);
  static RelayResult<StoreHandle> open_read_only(const fs::path& path, std::string_view key);
  // Plain files, only where `plain_allowed` says so (the last one checks nothing but the file).
  static RelayResult<StoreHandle> open_plain(const fs::path& path, const config::RelayConfig& config);
  static RelayResult<StoreHandle> create_plain(const fs::path& path, const config::RelayConfig& config,
                                               const char* schema_sql, const FirstRows& first = {},
                                               NewFile kind = NewFile::named);
  static RelayResult<StoreHandle> open_read_only_plain(const fs::path& path, const config::RelayConfig& config);
  static RelayResult<StoreHandle> open_plain_read_only_unchecked(const fs::path& path);

  // Team store files at the current schema; `open_team` carries older files forward.
  static RelayResult<StoreHandle> create_team(const fs::path& path, std::string_view key, const FirstRows& first = {});
  static RelayResult<StoreHandle> create_team_plain(const fs::path& path, const config::RelayConfig& config,
                                                    const FirstRows& first = {});
  static RelayResult<StoreHandle> open_team(const fs::path& path, std::string_view key);
  static RelayResult<StoreHandle> open_team_plain(const fs::path& path, const config::RelayConfig& config);
  // A served plain team store (see `keep_readers`) whose file is opened by its first
  // operation, not here. The file must be at the current schema; the first open checks it.
  static RelayResult<StoreHandle> unopened_team_plain(const fs::path& path, const config::RelayConfig& config);
  // One migration step each, to the version in the name; a copy of the file comes first.
  RelayStatus migrate_v4(const fs::path& path);
  RelayStatus migrate_v5(const fs::path& path);
  RelayStatus migrate_v6(const fs::path& path);
  RelayStatus migrate_v7(const fs::path& path);
  RelayStatus migrate_v8(const fs::path& path);

  explicit Store(Connection conn);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Writes what is still queued before the connection closes.
  ~Store();

  // Runs `body(conn)` inside BEGIN IMMEDIATE ... COMMIT; a failed body or commit is rolled
  // back before the mutex is released. The body returns a RelayResult; a value that itself
  // carries a refusal commits like any other value. Queued writes come first (see `queue`).
  template <class F>
  auto tx(F&& body) -> std::invoke_result_t<F, Connection&> {
    wait_for_queued();
    std::lock_guard lock(mutex_);
    return tx_locked(std::forward<F>(body));
  }

  // As `tx`, for a body that only reads and writes this store's connection and may run
  // again: bodies that arrive while a commit is on its way share the next transaction, each
  // in a savepoint of its own (a failed body rolls back only its own), so that callers at
  // once pay one commit's syncs together. Each returns only once the commit that holds its
  // writes is on disk. When the shared transaction fails, each body runs again alone.
  template <class F>
  auto tx_grouped(F&& body) -> std::invoke_result_t<F, Connection&> {
    using R = std::invoke_result_t<F, Connection&>;
    std::optional<R> result;
    GroupedBody member;
    member.run = [&](Connection& conn) {
      result.emplace(body(conn));
      return result->has_value();
    };
    run_grouped(member);
    if (member.thrown) std::rethrow_exception(member.thrown);
    if (member.failed && (!result || result->has_value())) return unopened<R>(*member.failed);
    return std::move(*result);
  }

  // Runs `body(conn)` under the store's mutex without a transaction; its result unchanged.
  // Queued writes come first (see `queue`).
  template <class F>
  auto with(F&& body) -> std::invoke_result_t<F, Connection&> {
    wait_for_queued();
    std::lock_guard lock(mutex_);
    const NoteWrites noted{*this};
    if (auto opened = open_locked(); !opened) return unopened<std::invoke_result_t<F, Connection&>>(opened.error());
    return std::forward<F>(body)(conn_);
  }

  // A write that need not hold up its caller: `write(conn)` runs soon on the store's writer
  // thread, in the order queued, inside one transaction with whatever was queued beside it;
  // if that transaction fails, each of its writes is tried again alone, and `failed` runs
  // (on the writer thread) for each that fails again. Every `tx` and `with` that begins after
  // `queue` returned waits for the write first, so nothing that goes through them sees the
  // store without it. At most `kQueued` writes wait at once; a caller past that waits for
  // room, so a flood holds up its callers instead of growing memory. Never called while the
  // caller holds this store, nor from inside a write.
  using QueuedWrite = std::function<RelayStatus(Connection&)>;
  void queue(QueuedWrite write, std::function<void()> failed);
  // Returns once every write queued before the call has been made or has failed.
  void flush() { wait_for_queued(); }
  static constexpr std::size_t kQueued = 1024;

  // Runs `body(conn)` inside one read transaction (BEGIN ... ROLLBACK) and returns its
  // result: on the writer's connection when its mutex is free, else on one of the store's
  // read-only connections (opened on demand, at most `kReaders`). When all of those are busy
  // the read waits for the first one given back, up to `kReaderWait`; only past that, or
  // when a write holds the file, does it wait for the writer. The body only reads, and calls
  // no other operation of any store.
  template <class F>
  auto read(F&& body) -> std::invoke_result_t<F, Connection&> {
    using R = std::invoke_result_t<F, Connection&>;
    {
      std::unique_lock lock(mutex_, std::try_to_lock);
      if (lock.owns_lock()) {
        if (auto opened = open_locked(); !opened) return unopened<R>(opened.error());
        return read_on(conn_, body);
      }
    }
    if (auto reader = take_reader(kReaderWait)) {
      if (begin_read(*reader)) {
        auto result = body(*reader);
        end_read(*reader);
        give_back(std::move(reader));
        return result;
      }
      give_back(std::move(reader));
    }
    std::lock_guard lock(mutex_);
    if (auto opened = open_locked(); !opened) return unopened<R>(opened.error());
    return read_on(conn_, body);
  }

  // Lets `read` open read-only connections of `path` beside this one, keyed with `key`
  // (none for a plain file; a key in raw form is used as it stands, any other is derived
  // once, for the first of them). Writes on this connection then wait for those reads.
  // From then on the store also closes its connections while idle and reopens on demand.
  RelayStatus keep_readers(const fs::path& path, std::optional<std::string_view> key);
  // As `keep_readers`, for a store that stays open for good (the directory): its reads go to
  // the readers while a write holds the writer, and the writer's connection is never closed.
  RelayStatus add_readers(const fs::path& path, std::optional<std::string_view> key);
  static constexpr std::size_t kReaders = 8;
  // A step run once, when the store's file is first opened, in a transaction of its own and
  // before the operation that opened it; the steps run in the order added. A failed step
  // leaves the file closed, and the next operation opens it and tries again.
  using FirstOpen = std::function<RelayStatus(Connection&)>;
  void on_first_open(FirstOpen step);
  // A read holds a reader for a few statements, so one comes free long before this.
  static constexpr std::chrono::milliseconds kReaderWait{2000};

  // Changes whenever a `tx`, `with` or queued write has changed a row, to a value no store of
  // this process had before: what was read while it stood still is still the file's content.
  // Read it before the read whose result is kept, and compare it again before using that.
  std::uint64_t write_epoch() const { return epoch_.load(std::memory_order_acquire); }

  RelayResult<std::int64_t> user_version();
  // The page cache in KiB (at least 1).
  RelayStatus set_cache_kib(std::uint64_t kib);
  // The storage limit in bytes, rounded up to whole pages; none removes it.
  RelayStatus set_max_bytes(std::optional<std::uint64_t> bytes);
  RelayResult<Pages> pages();

  // Whether the writer's connection is open now.
  bool is_open();
  // Closes the store's connections that no operation holds now (a served team store only;
  // the next operation opens them again); the number closed.
  std::size_t close_files();

 private:
  friend RelayStatus run_migration_step(Store& store, const fs::path& path, int version);
  friend class OpenStores;
  void rollback_if_open();

  // Under the mutex: the writer's connection, opened again when it was closed for idleness.
  RelayStatus open_locked();
  // What an operation whose body returns `R` answers when the file cannot be opened again:
  // the error itself, or a failed result that carries it. A body whose result cannot carry
  // one (a bare value) is only run on stores that are never closed; on a closed one whose
  // file is gone it stops the process rather than answer with a made-up value.
  template <class R>
  static R unopened(const RelayError& error) {
    if constexpr (std::is_same_v<R, RelayError>) {
      return error;
    } else if constexpr (requires { typename R::error_type; }) {
      using E = typename R::error_type;
      if constexpr (std::is_same_v<E, tovrel::sql::DbError>) {
        return std::unexpected(tovrel::sql::DbError{kCantOpen, error.message});
      } else if constexpr (std::is_constructible_v<E, const RelayError&>) {
        return std::unexpected(E(error));
      } else {
        return std::unexpected(E{error});
      }
    } else {
      unopened_fatal(error);
    }
  }
  [[noreturn]] static void unopened_fatal(const RelayError& error);
  static constexpr int kCantOpen = 14;  // the engine's SQLITE_CANTOPEN
  // A new connection of the served file (see `keep_readers`), keyed with its raw key.
  RelayResult<Connection> open_file(tovrel::sql::OpenMode mode);
  // A served plain store with no connection yet, `check` its first first-open step.
  static StoreHandle make_unopened(const fs::path& path, FirstOpen check);
  // Under the mutex: the first-open steps on the connection just opened.
  RelayStatus run_first_open();
  // Closes idle readers, and the writer's connection too when `writer` and no operation holds
  // it; the number closed. Called by OpenStores with its own mutex held.
  std::size_t close_for_room(bool writer);

  // Moves the write epoch on, under the mutex, when the connection has changed a row since
  // the last time.
  void note_writes();
  struct NoteWrites {
    Store& store;
    ~NoteWrites() { store.note_writes(); }
  };

  template <class F>
  auto tx_locked(F&& body) -> std::invoke_result_t<F, Connection&> {
    const NoteWrites noted{*this};
    if (auto opened = open_locked(); !opened) return unopened<std::invoke_result_t<F, Connection&>>(opened.error());
    if (auto begun = conn_.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(db(begun.error()));
    auto result = std::forward<F>(body)(conn_);
    if (result) {
      auto committed = conn_.exec("COMMIT");
      rollback_if_open();
      if (!committed) return std::unexpected(db(committed.error()));
      return result;
    }
    rollback_if_open();
    return result;
  }

  // One caller's body of `tx_grouped`: true when it succeeded; `failed` when its writes were
  // not committed or it could not run; `thrown` what it threw.
  struct GroupedBody {
    std::function<bool(Connection&)> run;
    std::optional<RelayError> failed;
    std::exception_ptr thrown;
    bool done = false;
  };
  // Waits for `member` to be committed, by the commit on its way or as the next one's leader.
  void run_grouped(GroupedBody& member);
  // Under the mutex: the bodies in one transaction, or each alone when that fails.
  void commit_group(std::span<GroupedBody*> bodies);
  bool commit_together(std::span<GroupedBody*> bodies);
  void commit_alone(GroupedBody& member);
  bool run_body(GroupedBody& member);

  struct Queued {
    QueuedWrite write;
    std::function<void()> failed;
  };
  // Waits until every write queued so far has been made or has failed.
  void wait_for_queued();
  // The writer thread: takes what is queued, writes it, until the store closes.
  void write_queued();
  // Writes `batch` in one transaction, or each alone when that fails.
  void write_batch(std::vector<Queued>& batch);

  template <class F>
  static auto read_on(Connection& conn, F& body) -> std::invoke_result_t<F, Connection&> {
    if (auto begun = begin(conn); !begun) return std::unexpected(begun.error());
    auto result = body(conn);
    end_read(conn);
    return result;
  }
  static RelayStatus begin(Connection& conn);
  // Takes the file's shared lock on a reader; false (and nothing open) when a write holds it.
  static bool begin_read(Connection& conn);
  static void end_read(Connection& conn);
  // An idle reader, a new one while fewer than `kReaders` are open, the first one given
  // back within `wait` while all are busy, or none.
  std::unique_ptr<Connection> take_reader(std::chrono::milliseconds wait);
  void give_back(std::unique_ptr<Connection> reader);
  // A reader that failed to open gives its place back.
  void close_unopened();
  // The readers of `keep_readers` and `add_readers`; `closable` whether the writer's
  // connection closes while idle too.
  RelayStatus start_readers(const fs::path& path, std::optional<std::string_view> key, bool closable);

  std::mutex mutex_;
  Connection conn_;
  std::int64_t changes_noted_ = 0;  // the connection's total changes at the last note
  std::atomic<std::uint64_t> epoch_;
  // Under the mutex: whether the connection may close while idle, and the page limit that a
  // reopened connection gets again (0: the engine's own).
  bool closable_ = false;
  std::uint64_t max_pages_ = 0;
  // Under the mutex: the steps still to run at the first open (see `on_first_open`), and
  // whether it happened; readers wait for it, so that they never read a file not yet checked.
  std::vector<FirstOpen> first_open_;
  std::atomic<bool> first_opened_{true};
  // The last use of the store and of one of its readers, in steady-clock nanoseconds.
  std::atomic<std::int64_t> last_use_{0};
  std::atomic<std::int64_t> last_reader_use_{0};
  // Under OpenStores' mutex: the store's open connections that it counts.
  std::size_t files_ = 0;

  struct Readers {
    fs::path path;
    std::optional<tovrel::SecretBytes> key;
    // The key in SQLCipher's raw form, once derived (see `take_reader`).
    std::optional<tovrel::SecretBytes> raw_key;
    std::int64_t cache_kib = 0;
    std::size_t open = 0;
    std::vector<std::unique_ptr<Connection>> idle;
  };
  std::mutex readers_mutex_;
  // Held while the key's raw form is derived for the first reader; taken before readers_mutex_.
  std::mutex deriving_mutex_;
  std::condition_variable reader_given_back_;
  std::optional<Readers> readers_;

  // Callers of `tx_grouped` waiting for the next commit, and whether one leads a commit now.
  std::mutex group_mutex_;
  std::condition_variable group_done_;
  std::vector<GroupedBody*> grouped_;
  bool group_leading_ = false;

  std::mutex queue_mutex_;
  std::condition_variable queue_work_;      // wakes the writer
  std::condition_variable queue_progress_;  // wakes callers waiting for writes or for room
  std::deque<Queued> queued_;
  // Writes ever queued and ever finished (made or failed); equal when none waits. Changed
  // under queue_mutex_, read without it on the way into `tx` and `with`.
  std::atomic<std::uint64_t> queued_count_{0};
  std::atomic<std::uint64_t> finished_count_{0};
  bool queue_closing_ = false;
  tovrel::NamedThread queue_writer_;  // last: joined before the rest goes
};


// Opening and preparing one connection; every open above goes through these.
RelayResult<Connection> open_keyed_with(const fs::path& path, std::string_view key, tovrel::sql::OpenMode mode);
RelayResult<Connection> open_plain_conn_with(const fs::path& path, tovrel::sql::OpenMode mode);

// The file's key as SQLCipher derives it from the passphrase (PBKDF2-HMAC-SHA512 over the
// file's first 16 bytes, its salt), in the raw form "x'<hex>'", which the engine takes without
// deriving again. Fails when the file cannot be read.
RelayResult<tovrel::SecretBytes> raw_key_of(const fs::path& path, std::string_view key);
// The salt of a keyed file: its first bytes, in the clear.
inline constexpr std::size_t kSaltBytes = 16;
// A new file's salt, drawn here, and the key derived from the passphrase with it: `with_salt`
// ("x'<key><salt>'") makes the file that the passphrase opens later, `key` opens it beside.
struct NewFileKey {
  tovrel::SecretBytes with_salt;
  tovrel::SecretBytes key;
};
RelayResult<NewFileKey> new_file_key(std::string_view key);

// "PRAGMA <name> = '<value, quotes doubled>'" in one buffer of its final size, wiped when
// dropped.
tovrel::SecretBytes key_statement_for(std::string_view pragma_name, std::string_view value);
// The engine was built without extension loading, with lookaside 0,0 and no URI names.
bool build_options_ok(const std::vector<std::string>& options);
RelayStatus require_build_options(Connection& conn);
// An integer pragma (an integer, or signed decimal text).
RelayResult<std::int64_t> pragma_i64(Connection& conn, std::string_view pragma);
RelayStatus finish_open(Connection& conn);
// Creates a folder with its parents and sets it to 0700.
RelayStatus prepare_dir(const fs::path& dir);
// A byte copy into a new 0600 file, synced; the number of bytes copied.
RelayResult<std::uint64_t> copy_private(const fs::path& source, const fs::path& destination);
// Plain files only in connect mode, without a master key and without TOVREL_RELAY_KEY(_FILE).
RelayStatus plain_allowed(const config::RelayConfig& config);

// Online copies of a live store into a new backup file; run inside `with` on the source.
RelayResult<std::uint64_t> snapshot_on(Connection& source, const fs::path& destination, std::string_view key);
RelayResult<std::uint64_t> snapshot_plain_on(Connection& source, const fs::path& destination,
                                             const config::RelayConfig& config);

}  // namespace tovrel_relay::server::store
