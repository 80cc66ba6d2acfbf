/*
 * Builds the owner's page of recorded decisions, newest first, and holds the helpers that read and
 * write pieces of a decision record. One query picks the page and joins each decision to its uses,
 * a loop folds the joined rows into one line per decision, and a second pass fills in titles.
 * Malformed ids, times, item lists or commands fail the whole page with Storage, while unreadable
 * declarations merely count as not production.
 */
#include "vault/learning_store/bouncer_log.hpp"

#include <map>

#include "common/json.hpp"
#include "vault/learning_store/candidate.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace bouncer_log {

// Exact, case-sensitive match; another word is treated as a damaged record and does not become a
// denial.
Result<LoggedDecision> parse_logged_decision(std::string_view text) {
  if (text == "allow") return LoggedDecision::Allow;
  if (text == "deny") return LoggedDecision::Deny;
  return fail(VaultErrorKind::Storage);
}

// Text that does not parse, or is not an array, gives false and no error, so false does not prove
// that the declarations were readable.
bool declares_production(std::string_view declarations) {
  auto doc = json::parse_strict(declarations);
  if (!doc || !doc->is_array()) return false;
  for (const auto& d : *doc) {
    // Entries of another type are skipped, so a later object can still match.
    if (!d.is_object()) continue;
    auto env = d.find("environment");
    if (env != d.end() && env->is_string() && env->get_ref<const std::string&>() == "production") return true;
  }
  return false;
}

// An invalid version is left out without an error and the policy comes back unchanged, so the tag
// is written only with a version model_version can read back.
std::string with_model_version(std::string policy, std::optional<std::string_view> version) {
  if (version && candidate::valid_model_version(*version)) {
    policy += kModelTag;
    policy += *version;
  }
  return policy;
}

// The result points into policy and must not outlive it. In "p; model v1.2" the tag starts at 1
// and is 8 long, so the version is read from 9.
std::optional<std::string_view> model_version(std::string_view policy) {
  // Searches from the end because a policy may hold the tag text earlier: "p; model a; model b"
  // gives "b".
  const std::size_t at = policy.rfind(kModelTag);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view version = policy.substr(at + kModelTag.size());
  if (!candidate::valid_model_version(version)) return std::nullopt;
  return version;
}

}  // namespace bouncer_log

using namespace bouncer_log;

// before is an exclusive cursor: passing the lowest id of one page gives the next older page.
// Absent filters bind as NULL, which switches off their condition in the query.
Result<std::vector<LogRow>> Vault::bouncer_log(std::optional<std::int64_t> before, std::size_t limit,
                                               std::optional<std::string_view> project) {
  // Answered before the cursor check and the connection, so a limit of 0 succeeds even with a bad
  // cursor or a locked vault.
  if (limit == 0) return std::vector<LogRow>{};
  if (before && *before < 1) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  const auto capped = static_cast<std::int64_t>(std::min(limit, kMaxPage));
  // The page of ids is chosen before the join, so the limit counts decisions and not their uses.
  // The project filter uses EXISTS for a similar reason: the join still returns all uses of a
  // matching decision, and its first label can be one other than the project asked for.
  auto statement = records::prepare(
      **conn,
      "WITH page AS (SELECT d.id FROM decision_log d WHERE (?1 IS NULL OR d.id < ?1) AND (?3 IS NULL OR EXISTS "
      "(SELECT 1 FROM item_use p WHERE p.decision_log_id = d.id AND p.project_label = ?3)) ORDER BY d.id DESC LIMIT ?2) "
      "SELECT d.id, d.at, d.agent_id, d.agent_name, d.items, d.request, d.asked, d.decision = 'allow', d.decided_by, "
      "d.wait_ms, d.declarations, (SELECT c.relay_run_id FROM cloud_run c WHERE c.decision_log_id = d.id "
      "ORDER BY c.at DESC LIMIT 1), u.project_label, u.answered_on, d.command, d.note FROM page JOIN decision_log d ON d.id = page.id "
      "LEFT JOIN item_use u ON u.decision_log_id = d.id ORDER BY d.id DESC, u.id ASC");
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, before).bind(2, capped).bind(3, project);
  std::vector<LogRow> out;
  for (;;) {
    auto row = records::step(*statement);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const std::int64_t id = statement->column_int(0);
    const std::string label = statement->column_optional_text(12).value_or("");
    const std::string answered = statement->column_optional_text(13).value_or("");
    // Rows are sorted by decision id, so the rows of one decision are neighbours and comparing
    // with the last line is enough.
    if (!out.empty() && out.back().id == static_cast<std::uint64_t>(id)) {
      // Uses arrive in id order and the first non-empty value stays: labels "", "shop", "blog"
      // give "shop". The label and the answering place are filled independently and may come from
      // different uses.
      if (out.back().project_label.empty()) out.back().project_label = label;
      if (out.back().answered_on.empty()) out.back().answered_on = answered;
      continue;
    }
    const std::int64_t at = statement->column_int(1);
    const std::int64_t agent = statement->column_int(2);
    const auto wait = statement->column_optional_int(9);
    const auto run = statement->column_optional_int(11);
    // Tested while signed, because the casts below would turn a negative value into a large
    // valid-looking one.
    if (id < 1 || at < 0 || agent < 0 || (wait && *wait < 0) || (run && *run < 1)) return fail(VaultErrorKind::Storage);
    LogRow line;
    line.id = static_cast<std::uint64_t>(id);
    line.at = static_cast<std::uint64_t>(at);
    line.agent_id = static_cast<std::uint64_t>(agent);
    line.agent_name = statement->column_text(3);
    auto items = json::parse_strict(statement->column_text(4));
    if (!items || !items->is_array()) return fail(VaultErrorKind::Storage);
    for (const auto& i : *items) {
      // Refuses negative numbers, fractions and strings, so an item list such as "[-1]" fails the
      // page.
      if (!i.is_number_unsigned()) return fail(VaultErrorKind::Storage);
      line.items.push_back(i.get<std::uint64_t>());
    }
    line.request = statement->column_text(5);
    // Stored masked and cut when the decision was written.
    auto command = json::parse_strict(statement->column_text(14));
    if (!command || !command->is_array()) return fail(VaultErrorKind::Storage);
    for (const auto& word : *command) {
      if (!word.is_string()) return fail(VaultErrorKind::Storage);
      line.command.push_back(word.get<std::string>());
    }
    line.note = statement->column_text(15);
    line.asked = statement->column_int(6) != 0;
    line.allowed = statement->column_int(7) != 0;
    line.decided_by = statement->column_text(8);
    // An owner decision without a question came from a remembered owner answer.
    if (line.decided_by == "owner" && !line.asked) line.decided_by = "answer";
    if (wait) line.wait_ms = static_cast<std::uint64_t>(*wait);
    if (run) line.relay_run_id = static_cast<std::uint64_t>(*run);
    line.production = declares_production(statement->column_text(10));
    line.project_label = label;
    line.answered_on = answered;
    out.push_back(std::move(line));
  }
  // Caches titles by item id, including empty results, so decisions on the same item cost one
  // lookup per page.
  std::map<std::uint64_t, std::string> titles;
  auto title = records::prepare(**conn, "SELECT title FROM item WHERE id = ?1");
  if (!title) return std::unexpected(title.error());
  for (LogRow& line : out) {
    // A decision without items keeps an empty title; with several, the first one names the line.
    if (line.items.empty()) continue;
    const std::uint64_t first = line.items.front();
    auto cached = titles.find(first);
    if (cached == titles.end()) {
      std::string found;
      // An id outside the signed 64-bit range cannot be bound, so it is treated like an item that
      // no longer exists.
      if (first >= 1 && first <= static_cast<std::uint64_t>(INT64_MAX)) {
        // The statement is reused across lines and must be reset before it takes a new id.
        if (!title->reset()) return fail(VaultErrorKind::Storage);
        title->bind(1, static_cast<std::int64_t>(first));
        auto row = records::step(*title);
        if (!row) return std::unexpected(row.error());
        // An item that is gone leaves the title empty, so old decisions stay listed.
        if (*row) found = title->column_text(0);
      }
      cached = titles.emplace(first, std::move(found)).first;
    }
    line.title = cached->second;
  }
  return out;
}

}  // namespace tovrel::vault
