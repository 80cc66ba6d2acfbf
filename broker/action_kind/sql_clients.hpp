// Action rules for database clients: psql, mysql and mariadb, sqlite3.
//
// A client command is a read only when every piece of SQL it runs is a plain query
// that calls no function; an unlisted option, a missing value, a shell metacharacter
// in the wrong place or any other SQL gives Change. The certainty test is wider: it
// also accepts statements that begin with a common data or schema verb and use no
// feature whose effect cannot be judged. Pure functions; nothing fails.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "broker/action_kind/kind.hpp"

namespace tovrel::broker::action_kind {

// How the arguments of one SQL client are read. Option names compare exactly.
struct SqlClientSpec {
  std::span<const std::string_view> sql_options;    // their value is SQL text
  std::span<const std::string_view> value_options;  // take a value that is not SQL
  std::span<const std::string_view> flag_options;   // take no value
  std::size_t max_operands = 0;                     // positional arguments accepted
  bool meta_commands = false;                       // backslash meta-commands may read (psql)
};

extern const SqlClientSpec MYSQL_CLIENT;  // mysql and mariadb
extern const SqlClientSpec PSQL_CLIENT;   // psql

// Read or Change for psql, mysql and mariadb.
ActionKind sql_client(Args args, const SqlClientSpec& spec);
bool sql_certain(Args args, const SqlClientSpec& spec);

// Read or Change for sqlite3.
ActionKind sqlite(Args args);
bool sqlite_certain(Args args);

// Every statement of `sql` is a SELECT that writes, locks and calls nothing.
bool plain_select(std::string_view sql);
// Every statement is a plain query or begins with a common data or schema verb and
// uses nothing whose effect cannot be judged. `refuse_dot_commands` refuses sqlite's
// ".command" lines.
bool certain_sql(std::string_view sql, bool refuse_dot_commands);
// A psql meta-command that only lists or describes ("\dt", "\l", "\conninfo").
bool psql_meta_read(std::string_view text);

}  // namespace tovrel::broker::action_kind
