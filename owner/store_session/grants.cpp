/*
 * Reads and changes what an agent may do with credentials, and turns the owner's typed rule form
 * into a rule. A grant change first checks the place, then describes itself as an owner action,
 * and unlocked_for must accept the proof for that action before write_grants reaches the vault.
 * Rule changes follow the same path with a different action, while reading and removing use the
 * plain guard. RuleForm::to_rule touches no vault; its result is what set_exec_rule later stores.
 * Refusals come back as model errors, with separate sentences for an invalid grant and an invalid
 * rule.
 */
#include "owner/store_session/grants.hpp"

#include <charconv>

#include "common/text.hpp"
#include "owner/store_session/folder_placement.hpp"
#include "owner/store_session/grant_errors.hpp"
#include "owner/store_session/owner_session.hpp"
#include "questions/approval_records/owner_action.hpp"
#include "vault/agent_records/grants.hpp"

namespace tovrel::owner::owner_store {

namespace {

namespace act = broker::approvals::owner_auth::act;

// A whole decimal number with at most one leading "+", nothing around it but white space.
template <class N>
std::optional<N> whole_number(std::string_view text) {
  std::string_view t = text::trim_white_space(text);
  if (t.starts_with('+')) t.remove_prefix(1);
  // from_chars would accept a minus sign for a signed type, so the first character must be a
  // digit. This also refuses "++1" and "+-1", since one plus has already been removed.
  if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
  N value{};
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // Both tests are needed: "2h" parses as 2 but stops before the end, and a number too large for N
  // sets `ec`.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

// "git status\n\n  ls  \n" gives "git status" and "ls": blank lines are dropped, and a last line
// without a newline still counts.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text::trim_white_space(text.substr(0, nl));
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

ModelStatus write_grants(VaultGuard& guard, std::int64_t agent, const std::vector<std::uint64_t>& items,
                         const std::optional<std::string>& place, bool allow) {
  // `dir` views the text inside `place`, which must stay alive until the vault call returns. No
  // place means any folder.
  std::optional<std::string_view> dir;
  if (place) dir = *place;
  if (auto set = guard->set_exec_grants_for_request(agent, items, dir, allow, std::nullopt); !set) {
    return std::unexpected(map_exec_grant_err(set.error()));
  }
  return {};
}

}  // namespace

// The vault reports an empty list, a repeated credential and too many of them alike as
// InvalidInput, so one sentence has to cover them.
ModelError map_exec_grant_err(const vault::VaultError& error) {
  if (error == vault::VaultErrorKind::InvalidInput) {
    return fail("invalid_input",
                "Select 1 to 64 credentials with secret values. If a credential has more than one secret field, "
                "select the field in Command settings.");
  }
  return map_err(error);
}

// `now` is in seconds. A blank number field leaves its limit unset, and a field that is filled in
// must parse and be in range, so "0" is an error and not a way to say "no limit".
std::expected<vault::agents::ExecRule, std::string> RuleForm::to_rule(std::uint64_t now) const {
  vault::agents::ExecRule rule;
  if (!text::trim_white_space(expiry_hours).empty()) {
    const auto hours = whole_number<std::uint64_t>(expiry_hours);
    if (!hours || *hours < 1 || *hours > kMaxRuleExpiryHours) {
      return std::unexpected("Expiry must be a whole number of hours from 1 to 8784.");
    }
    // The range check comes before the product, so it is at most 8784 * 3600 = 31622400 seconds.
    // One hour from 1000000 expires at 1003600.
    rule.expires_at = now + *hours * 3600;
  }
  if (!text::trim_white_space(runs_per_hour).empty()) {
    // Parsing as 32 bits means that 5000000000 does not fit and gets the same sentence as 10001.
    const auto runs = whole_number<std::uint32_t>(runs_per_hour);
    if (!runs || *runs < 1 || *runs > kMaxRunsPerHour) {
      return std::unexpected("The run limit must be a whole number from 1 to 10000.");
    }
    rule.max_runs_per_hour = *runs;
  }
  rule.allowed_prefixes = lines_of(prefixes);
  rule.forbidden_words = lines_of(forbidden);
  rule.instruction = std::string(text::trim_white_space(instruction));
  return rule;
}

ModelResult<std::set<std::pair<std::uint64_t, std::string>>> OwnerSession::grants(std::int64_t agent) {
  std::vector<vault::agents::GrantSummary> rows;
  {
    // The guard ends with this block, so the set is built without holding the vault.
    auto guard = unlocked();
    if (!guard) return std::unexpected(guard.error());
    auto read = (*guard)->grants_for_agent(agent);
    if (!read) return std::unexpected(map_err(read.error()));
    rows = std::move(*read);
  }
  // The set orders the pairs by item and then operation, and a repeated pair collapses into one.
  std::set<std::pair<std::uint64_t, std::string>> out;
  for (auto& row : rows) out.emplace(row.item_id, std::move(row.operation));
  return out;
}

ModelResult<std::vector<vault::agents::ExecGrant>> OwnerSession::exec_grants(std::int64_t agent) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  auto rows = (*guard)->exec_grants_for_agent(agent);
  if (!rows) return std::unexpected(map_err(rows.error()));
  return std::move(*rows);
}

ModelStatus OwnerSession::set_exec_grant(std::int64_t agent, std::int64_t item, std::optional<std::string_view> place,
                                         bool allow, OwnerProof proof) {
  // The place is settled before the proof is handed over, so a mistyped directory is reported
  // without using the proof, and the file system is not read while the vault is held.
  auto checked = checked_place(place);
  if (!checked) return std::unexpected(checked.error());
  const OwnerAction action = act::ChangeAgentAccess{static_cast<std::uint64_t>(agent), static_cast<std::uint64_t>(item)};
  auto guard = unlocked_for(std::move(proof), action);
  if (!guard) return std::unexpected(guard.error());
  return write_grants(*guard, agent, {static_cast<std::uint64_t>(item)}, *checked, allow);
}

ModelStatus OwnerSession::set_exec_grants(std::int64_t agent, std::span<const std::uint64_t> items,
                                          std::optional<std::string_view> place, bool allow, OwnerProof proof) {
  auto checked = checked_place(place);
  if (!checked) return std::unexpected(checked.error());
  // One list builds the action and goes to the write, so what the proof covers and what is granted
  // cannot differ. Its order is part of the action.
  std::vector<std::uint64_t> list(items.begin(), items.end());
  const OwnerAction action = act::GrantCredentials{list, static_cast<std::uint64_t>(agent)};
  auto guard = unlocked_for(std::move(proof), action);
  if (!guard) return std::unexpected(guard.error());
  return write_grants(*guard, agent, list, *checked, allow);
}

ModelStatus OwnerSession::remove_exec_grant(std::int64_t agent, std::int64_t item) {
  auto guard = unlocked();
  if (!guard) return std::unexpected(guard.error());
  if (auto removed = (*guard)->remove_exec_grant(agent, item); !removed) {
    return std::unexpected(map_err(removed.error()));
  }
  return {};
}

ModelStatus OwnerSession::set_exec_rule(std::int64_t agent, std::int64_t item, const vault::agents::ExecRule& rule,
                                        OwnerProof proof) {
  // The action differs from the one for granting access, so a proof given for a grant does not
  // open a rule change.
  const OwnerAction action = act::ChangeAgentRule{static_cast<std::uint64_t>(agent), static_cast<std::uint64_t>(item)};
  auto guard = unlocked_for(std::move(proof), action);
  if (!guard) return std::unexpected(guard.error());
  if (auto set = (*guard)->set_exec_rule(agent, item, rule); !set) {
    // The form leaves list and instruction sizes unchecked, so this is where the owner learns of,
    // say, a 33rd entry.
    if (set.error() == vault::VaultErrorKind::InvalidInput) {
      return std::unexpected(fail("invalid_input",
                                  "The rule is not valid. Use at most 32 entries of 128 characters, an instruction of "
                                  "at most 1000 characters, and a run limit of 1 or more."));
    }
    return std::unexpected(map_err(set.error()));
  }
  return {};
}

}  // namespace tovrel::owner::owner_store
