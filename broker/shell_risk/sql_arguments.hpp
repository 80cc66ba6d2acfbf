// The SQL that database clients carry in their arguments. Pure functions; unrecognised
// input yields false or no text.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovrel::broker::shell_risk {

// An sqlite3-style shell whose every SQL text and dot-command is a plain read.
bool plain_sql_reads(std::span<const std::string> argv);
// The SQL texts given with -c, -e, --command, --execute, --eval or after "query", joined
// by ";" and a line feed; nothing when there is none.
std::optional<std::string> sql_argument(std::span<const std::string> argv);
// The arguments after the program that are not options and contain a space.
std::vector<std::string> data_query_texts(std::span<const std::string> argv);

}  // namespace tovrel::broker::shell_risk
