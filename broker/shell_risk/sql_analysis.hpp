// What SQL text does: writes (destroys or rewrites data or rights), changes (data, schema
// or settings), only reads, or only reads schema; and SQL comment removal. Pure
// predicates; unrecognised input yields false.
#pragma once

#include <string>
#include <string_view>

namespace tovrel::broker::shell_risk {

// The text without "--" line comments and "/* */" block comments; quoted text is kept.
std::string strip_sql_comments(std::string_view text);
// Some statement drops, alters, deletes, updates, grants, revokes, truncates ...
bool sql_writes(std::string_view text);
// sql_writes, or some statement inserts, creates, copies in, sets a pragma ...
bool sql_changes(std::string_view text);
// The text starts like a query (with, show, explain, select) and neither writes nor changes.
bool sql_reads(std::string_view text);
// Every statement only reads schema or server facts (\dt, show tables, select version()).
bool sql_schema_read(std::string_view text);

}  // namespace tovrel::broker::shell_risk
