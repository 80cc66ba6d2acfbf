/*
 * Turns the whole decision log into JSON Lines text: one object per decision, each ended by a
 * newline. Vault::export_decisions_jsonl reads the decoded records from decision_log(), passes
 * each entry through export_line, and gathers the lines in one string in memory. The read finishes
 * before the first line is built, so a failed read returns its error and no partial text.
 */
#include "common/json.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/learning_store/learning.hpp"
#include "vault/learning_store/mask.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace learning {
namespace {

using json::Json;

// "YYYY-MM-DD HH:MM:SS UTC" becomes "YYYY-MM-DDTHH:MM:SSZ".
std::string export_time(std::uint64_t at) {
  std::string text = agents::format_utc(at);
  if (const std::size_t suffix = text.rfind(" UTC"); suffix != std::string::npos) text.resize(suffix);
  if (const std::size_t space = text.find(' '); space != std::string::npos) text[space] = 'T';
  text.push_back('Z');
  return text;
}

Json export_line(const DecisionEntry& e) {
  Json line = Json::object();  // keys come out in byte order
  line["agent"] = e.agent_name;
  line["asked"] = e.asked;
  line["at"] = e.at;
  line["command"] = e.command;
  line["cwd_rel"] = e.cwd_rel;
  // Uses the export words, not the stored ones: DecidedBy::Answer comes out as "answer" here,
  // while the table holds "owner" for it.
  line["decided_by"] = export_text(e.decided_by);
  line["decision"] = decision_text(e.decision);
  Json declarations = Json::array();
  // An item without a declaration becomes null, so the array keeps its length and order.
  for (const auto& d : e.declarations) declarations.push_back(d ? declaration_json(*d) : Json(nullptr));
  line["declarations"] = std::move(declarations);
  line["env_names"] = e.env_names;
  line["instruction"] = e.instruction;
  Json facts = Json::object();
  for (const auto& [name, value] : e.model_facts) facts[name] = value;
  line["model_facts"] = std::move(facts);
  // model_version and project_dir are the two optional keys: they are left out when there is no
  // value, not written as null or "". The other keys are present in each line, even when their
  // value is empty.
  if (auto version = e.model_version()) line["model_version"] = *version;
  if (!e.project_dir.empty()) line["project_dir"] = e.project_dir;
  line["purpose"] = e.purpose;
  line["remembered"] = e.remembered;
  line["rule_flags"] = e.rule_flags;
  line["schema"] = kExportSchema;
  line["time"] = export_time(e.at);
  line["user_request"] = e.user_request;
  line["user_request_source"] = source_text(e.user_request_source);
  return line;
}

}  // namespace
}  // namespace learning

Result<std::string> Vault::export_decisions_jsonl() {
  auto decisions = decision_log();
  if (!decisions) return std::unexpected(decisions.error());
  std::string out;
  for (const learning::DecisionRecord& record : *decisions) {
    out += json::dump_line(learning::export_line(record.entry));
    out.push_back('\n');
  }
  return out;
}

}  // namespace tovrel::vault
