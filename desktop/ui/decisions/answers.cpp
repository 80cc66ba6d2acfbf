/*
 * Turns the owner's answer to a waiting run into a denial on the approval queue, an owner request,
 * or a pending disconnect sheet. apply visits the answer variant and picks the branch at compile
 * time. Answers that depend on an offer or a correction are first compared with what the queue
 * holds now, because the question may have changed since it was drawn. The stricter denials share
 * stricter_answer, and denials that come too late get their wording from late_answer. The queue
 * pointer is fetched anew for each answer, and a null one ends the call with an error line and no
 * change.
 */
#include "desktop/ui/decisions/answers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "broker/approval_queue/queue.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/decisions/texts.hpp"
#include "questions/choice.hpp"

namespace tovrel::desktop::ui::decisions {
namespace {

using broker::approvals::ApprovalQueue;
using broker::approvals::PendingRun;
using broker::approvals::owner_auth::ReuseSource;

// The offer stands when it is still the current one and every confirmation names the
// same item with the same texts, position by position.
bool evaluation_stands(const ApprovalQueue& queue, std::uint64_t id, const answer::Evaluation& e) {
  const auto current = queue.evaluation_offer(id);
  if (!current || !(*current == e.offer)) return false;
  // This must come before the loop, which indexes the offer's items by the position of the
  // confirmation. Two confirmations for three items fail here, so a partly confirmed offer does
  // not stand.
  if (e.confirmations.size() != e.offer.items.size()) return false;
  for (std::size_t i = 0; i < e.confirmations.size(); ++i) {
    const auto& offered = e.offer.items[i].confirmation;
    const auto& given = e.confirmations[i];
    if (given.item_id != offered.item_id || given.revision != offered.revision || given.hosts != offered.hosts) {
      return false;
    }
  }
  return true;
}

// The run is searched in a fresh copy of the pending list by comparing whole runs, not ids. After
// that the correction is built as a choice and the question itself decides whether it is valid for
// that item.
bool correction_stands(const ApprovalQueue& queue, const PendingRun& run, std::uint64_t item, bool production) {
  const auto pending = queue.pending();
  if (std::find(pending.begin(), pending.end(), run) == pending.end()) return false;
  using questions::envelope::Choice;
  using questions::envelope::RemoteEnvironment;
  namespace choice = questions::envelope::choice;
  const Choice c = choice::CorrectEnvironment{production ? RemoteEnvironment::Production : RemoteEnvironment::Development,
                                              item};
  return c.valid_for(run.question);
}

}  // namespace

std::string late_answer(const ApprovalQueue& queue, std::uint64_t id, std::string_view fallback) {
  // NotWaiting gives no reason of its own, so the caller's sentence is used; any other reason is
  // worded by the queue's message.
  const auto why = queue.why_not_waiting(id);
  return std::string(why == broker::approvals::ApproveError::NotWaiting ? fallback : broker::approvals::message(why));
}

void stricter_answer(AppHost& app, std::uint64_t question, std::uint8_t mode, std::string_view success) {
  auto* queue = app.approvals();
  if (!queue) {
    app.set_err("The broker is not running. Nothing changed.");
    return;
  }
  auto done = app.session().deny_stricter(*queue, question, mode);
  // Three outcomes: an error carries its own message, true means the rule and the denial took
  // effect, and false means the question had stopped waiting.
  if (!done) app.set_err(done.error().message);
  else if (*done) app.set_ok(success);
  else app.set_err(late_answer(*queue, question, "The question no longer waits. Nothing changed."));
}

void apply(AppHost& app, const PendingRun& run, Answer answer) {
  auto* queue = app.approvals();
  if (!queue) {
    app.set_err("The broker is not running. Nothing changed.");
    return;
  }
  const std::string items = item_names(run);
  const std::string& agent = run.agent;
  const std::uint64_t id = run.id;
  std::visit(
      [&](auto&& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, answer::Dismiss>) {
          if (queue->deny(id)) app.set_ok(fmt::format("Denied. {} gets a refusal.", agent));
          else app.set_err(late_answer(*queue, id, "The question no longer waits."));
        } else if constexpr (std::is_same_v<A, answer::DismissWithComment>) {
          if (!queue->deny_with_comment(id, a.comment)) app.set_err(late_answer(*queue, id, "The question no longer waits."));
        } else if constexpr (std::is_same_v<A, answer::Once>) {
          // This is the one branch that also starts the local owner check itself, right after
          // preparing the request.
          app.prepare_owner(owner_check::req::ApproveRun{run}, false);
          app.start_local_owner(ReuseSource::DecisionList, true);
        } else if constexpr (std::is_same_v<A, answer::Evaluation>) {
          if (!evaluation_stands(*queue, id, a)) {
            app.set_err("The bouncer permission is no longer offered. Review the question again.");
            return;
          }
          // The offer and confirmations are moved out here, so the comparison above has to stay in
          // front of this line.
          app.prepare_owner(owner_check::req::ApproveWithEvaluation{run, std::move(a.offer), std::move(a.confirmations)},
                            true);
        } else if constexpr (std::is_same_v<A, answer::InProject> || std::is_same_v<A, answer::Production>) {
          // Both project answers dereference the optional project below, so a question without one
          // must leave here.
          if (!run.question.project) {
            app.set_err("This question has no project. Use Allow Once.");
            return;
          }
          if constexpr (std::is_same_v<A, answer::Production>) {
            app.prepare_owner(owner_check::req::AllowProduction{run, *run.question.project, a.action}, true);
          } else {
            app.prepare_owner(owner_check::req::ApproveInProject{run, *run.question.project, a.action}, true);
          }
        } else if constexpr (std::is_same_v<A, answer::AsDevelopment> || std::is_same_v<A, answer::AsProduction>) {
          constexpr bool production = std::is_same_v<A, answer::AsProduction>;
          if (!correction_stands(*queue, run, a.item, production)) {
            app.set_err("The question no longer offers this correction.");
            return;
          }
          app.development_clicked(owner_check::req::MarkAndApprove{
              run, a.item, production ? vault::agents::Environment::Production : vault::agents::Environment::Development});
        } else if constexpr (std::is_same_v<A, answer::NeverForAgent>) {
          stricter_answer(app, id, 0, fmt::format("Denied. {} never gets {}.", agent, items));
        } else if constexpr (std::is_same_v<A, answer::AlwaysAskForAgent>) {
          stricter_answer(app, id, 1, fmt::format("Denied. Each use of {} by {} asks you.", items, agent));
        } else {
          // Nothing is denied yet. The key and agent name are stored for the disconnect sheet,
          // which the detail column draws.
          app.ui_state().decisions.disconnect = std::pair(Key::run(id), agent);
        }
      },
      std::move(answer));
}

}  // namespace tovrel::desktop::ui::decisions
