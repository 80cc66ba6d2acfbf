// What the vault remembers for a run: the owner's answers for its items, the request
// pattern bound to what the command runs, and the models that answer it.
#include "broker/run/road.hpp"

namespace tovrel::broker::run {

namespace {

// Whether the owner's remembered answer for item `i` fits this run, and why not.
KnownItem known_item(const Road& road, std::size_t i, const std::optional<vault::answers::OwnerAnswer>& answer) {
  if (!answer) return {};
  const auto& facts = road.checked.facts[i];
  if (road.checked.authorizations[i].includes_value && !answer->includes_values) {
    return {false, "the earlier answer covers codes only, not the stored secret"};
  }
  if (facts.includes_code && !answer->includes_codes) return {false, "the earlier answer does not include one-time codes"};
  if (!road.kind_certain && (facts.production || facts.needs_certain_kind)) {
    return {false, "the rules are not certain of the kind of action"};
  }
  for (const auto& host : road.hosts) {
    const auto covers = [&](const std::vector<std::string>& patterns) {
      return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return host_matches(host, p); });
    };
    if (!covers(answer->hosts) && !covers(facts.hosts)) return {false, "the command goes to another host"};
  }
  return {true, std::nullopt};
}

// The request pattern is bound to what the command really runs: a refused evaluation
// binding gives no pattern, so a remembered "curl ..." cannot be pointed elsewhere.
std::optional<learning::RequestPattern> pattern_of(const Road& road) {
  if (road.cloud) return std::nullopt;  // nothing is remembered for a cloud run
  const auto bound = evaluation_binding::stored_form(road.binding);
  if (!bound) return std::nullopt;
  const auto& c = road.checked;
  learning::PatternInput in;
  in.project_dir = c.project ? c.project->root : c.cwd;
  in.cwd = c.cwd;
  in.cwd_rel = c.cwd_rel;
  in.items = c.items;
  in.declarations = c.model_declarations;
  in.extra = *bound;
  in.agent_id = c.agent.id;
  auto pattern = learning::request_pattern(road.request.run.command, in);
  if (pattern && c.project) pattern->project_dir = c.project->key;
  return pattern;
}

}  // namespace

// A remembered answer names an item, a project and a kind, not a program: the kind was
// read from the command's words, which hold only for the program those words name. It
// stands only for a run whose program can be bound and is the one the system's own search
// path finds, so that a PATH of the run cannot point a remembered "curl" at another
// program; any other run counts as having no answer, and is offered none to remember.
bool answers_apply(const Road& road) {
  if (std::holds_alternative<evaluation_binding::Refused>(road.binding)) return false;
  const auto& run = road.request.run;
  if (run.command.empty()) return false;
  if (!run.path) return true;
  const auto given = evaluation_binding::resolved_program(run.command.front(), road.checked.cwd, run.path);
  return given && given == evaluation_binding::resolved_program(run.command.front(), road.checked.cwd, std::nullopt);
}

// What the vault remembers for the run; all of it is lost when another vault session
// opened since the checks.
void read_remembered(Road& road) {
  road.pattern = pattern_of(road);
  road.known.assign(road.checked.items.size(), KnownItem{});
  const auto client = decide::current_bouncer(road.context);
  auto guard = decide::lock(road.context.vault);
  auto* vault = road.context.vault->usable();
  if (vault == nullptr || vault->epoch() != road.checked.vault_epoch) {
    road.pattern.reset();
    return;
  }
  road.state = learning::lookup(*vault, road.pattern, learning::now());
  road.models = shadow::models(*vault, client);
  if (const auto& project = road.checked.project; project && answers_apply(road)) {
    for (std::size_t i = 0; i < road.checked.items.size(); ++i) {
      auto answer = vault->answer_for(static_cast<std::int64_t>(road.checked.items[i]), project->key, road.kind,
                                      road.checked.facts[i].production);
      // A failed read counts as no answer.
      road.known[i] = known_item(road, i, answer ? *answer : std::nullopt);
    }
  }
  std::vector<std::int64_t> ids;
  for (const auto id : road.checked.items) ids.push_back(static_cast<std::int64_t>(id));
  if (auto values = vault->secret_values(ids)) road.values = std::move(*values);
  road.remote_brain = road.models->active && road.models->active->is_remote();
}

}  // namespace tovrel::broker::run
