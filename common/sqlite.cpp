#include "common/sqlite.hpp"

#include <sqlite3.h>

#include <unordered_map>
#include <utility>

namespace tovrel::sql {

// The idle statements of a connection by SQL text. The lists never move (the map is
// node-based and only grows), so a statement keeps a pointer to its own list.
struct StatementCache {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Texts are constant in the code, so a few hundred cover every query; past the bounds
  // statements are simply finalized.
  static constexpr std::size_t kMaxTexts = 512;
  static constexpr std::size_t kMaxIdle = 1024;

  sqlite3* db = nullptr;  // none once the connection closed
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, Hash, std::equal_to<>> idle;
  std::size_t idle_count = 0;

  void finalize_all() {
    for (auto& [text, list] : idle) {
      for (sqlite3_stmt* stmt : list) sqlite3_finalize(stmt);
      list.clear();
    }
    idle_count = 0;
  }
  ~StatementCache() { finalize_all(); }
};

namespace {

DbError error_of(sqlite3* db, int rc) {
  DbError e;
  e.code = rc;
  if (db != nullptr) {
    e.code = sqlite3_extended_errcode(db);
    if (e.code == SQLITE_OK) e.code = rc;
    e.message = sqlite3_errmsg(db);
  } else {
    e.message = sqlite3_errstr(rc);
  }
  return e;
}

}  // namespace

DbResult<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
  // NOFOLLOW: the engine refuses a path with a symbolic link rather than open what it names.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW;
  switch (mode) {
    case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError e = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(e);
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

DbResult<Connection> Connection::open_memory() {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                                     SQLITE_OPEN_MEMORY | SQLITE_OPEN_EXRESCODE,
                                 nullptr);
  if (rc != SQLITE_OK) {
    DbError e = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(e);
  }
  return Connection(db);
}

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) { cache_->db = db; }

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    (void)close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { (void)close(); }

DbStatus Connection::close() {
  if (db_ == nullptr) return {};
  sqlite3* db = std::exchange(db_, nullptr);
  if (cache_) {
    // Statements still out finalize themselves when they end.
    cache_->finalize_all();
    cache_->db = nullptr;
    cache_.reset();
  }
  const int rc = sqlite3_close(db);
  if (rc != SQLITE_OK) {
    // Statements still open belong to their Statement objects, which finalize them; the
    // engine frees the connection once the last one is gone.
    DbError e = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(e);
  }
  return {};
}

namespace {

// Texts that only open or end a transaction; they leave the schema as it is.
bool only_transaction_control(std::string_view sql) {
  return sql == "BEGIN IMMEDIATE" || sql == "COMMIT" || sql == "ROLLBACK";
}

}  // namespace

DbStatus Connection::exec(const char* sql) {
  // Any other text may change the schema. A kept statement would then still prepare where
  // a fresh one fails (a probe for a dropped column must fail), so they all go.
  if (cache_ && !only_transaction_control(sql)) cache_->finalize_all();
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

DbStatus Connection::exec_secret(const SecretBytes& sql) {
  // Prepared with its length, so the statement needs no second, NUL-terminated copy.
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, reinterpret_cast<const char*>(sql.data()), static_cast<int>(sql.size()), &stmt,
                              nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  do {
    rc = sqlite3_step(stmt);
  } while (rc == SQLITE_ROW);
  const DbError e = error_of(db_, rc);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return std::unexpected(e);
  return {};
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  std::vector<sqlite3_stmt*>* idle = nullptr;
  if (cache_) {
    auto found = cache_->idle.find(sql);
    if (found != cache_->idle.end()) {
      idle = &found->second;
      if (!idle->empty()) {
        sqlite3_stmt* stmt = idle->back();
        idle->pop_back();
        --cache_->idle_count;
        return Statement(db_, stmt, cache_, idle);
      }
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    cache_ ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  // Only texts that prepared are kept: a bad one never takes a place.
  if (cache_ && idle == nullptr && cache_->idle.size() < StatementCache::kMaxTexts) {
    idle = &cache_->idle.emplace(std::string(sql), std::vector<sqlite3_stmt*>()).first->second;
  }
  return Statement(db_, stmt, cache_, idle);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
std::uint64_t Connection::total_changes() const {
  const sqlite3_int64 n = sqlite3_total_changes64(db_);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}
bool DbError::disk_full() const { return primary() == SQLITE_FULL; }

DbError Connection::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)),
      idle_(std::exchange(other.idle_, nullptr)),
      bind_error_(std::exchange(other.bind_error_, 0)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
    idle_ = std::exchange(other.idle_, nullptr);
    bind_error_ = std::exchange(other.bind_error_, 0);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (idle_ != nullptr && cache_ && cache_->db == db_ && cache_->idle_count < StatementCache::kMaxIdle) {
    // Reset drops the rows read and clearing drops the bound copies, so nothing of this
    // use stays behind in the kept statement.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    idle_->push_back(stmt);
    ++cache_->idle_count;
  } else {
    sqlite3_finalize(stmt);
  }
  cache_.reset();
  idle_ = nullptr;
}

Statement& Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // The engine binds NULL for a null pointer; an empty view (even a default one) is empty text.
  static const char empty = 0;
  const char* data = text.data() != nullptr ? text.data() : &empty;
  const int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> blob) {
  static const std::uint8_t empty = 0;
  const int rc = sqlite3_bind_blob64(stmt_, index, blob.empty() ? &empty : blob.data(), blob.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

DbResult<bool> Statement::step() {
  if (bind_error_ != 0) return std::unexpected(DbError{bind_error_, sqlite3_errstr(bind_error_)});
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

DbStatus Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

DbStatus Statement::reset() {
  sqlite3_clear_bindings(stmt_);
  bind_error_ = 0;
  const int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
std::int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::column_text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::optional<std::string> Statement::column_optional_text(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_text(col);
}

std::optional<std::int64_t> Statement::column_optional_int(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_int(col);
}

std::vector<std::uint8_t> Statement::column_blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return p == nullptr ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>(p, p + n);
}

SecretBytes Statement::column_secret(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return SecretBytes();
  return SecretBytes(std::span(p, static_cast<std::size_t>(n)));
}

DbResult<Transaction> Transaction::begin(Connection& conn) {
  if (auto ok = conn.exec("BEGIN IMMEDIATE"); !ok) return std::unexpected(ok.error());
  return Transaction(&conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() { rollback(); }

DbStatus Transaction::commit() {
  if (conn_ == nullptr) return {};
  auto ok = conn_->exec("COMMIT");
  if (!ok) return ok;  // still open: the destructor rolls back
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (conn_ == nullptr) return;
  (void)conn_->exec("ROLLBACK");
  conn_ = nullptr;
}

}  // namespace tovrel::sql
