// The printing and input routines that every team command shares: secrets from stdin, relay
// text made safe for a terminal, tables, times, and request bodies.
// Thread-safe; `table` writes the whole table at once.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_fields.hpp"
#include "common/secret.hpp"
#include "relay/cli_team/cli_error.hpp"
#include "relay/cli_team/output.hpp"
#include "relay/records_api/record.hpp"

namespace tovrel_relay::cli::commands {

// A copy fit for printing: every hidden character as a visible escape (the one rule of
// tovrel::text::escape_hidden), the rest unchanged.
std::string clean(std::string_view text);

// The most a secret on stdin may have.
inline constexpr std::size_t kMaxSecretBytes = 16'384;

// All of stdin as one secret, without one trailing line end. Refuses a terminal, so that a
// secret is never typed where it echoes. `label` says what is read ("the team code"),
// `example` how to pipe it.
std::expected<tovrel::SecretText, CliError> read_secret(std::string_view label, std::string_view example);
// The same from a descriptor, for tests.
std::expected<tovrel::SecretText, CliError> read_secret_from(int fd, std::string_view label, std::string_view example);

// Prints the headers and rows as aligned columns on stdout.
void table(std::span<const std::string_view> headers, std::span<const std::vector<std::string>> rows);
// The table's text.
std::string table_text(std::span<const std::string_view> headers, std::span<const std::vector<std::string>> rows);

// "YYYY-MM-DD HH:MM:SSZ" in UTC.
std::string fmt_time(std::uint64_t unix_seconds);

// The record as the JSON mode's result (only reached in JSON mode).
template <class T>
std::expected<void, CliError> print_json(const T& record) {
  return output::result(record);
}

// "owner", "manager" or "member".
std::string role_word(api::Role role);
// The parts joined with `separator`.
std::string joined(std::span<const std::string> parts, std::string_view separator);
// A relay path: the base path, "/", the decimal id and the suffix.
std::string path_of(std::string_view base, std::uint64_t id, std::string_view suffix = "");

// A mutation: its result for the JSON envelope, then its line.
std::expected<void, CliError> report(tovrel::json::Json result, const std::string& line);

// A list that is the command's whole answer: the JSON result in JSON mode, else a table
// with one row per entry.
template <class List, class Row>
std::expected<void, CliError> print_list(const List& list, std::span<const std::string_view> headers, Row row) {
  if (output::enabled()) return output::result(list);
  std::vector<std::vector<std::string>> rows;
  for (const auto& entry : list) rows.push_back(row(entry));
  table(headers, rows);
  return {};
}

// A request record as compact JSON.
template <class T>
std::expected<std::string, CliError> body(const T& record) {
  return tovrel::json::fields::to_text<std::string, false, false>(record);
}

}  // namespace tovrel_relay::cli::commands
