// A thin RAII layer over the SQLCipher C API: a connection, prepared statements with
// bound parameters, and a BEGIN IMMEDIATE transaction that rolls back unless committed.
// It maps nothing to domain errors: failures carry the engine's extended result code so
// that each store maps them to its own kinds. SQL text is always constant; values go in
// through bind(), never into the text.
//
// A Connection is not thread-safe (it is opened without the engine's mutex); its owner
// serialises use, also of its statements and their destruction. Close a connection after
// its statements: closing it while a Statement is still alive reports the engine's busy
// error, and the engine frees the connection when that statement is finalized.
//
// Preparing is a large part of a small query's cost, so a connection keeps the statements
// of each SQL text once they are done with, reset and with their parameters cleared, and
// hands them out again; a text in use is prepared once more, so nesting is safe. exec()
// of anything but BEGIN IMMEDIATE, COMMIT or ROLLBACK drops them all, since it may change
// the schema they were prepared against.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/secret.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tovrel::sql {

struct DbError {
  int code = 0;         // extended result code (SQLITE_BUSY, SQLITE_CONSTRAINT_UNIQUE, ...)
  std::string message;  // the engine's message; never contains bound values
  int primary() const { return code & 0xff; }
  // The engine found no room left on the disk (SQLITE_FULL).
  bool disk_full() const;
};

template <class T>
using DbResult = Expected<T, DbError>;
using DbStatus = Expected<void, DbError>;

enum class OpenMode { ReadWrite, ReadOnly, ReadWriteCreate };

class Statement;
struct StatementCache;

class Connection {
 public:
  Connection() = default;
  // Opens without the engine's own mutex and with extended result codes on; never
  // interprets the path as a URI, and refuses a path with a symbolic link in it.
  static DbResult<Connection> open(const std::filesystem::path& path, OpenMode mode);
  static DbResult<Connection> open_memory();

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Closes now; the engine's close error is returned. Closing a closed connection succeeds.
  DbStatus close();
  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Runs one or more statements of constant SQL text (no parameters).
  DbStatus exec(const char* sql);
  // Runs one statement held in a secret buffer (a key pragma) without copying it; the
  // engine's own copy is its concern.
  DbStatus exec_secret(const SecretBytes& sql);
  DbResult<Statement> prepare(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  int changes() const;
  // Rows changed through this connection since it was opened.
  std::uint64_t total_changes() const;
  DbError last_error() const;

 private:
  explicit Connection(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Text and blobs are copied by the engine
  // (SQLITE_TRANSIENT), so the caller's buffer may be wiped right after.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind_blob(int index, std::span<const std::uint8_t> blob);
  Statement& bind_null(int index);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (value) return bind(index, *value);
    return bind_null(index);
  }

  // Steps once: true when a row is ready, false when done.
  DbResult<bool> step();
  // Steps to the end, for statements that return no rows.
  DbStatus run();
  DbStatus reset();

  int column_count() const;
  bool column_is_null(int col) const;
  int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...
  std::int64_t column_int(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  std::optional<std::string> column_optional_text(int col) const;
  std::optional<std::int64_t> column_optional_int(int col) const;
  std::vector<std::uint8_t> column_blob(int col) const;
  // For secret columns: the value goes straight into a wiped buffer.
  SecretBytes column_secret(int col) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache, std::vector<sqlite3_stmt*>* idle)
      : db_(db), stmt_(stmt), cache_(std::move(cache)), idle_(idle) {}
  // Back to the connection's idle statements of its text, or finalized.
  void release();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
  std::vector<sqlite3_stmt*>* idle_ = nullptr;  // its text's idle list; none when not kept
  // The first bind failure is kept and reported by step(), so bind chains stay simple.
  int bind_error_ = 0;
};

// BEGIN IMMEDIATE on construction through begin(); rolls back in the destructor unless
// commit() succeeded.
class Transaction {
 public:
  static DbResult<Transaction> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  DbStatus commit();
  void rollback();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_ = nullptr;
};

}  // namespace tovrel::sql
