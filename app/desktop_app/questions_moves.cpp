// The questions route through this computer's own node: a vault without a questions team gets one
// on the node, and approvals that go through another relay move onto a new team of the
// node. A move starts after the owner check, pairs the owner's phone into the new team with
// the approval-device sheet, and finishes once the phone took its hand-over; closing the
// sheet before that drops it. The node work runs in background tasks whose results
// `questions_node_poll` takes in each frame.
#include "app/desktop_app/app.hpp"

#include <fmt/format.h>

#include "app/desktop_app/relay_parts.hpp"
#include "companion/membership.hpp"
#include "desktop/companion_relay/node_team.hpp"
#include "desktop/companion_relay/questions_team.hpp"
#include "desktop/ui/devices_page/model.hpp"
#include "sync/work_files.hpp"
#include "vault/device_records/trusted_device.hpp"

namespace tovrel::desktop {
namespace {

namespace approvals = ui::devices::approvals;
namespace membership = relay::membership;
namespace questions_team = relay::questions_team;
using vault::trusted_device::TrustedDeviceKind;

using NodeAnswer = std::expected<approvals::NodeDone, std::string>;

// The hosted relay that the texts of a move to Tovrel Connect name.
std::string hosted_relay_host() { return ui::devices::origin_host(hosted_relay_address()); }

// The pairing of `path` no longer carries a move onto this computer's node.
void end_node_route(approvals::QuestionsUi& q, const std::string& path) {
  // The pairing can belong to another vault, or be gone already, so the path is compared first.
  // Only the flag changes here; the pairing itself, with its link and requests, stays.
  if (q.phone && q.phone->vault == path) q.phone->node_route = false;
}

}  // namespace

// True when the node has a pairing origin and the open vault's questions membership lies
// elsewhere. A membership with the node's own origin but no pin counts too, so it can move once
// more to gain one. A vault without a membership gives false, which sends questions_node_start
// down the path that makes a team.
bool DesktopApp::questions_can_move() {
  if (!node_host) return false;
  const auto origin = node_host->node()->pairing_origin();
  if (!origin) return false;
  const auto& slot = owner.session.slot();
  // The Devices page asks every frame: a busy slot gives the last answer.
  std::unique_lock lock(slot->mutex, std::try_to_lock);
  // Background tasks such as the one in questions_retire_poll lock this same mutex, so waiting
  // here could hold up the frame.
  if (!lock.owns_lock()) return questions.could_move;
  // Reset before the read, so a vault that is not usable, a failed read or a missing membership
  // all come out as false.
  questions.could_move = false;
  if (vault::Vault* vault = slot->usable()) {
    auto m = membership::questions_membership(*vault);
    questions.could_move = m && *m && ((*m)->relay_url != *origin || !(*m)->pin);
  }
  return questions.could_move;
}

// Opens the owner check and moves nothing by itself. The work begins in questions_node_start,
// which questions_enable_with reaches after it has checked the proof again.
void DesktopApp::questions_move_to_node() {
  if (!questions_can_move()) {
    return set_err(
        "Turn on \u201cReachable on your tailnet\u201d first. The approvals of this vault then move to this computer.");
  }
  const auto origin = node_host->node()->pairing_origin();
  // The request names the node's origin and no team. That pair is what questions_enable_with uses
  // to tell this computer's node from a relay-sync team or a new team on another relay.
  prepare_owner(owner_check::req::SendQuestions{origin.value_or(std::string()), std::nullopt}, true);
}

void DesktopApp::questions_move_to_connect() {
  bool ready = false;
  // This test comes first because it also establishes that `node_host` is set, which the next line
  // dereferences.
  if (questions_can_move()) {
    const auto connect = node_host->node()->connect_status();
    ready = connect.account_ready && connect.route_on && connect.running && connect.public_name.has_value();
  }
  if (!ready) {
    return set_err(
        "Turn on Tovrel Connect for this computer first (Bouncer \u203a Agents). The approvals of this vault then move to "
        "Tovrel Connect.");
  }
  // The owner request is the same as for a plain move to the node, so the wish for Tovrel Connect
  // has to be remembered beside it. questions_node_poll takes it into the NodeMove once the move
  // has started, and clears it when the start fails.
  questions.connect_move_asked = true;
  const auto origin = node_host->node()->pairing_origin();
  prepare_owner(owner_check::req::SendQuestions{origin.value_or(std::string()), std::nullopt}, true);
}

void DesktopApp::questions_undo_connect_move() {
  // Three layers to tell apart below: no outer value means the vault was not usable, an error
  // means the undo failed, and an empty inner value means no move was waiting.
  std::optional<vault::Result<std::optional<std::string>>> undone;
  {
    const auto& slot = owner.session.slot();
    std::lock_guard lock(slot->mutex);
    if (vault::Vault* vault = slot->usable()) undone = membership::undo_move_to_connect(*vault);
  }
  if (!undone) return set_err("Unlock the vault first. Nothing changed.");
  if (!*undone) return set_err(fmt::format("Nothing changed. {}", undone->error().text()));
  if (!**undone) return;  // nothing waited to be undone
  questions_wake();
  set_ok(fmt::format("Approvals go through {} again. Nothing else changed.", hosted_relay_host()));
}

// Starts the first background step after the owner check. Whether it is a move or a first team is
// decided again here, from the vault as it is now, and not carried over from the button that was
// pressed.
void DesktopApp::questions_node_start() {
  const auto id = current_vault_id();
  if (!id) return set_err("Open a vault of the list first.");
  if (!node_host) return set_err("This build has no node. Nothing changed.");
  // Starting and finishing a move share this one task slot, so a second step cannot begin until
  // questions_node_poll has taken in the first.
  if (questions.node_task) return;
  const bool move = questions_can_move();
  // A vault that only gets a first team has no hosted path to keep, so an earlier wish for Tovrel
  // Connect must not stick to a later move.
  if (!move) questions.connect_move_asked = false;
  // The closure holds its own node, slot, mover and name and does not touch `this`. The vault id
  // travels beside the task, so the result can be matched with the vault that asked even when
  // another one is open by then.
  questions.node_task = approvals::NodeTask{
      owner_check::spawn<NodeAnswer>(
          [node = node_host->node(), slot = owner.session.slot(), mover = questions.mover, move,
           name = own_device_name(id)]() -> NodeAnswer {
            // The type of the answer tells questions_node_poll which step ended: MoveStarted still
            // needs a phone to be paired, while TeamReady leaves a finished team that can take
            // one.
            if (move) {
              auto started = mover->move_approvals(*node, slot, name);
              if (!started) return std::unexpected(started.error().message);
              return approvals::MoveStarted{std::move(*started)};
            }
            auto team = questions_team::ensure_on_node(*node, slot, name);
            if (!team) return std::unexpected(team.error().message);
            return approvals::TeamReady{};
          },
          any_thread_waker()),
      *id};
  repaint_after(kTaskRepaint);
}

// Second half of a move, called from questions_phone_poll once the sealed hand-over was sent.
// Until then the old membership is left in place, so a move that is dropped early costs nothing.
void DesktopApp::questions_device_joined() {
  auto& move = questions.node_move;
  // A second phone paired through the same sheet finds `joined` set and does not finish the move
  // twice.
  if (!move || move->joined || questions.node_task) return;
  // Set before the task starts: from here questions_drop_move leaves the move alone, so closing
  // the sheet no longer cancels it.
  move->joined = true;
  // The task is filed under the vault the move belongs to, not under the vault open at this
  // moment.
  questions.node_task = approvals::NodeTask{
      owner_check::spawn<NodeAnswer>(
          [slot = owner.session.slot(), mover = questions.mover, to_connect = move->connect_move,
           name = own_device_name(current_vault_id())]() -> NodeAnswer {
            if (to_connect) {
              // The hosted path stays until the first approval went through Tovrel Connect.
              auto kept = mover->finish_move_keeping_hosted(slot, name);
              if (!kept) return std::unexpected(kept.error().message);
              return approvals::MovedToConnect{};
            }
            // `emptied` and `left_over` go back to questions_node_poll, which decides from them
            // whether the old relay entry has to be tried again later.
            auto moved = mover->finish_move(slot, name);
            if (!moved) return std::unexpected(moved.error().message);
            return approvals::MovedHere{moved->emptied, std::move(moved->left_over)};
          },
          any_thread_waker()),
      move->vault_path};
  repaint_after(kTaskRepaint);
}

// Cancels a move that no phone has completed. After the hand-over it does nothing, because the
// finishing task is then responsible and questions_node_poll clears the move with its result.
void DesktopApp::questions_drop_move() {
  if (!questions.node_move || questions.node_move->joined) return;
  // Has to run before the reset, since the path it is given lives inside the move.
  end_node_route(questions, questions.node_move->vault_path);
  questions.node_move.reset();
  questions.mover->cancel_move();
}

// Closes the report of a finished move. With `remember` and an old entry left over, the vault is
// noted for questions_old_entry_poll to retry; otherwise the kept key is dropped.
// phone_pairing_closed passes false.
void DesktopApp::questions_move_seen(bool remember) {
  // Taken out in one step, so a second call finds no report and changes nothing.
  auto moved = std::exchange(questions.moved, std::nullopt);
  if (!moved) return;
  if (remember && questions.move_report_flags.old_entry_left) {
    questions.moved_vaults.insert(moved->vault_path);
  } else if (!questions.moved_vaults.contains(moved->vault_path)) {
    questions.old_entries.erase(moved->vault_path);  // nothing asks about it again: its key goes
  }
}

// Retries leaving the old hosted team, one task at a time. A vault qualifies when it is open,
// listed in `moved_vaults` and has a kept membership in `old_entries`; success removes it from
// both.
void DesktopApp::questions_old_entry_poll() {
  auto& q = questions;
  if (q.old_entry_task) {
    auto polled = q.old_entry_task->second.poll();
    if (std::holds_alternative<owner_check::Waiting>(polled)) return repaint_after(kTaskRepaint);
    // Moved out before the reset, because the path is stored with the task that is about to go.
    const std::string path = std::move(q.old_entry_task->first);
    q.old_entry_task.reset();
    // The old devices left: the relay no longer lists the entry.
    if (const bool* left = std::get_if<1>(&polled); left && *left) {
      q.moved_vaults.erase(path);
      q.old_entries.erase(path);
    }
    return;
  }
  const auto id = current_vault_id();
  if (!id || !q.moved_vaults.contains(*id) || !owner.session.epoch()) return;
  const auto found = q.old_entries.find(*id);
  if (found == q.old_entries.end()) return;
  const double now = now_seconds();
  if (now < found->second.next_try) {
    // The cast drops fractions of a millisecond, and the added 1 keeps the frame from coming just
    // before the deadline. With 0.75 seconds left this asks for 751 ms.
    return repaint_after(std::chrono::milliseconds(static_cast<std::int64_t>((found->second.next_try - now) * 1000) + 1));
  }
  // Moved forward before the attempt, so a relay that keeps failing is asked once per interval and
  // not in each frame.
  found->second.next_try = now + approvals::kOldEntryRetryEvery;
  q.old_entry_task.emplace(
      *id, owner_check::spawn<bool>(
               [old = std::make_shared<const vault::trusted_device::RelayMembership>(found->second.membership.clone())] {
                 return membership::leave_hosted_team(*old);
               },
               any_thread_waker()));
  repaint_after(kTaskRepaint);
}

// Takes in the result of either node step. TeamReady and MoveStarted come from
// questions_node_start, MovedToConnect and MovedHere from questions_device_joined. The task slot
// is emptied before the result is handled, so a handler may lead to the next step.
void DesktopApp::questions_node_poll() {
  if (!questions.node_task) return;
  auto polled = questions.node_task->task.poll();
  if (std::holds_alternative<owner_check::Waiting>(polled)) return repaint_after(kTaskRepaint);
  const std::string path = std::move(questions.node_task->vault_path);
  questions.node_task.reset();
  const bool same = current_vault_id() == path;
  auto* got = std::get_if<1>(&polled);
  // Neither waiting nor a value: the task ended without an answer. The move and the Connect wish
  // are dropped, and the phone pairing stops counting as part of a move.
  if (!got) {
    if (questions.node_move) end_node_route(questions, questions.node_move->vault_path);
    questions.node_move.reset();
    questions.connect_move_asked = false;
    return set_err("The node did not answer. Nothing changed.");
  }
  if (!*got) {
    if (questions.node_move) end_node_route(questions, questions.node_move->vault_path);
    questions.node_move.reset();
    questions.connect_move_asked = false;
    questions.last_error = got->error();
    return set_err(fmt::format("Nothing changed. {}", got->error()));
  }
  if (std::holds_alternative<approvals::TeamReady>(**got)) {
    questions_wake();
    set_ok("Approvals now go through this computer on your tailnet. Scan the pairing code with Tovrel on your iPhone.");
    // questions_add_iphone works on the open vault, so the sheet opens only if that is still the
    // vault the team was made for.
    if (same) questions_add_iphone();
    return;
  }
  if (auto* started = std::get_if<approvals::MoveStarted>(&**got)) {
    // No NodeMove exists yet, so questions_drop_move could not clean this up; the mover has to be
    // told directly.
    if (!same) {
      questions.connect_move_asked = false;
      questions.mover->cancel_move();
      return set_err("The open vault changed. The approvals stay where they are.");
    }
    approvals::NodeMove move;
    move.vault_path = path;
    move.team_id = started->start.team_id;
    move.device_name = started->start.device_name;
    move.membership = std::move(started->start.membership);
    move.client = started->start.client;
    move.connect_move = std::exchange(questions.connect_move_asked, false);
    {
      // Read now, before finish_move changes anything. `questions_only` later tells whether the
      // old team should have ended up empty, and the watch names go into the closing report. A
      // locked vault leaves both at their defaults.
      const auto& slot = owner.session.slot();
      std::lock_guard lock(slot->mutex);
      if (vault::Vault* vault = slot->usable()) {
        if (auto m = membership::questions_membership(*vault); m && *m) move.questions_only = membership::questions_only(**m);
        if (auto devices = vault->trusted_devices()) {
          for (const auto& d : *devices) {
            if (d.kind == TrustedDeviceKind::Watch) move.watches.push_back(d.name);
          }
        }
      }
    }
    questions.moved.reset();
    // Must be set before relay_add_iphone_start below: that method looks for a move of this vault
    // and, finding it, pairs the phone into the new team instead of the vault's current one.
    questions.node_move = std::move(move);
    set_note("Scan the pairing code with Tovrel on your iPhone. The approvals move to this computer when you confirm it here.");
    devices_memory_.sheet = ui::devices::sheet::AddApprovalDevice{};
    relay_add_iphone_start(path);
    return;
  }
  if (std::holds_alternative<approvals::MovedToConnect>(**got)) {
    auto move = std::exchange(questions.node_move, std::nullopt);
    // The report belongs to the pairing sheet, so it is made only while that vault's pairing is
    // still open. Without it, the message below is all the owner sees.
    if (move && questions.phone && questions.phone->vault == path) {
      questions.moved = approvals::Moved{path, std::move(move->joined_names), std::move(move->watches)};
      questions.move_report_flags = {};
    }
    end_node_route(questions, path);
    questions_wake();
    return set_ok(fmt::format("Approvals now go through Tovrel Connect. The old path through {} stays until the first "
                              "approval went through Tovrel Connect.",
                              hosted_relay_host()));
  }
  auto& here = std::get<approvals::MovedHere>(**got);
  const bool emptied = here.emptied;
  auto move = std::exchange(questions.node_move, std::nullopt);
  // A team that served only questions should have been emptied; the relay did not answer.
  const bool left = move && move->questions_only && !emptied;
  // The relay was asked a moment ago, so the first retry waits one full interval.
  if (left && here.left_over) {
    questions.old_entries.insert_or_assign(path, approvals::OldEntry{std::move(*here.left_over),
                                                                     now_seconds() + approvals::kOldEntryRetryEvery});
  }
  // With the pairing still open, the owner sees the report and questions_move_seen decides about
  // the old entry. Without it nobody will close a report, so the vault is noted for retries right
  // away.
  if (questions.phone && questions.phone->vault == path) {
    questions.moved = approvals::Moved{path, move ? std::move(move->joined_names) : std::vector<std::string>(),
                                       move ? std::move(move->watches) : std::vector<std::string>()};
    questions.move_report_flags = {emptied, left};
  } else if (left) {
    questions.moved_vaults.insert(path);
  }
  end_node_route(questions, path);
  questions_wake();
  set_ok(emptied ? "Approvals now go through this computer on your tailnet. The old devices left the Tovrel relay."
                 : "Approvals now go through this computer on your tailnet.");
}

// Ends the overlap after a move to Tovrel Connect. It waits for a first remote answer through the
// new team, then leaves the old hosted team and settles the vault. A finished task is handled
// first, and the search for a new one waits for a later frame.
void DesktopApp::questions_retire_poll() {
  if (questions.retire_task) {
    auto polled = questions.retire_task->poll();
    if (std::holds_alternative<owner_check::Waiting>(polled)) return repaint_after(kTaskRepaint);
    questions.retire_task.reset();
    // Without a value nothing is reported, but the worker is still woken below.
    if (auto* got = std::get_if<1>(&polled)) {
      const std::string host = hosted_relay_host();
      if (!*got) {
        set_note(fmt::format("Approvals go through Tovrel Connect. The old path stays for now: {}", got->error()));
      } else if (**got) {
        set_ok(fmt::format("The first approval went through Tovrel Connect. The old devices left {}.", host));
      } else {
        set_ok(fmt::format("The first approval went through Tovrel Connect. The old entry may stay on {}; it carries "
                           "nothing.",
                           host));
      }
    }
    questions_wake();
    return;
  }
  if (!questions_worker) return;
  const auto& mark = questions_view.last_remote_answer;
  // `mark` pairs a team id with an answer. Comparing it with the last one examined means that the
  // vault is not locked and read in each frame for the same answer.
  if (!mark || mark == questions.answer_mark) return;
  questions.answer_mark = mark;
  std::optional<vault::trusted_device::RelayMembership> retiring;
  {
    const auto& slot = owner.session.slot();
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = slot->usable();
    // Leaving here keeps the retiring membership as it is; a later remote answer brings the next
    // attempt.
    if (!vault) return;
    auto read = membership::retiring_questions_membership(*vault);
    if (!read || !*read) return;
    auto team = vault->questions_team();
    // Only an answer through the new questions team settles the move.
    if (!team || !*team || **team != mark->first) return;
    retiring = std::move(**read);
  }
  questions.retire_task.emplace(owner_check::spawn<std::expected<bool, std::string>>(
      [slot = owner.session.slot(), old = std::make_shared<const vault::trusted_device::RelayMembership>(
                                          std::move(*retiring))]() -> std::expected<bool, std::string> {
        const bool left = membership::leave_hosted_team(*old);
        // Locked after the relay call and not before, so a slow network does not keep the vault
        // from the rest of the app. The vault may have been locked meanwhile, hence the second
        // look at usable().
        std::lock_guard lock(slot->mutex);
        vault::Vault* vault = slot->usable();
        if (!vault) return left;
        // Settles the vault whether or not the old team could be left; that outcome only changes
        // the message shown.
        if (auto settled = membership::finish_move_to_connect(*vault); !settled) {
          return std::unexpected(std::string(settled.error().text()));
        }
        return left;
      },
      any_thread_waker()));
  repaint_after(kTaskRepaint);
}

}  // namespace tovrel::desktop
