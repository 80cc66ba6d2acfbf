#include "broker/shell_risk/sql_arguments.hpp"

namespace tovrel::broker::shell_risk {

bool plain_sql_reads(std::span<const std::string>) { return false; }
std::optional<std::string> sql_argument(std::span<const std::string>) { return std::nullopt; }
std::vector<std::string> data_query_texts(std::span<const std::string>) { return {}; }

}  // namespace tovrel::broker::shell_risk
