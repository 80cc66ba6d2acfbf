/*
 * Draws the learning panel once a frame and carries out its clicks. A frame first collects the
 * results of finished background jobs, then copies what it needs from the vault under the slot's
 * lock, and draws from that copy without the lock. The sections only record clicks, which are
 * carried out after the section is drawn. Training, uploads and proposals run on spawned tasks
 * that report through receivers in `LearningUiState`. Promotion, rollback and a new level only
 * raise an owner request here; the three functions at the end finish them with the owner's proof.
 */
#include "desktop/ui/settings/learning.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "broker/brain/finetune.hpp"
#include "broker/brain/heads_place.hpp"
#include "broker/brain/shadow.hpp"
#include "broker/model_server/server.hpp"
#include "common/text.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/settings/learning_words.hpp"
#include "desktop/ui/settings_rows/settings_rows.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop::ui::learning_ui {
namespace {

namespace owner = broker::approvals::owner_auth;
using broker::heads_place::PlaceError;
using kit::Type;
using vault::candidate::ActivationAction;
using vault::candidate::CandidateRecord;
using vault::candidate::model_label;

constexpr std::string_view kLocked = "The vault is locked.";
constexpr double kPowerEvery = 30;     // seconds between power readings
// Receivers are polled only during a frame, so a running job needs regular frames for its result
// and its elapsed time to show up without any input.
constexpr auto kJobRepaint = std::chrono::seconds(1);

// What one frame reads of the vault.
struct Loaded {
  std::string hosting_key;
  // The current head sets that the host in `hosting_key` lacks. The shadow candidate can be among
  // them, which is why `other_head_missing` leaves it out.
  std::vector<CandidateRecord> missing;
  std::optional<CandidateRecord> shadow;
  std::vector<vault::DayRate> days;
  std::vector<vault::learning::PatternRecord> patterns;
  std::optional<vault::learning::CalibrationRecord> calibration;
  // Set only together with `shadow`.
  std::optional<CandidateView> candidate;
  std::optional<vault::candidate::ModelActivation> active;
  vault::candidate::OwnerDecisionCounts counts;

  // A fraction, not a percentage: 0.75 is shown as 75%.
  double level() const { return calibration ? calibration->task_match : kDefaultLevel; }
  bool heads_missing() const { return !missing.empty(); }
  // Tells whether a head set other than the shadow candidate's is missing. With shadow id 7, a
  // missing list of {7} gives false and {4, 7} gives true. Without a shadow candidate, any missing
  // head set counts.
  bool other_head_missing() const {
    if (!shadow) return !missing.empty();
    for (const auto& m : missing)
      if (m.id != shadow->id) return true;
    return false;
  }
};

// The clicks of one frame, carried out after drawing.
struct Clicks {
  bool propose = false, reset = false, stop = false, start = false, upload = false;
  // The whole percentage shown on the button, such as 70, not the fraction.
  std::optional<std::uint32_t> apply;
  // The version and the id of the candidate as they were drawn, so the request names what the
  // owner saw.
  std::optional<std::pair<std::string, std::int64_t>> promote;
  std::optional<vault::candidate::ModelActivation> roll_back;
};

// Reads everything or nothing: the first read that fails gives nullopt, and the panel then shows
// one error instead of figures with gaps. The caller must hold the slot's lock for the whole call.
// The result owns its data, so it can be used after the lock is released.
std::optional<Loaded> load(vault::Vault& v, std::uint64_t now) {
  Loaded l;
  auto key = broker::shadow::hosting_key(v);
  if (!key) return std::nullopt;
  l.hosting_key = std::move(*key);
  auto current = broker::heads_place::current_records(v);
  if (!current) return std::nullopt;
  l.missing = broker::heads_place::missing_on(*current, l.hosting_key);
  auto shadow = v.shadow_candidate();
  if (!shadow) return std::nullopt;
  // Today is one of the days read, hence the minus one: the range starts `kReadDays - 1` days
  // before today.
  auto days = v.ask_rate_by_day(static_cast<std::uint64_t>(day_start(now, kReadDays - 1)));
  if (!days) return std::nullopt;
  l.days = std::move(*days);
  auto patterns = v.patterns();
  if (!patterns) return std::nullopt;
  l.patterns = std::move(*patterns);
  auto calibration = v.calibration();
  if (!calibration) return std::nullopt;
  // The check above is for a failed read. The value moved here may itself be empty, which means
  // that no calibration was applied; the shadow candidate and the active model work the same way.
  l.calibration = std::move(*calibration);
  shadow = v.shadow_candidate();
  if (!shadow) return std::nullopt;
  l.shadow = std::move(*shadow);
  if (l.shadow) {
    auto summary = v.shadow_summary(static_cast<std::int64_t>(l.shadow->id));
    if (!summary) return std::nullopt;
    l.candidate = CandidateView::make(*l.shadow, *summary, l.hosting_key);
  }
  auto active = v.active_model();
  if (!active) return std::nullopt;
  l.active = std::move(*active);
  auto counts = v.owner_decision_counts();
  if (!counts) return std::nullopt;
  l.counts = *counts;
  return l;
}

// An unset variable and one that is not valid UTF-8 both count as no key. A variable that is set
// but empty comes back as an empty string, which `no_upload_key` treats as no key too.
std::optional<std::string> bouncer_key() {
  const char* key = std::getenv("TOVREL_BOUNCER_KEY");
  if (key == nullptr || !text::is_valid_utf8(key)) return std::nullopt;
  return std::string(key);
}

std::optional<std::string> no_upload_key_of(const broker::model_server::ModelServer& server) {
  const auto client = server.client();
  // A server that gives no client counts as not remote, so the answer then rests on the key and
  // the start mode.
  const bool remote = client && client->is_remote();
  return no_upload_key(bouncer_key(), remote, server.settings().start);
}

// Runs `job` with a client of the bouncer brain once it can take requests.
template <class T, class Job>
Expected<T, std::string> with_brain(const broker::model_server::ModelServer& server, const Job& job) {
  // The checks run in order and the first failure ends the call: the key, then the readiness of
  // the brain, then its address. Each failure becomes a sentence that the status line can show as
  // it is. `job` runs before this function returns, so it may capture locals of the caller by
  // reference, but it must not keep the client, which is a local here.
  if (auto text = no_upload_key_of(server)) return std::unexpected(*text);
  if (auto why = server.before_model()) return std::unexpected(fmt::format("The bouncer brain is not ready ({}).", *why));
  auto client = server.client();
  if (!client) return std::unexpected(fmt::format("The bouncer brain has no address ({}).", client.error()));
  auto done = job(*client);
  if (!done) return std::unexpected(done.error().message());
  return std::move(*done);
}

void poll_training(AppHost& app, LearningUiState& st) {
  if (!st.training) return;
  auto polled = st.training->receiver.poll();
  // Still running: the job stays in place and is polled again in the next frame.
  if (std::holds_alternative<owner_check::Waiting>(polled)) return;
  // The job ends here, before its outcome is looked at, so every way out below leaves the panel
  // ready for another training. `polled` holds the outcome by itself.
  st.training.reset();
  auto* outcome = std::get_if<TrainingOutcome>(&polled);
  if (outcome == nullptr) return app.set_err("The training thread ended without a result.");
  if (!outcome->result) return app.set_err(outcome->result.error());
  const auto& done = *outcome->result;
  const long seconds = std::lround(done.seconds);
  // The placement has three cases. Absent means there was no model server, so the owner has to
  // upload by hand; a value is the host that took the head set; an error is the sentence why the
  // upload failed.
  if (!outcome->placement) {
    return app.set_ok(fmt::format(
        "The candidate {} is in shadow mode. The training took {} s. Upload its head set on the Candidate brain card.",
        done.version, seconds));
  }
  if (*outcome->placement) {
    return app.set_ok(fmt::format(
        "The candidate {} is in shadow mode on {}. The training took {} s. It answers in the requests of the active "
        "brain, with no effect.",
        done.version, broker::shadow::host_phrase(**outcome->placement), seconds));
  }
  // The candidate exists in this case too. Only its upload failed, so the message says both.
  app.set_err(fmt::format(
      "The candidate {} is in shadow mode, but its head set is not on the bouncer brain, so it gives no shadow answers "
      "yet. {}",
      done.version, outcome->placement->error()));
}

// Ends a job whose task has reported and gives its result (none when the task ended without
// one); nothing while it runs or when there is no job.
template <class T>
std::optional<std::optional<T>> take_result(std::optional<owner_check::TaskReceiver<T>>& job) {
  // The outer optional says whether there is news, the inner one whether the task sent a value. A
  // caller returns quietly on an empty outer optional and reports an error on an empty inner one.
  if (!job) return std::nullopt;
  auto polled = job->poll();
  if (std::holds_alternative<owner_check::Waiting>(polled)) return std::nullopt;
  job.reset();
  if (auto* value = std::get_if<T>(&polled)) return std::optional<T>(std::move(*value));
  // This empty optional becomes the value inside the outer one, so the caller still learns that
  // the job has ended.
  return std::optional<T>();
}

void poll_upload(AppHost& app, LearningUiState& st) {
  auto taken = take_result(st.upload);
  if (!taken) return;
  const auto& outcome = *taken;
  if (!outcome) return app.set_err("The upload thread ended without a result.");
  if (!*outcome) return app.set_err(outcome->error());
  // `start_upload` lists only hosts that really received an upload, so an empty list is a success
  // with nothing to do.
  if ((*outcome)->empty()) return app.set_ok("No head set needed an upload.");
  // One job uses one client for all its head sets, and the message names the first host.
  app.set_ok(fmt::format("The head sets are on {}.", broker::shadow::host_phrase((*outcome)->front())));
}

// A wrapped paragraph that the accessibility list reads too.
void line(std::string_view text, Type type, ImU32 colour) {
  const auto r = kit::label_wrapped(kit::text(text, type).color(colour));
  kit::describe(r, kit::Role::Label, text);
}

void poll_proposal(AppHost& app, LearningUiState& st) {
  auto taken = take_result(st.proposing);
  if (!taken) return;
  auto& outcome = *taken;
  if (!outcome) return app.set_err("The vault did not return the decision log.");
  // A failed computation keeps the proposal shown before.
  if (!*outcome) return app.set_err(outcome->error());
  // The proposal stays on screen until a newer one replaces it, or until a reset or an attempt to
  // apply a level clears it.
  st.proposal = std::move(**outcome);
}

void small_text(std::string_view text, ImU32 colour = kit::colour::secondary) { line(text, Type::Caption, colour); }

// Draws a small button that is greyed out when `enabled` is false. ImGui needs each BeginDisabled
// closed by an EndDisabled, so both depend on the same flag, which must not change in between. A
// disabled button never reports a click.
bool button(std::string_view label, bool enabled) {
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked =
      kit::button_named(std::nullopt, label, std::nullopt, kit::ButtonRole::Secondary, 0, kit::ButtonSize::Small).clicked;
  if (!enabled) ImGui::EndDisabled();
  return clicked && enabled;
}

// The overview group; true when there is nothing to learn from yet.
bool overview(const Loaded& l, std::uint64_t now) {
  bool days_empty = true;
  for (const auto& d : l.days) days_empty = days_empty && d.decisions == 0;
  // One sign of learning is enough to leave the empty state: an owner decision, a denial, a
  // decision on a day that was read, a pattern, a shadow candidate, a calibration or an active
  // brain. The caller skips the rest of the panel in the empty state.
  const bool nothing = l.counts.owner == 0 && l.counts.denied == 0 && days_empty && l.patterns.empty() && !l.shadow &&
                       !l.calibration && !l.active;
  settings::rows::section("Calibration and learning", "Learning never changes the hard rules or the production rule.",
                          [&](settings::rows::Group& g) {
                            if (nothing) {
                              g.row([] {
                                ImGui::Dummy(ImVec2(0, 0));
                                small_text("Nothing to learn from yet. Learning starts with the runs of your agents.");
                                kit::space(4);
                              });
                              return;
                            }
                            const auto week = week_counts(l.days, now);
                            g.labeled("Ran without you",
                                      kit::text(fmt::format("{} this week \u00b7 bouncer {} \u00b7 pattern {} \u00b7 "
                                                            "remembered answers {}",
                                                            week.total(), week.model, week.pattern, week.answers),
                                                Type::Body)
                                          .color(kit::colour::secondary));
                            const auto patterns = pattern_counts(l.patterns, now);
                            g.labeled("Remembered patterns",
                                      kit::text(fmt::format("{} active \u00b7 {} still learning", patterns.active,
                                                            patterns.learning),
                                                Type::Body)
                                          .color(kit::colour::secondary));
                          });
  return nothing;
}

// The share of decisions that were asked, from 0 to 100. An empty log gives 0 instead of a
// division by zero; 12 asked of 48 gives 25.
double ask_rate(const broker::calibration::ReplayCounts& c) {
  return c.decisions == 0 ? 0.0 : static_cast<double>(c.asked) / static_cast<double>(c.decisions) * 100.0;
}

void calibration_section(const Loaded& l, const LearningUiState& st, Clicks& clicks) {
  kit::section("Threshold calibration",
               "Tovrel can propose a lower task_match level from your decisions. A proposal is valid only if a replay of "
               "all your past decisions allows no request that you denied. Nothing changes until you apply it. The "
               "production rule and the hard rules are never calibrated.",
               [&](kit::Section& s) {
                 s.row([&] {
                   const std::string applied =
                       l.calibration ? "applied " + vault::agents::format_utc(l.calibration->at) : std::string("default");
                   line(fmt::format("Active task_match level: {}% ({}).", percent(l.level()), applied), Type::Body,
                        kit::colour::text);
                   // Greyed out while a proposal is being computed, so at most one computation
                   // runs for this window.
                   if (button("Compute a proposal", !st.proposing)) clicks.propose = true;
                   // Without a stored calibration the default is already in force, so there is
                   // nothing to go back from.
                   if (l.calibration) {
                     ImGui::SameLine();
                     if (button("Back to the default (75%)", true)) clicks.reset = true;
                   }
                 });
                 // What follows needs a finished proposal. One that is not valid is still shown
                 // with its reason, in the warning colour and without an Apply button.
                 if (!st.proposal) return;
                 const auto& p = *st.proposal;
                 s.row([&] {
                   small_text(fmt::format("Proposal: {}% (now {}%). {}", percent(p.proposed), percent(p.current), p.reason),
                              p.valid ? kGreen : kit::colour::warning);
                   // The first three counts cover the decisions of the report. The ask rates
                   // compare the same newer part of the log at the current and at the proposed
                   // level.
                   small_text(fmt::format("Decisions {}, your decisions {}, your denials {}. Newer part of the log: ask rate "
                                          "{}% now, {}% with the proposal, denials allowed {}.",
                                          p.decisions, p.owner_decisions, p.owner_denials,
                                          std::lround(ask_rate(p.held_out_before)), std::lround(ask_rate(p.held_out_after)),
                                          p.held_out_after.denied_allowed));
                   if (p.valid && button(fmt::format("Apply {}%", percent(p.proposed)), true)) {
                     clicks.apply = static_cast<std::uint32_t>(percent(p.proposed));
                   }
                 });
               });
}

void candidate_section(AppHost& app, const Loaded& l, const LearningUiState& st, double now_s, Clicks& clicks) {
  const auto server = app.bouncer_server();
  // Without a model server there is no key text, and the upload button is not drawn either.
  const std::optional<std::string> key_text = server ? no_upload_key_of(*server) : std::nullopt;
  const auto power = st.power ? st.power->first : platform::PowerSource::Unknown;
  kit::section("Candidate brain",
               "A candidate decides in shadow mode, with no effect. You promote it by hand. A promotion and a rollback "
               "need your passphrase.",
               [&](kit::Section& s) {
                 s.row([&] {
                   for (const auto& text : candidate_lines(l.candidate)) small_text(text);
                   if (l.heads_missing() && key_text) small_text(*key_text, kit::colour::warning);
                   if (st.upload) {
                     small_text(fmt::format("Tovrel uploads the head sets to {}.",
                                            broker::shadow::host_phrase(l.hosting_key)));
                   }
                   // Tracks whether Promote was drawn, because the upload button joins its line
                   // only then; SameLine without it would put the button next to the text above.
                   bool first = true;
                   if (l.candidate) {
                     // The button stays visible but greyed out while a refusal stands; the lines
                     // above give the reasons.
                     if (button("Promote", l.candidate->promotable())) {
                       clicks.promote = std::pair(l.candidate->version, l.candidate->id);
                     }
                     first = false;
                   }
                   if (l.heads_missing() && server) {
                     if (!first) ImGui::SameLine();
                     if (button("Upload the head sets", !st.upload && !key_text)) clicks.upload = true;
                   }
                 });
                 s.row([&] {
                   const bool running = st.training.has_value();
                   // The difference is held at zero or more before the cast, because converting a
                   // negative double to an unsigned integer is undefined.
                   const auto elapsed =
                       running ? static_cast<std::uint64_t>(std::max(0.0, now_s - st.training->started)) : 0;
                   for (const auto& text : training_lines(l.counts.owner, l.counts.denied, power, elapsed, running)) {
                     small_text(text);
                   }
                   if (!running) {
                     // The button uses the same gate as the text above it, so the two cannot
                     // disagree within a frame.
                     if (button("Train a candidate", gate_open(l.counts.owner, l.counts.denied, power))) clicks.start = true;
                   } else if (button("Stop training", true)) {
                     clicks.stop = true;
                   }
                 });
                 s.row([&] {
                   for (const auto& text : active_lines(l.active)) line(text, Type::Callout, kit::colour::text);
                   // The shadow candidate's own missing head set does not count here, since this
                   // warning is about the brain that decides for real.
                   if (l.other_head_missing()) {
                     small_text(fmt::format("Its head set is not on {} yet, so every run at the model step asks you until "
                                            "Tovrel uploads it.",
                                            broker::shadow::host_phrase(l.hosting_key)),
                                kit::colour::warning);
                   }
                   // Offered only while the latest activation is a promotion. After a rollback the
                   // action is Rollback and the button goes away, so a rollback cannot itself be
                   // rolled back here.
                   if (l.active && l.active->action == ActivationAction::Promote) {
                     if (button(fmt::format("Roll back to {}", model_label(l.active->previous_version)), true)) {
                       clicks.roll_back = l.active;
                     }
                   }
                 });
               });
}

void calibration_clicks(AppHost& app, LearningUiState& st, const Loaded& l, const Clicks& clicks, std::uint64_t now) {
  if (clicks.apply) app.prepare_owner(owner_check::req::ApplyCalibration{*clicks.apply}, true);
  if (clicks.propose && !st.proposing) {
    // The task runs on another thread, so it captures the slot and the level by value and touches
    // neither `app` nor the frame's data. The level is the one in force when the owner clicked.
    auto body = [slot = app.session().slot(), level = l.level()]() -> ProposalOutcome {
      std::vector<vault::learning::DecisionRecord> log;
      {
        // The lock covers only the copy of the log. The replay below works on that copy, because
        // the panel takes the same mutex in each frame and would freeze for as long as the replay
        // held it.
        std::lock_guard lock(slot->mutex);
        auto* v = slot->usable();
        // The vault can be locked between the click and the start of the task, so it is checked
        // again here.
        if (v == nullptr) return std::unexpected(std::string(kLocked));
        auto read = v->decision_log();
        if (!read) return std::unexpected(std::string("The vault did not return the decision log."));
        log = std::move(*read);
      }
      return broker::calibration::propose(log, level);
    };
    st.proposing = owner_check::spawn<ProposalOutcome>(std::move(body), app.any_thread_waker());
  }
  if (!clicks.reset) return;
  const auto slot = app.session().slot();
  std::lock_guard lock(slot->mutex);
  auto* v = slot->usable();
  if (v == nullptr) return app.set_err(kLocked);
  auto reset = broker::calibration::reset(*v, now);
  // The proposal was computed against the level that was in force before, so it is dropped even
  // when the reset fails.
  st.proposal.reset();
  if (!reset) return app.set_err(reset.error());
  app.set_ok("The task_match level is the default (75%) again.");
}

void start_training(AppHost& app, LearningUiState& st) {
  auto trainer = broker::finetune::Trainer::from_env();
  // The trainer is set up before the thread starts, so a wrong setup is reported at once and
  // leaves no job behind.
  if (!trainer) return app.set_err(trainer.error());
  // One flag with three holders: the training thread reads it, the job in the panel's state sets
  // it for Stop, and the app gets it through `keep_learning_stop`. Shared ownership keeps it alive
  // until the last holder is gone.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto body = [slot = app.session().slot(), trainer = std::move(*trainer), cancel,
               server = app.bouncer_server()]() -> TrainingOutcome {
    auto trained = broker::finetune::train(slot, trainer, broker::finetune::Limits{}, broker::finetune::power_now, cancel);
    // No candidate means nothing to upload, so the placement stays absent.
    if (!trained) return {std::unexpected(trained.error().message()), std::nullopt};
    const auto id = static_cast<std::int64_t>(trained->candidate.id);
    TrainingOutcome out{TrainingDone{trained->candidate.version, id, trained->wall_seconds}, std::nullopt};
    // The upload follows the training on the same thread. Its failure goes into `placement` only
    // and leaves the training result as it is.
    if (server) {
      auto placed = with_brain<broker::heads_place::Placed>(
          *server, [&](const broker::bouncer::BouncerClient& c) { return broker::heads_place::place(slot, id, c); });
      out.placement = placed ? Expected<std::string, std::string>(placed->host) : std::unexpected(placed.error());
    }
    return out;
  };
  // The start time comes from the same clock that the panel later subtracts it from to show the
  // elapsed time.
  st.training = TrainingJob{owner_check::spawn<TrainingOutcome>(std::move(body), app.any_thread_waker()),
                            app.now_seconds(), cancel};
  app.keep_learning_stop(cancel);
  app.set_ok("The training started. It stops after one hour at the latest.");
}

void start_upload(AppHost& app, LearningUiState& st) {
  auto server = app.bouncer_server();
  if (st.upload || !server) return;
  auto body = [slot = app.session().slot(), server]() -> UploadOutcome {
    auto placed = with_brain<std::vector<broker::heads_place::Placed>>(
        *server, [&](const broker::bouncer::BouncerClient& c) { return broker::heads_place::place_all(slot, c); });
    if (!placed) return std::unexpected(placed.error());
    std::vector<std::string> hosts;
    // Head sets that were placed without an upload are left out, so the list can be empty after a
    // success.
    for (const auto& p : *placed)
      if (p.uploaded) hosts.push_back(p.host);
    return hosts;
  };
  st.upload = owner_check::spawn<UploadOutcome>(std::move(body), app.any_thread_waker());
}

void card_clicks(AppHost& app, LearningUiState& st, const Clicks& clicks) {
  // Stop only raises the flag. The job stays, and the panel keeps showing it as running, until the
  // thread reports and `poll_training` removes it.
  if (clicks.stop && st.training) st.training->cancel->store(true);
  if (clicks.start && !st.training) start_training(app, st);
  if (clicks.upload) start_upload(app, st);
  // This only raises the request. `promote_model` does the work later, once the owner check has
  // passed.
  if (clicks.promote) {
    app.prepare_owner(owner_check::req::PromoteModel{clicks.promote->first,
                                                     static_cast<std::uint64_t>(clicks.promote->second)},
                      true);
  }
  if (clicks.roll_back) {
    const auto& a = *clicks.roll_back;
    // The labels name both brains for the request; the id is what ties the rollback to this one
    // activation.
    app.prepare_owner(owner_check::req::RollBackModel{model_label(a.version), model_label(a.previous_version), a.id},
                      true);
  }
}

}  // namespace

void settings_panel(AppHost& app) {
  auto& st = app.ui_state().learning;
  const std::uint64_t now = app.unix_now();
  // Results are collected before anything is drawn, so a job that has just finished already shows
  // as finished in this frame.
  poll_training(app, st);
  poll_upload(app, st);
  poll_proposal(app, st);
  std::optional<Loaded> loaded;
  {
    const auto slot = app.session().slot();
    // The lock ends with this block. That matters because a click on reset locks the same mutex
    // again further down, on this same thread.
    std::lock_guard lock(slot->mutex);
    auto* v = slot->usable();
    if (v == nullptr) return;
    loaded = load(*v, now);
  }
  if (!loaded) {
    small_text("The vault did not return the learning data.", kit::colour::error);
    return;
  }
  if (overview(*loaded, now)) return;
  bool open = app.ui_state().is_expanded(kAdvancedId);
  if (kit::disclosure(open, "Calibration and brain versions").clicked) app.ui_state().set_expanded(kAdvancedId, open);
  if (!open) {
    kit::space(20);
    return;
  }
  kit::space(10);
  Clicks clicks;
  calibration_section(*loaded, st, clicks);
  calibration_clicks(app, st, *loaded, clicks, now);
  const double now_s = app.now_seconds();
  // The power source is read at most once in `kPowerEvery` seconds and kept between frames: a
  // reading taken at 100 s serves until 130 s. It comes before the candidate section, which uses
  // it for the training gate.
  if (!st.power || now_s - st.power->second >= kPowerEvery) st.power = std::pair(broker::finetune::power_now(), now_s);
  candidate_section(app, *loaded, st, now_s, clicks);
  if (st.training || st.upload || st.proposing) app.repaint_after(kJobRepaint);
  card_clicks(app, st, clicks);
}

// Runs after the owner check, which can be many frames after the click, so it fetches the vault
// afresh and handles one that has been locked since. The proof is moved into the broker's call and
// cannot be used again here.
void promote_model(AppHost& app, std::int64_t candidate, owner::OwnerProof proof) {
  const auto slot = app.session().slot();
  std::lock_guard lock(slot->mutex);
  auto* v = slot->usable();
  if (v == nullptr) return app.set_err(kLocked);
  auto promoted = broker::shadow::promote(*v, candidate, std::move(proof), app.unix_now());
  if (!promoted) return app.set_err(promoted.error());
  app.set_ok(fmt::format("The bouncer brain is now {}. {} stays available for a rollback.", promoted->version,
                         model_label(promoted->previous_version)));
}

void roll_back_model(AppHost& app, std::int64_t activation, owner::OwnerProof proof) {
  const auto slot = app.session().slot();
  std::lock_guard lock(slot->mutex);
  auto* v = slot->usable();
  if (v == nullptr) return app.set_err(kLocked);
  auto rolled = broker::shadow::roll_back(*v, activation, std::move(proof), app.unix_now());
  if (!rolled) return app.set_err(rolled.error());
  app.set_ok(fmt::format("The bouncer brain is {} again.", model_label(rolled->version)));
}

void apply_calibration(AppHost& app, std::uint32_t level, owner::OwnerProof proof) {
  auto& st = app.ui_state().learning;
  const auto slot = app.session().slot();
  std::lock_guard lock(slot->mutex);
  auto* v = slot->usable();
  if (v == nullptr) {
    // Each way out of this function clears the proposal, so its Apply button does not outlive the
    // attempt.
    st.proposal.reset();
    return app.set_err(kLocked);
  }
  // The proof is checked against this very level and the vault's current epoch before anything is
  // written. The broker's `apply` below does not receive the proof, so this check has to come
  // first.
  const auto refusal = broker::shadow::proof_refusal(proof, owner::act::ChangeTaskMatchLevel{level}, v->epoch());
  if (refusal) {
    st.proposal.reset();
    return app.set_err(*refusal);
  }
  // The level arrives as a whole percentage and is stored as a fraction: 70 becomes 0.7. The
  // divisor must be a floating-point number, since 70 / 100 in integers is 0.
  auto applied = broker::calibration::apply(*v, app.unix_now(), level / 100.0);
  st.proposal.reset();
  if (!applied) return app.set_err(applied.error());
  app.set_ok(fmt::format("The task_match level is {}%. The replay of {} past decisions allows no request that you denied.",
                         percent(applied->proposed), applied->decisions));
}

}  // namespace tovrel::desktop::ui::learning_ui
