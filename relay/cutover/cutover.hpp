// The relay's start check against a data directory that a connect cutover (keyed files to
// the plain files of Tovrel Connect) has touched: it refuses a committed but unfinished
// cutover, connect mode on a directory never cut over, and a directory whose record says
// unfinished unless it is in the finished form. It reads the directory and changes nothing.
// Functions without state; they run once at start, before any store is open.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "relay/config/relay_config.hpp"
#include "relay/directory/directory.hpp"
#include "relay/error/relay_error.hpp"

namespace tovrel_relay::server::cutover {

namespace fs = std::filesystem;

struct Absent {};
struct Done {};
struct Unreadable {};
struct NotFinished {
  std::string state;  // the compact JSON text of the "state" member
};
using RecordState = std::variant<Absent, Done, Unreadable, NotFinished>;

error::RelayStatus check_start(const config::RelayConfig& config);
// The first reason the directory is not in the finished form, or none.
std::optional<std::string> unfinished(const fs::path& data_dir);
RecordState record_state(const fs::path& data_dir);
const std::vector<std::string>& root_side_files();
// The file opens and begins with "SQLite format 3" and a zero byte.
bool plain_header(const fs::path& path);
std::set<ids::TeamId> account_stores(const std::vector<directory::TeamRow>& rows);

}  // namespace tovrel_relay::server::cutover
