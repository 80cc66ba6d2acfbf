/*
 * Turns owner answer rows into checked values and brings host names and texts into the form in
 * which they are stored. Reading runs in two steps: answer_row checks the column types and copies,
 * then parse_answer checks the contents, using parse_hosts for the host list. On the way in,
 * normal_hosts drops hosts it cannot normalise, whereas `checked` rejects a bad text with an
 * error.
 */
#include "vault/learning_store/owner_answers.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "common/json.hpp"
#include "common/text.hpp"

namespace tovrel::vault::answers {
namespace {

// Has no capitals, so it must run after lower-casing. The colon is there for IPv6 addresses.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' || c == ':' ||
         c == '_';
}

}  // namespace

Result<RawAnswer> answer_row(const sql::Statement& row) {
  // SQLite converts a value of another type silently when it is read, so the types are checked
  // before any column is. The positions must match the column order of the SELECT.
  constexpr int kInts[] = {0, 1, 6, 9, 10};
  for (int col : kInts)
    if (row.column_type(col) != SQLITE_INTEGER) return fail(VaultErrorKind::Storage);
  for (int col : {2, 3, 4, 5, 7, 8})
    if (row.column_type(col) != SQLITE_TEXT) return fail(VaultErrorKind::Storage);
  RawAnswer raw;
  raw.id = row.column_int(0);
  raw.item_id = row.column_int(1);
  raw.project_key = row.column_text(2);
  raw.project_label = row.column_text(3);
  raw.action_kind = row.column_text(4);
  raw.scope = row.column_text(5);
  raw.created_at = row.column_int(6);
  raw.answered_on = row.column_text(7);
  raw.hosts = row.column_text(8);
  raw.includes_codes = row.column_int(9) != 0;
  raw.includes_values = row.column_int(10) != 0;
  return raw;
}

Result<OwnerAnswer> parse_answer(const RawAnswer& raw) {
  // Must come before the casts to unsigned below, where -1 would turn into a huge number.
  if (raw.id < 1 || raw.item_id < 1 || raw.created_at < 0) return fail(VaultErrorKind::Storage);
  const auto kind = parse_action_kind(raw.action_kind);
  if (!kind) return fail(VaultErrorKind::Storage);
  bool production = false;
  if (raw.scope == "production") {
    production = true;
  } else if (raw.scope != "project") {
    return fail(VaultErrorKind::Storage);
  }
  auto hosts = parse_hosts(raw.hosts);
  if (!hosts) return std::unexpected(hosts.error());
  OwnerAnswer answer;
  answer.project = {raw.project_key, raw.project_label};
  answer.answered_on = raw.answered_on;
  answer.hosts = std::move(*hosts);
  answer.id = static_cast<std::uint64_t>(raw.id);
  answer.item_id = static_cast<std::uint64_t>(raw.item_id);
  answer.created_at = static_cast<std::uint64_t>(raw.created_at);
  answer.production = production;
  answer.includes_codes = raw.includes_codes;
  answer.includes_values = raw.includes_values;
  answer.action_kind = *kind;
  return answer;
}

// Accepts an empty array, but one entry that is not a string fails the whole list. Hosts are
// returned as stored, without being normalised again.
Result<std::vector<std::string>> parse_hosts(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_array()) return fail(VaultErrorKind::Storage);
  std::vector<std::string> hosts;
  hosts.reserve(doc->size());
  for (const auto& entry : *doc) {
    if (!entry.is_string()) return fail(VaultErrorKind::Storage);
    hosts.push_back(entry.get<std::string>());
  }
  return hosts;
}

std::optional<std::string> normal_host(std::string_view text) {
  std::string host(tovrel::text::trim_white_space(text));
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // "[::1]:443" becomes "::1", which drops the port too. Without a closing bracket only the
  // opening one is removed.
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    host = close == std::string::npos ? host.substr(1) : host.substr(1, close - 1);
  }
  // A single colon marks a port, so "localhost:8080" becomes "localhost"; two or more mean a bare
  // IPv6 address, which stays whole.
  if (std::count(host.begin(), host.end(), ':') == 1) host.resize(host.find(':'));
  while (!host.empty() && host.back() == '.') host.pop_back();
  // Checked after the stripping, so ":443" and "..." give none, and a port does not count towards
  // the length.
  if (host.empty() || host.size() > kMaxHostBytes) return std::nullopt;
  if (!std::all_of(host.begin(), host.end(), host_char)) return std::nullopt;
  return host;
}

std::vector<std::string> normal_hosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  out.reserve(hosts.size());
  for (const auto& h : hosts)
    if (auto n = normal_host(h)) out.push_back(std::move(*n));
  // Sorting puts duplicates side by side for `unique` and settles which hosts the cap keeps: the
  // first in byte order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > kMaxHosts) out.resize(kMaxHosts);
  return out;
}

// The limit counts bytes after trimming, so surrounding spaces do not use it up, and a text of
// nothing but spaces is refused as empty.
Result<std::string> checked(std::string_view text, std::size_t max_bytes) {
  const std::string_view trimmed = tovrel::text::trim_white_space(text);
  if (trimmed.empty() || trimmed.size() > max_bytes || tovrel::text::has_control(trimmed))
    return fail(VaultErrorKind::InvalidInput);
  return std::string(trimmed);
}

Status forget_all(sql::Connection& conn) {
  if (!conn.exec("DELETE FROM owner_answer")) return fail(VaultErrorKind::Storage);
  return {};
}

}  // namespace tovrel::vault::answers
