// The decision_log folder holds what is written down about each decision: the decision
// log's lines and the counters of the route each decision took.
//
// The decision log file: one private JSON line per bouncer decision in
// "bouncer-decisions.log" in the log folder of common/paths.hpp, rotated at 2 MiB to one older file, with
// texts cut to fixed limits. Appends from any thread are serialised by one process-wide
// lock, so lines never interleave; the reader never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tovrel::decision_log {

struct Item {
  std::uint64_t id = 0;
  std::string name;
  friend bool operator==(const Item&, const Item&) = default;
};

struct Line {
  std::uint64_t at = 0;
  std::string time;
  std::string request;
  std::string agent;
  std::vector<Item> items;
  std::string project;
  std::string action;
  std::string route;
  std::string reason;
  std::string headline;
  std::string why;
  std::vector<std::string> flags;
  std::string task_source;
  bool default_source = false;
  std::map<std::string, double> brain;
  std::string brain_model;
  std::string brain_error;
  std::vector<std::string> hosts;
  std::string outcome;
  std::string answered_on;
  std::string code;
  std::uint64_t millis = 0;
  friend bool operator==(const Line&, const Line&) = default;

  // The line as a JSON object value (the command line's JSON output).
  json::Json to_json() const;
};

inline constexpr std::uint64_t kRotateBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kShortText = 160;
inline constexpr std::size_t kLongText = 1000;
inline constexpr std::size_t kMaxListEntries = 16;

// bouncer-decisions.log in the log folder of common/paths.hpp.
std::filesystem::path default_path();
// The log path with ".1" appended.
std::filesystem::path rotated(const std::filesystem::path& log);

// Appends one line (cut, with `time` computed from `at`); rotates first when the file has
// reached 2 MiB. A symbolic link or any non-regular file at the path is refused.
Status append_to(const std::filesystem::path& log, const Line& line);

// Every readable line of the rotated file, then of the current file, oldest first.
std::vector<Line> read(const std::filesystem::path& log);

// The fixed advice sentence for a reason name, or an empty text.
std::string_view advice(std::string_view reason);

// Control characters become spaces; a text longer than `limit` bytes is shortened on a
// character boundary and ends with "…", within the limit.
std::string cut(std::string_view text, std::size_t limit);

// The ISO 8601 UTC form of a Unix time, such as 1970-01-01T00:00:00Z.
std::string utc_text(std::uint64_t at);

// The process-wide target: set once (later calls are ignored); empty until then.
void set_target(std::filesystem::path path);
std::optional<std::filesystem::path> target();

}  // namespace tovrel::decision_log
