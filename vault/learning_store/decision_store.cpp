/*
 * Stores decisions as rows of decision_log and decodes them back. On the way in,
 * record_decision_with checks the ids, loads the secret values of the entry's items, masks and
 * cuts the free texts, inserts the row, and now and then prunes old rows inside the same write. On
 * the way out, decision_log and decision select the same column list, decision_row copies a row by
 * position, and decision_from checks and converts it. Lists, declarations and facts are kept as
 * JSON text in single columns, so the two directions must agree on their form.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/words.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/learning_store/bouncer_log.hpp"
#include "vault/learning_store/candidate.hpp"
#include "vault/learning_store/learning.hpp"
#include "vault/learning_store/mask.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace learning {
namespace {

using json::Json;

constexpr Words<UserRequestSource, 3> kSources{{"none", "agent", "host"}};
// Indexed by the numeric value of RequestKind, so the order must follow the enum. The texts go
// into the request column as they stand; changing one splits old rows from new ones.
constexpr std::array<std::string_view, 3> kRequests = {"run", "browser_fill", "connector"};

// Masking must come before cutting. A cut that fell inside a secret would leave a fragment that no
// longer equals the whole value, and the mask would then miss it.
std::string masked_cut(std::string_view text, const std::vector<SecretText>& mask, std::size_t max_bytes) {
  return cut(mask_values(text, mask), max_bytes);
}

// Each word masked and cut; once the words pass the command budget the marker ends the list.
Json stored_command(const std::vector<std::string>& words, const std::vector<SecretText>& mask) {
  Json out = Json::array();
  std::size_t total = 0;
  for (const std::string& word : words) {
    std::string stored = masked_cut(word, mask, kCommandBytes);
    // With a budget of 8192 bytes, words of 5000, 5000 and 5000 bytes give totals of 5000 and then
    // 10000, so the result is the first word and the marker, and the third word is not looked at.
    // A single word of 10000 bytes is first cut to 8192, which does not pass the budget, so it
    // stays without a marker. The marker itself is not counted.
    total += stored.size();
    if (total > kCommandBytes) {
      out.push_back(std::string(kTruncatedMarker));
      break;
    }
    out.push_back(std::move(stored));
  }
  return out;
}

Json string_array(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

// Keys come out in byte order and a later fact replaces an earlier one of the same name.
// A fact that is not a finite number has no JSON form and is left out.
Json facts_object(const std::vector<std::pair<std::string, double>>& facts) {
  Json out = Json::object();
  for (const auto& [name, value] : facts)
    if (std::isfinite(value)) out[name] = value;
  return out;
}

// An absent declaration is written as null rather than skipped, so positions survive the round
// trip; declaration_from_json turns the null back into an empty optional.
Json declarations_array(const std::vector<std::optional<agents::Declaration>>& declarations) {
  Json out = Json::array();
  for (const auto& d : declarations) out.push_back(d ? declaration_json(*d) : Json(nullptr));
  return out;
}

// Drops the parser's error detail. Callers only need to know that the text did not parse, and they
// turn nullopt into a Storage error.
std::optional<Json> parse_json(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::optional<std::vector<std::string>> strings_of(const Json& doc) {
  if (!doc.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : doc) {
    // One element of another type rejects the whole list; nothing is converted or skipped.
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::vector<std::string>> string_list(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return std::nullopt;
  return strings_of(*doc);
}

// Reads one enum member of a declaration object. A missing key, a value that is not a string and a
// word that the enum's parser does not know all give the same Storage error.
template <class E>
Result<E> parse_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fail(VaultErrorKind::Storage);
  const auto value = agents::parse<E>(it->get<std::string>());
  if (!value) return fail(VaultErrorKind::Storage);
  return *value;
}

// Steps the statement until it reports no more rows. The first row that cannot be read or decoded
// ends the loop with an error, and the records gathered so far are dropped, so callers get all
// rows or none.
Result<std::vector<DecisionRecord>> read_decisions(sql::Statement& stmt) {
  std::vector<DecisionRecord> out;
  for (;;) {
    auto row = records::step(stmt);
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto record = decision_from(decision_row(stmt));
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace

std::string_view decision_text(LoggedDecision decision) { return decision == LoggedDecision::Allow ? "allow" : "deny"; }

// Indexed by the value of DecidedBy, so the order must follow the enum. Owner and Answer share the
// word "owner"; the asked column tells them apart when the row is read, which is why
// record_decision_with stores asked as 0 for Answer.
std::string_view stored_text(DecidedBy by) {
  static constexpr std::array<std::string_view, 6> kStored = {"rule", "model", "pattern", "owner", "no_answer", "owner"};
  return kStored[static_cast<std::size_t>(by)];
}

// Same index order as stored_text, but the last entry keeps its own word, because an exported line
// should name Answer without a look at the asked flag.
std::string_view export_text(DecidedBy by) {
  static constexpr std::array<std::string_view, 6> kExport = {"rule",  "model",     "pattern",
                                                              "owner", "no_answer", "answer"};
  return kExport[static_cast<std::size_t>(by)];
}

// Reverses stored_text with the help of the asked column: "owner" with asked set is Owner, and
// "owner" without it is Answer. The word "answer" is accepted too, although stored_text does not
// produce it. An unknown word is a Storage error.
Result<DecidedBy> parse_decided_by(std::string_view text, bool asked) {
  if (text == "rule") return DecidedBy::Rule;
  if (text == "model") return DecidedBy::Model;
  if (text == "pattern") return DecidedBy::Pattern;
  if (text == "no_answer") return DecidedBy::NoAnswer;
  if (text == "answer") return DecidedBy::Answer;
  if (text == "owner") return asked ? DecidedBy::Owner : DecidedBy::Answer;
  return fail(VaultErrorKind::Storage);
}

std::string_view source_text(UserRequestSource source) { return kSources.text(source); }
std::string_view request_text(RequestKind kind) { return kRequests[static_cast<std::size_t>(kind)]; }

std::optional<std::string> DecisionEntry::model_version() const {
  auto version = bouncer_log::model_version(policy);
  if (!version) return std::nullopt;
  return std::string(*version);
}

// Each element must be an unsigned integer: "[3,7]" is accepted, while -1, 1.5 or a string makes
// the whole list nullopt. An empty array is valid and gives an empty vector.
std::optional<std::vector<std::uint64_t>> parse_items(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (const auto& e : *doc) {
    if (!e.is_number_unsigned()) return std::nullopt;
    out.push_back(e.get<std::uint64_t>());
  }
  return out;
}

// The limit counts bytes, but a character is not split: a two-byte letter cut to one byte gives an
// empty string. The result can therefore be shorter than max_bytes.
std::string cut(std::string_view text, std::size_t max_bytes) { return std::string(tovrel::text::cut_to(text, max_bytes)); }

// Gives one text for one set of ids, whatever their order or repeats: {7, 3, 7} becomes "[3,7]".
// std::unique removes only neighbours, so the sort must come first. The items column of
// decision_log does not use this form; it keeps order and duplicates.
std::string items_text(const std::vector<std::uint64_t>& items) {
  std::vector<std::uint64_t> sorted = items;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return json::dump_line(Json(sorted));
}

// Used for both the stored column and the exported line, so a change to a key or word here changes
// both, and declaration_from_json must be able to read it.
nlohmann::json declaration_json(const agents::Declaration& d) {
  Json out = Json::object();
  out["environment"] = agents::as_str(d.environment);
  out["project"] = d.project;
  out["reversibility"] = agents::as_str(d.reversibility);
  out["risk"] = agents::as_str(d.risk);
  out["scope"] = agents::as_str(d.scope);
  return out;
}

// Has three outcomes: null gives success with an empty optional, a complete object gives a
// declaration, and anything else is a Storage error. Callers must not take the empty optional for
// a failure.
Result<std::optional<agents::Declaration>> declaration_from_json(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<agents::Declaration>();
  if (!value.is_object()) return fail(VaultErrorKind::Storage);
  const auto project = value.find("project");
  if (project == value.end() || !project->is_string()) return fail(VaultErrorKind::Storage);
  auto environment = parse_member<agents::Environment>(value, "environment");
  auto risk = parse_member<agents::RiskLevel>(value, "risk");
  auto scope = parse_member<agents::Scope>(value, "scope");
  auto reversibility = parse_member<agents::Reversibility>(value, "reversibility");
  if (!environment || !risk || !scope || !reversibility) return fail(VaultErrorKind::Storage);
  agents::Declaration d;
  d.project = project->get<std::string>();
  d.environment = *environment;
  d.risk = *risk;
  d.scope = *scope;
  d.reversibility = *reversibility;
  return std::optional<agents::Declaration>(std::move(d));
}

// Copies columns by position without checking them; decision_from does that. The order must match
// learning::kDecisionColumns, which both selects use. It differs from the INSERT list, which has
// no id and ends with request and wait_ms.
RawDecision decision_row(const sql::Statement& row) {
  RawDecision r;
  r.id = row.column_int(0);
  r.at = row.column_int(1);
  r.agent_id = row.column_int(2);
  r.agent_name = row.column_text(3);
  r.project_dir = row.column_text(4);
  r.cwd_rel = row.column_text(5);
  r.items = row.column_text(6);
  r.user_request = row.column_text(7);
  r.user_request_source = row.column_text(8);
  r.command = row.column_text(9);
  r.purpose = row.column_text(10);
  r.env_names = row.column_text(11);
  r.declarations = row.column_text(12);
  r.rule_flags = row.column_text(13);
  r.known_safe = row.column_int(14);
  r.model_facts = row.column_text(15);
  r.pattern = row.column_text(16);
  r.grant_asks = row.column_int(17);
  r.asked = row.column_int(18);
  r.decision = row.column_text(19);
  r.decided_by = row.column_text(20);
  r.remembered = row.column_int(21);
  r.policy = row.column_text(22);
  r.note = row.column_text(23);
  r.instruction = row.column_text(24);
  return r;
}

// Turns a raw row into a typed record or fails as a whole. JSON columns are parsed and checked for
// their outer type first, then their elements, so no half-decoded record leaves this function.
Result<DecisionRecord> decision_from(const RawDecision& raw) {
  const auto declarations = parse_json(raw.declarations);
  const auto facts = parse_json(raw.model_facts);
  if (!declarations || !declarations->is_array() || !facts || !facts->is_object()) return storage();
  // These checks must come before the casts to unsigned below, where a negative number would turn
  // into a very large one. A time of 0 is valid; ids start at 1.
  if (raw.id < 1 || raw.at < 0 || raw.agent_id < 1) return storage();
  auto items = parse_items(raw.items);
  if (!items) return storage();
  const auto source = kSources.parse(raw.user_request_source);
  if (!source) return storage();
  auto command = string_list(raw.command);
  auto env_names = string_list(raw.env_names);
  if (!command || !env_names) return storage();
  DecisionRecord record;
  record.id = static_cast<std::uint64_t>(raw.id);
  DecisionEntry& e = record.entry;
  for (const auto& element : *declarations) {
    auto d = declaration_from_json(element);
    if (!d) return std::unexpected(d.error());
    e.declarations.push_back(std::move(*d));
  }
  auto flags = string_list(raw.rule_flags);
  if (!flags) return storage();
  for (const auto& [name, value] : facts->items()) {
    if (!value.is_number()) return storage();
    e.model_facts.emplace_back(name, value.get<double>());
  }
  if (raw.decision != "allow" && raw.decision != "deny") return storage();
  // The asked column is an input here, because the stored word "owner" alone does not say whether
  // Owner or Answer is meant.
  auto by = parse_decided_by(raw.decided_by, raw.asked != 0);
  if (!by) return std::unexpected(by.error());
  e.at = static_cast<std::uint64_t>(raw.at);
  e.agent_id = static_cast<std::uint64_t>(raw.agent_id);
  e.agent_name = raw.agent_name;
  e.project_dir = raw.project_dir;
  e.cwd_rel = raw.cwd_rel;
  e.items = std::move(*items);
  e.user_request = raw.user_request;
  e.user_request_source = *source;
  e.command = std::move(*command);
  e.purpose = raw.purpose;
  e.env_names = std::move(*env_names);
  e.rule_flags = std::move(*flags);
  e.pattern = raw.pattern;
  e.policy = raw.policy;
  e.note = raw.note;
  e.instruction = raw.instruction;
  e.known_safe = raw.known_safe != 0;
  e.grant_asks = raw.grant_asks != 0;
  e.asked = raw.asked != 0;
  e.remembered = raw.remembered != 0;
  auto decision = bouncer_log::parse_logged_decision(raw.decision);
  if (!decision) return std::unexpected(decision.error());
  e.decision = *decision;
  e.decided_by = *by;
  return record;
}

// Trims two groups separately, each by highest id: rows stored as 'owner' with 'deny', and
// everything else. Separate limits keep a flood of ordinary rows from pushing out the denials.
// DecidedBy::Answer is stored as 'owner', so its denials count in the first group. The condition
// appears twice in each statement and both copies must stay the same.
Status prune_decisions(sql::Connection& conn) {
  auto others = records::prepare(conn,
                                 "DELETE FROM decision_log WHERE NOT (decided_by = 'owner' AND decision = 'deny') "
                                 "AND id NOT IN (SELECT id FROM decision_log WHERE NOT (decided_by = 'owner' AND "
                                 "decision = 'deny') ORDER BY id DESC LIMIT ?1)");
  if (!others) return std::unexpected(others.error());
  others->bind(1, kKeptDecisions);
  if (auto done = records::run(*others); !done) return done;
  auto denials = records::prepare(conn,
                                  "DELETE FROM decision_log WHERE decided_by = 'owner' AND decision = 'deny' "
                                  "AND id NOT IN (SELECT id FROM decision_log WHERE decided_by = 'owner' AND "
                                  "decision = 'deny' ORDER BY id DESC LIMIT ?1)");
  if (!denials) return std::unexpected(denials.error());
  denials->bind(1, kKeptOwnerDenials);
  return records::run(*denials);
}

}  // namespace learning

using learning::DecisionRecord;

// Returns the id of the new row. Range checks, secret lookup and command masking all happen before
// the write starts, so an entry refused for its ids or time leaves the table untouched.
Result<std::int64_t> Vault::record_decision_with(const learning::DecisionEntry& entry,
                                                 const learning::DecisionContext& context) {
  using namespace learning;
  std::vector<std::int64_t> item_ids;
  for (std::uint64_t id : entry.items) {
    // SQLite integers are signed 64-bit, so ids are checked against kMaxStored before the cast. An
    // id of 0 is never a valid row id. A single bad id refuses the whole entry.
    if (id == 0 || id > kMaxStored) return fail(VaultErrorKind::InvalidInput);
    item_ids.push_back(static_cast<std::int64_t>(id));
  }
  auto mask = secret_values(item_ids);
  if (!mask) return std::unexpected(mask.error());
  const json::Json command = stored_command(entry.command, *mask);
  // The wait is kept only when the entry was asked and Owner decided; otherwise the column is
  // NULL. A value over kMaxStored is clamped, not refused, so UINT64_MAX is stored as INT64_MAX.
  std::optional<std::int64_t> wait_ms;
  if (context.wait_ms && entry.asked && entry.decided_by == DecidedBy::Owner)
    wait_ms = static_cast<std::int64_t>(std::min(*context.wait_ms, kMaxStored));
  if (entry.at > kMaxStored) return fail(VaultErrorKind::Storage);
  if (entry.agent_id == 0 || entry.agent_id > kMaxStored) return fail(VaultErrorKind::InvalidInput);
  return store::write(connection(), [&](sql::Connection& c) -> Result<std::int64_t> {
    auto insert = records::prepare(
        c,
        "INSERT INTO decision_log (at, agent_id, agent_name, project_dir, cwd_rel, items, user_request, "
        "user_request_source, command, purpose, env_names, declarations, rule_flags, known_safe, model_facts, pattern, "
        "grant_asks, asked, decision, decided_by, remembered, policy, note, instruction, request, wait_ms) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, "
        "?24, ?25, ?26)");
    if (!insert) return std::unexpected(insert.error());
    // Parameter numbers follow the column list above, so a new column must be added in both
    // places. Parameter 18 clears asked for DecidedBy::Answer: an Answer entry with asked set is
    // stored as 'owner' and 0, and parse_decided_by then reads it as Answer. Without that it would
    // come back as Owner. Items keep their order and duplicates.
    insert->bind(1, static_cast<std::int64_t>(entry.at))
        .bind(2, static_cast<std::int64_t>(entry.agent_id))
        .bind(3, cut(entry.agent_name, kNameBytes))
        .bind(4, cut(entry.project_dir, kNameBytes))
        .bind(5, cut(entry.cwd_rel, kNameBytes))
        .bind(6, json::dump_line(json::Json(entry.items)))
        .bind(7, masked_cut(entry.user_request, *mask, kUserRequestBytes))
        .bind(8, source_text(entry.user_request_source))
        .bind(9, json::dump_line(command))
        .bind(10, masked_cut(entry.purpose, *mask, kPurposeBytes))
        .bind(11, json::dump_line(string_array(entry.env_names)))
        .bind(12, json::dump_line(declarations_array(entry.declarations)))
        .bind(13, json::dump_line(string_array(entry.rule_flags)))
        .bind(14, entry.known_safe)
        .bind(15, json::dump_line(facts_object(entry.model_facts)))
        .bind(16, masked_cut(entry.pattern, *mask, kPatternBytes))
        .bind(17, entry.grant_asks)
        .bind(18, entry.asked && entry.decided_by != DecidedBy::Answer)
        .bind(19, decision_text(entry.decision))
        .bind(20, stored_text(entry.decided_by))
        .bind(21, entry.remembered)
        .bind(22, cut(entry.policy, kNameBytes))
        .bind(23, masked_cut(entry.note, *mask, kNoteBytes))
        .bind(24, masked_cut(entry.instruction, *mask, kInstructionBytes))
        .bind(25, request_text(context.request))
        .bind(26, wait_ms);
    if (auto done = records::run(*insert); !done) return std::unexpected(done.error());
    const std::int64_t id = c.last_insert_rowid();
    if (id < 1) return fail(VaultErrorKind::Storage);
    // Pruning runs only when the new id is a multiple of kPruneEvery, which spares most inserts
    // the two deletes; with 64, id 12032 prunes and 12002 does not. Between prunings the table may
    // exceed its limits. A pruning error is returned as the result of the whole write.
    if (id % kPruneEvery == 0) {
      if (auto pruned = prune_decisions(c); !pruned) return std::unexpected(pruned.error());
    }
    return id;
  });
}

// Sorted by time, with the id deciding between equal times, so entries of the same second stay in
// the order they were recorded. One row that does not decode fails the whole read.
Result<std::vector<DecisionRecord>> Vault::decision_log() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = records::prepare(**conn, fmt::format("SELECT {} FROM decision_log ORDER BY at, id",
                                                   learning::kDecisionColumns));
  if (!stmt) return std::unexpected(stmt.error());
  return learning::read_decisions(*stmt);
}

// An id that cannot exist is InvalidInput, a valid id without a row is success with an empty
// optional, and a row that does not decode is a Storage error.
Result<std::optional<DecisionRecord>> Vault::decision(std::uint64_t id) {
  if (id == 0 || id > learning::kMaxStored) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto stmt =
      records::prepare(**conn, fmt::format("SELECT {} FROM decision_log WHERE id = ?1", learning::kDecisionColumns));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, static_cast<std::int64_t>(id));
  auto rows = learning::read_decisions(*stmt);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<DecisionRecord>();
  return std::optional<DecisionRecord>(std::move(rows->front()));
}

}  // namespace tovrel::vault
