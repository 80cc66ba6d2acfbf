// Where a run goes: the routing rules in their order, the bouncer model on its route, and
// the decision line and route counters of the outcome.
#include "broker/run/road.hpp"

#include <fmt/format.h>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "vault/records_usage/stored_action_kind.hpp"
#include "vault/records_usage/usage_text.hpp"

namespace tovrel::broker::run {

namespace {

bool covers_host(const ItemFacts& item, const std::string& host) {
  return std::any_of(item.hosts.begin(), item.hosts.end(), [&](const std::string& p) { return host_matches(host, p); });
}

}  // namespace

// Why the bouncer cannot be asked, or nothing when it is ready; asked once per run.
const std::optional<std::string>& readiness(Road& road) {
  // The outer optional tells whether the question was asked, the inner one holds the answer: an
  // empty outer means not asked yet, a full outer with an empty inner means ready. A bouncer
  // without a model gate counts as ready.
  if (!road.readiness) {
    if (!decide::current_bouncer(road.context)) {
      road.readiness.emplace(std::string("no bouncer is set."));
    } else {
      road.readiness.emplace(road.context.model_gate ? road.context.model_gate->before_model() : std::nullopt);
    }
  }
  return *road.readiness;
}

// A missing declaration counts as not production, so a caller that needs a declaration has to test
// for it separately, as route does. hard_rules uses this test too, on the model declarations.
bool declared_production(const std::optional<vault::agents::Declaration>& d) {
  return d && d->environment == vault::agents::Environment::Production;
}

// The first rule that applies sends the run to the owner or lets it start on its own.
Routed route(Road& road) {
  const auto& c = road.checked;
  RunFacts facts{road.hosts, road.analysis.flags, road.kind, !road.task.empty(), road.remote_brain};
  RuleInputs in{&c, &facts, road.known, road.project_label()};
  const auto hits = hard_rules(in);
  // Cloud runs return here even with no hits, before a remembered answer, a pattern or the model
  // can let them start. Hits only lengthen the text; the kind stays CloudAgent.
  if (road.cloud) {
    std::string text =
        "A cloud agent asks to run this through the node of this computer. Every cloud run waits for you, and Tovrel "
        "remembers nothing for it.";
    for (const auto& h : hits) text += " " + h.text;
    return {Route::Owner, {std::move(text), ReasonKind::CloudAgent}};
  }
  // The owner sees the sentence of every hit, but only the kind of the first is recorded. With
  // flags and no task, the text holds both sentences and the kind comes from the flags.
  if (!hits.empty()) {
    std::string text;
    for (const auto& h : hits) text += (text.empty() ? "" : " ") + h.text;
    return {Route::Owner, {text, hits.front().kind}};
  }
  // Asked after the hard rules, so a run they stop does not reach the model gate, and before the
  // remembered answers, so neither an answer nor a pattern starts a run while the bouncer is not
  // ready.
  if (const auto& not_ready = readiness(road)) {
    return {Route::Owner, {"No bouncer runs, so each run waits for you: " + *not_ready, ReasonKind::ModelUnavailable}};
  }
  if (!c.project) {
    return {Route::Owner,
            {"The folder is not a project (the root, the home folder, or a parent of it), so Tovrel remembers nothing "
             "there.",
             ReasonKind::NotProject}};
  }
  for (std::size_t i = 0; i < c.items.size(); ++i) {
    if (!c.authorizations[i].declaration) {
      return {Route::Owner, {fmt::format("\"{}\" has no declaration.", c.facts[i].title), ReasonKind::MissingDeclaration}};
    }
  }
  const bool any_production = std::any_of(c.authorizations.begin(), c.authorizations.end(),
                                          [](const ItemAuthorization& a) { return declared_production(a.declaration); });
  const bool all_covered = std::all_of(road.known.begin(), road.known.end(), [](const KnownItem& k) { return k.covered; });
  // One uncovered item or one production declaration closes this way. The test for items is needed
  // because all_of is true for an empty list; a run without items goes on to the pattern or the
  // model.
  if (!any_production && !c.items.empty() && all_covered) return {Route::Answer, {}};
  for (std::size_t i = 0; i < c.items.size(); ++i) {
    // An answer that exists but does not fit goes back to the owner, not on to the pattern or the
    // model.
    if (road.known[i].unfit_reason) {
      return {Route::Owner,
              {fmt::format("Your answer for \"{}\" in {} for {} does not cover this run: {}.", c.facts[i].title,
                           road.project_label(), long_name(road.kind), *road.known[i].unfit_reason),
               ReasonKind::UnfitAnswer}};
    }
  }
  if (!road.hosts.empty()) {
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      // A covering answer exempts its own item from the host test; each other item must cover
      // every host. With hosts h1 and h2 and an uncovered item that lists only h1, the run stops
      // at h2.
      if (road.known[i].covered) continue;
      for (const auto& host : road.hosts) {
        if (c.facts[i].hosts.empty() || !covers_host(c.facts[i], host)) {
          return {Route::Owner,
                  {fmt::format("The command goes to another host, {}, which is not a host of \"{}\". You decide whether "
                               "it may use this credential there.",
                               host, c.facts[i].title),
                   ReasonKind::ForeignHost}};
        }
      }
    }
  }
  for (std::size_t i = 0; i < c.items.size(); ++i) {
    if (road.known[i].covered || !c.facts[i].project_mismatch) continue;
    return {Route::Owner,
            {fmt::format("\"{}\" is declared for the project \"{}\", not for {}.", c.facts[i].title,
                         *c.facts[i].project_mismatch, road.project_label()),
             ReasonKind::ForeignProject}};
  }
  // A run with a production declaration can get this far; it skips the pattern and goes to the
  // model.
  if (road.state.matched && !any_production) return {Route::Pattern, {}};
  return {Route::Bouncer, {}};
}

// Asks the model on the bouncer route; its step may still send the run to the owner.
Routed ask_model(Road& road, Routed routed) {
  if (routed.route != Route::Bouncer) return routed;
  const auto& run = road.request.run;
  bouncer::BouncerRequest request;
  request.user_request = road.task;
  for (const auto& a : run.command) request.command += (request.command.empty() ? "" : " ") + a;
  request.purpose = std::string(text::trim_white_space(run.purpose));
  request.env_names = road.checked.env_names;
  request.cwd = (road.checked.project ? road.checked.project->root : road.checked.cwd).string();
  std::vector<SecretText> values;
  // The mask takes over the list it is given, so it gets clones and road.values keeps its own.
  for (const auto& v : road.values) values.push_back(v.clone());
  const vault::usage::CommandMask mask(std::move(values));
  const auto clean = request.sanitized(road.checked.cwd, paths::home_dir(), &mask);
  const bool default_production = road.any_default_production();
  // This placeholder error gives model_step a result to judge when there is no active model.
  // road.verdict stays empty in that case, so prepare_line records no attempt.
  bouncer::VerdictResult verdict = std::unexpected(std::string("not asked"));
  if (road.models && road.models->active) {
    std::optional<bouncer::ShadowPin> pin;
    if (road.models->candidate) pin = road.models->candidate->pin;
    // One call returns both results. Only the main one becomes the verdict that model_step judges;
    // the shadow result goes to shadow::begin when a candidate exists.
    auto evaluation = road.models->active->evaluate_with_shadow(clean, pin);
    verdict = std::move(evaluation.main);
    road.verdict = verdict;
    if (road.models->candidate) {
      shadow::ShadowInput input{road.step_input(), default_production, road.state.task_match, true};
      road.shadow_call.emplace(
          shadow::begin(road.context.vault, road.checked.vault_epoch, road.models->candidate->id, evaluation.shadow, input));
    }
  }
  auto outcome = bouncer::model_step(verdict, road.step_input(), default_production, road.state.task_match);
  if (outcome.ask) return {Route::Owner, {std::move(outcome.text), outcome.reason}};
  return {Route::Bouncer, {std::move(outcome.text), ReasonKind::ModelAllowed}};
}

// Must run after ask_model, because it reads the verdict stored there and takes the final route.
// Road::log later copies the line built here and adds the outcome, the code and the elapsed time.
void prepare_line(Road& road, const Routed& routed) {
  road.route_taken = routed.route;
  std::string summary;
  RouteKind route_kind = RouteKind::Owner;
  switch (routed.route) {
    case Route::Owner:
      road.reason_kind = routed.reason.kind;
      summary = routed.reason.text;
      break;
    case Route::Answer:
      route_kind = RouteKind::Answer;
      road.reason_kind = ReasonKind::RememberedAnswer;
      road.decided_by = "Remembered answer";
      summary = fmt::format("Remembered answer of the owner: allow {} in \"{}\".", long_name(road.kind), road.project_text());
      break;
    case Route::Pattern:
      route_kind = RouteKind::Pattern;
      road.reason_kind = ReasonKind::RememberedPattern;
      road.decided_by = "Remembered pattern";
      summary = fmt::format("Remembered pattern allowed: {}.", road.state.display.value_or(""));
      break;
    case Route::Bouncer:
      route_kind = RouteKind::Bouncer;
      road.reason_kind = ReasonKind::ModelAllowed;
      road.decided_by = "Bouncer allowed";
      summary = routed.reason.text;
      break;
  }
  road.why = road.task_note + " " + summary;
  auto& event = road.attempt.event;
  event.route = route_kind;
  event.reason = road.reason_kind;
  event.verdict = routed.route == Route::Owner ? route_diagnostics::VerdictKind::Asked
                                               : route_diagnostics::VerdictKind::Allowed;
  // A call that failed still counts as attempted: the outer optional is set once the model was
  // asked, whether it holds answers or an error.
  event.inference_attempted = road.verdict.has_value();
  if (road.verdict && road.verdict->has_value()) {
    if (const auto p = (*road.verdict)->fact("task_match")) {
      using Bucket = route_diagnostics::TaskMatchBucket;
      // The lower bounds are inclusive: 0.5 and 0.795 fall in the middle bucket, 0.8 in the top
      // one. Without a task_match fact the field is left as it was.
      event.task_match = *p < 0.5 ? Bucket::Below50 : *p < 0.8 ? Bucket::From50To79 : Bucket::AtLeast80;
    }
  }
  road.attempt.finish_route();
  auto& l = road.line;
  // Replaces the whole line, so it has to come before the fields set below.
  l = road.base_line();
  for (std::size_t i = 0; i < road.checked.items.size(); ++i) l.items.push_back({road.checked.items[i], road.checked.facts[i].title});
  l.project = road.project_text();
  l.action = std::string(vault::action_kind_text(road.kind));
  l.route = std::string(route_name(route_kind));
  l.reason = std::string(reason_name(road.reason_kind));
  l.headline = std::string(headline(road.reason_kind));
  const std::string message = road.request.run.codes.empty() ? summary : "This run includes one-time codes. " + summary;
  // For a pattern the log line gets a fixed sentence; the pattern's display text stays in
  // road.why.
  l.why = routed.route == Route::Pattern ? "Remembered pattern allowed." : message;
  l.flags = road.analysis.flags;
  l.task_source = std::string(road.task_origin());
  if (road.verdict && road.verdict->has_value()) {
    for (const auto& f : (*road.verdict)->answers) l.brain[f.name] = f.yes;
    l.brain_model = (*road.verdict)->model.value_or("");
  } else if (road.verdict) {
    l.brain_error = road.verdict->error();
  }
  l.default_source = road.any_default_production();
  l.hosts = road.hosts;
}

}  // namespace tovrel::broker::run
