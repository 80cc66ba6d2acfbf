// The learning folder holds what the bouncer decides and learns: the decision log and its
// export, patterns, remembered answers, models, calibration, statistics and the bouncer's
// host, log and scopes.
//
// What the bouncer decided and learned, as the vault keeps it: one decision_log row per
// decision (masked, bounded texts; pruned every 64 inserts), remembered command patterns
// with their approvals, uses and blocks, the applied calibrations of the task-match level,
// counts over the log, and the export of the log as "tovrel-decision-v1" lines.
//
// The Vault operations are declared in vault/vault.hpp (block "learning") and run under
// the vault slot's mutex. Functions taking a connection run inside the caller's hold of
// the vault (and transaction, for the writers). Value types are plain and thread-safe.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sqlite.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/learning_store/mask.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::learning {

// ---- bounds ----
inline constexpr std::string_view kTruncatedMarker = "[truncated]";
// The largest time or id that a signed 64-bit column holds.
inline constexpr std::uint64_t kMaxStored = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
inline constexpr std::size_t kCommandBytes = 8192;
inline constexpr std::size_t kNameBytes = 2048;  // agent name, folders, policy
inline constexpr std::size_t kUserRequestBytes = 2000;
inline constexpr std::size_t kPurposeBytes = 500;
inline constexpr std::size_t kPatternBytes = 8192;
inline constexpr std::size_t kNoteBytes = 1000;
inline constexpr std::size_t kInstructionBytes = 2048;
inline constexpr std::size_t kDisplayBytes = 8192;
inline constexpr std::size_t kReportBytes = 8192;
inline constexpr std::int64_t kPruneEvery = 64;
inline constexpr std::int64_t kKeptDecisions = 10'000;
inline constexpr std::int64_t kKeptOwnerDenials = 2'000;
inline constexpr std::int64_t kMaxUnblockedPatterns = 1'000;
inline constexpr std::int64_t kMaxBlockedPatterns = 5'000;
inline constexpr std::int64_t kEvictableApprovals = 3;
inline constexpr std::int64_t kPatternStaleSeconds = 2'592'000;  // 30 days
inline constexpr std::int64_t kKeptCalibrations = 100;
inline constexpr double kMinTaskMatch = 0.5;
inline constexpr double kMaxTaskMatch = 0.8;
inline constexpr std::string_view kExportSchema = "tovrel-decision-v1";

// ---- decisions ----
enum class LoggedDecision : std::uint8_t { Allow, Deny };
// Answer is a decision by a stored owner answer; it is stored as "owner" with asked 0.
enum class DecidedBy : std::uint8_t { Rule, Model, Pattern, Owner, NoAnswer, Answer };
enum class UserRequestSource : std::uint8_t { None, Agent, Host };
enum class RequestKind : std::uint8_t { Run, BrowserFill, Connector };

std::string_view decision_text(LoggedDecision decision);
// The stored text ("owner" for Answer).
std::string_view stored_text(DecidedBy by);
// The export text ("answer" for Answer).
std::string_view export_text(DecidedBy by);
// "owner" reads as Owner only when the row's asked is set; unknown text is Storage.
Result<DecidedBy> parse_decided_by(std::string_view text, bool asked);
std::string_view source_text(UserRequestSource source);
std::string_view request_text(RequestKind kind);

struct DecisionEntry {
  std::uint64_t at = 0;
  std::uint64_t agent_id = 0;
  std::string agent_name;
  std::string project_dir;
  std::string cwd_rel;
  std::vector<std::uint64_t> items;
  std::string user_request;
  UserRequestSource user_request_source = UserRequestSource::None;
  std::vector<std::string> command;
  std::string purpose;
  std::vector<std::string> env_names;
  std::vector<std::optional<agents::Declaration>> declarations;
  std::vector<std::string> rule_flags;
  std::vector<std::pair<std::string, double>> model_facts;
  std::string pattern;
  std::string policy;
  std::string note;
  std::string instruction;
  bool known_safe = false;
  bool grant_asks = false;
  bool asked = false;
  bool remembered = false;
  LoggedDecision decision = LoggedDecision::Deny;
  DecidedBy decided_by = DecidedBy::Rule;

  // The model version that the policy names after its last "; model ": 1 to 64 ASCII
  // letters, digits, "+", "-", "." or "_"; none otherwise.
  std::optional<std::string> model_version() const;
};

struct DecisionContext {
  std::optional<std::uint64_t> wait_ms;
  RequestKind request = RequestKind::Run;
};

struct DecisionRecord {
  std::uint64_t id = 0;
  DecisionEntry entry;
};

// One decision_log row as read, in the column order of kDecisionColumns.
struct RawDecision {
  std::int64_t id = 0;
  std::int64_t at = 0;
  std::int64_t agent_id = 0;
  std::string agent_name, project_dir, cwd_rel, items, user_request, user_request_source, command, purpose,
      env_names, declarations, rule_flags;
  std::int64_t known_safe = 0;
  std::string model_facts, pattern;
  std::int64_t grant_asks = 0;
  std::int64_t asked = 0;
  std::string decision, decided_by;
  std::int64_t remembered = 0;
  std::string policy, note, instruction;
};

inline constexpr std::string_view kDecisionColumns =
    "id, at, agent_id, agent_name, project_dir, cwd_rel, items, user_request, user_request_source, command, "
    "purpose, env_names, declarations, rule_flags, known_safe, model_facts, pattern, grant_asks, asked, decision, "
    "decided_by, remembered, policy, note, instruction";

RawDecision decision_row(const sql::Statement& row);
// Checks and decodes a row; anything that does not decode is Storage.
Result<DecisionRecord> decision_from(const RawDecision& raw);

// {"environment","project","reversibility","risk","scope"} in that (byte) order.
nlohmann::json declaration_json(const agents::Declaration& declaration);
// Null gives none; anything but a full object of known texts is Storage.
Result<std::optional<agents::Declaration>> declaration_from_json(const nlohmann::json& value);

// Deletes all but the newest 10,000 rows that are not owner denials and the newest 2,000
// owner denials.
Status prune_decisions(sql::Connection& conn);

// ---- remembered patterns ----
struct PatternKey {
  std::uint64_t agent_id = 0;
  std::string project_dir;
  std::vector<std::uint64_t> items;
  std::string policy;
  std::string cwd_rel;
  std::string template_text;  // the column "template"
};

struct PatternRecord {
  PatternKey key;
  std::uint64_t id = 0;
  std::string display;
  std::uint32_t approvals = 0;
  bool blocked = false;
  std::uint64_t created_at = 0;
  std::uint64_t last_used_at = 0;
  std::uint64_t uses = 0;
};

inline constexpr std::string_view kPatternColumns =
    "id, agent_id, project_dir, items, policy, cwd_rel, template, display, approvals, blocked, created_at, "
    "last_used_at, uses";

// A row selected with kPatternColumns; anything that does not decode is Storage.
Result<PatternRecord> pattern_from(const sql::Statement& row);
Result<std::optional<PatternRecord>> find_pattern(sql::Connection& conn, const PatternKey& key);
Status insert_pattern(sql::Connection& conn, const PatternKey& key, std::string_view display, bool blocked,
                      std::int64_t at);

Status forget_agent(sql::Connection& conn, std::int64_t agent_id);
Status forget_all_patterns(sql::Connection& conn);
// Deletes every pattern whose item list (a JSON array of ids) names the item; an item
// list that does not parse is Storage and nothing is deleted.
Status forget_item(sql::Connection& conn, std::int64_t item_id);

// ---- texts ----
// A JSON array of unsigned item ids, as the item columns store them; none otherwise.
std::optional<std::vector<std::uint64_t>> parse_items(std::string_view text);
// The ids sorted, without duplicates, as a compact JSON array ("[3,7]").
std::string items_text(const std::vector<std::uint64_t>& items);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string cut(std::string_view text, std::size_t max_bytes);

// ---- calibration and counts ----
struct CalibrationRecord {
  std::uint64_t id = 0;
  std::uint64_t at = 0;
  double task_match = 0;
  std::string report;
};

struct BouncerCounts {
  std::uint64_t model_allowed = 0;
  std::uint64_t asked = 0;
  std::uint64_t failed = 0;
  friend bool operator==(const BouncerCounts&, const BouncerCounts&) = default;
};

}  // namespace tovrel::vault::learning

namespace tovrel::vault::suggestions {
// Deletes the item's suggestion outcomes. Runs inside the caller's transaction.
Status forget_item(sql::Connection& conn, std::int64_t item_id);
}  // namespace tovrel::vault::suggestions
