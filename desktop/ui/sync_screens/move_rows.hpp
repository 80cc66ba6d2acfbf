// The sync section's lines about moving a vault's team-relay copy into a store of the
// owner's Tovrel Connect account: the progress while a move or its undo runs, a stopped
// move with "Try Again" and, while both copies are kept, "Undo the Move…", and the button
// that starts a move. Clicks are recorded; the section acts on them after the group.
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::sync {

struct MoveAsk {
  std::optional<std::string> move;
  std::optional<std::string> undo;
};

// What the row knows of the vault's move this frame.
struct MoveFacts {
  bool moving = false;                                  // a move or its undo runs
  std::optional<std::pair<int, std::string>> stopped;  // a move that stopped part-way
};

// Draws the progress line, and for the open vault a stopped move with its buttons.
MoveFacts move_lines(AppHost& app, const std::string& id, bool open, MoveAsk& asked);
// The row's "Move the Relay Copy to Connect" button, when the move is offered.
void move_button(AppHost& app, const std::string& id, const MoveFacts& facts, MoveAsk& asked, bool same_line);
// Carries out the recorded click; true when there was one.
bool act_on_move(AppHost& app, const MoveAsk& asked);

}  // namespace tovrel::desktop::ui::sync
