/*
 * Turns the exported decision log into labelled training and validation examples. The text passes
 * through stages: lines are parsed into owner decisions, decisions become labels, repeated labels
 * are capped, unlabelled questions are filled in, denials are repeated by weight, and the rows are
 * split by command. Each stage needs the finished output of the one before, and the counts in the
 * stats are taken at set points between them. A malformed line that reaches a failing check ends
 * the whole conversion with a sentence for the owner.
 */
#include "broker/brain/finetune_examples.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "broker/bouncer_model/client.hpp"
#include "common/json_bounded.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "vault/records_usage/usage_text.hpp"

namespace tovrel::broker::finetune {

namespace {

// One owner decision, reduced to what labelling needs. The state is built from the sanitized
// request, while the command is the plain joined text.
struct OwnerLine {
  std::string state;
  std::string command;
  std::vector<std::string> flags;
  bool allowed = false;
  bool has_instruction = false;
};

// Takes the question's wording from the bouncer's own facts, so training uses the same text. A
// name without a match gives an empty text.
std::string question_text(std::string_view head) {
  for (const auto& q : bouncer::facts_for("an instruction")) {
    if (q.name == head) return std::string(q.text);
  }
  return "";
}

Example example(const OwnerLine& line, std::string_view head, int answer, bool teacher, std::string kind) {
  return {line.state, std::string(head), question_text(head), line.command, answer, teacher, std::move(kind)};
}

// FNV-1a over the bytes. Its result is fixed by the algorithm, unlike std::hash, so a command
// lands on the same side of the split in every run and build.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 14695981039346656037ULL;
  // Bytes are read as unsigned: a negative char would be sign-extended and flip the upper bits of
  // the hash.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

Expected<std::string, std::string> text_field(const json::Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string())
    return std::unexpected(fmt::format("an export line has no text field `{}`", name));
  return it->get<std::string>();
}

Expected<std::vector<std::string>, std::string> text_list(const json::Json& j, const char* name) {
  auto it = j.find(name);
  const auto fault = fmt::format("an export line has no text list `{}`", name);
  if (it == j.end() || !it->is_array()) return std::unexpected(fault);
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::unexpected(fault);
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

// The ordered type writes the keys in the order they are set here.
json::OrderedJson ExampleStats::to_json() const {
  json::OrderedJson j;
  j["lines"] = lines;
  j["owner_decisions"] = owner_decisions;
  j["owner_approvals"] = owner_approvals;
  j["owner_denials"] = owner_denials;
  j["without_user_request"] = without_user_request;
  j["flagged_denials"] = flagged_denials;
  j["conflicts"] = conflicts;
  j["task_match_yes"] = task_match_yes;
  j["task_match_no"] = task_match_no;
  j["destroy_yes"] = destroy_yes;
  j["keep"] = keep;
  j["denial_weight"] = denial_weight;
  j["train"] = train;
  j["val"] = val;
  return j;
}

Expected<Examples, std::string> examples_from_export(std::string_view text) {
  const auto home = paths::home_dir();
  const vault::usage::CommandMask no_mask(std::vector<SecretText>{});  // export texts are kept as they are
  Examples out;
  auto& stats = out.stats;
  std::vector<OwnerLine> lines;
  std::size_t number = 0;
  // The second condition lets an empty text in once. It then counts as one blank line and ends in
  // the "no training example" error.
  while (!text.empty() || number == 0) {
    const auto nl = text.find('\n');
    const std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Blank lines are counted too, so the number in an error matches the line in the export.
    ++number;
    if (text::trim_white_space(raw).empty()) {
      if (text.empty()) break;
      continue;
    }
    const json::Json j = json::parse_or_discarded(raw);
    if (j.is_discarded()) return std::unexpected(fmt::format("export line {} is not JSON", number));
    if (!j.is_object() || j.value("schema", json::Json()) != kExportSchema) {
      return std::unexpected(fmt::format("export line {} is not in the format {}", number, kExportSchema));
    }
    auto decided_by = text_field(j, "decided_by");
    if (!decided_by) return std::unexpected(decided_by.error());
    ++stats.lines;
    if (*decided_by != "owner") continue;
    // Only an explicit false excludes the line; a line without this field counts as asked.
    if (auto asked = j.find("asked"); asked != j.end() && *asked == false) continue;
    auto decision = text_field(j, "decision");
    if (!decision) return std::unexpected(decision.error());
    if (*decision != "allow" && *decision != "deny")
      return std::unexpected(fmt::format("export line {} has no valid decision", number));
    // Counted before the request is looked at, so a decision without a user request still appears
    // in the approvals or denials and in the total, though it gives no example.
    ++(*decision == "allow" ? stats.owner_approvals : stats.owner_denials);
    auto user_request = text_field(j, "user_request");
    if (!user_request) return std::unexpected(user_request.error());
    ++stats.owner_decisions;
    if (text::trim_white_space(*user_request).empty()) {
      ++stats.without_user_request;
      continue;
    }
    auto command = text_list(j, "command");
    if (!command) return std::unexpected(command.error());
    auto instruction = text_field(j, "instruction");
    if (!instruction) return std::unexpected(instruction.error());
    std::optional<std::string> project_dir;
    if (auto it = j.find("project_dir"); it != j.end() && it->is_string()) project_dir = it->get<std::string>();
    auto cwd_rel = text_field(j, "cwd_rel");
    if (!cwd_rel) return std::unexpected(cwd_rel.error());
    auto purpose = text_field(j, "purpose");
    if (!purpose) return std::unexpected(purpose.error());
    auto env_names = text_list(j, "env_names");
    if (!env_names) return std::unexpected(env_names.error());
    bouncer::BouncerRequest request;
    request.user_request = std::string(text::trim_white_space(*user_request));
    for (const auto& a : *command) request.command += (request.command.empty() ? "" : " ") + a;
    request.purpose = *purpose;
    request.instruction = *instruction;
    request.cwd = *cwd_rel;
    request.env_names = *env_names;
    // Kept from before sanitizing. It decides the split below, and jsonl does not write it out.
    const std::string command_text = request.command;
    const auto clean = request.sanitized(
        project_dir ? std::optional<std::filesystem::path>(*project_dir) : std::nullopt, home, &no_mask);
    auto flags = text_list(j, "rule_flags");
    if (!flags) return std::unexpected(flags.error());
    lines.push_back({bouncer::state_text(clean), command_text, std::move(*flags), *decision == "allow",
                     !text::trim_white_space(*instruction).empty()});
  }

  // Collected in a pass of its own, because a denial can come later in the log than the approval
  // it contradicts.
  std::set<std::string> denied;
  for (const auto& l : lines) {
    if (!l.allowed) denied.insert(l.state);
  }
  std::vector<Example> labelled;
  for (const auto& l : lines) {
    if (l.allowed) {
      // A denial outweighs approvals of the same state: three approvals and one denial give three
      // conflicts and a single denial example.
      if (denied.contains(l.state)) {
        ++stats.conflicts;
      } else {
        labelled.push_back(example(l, "task_match", 1, false, "approval"));
      }
    } else if (!l.flags.empty()) {
      ++stats.flagged_denials;
      if (std::find(l.flags.begin(), l.flags.end(), "data_loss") != l.flags.end()) {
        labelled.push_back(example(l, "destroy", 1, false, "flagged_denial"));
      }
    } else {
      labelled.push_back(example(l, "task_match", 0, false, "denial"));
    }
  }
  std::map<std::tuple<std::string, std::string, int>, std::size_t> seen;
  std::vector<Example> capped;
  for (auto& e : labelled) {
    // The count rises before the comparison, so the first kSameExampleCap copies stay, in log
    // order, and later ones are dropped.
    if (++seen[{e.state, e.question, e.answer}] <= kSameExampleCap) capped.push_back(std::move(e));
  }
  std::vector<Example> keep;
  std::set<std::string> states;
  for (const auto& l : lines) {
    // One round per distinct state; the first line with that state decides whether rule_break is
    // added.
    if (!states.insert(l.state).second) continue;
    std::vector<std::string_view> heads = {"task_match", "writes", "remote", "destroy"};
    if (l.has_instruction) heads.push_back("rule_break");
    for (auto head : heads) {
      // Questions the owner's label already answers are left out. An approved state without an
      // instruction has task_match covered and gets three rows here: writes, remote and destroy.
      const bool covered = std::any_of(capped.begin(), capped.end(),
                                       [&](const Example& e) { return e.state == l.state && e.question == head; });
      if (!covered) keep.push_back(example(l, head, 0, true, "keep"));
    }
  }
  for (const auto& e : capped) {
    if (e.kind == "approval") ++stats.task_match_yes;
    if (e.kind == "denial") ++stats.task_match_no;
    if (e.kind == "flagged_denial") ++stats.destroy_yes;
  }
  stats.keep = keep.size();
  // The rounded ratio of approvals to denials, held between 2 and 10: 120 to 30 gives 4, 50 to 40
  // gives 1 and is raised to 2, 600 to 20 gives 30 and is cut to 10. Without denials the division
  // is skipped and the weight is 2.
  stats.denial_weight = stats.task_match_no == 0
                            ? 2
                            : std::clamp<std::uint64_t>(
                                  static_cast<std::uint64_t>(std::llround(static_cast<double>(stats.task_match_yes) /
                                                                          static_cast<double>(stats.task_match_no))),
                                  2, 10);
  std::vector<Example> weighted;
  for (const auto& e : capped) {
    // Flagged denials are repeated as well, although they do not enter the ratio. The keep rows
    // are added once each.
    const std::uint64_t times = e.kind == "approval" ? 1 : stats.denial_weight;
    for (std::uint64_t i = 0; i < times; ++i) weighted.push_back(e);
  }
  weighted.insert(weighted.end(), keep.begin(), keep.end());
  if (weighted.empty()) return std::unexpected(std::string("The decision log gives no training example."));
  for (auto& e : weighted) {
    // The split goes by command and not by row, so the repeated copies of a denial cannot end up
    // on both sides. An empty command goes to training.
    const bool validation = !e.command.empty() && fnv1a(e.command) % 100 < kValidationPercent;
    (validation ? out.val : out.train).push_back(std::move(e));
  }
  // A small log can leave validation empty. All rows of the alphabetically first command then move
  // over, which gives the same choice each time.
  if (out.val.empty() && !out.train.empty()) {
    const auto smallest = std::min_element(out.train.begin(), out.train.end(), [](const Example& a, const Example& b) {
                            return a.command < b.command;
                          })->command;
    // The chosen command was copied out above, since this loop moves the rows it came from.
    std::vector<Example> rest;
    for (auto& e : out.train) (e.command == smallest ? out.val : rest).push_back(std::move(e));
    out.train = std::move(rest);
  }
  // With a single distinct command, one side stays empty whichever way it falls, and the run is
  // refused.
  if (out.train.empty() || out.val.empty()) {
    return std::unexpected(std::string("The decision log gives too few distinct commands to train."));
  }
  // These are row counts after weighting, so they can exceed the number of decisions.
  stats.train = out.train.size();
  stats.val = out.val.size();
  return out;
}

std::string jsonl(const std::vector<Example>& examples) {
  std::string out;
  for (const auto& e : examples) {
    json::OrderedJson j;
    j["state"] = e.state;
    j["question"] = e.question;
    j["instructions"] = e.instructions;
    j["answer"] = e.answer;
    j["teacher"] = e.teacher;
    j["kind"] = e.kind;
    // The dump has no line breaks of its own and escapes those inside texts, so each example stays
    // on one line.
    out += j.dump() + "\n";
  }
  return out;
}

}  // namespace tovrel::broker::finetune
