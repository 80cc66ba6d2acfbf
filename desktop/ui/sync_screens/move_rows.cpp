/*
 * Draws what a vault's row says about moving its relay copy to Tovrel Connect, and starts or
 * undoes that move. move_lines comes first and returns the facts that move_button needs to decide
 * whether to appear. Both write clicks into the same MoveAsk, which act_on_move later turns into
 * one call on the app.
 */
#include "desktop/ui/sync_screens/move_rows.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "desktop/sync_worker/relay_work.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/kit/theme.hpp"

namespace tovrel::desktop::ui::sync {
namespace {

using kit::ButtonRole;
using kit::Type;
using relay::Job;

kit::Response small(std::string_view label, ButtonRole role) {
  return kit::button_named(std::nullopt, label, std::nullopt, role, 0, kit::ButtonSize::Small);
}

// The host that the relay copy is deleted from, as the owner knows it.
std::string hosted_relay_host() {
  std::string_view address = relay::kDefaultRelayAddress;
  // Keeps what follows the scheme: with a scheme of five letters, find gives 5 and eight
  // characters go. An address without a scheme stays whole.
  if (auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  return std::string(address);
}

}  // namespace

// A stopped move is looked up only when no move runs and the vault is open, so for a closed vault
// an unset stopped says nothing about one.
MoveFacts move_lines(AppHost& app, const std::string& id, bool open, MoveAsk& asked) {
  MoveFacts facts;
  const bool undoing = app.relay_busy(id, Job::UndoMove);
  facts.moving = undoing || app.relay_busy(id, Job::Move);
  if (facts.moving) {
    // An undo deletes the copy the move made on Tovrel Connect: the row says so, not "moves".
    kit::label_wrapped(kit::text(undoing ? "Tovrel deletes the copy on Tovrel Connect\u2026"
                                         : "Tovrel moves the relay copy to Tovrel Connect\u2026",
                                 Type::Callout)
                           .color(kGrey));
    return facts;
  }
  // This job does not count as moving and does not return, so a stopped move can still appear
  // below it.
  if (app.relay_busy(id, Job::ShareConnect)) {
    kit::label_wrapped(
        kit::text("Tovrel adds your other devices to the copy on Tovrel Connect\u2026", Type::Callout).color(kGrey));
  }
  if (!open) return facts;
  facts.stopped = app.relay_move_state(id);
  if (!facts.stopped) return facts;
  kit::paragraph(facts.stopped->second, Type::Caption, kit::colour::warning);
  if (small("Try Again", ButtonRole::Primary).clicked) asked.move = id;
  // Only state 0 offers the undo; the others can just be tried again.
  if (facts.stopped->first == 0) {
    ImGui::SameLine();
    if (small("Undo the Move\u2026", ButtonRole::Secondary).clicked) asked.undo = id;
  }
  return facts;
}

void move_button(AppHost& app, const std::string& id, const MoveFacts& facts, MoveAsk& asked, bool same_line) {
  if (facts.moving || facts.stopped || !app.relay_can_move(id)) return;
  // Comes after the check, so a row without the button does not pull its next item onto this line.
  if (same_line) ImGui::SameLine();
  const auto pressed = small("Move the Relay Copy to Connect", ButtonRole::Secondary);
  if (pressed.hovered) {
    kit::set_tooltip("%s", fmt::format("Tovrel uploads this vault to Tovrel Connect first and deletes the copy on {} "
                                        "second. If a step fails, both copies stay, and you can try again or undo.",
                                        hosted_relay_host())
                                .c_str());
  }
  if (pressed.clicked) asked.move = id;
}

// A recorded move goes before an undo, and only one of them is carried out.
bool act_on_move(AppHost& app, const MoveAsk& asked) {
  if (asked.move) {
    app.relay_move_to_connect(*asked.move);
    return true;
  }
  if (asked.undo) {
    app.relay_undo_move(*asked.undo);
    return true;
  }
  return false;
}

}  // namespace tovrel::desktop::ui::sync
