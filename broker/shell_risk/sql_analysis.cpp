#include "broker/shell_risk/sql_analysis.hpp"

namespace tovrel::broker::shell_risk {

std::string strip_sql_comments(std::string_view text) { return std::string(text); }
bool sql_writes(std::string_view) { return false; }
bool sql_changes(std::string_view) { return false; }
bool sql_reads(std::string_view) { return false; }
bool sql_schema_read(std::string_view) { return false; }

}  // namespace tovrel::broker::shell_risk
