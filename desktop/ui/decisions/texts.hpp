// The fixed phrasings of the Decisions screens: how a run, its project, its credentials
// and its command are described, the reason sentences, the time-left text, and the header
// above every detail body.
//
// Thread-safety: the text functions are pure; the drawing ones run on the GUI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "common/shown_command.hpp"
#include "desktop/ui/decisions/model.hpp"

namespace tovrel::desktop::ui::decisions {

// The project's name; else "No project ({})" with the working folder cut to 80; else
// "No project".
[[nodiscard]] std::string project_text(const PendingRun& run);
[[nodiscard]] std::string remote_subtitle(const RemoteWaiting& remote);
// An agent's text (a purpose, a request) as the owner must read it: hidden characters as
// visible escapes.
[[nodiscard]] std::string shown_text(std::string_view text);

// How a command is shown to approve: one rule for every surface.
using text::kCommandShownBytes;
using text::shell_words;
using text::shown_command;
using text::ShownCommand;
// The sentence that tells the owner a secret of the vault is in the run's command or texts.
inline constexpr std::string_view kCarriesSecret =
    "The command carries a secret that this vault holds. It shows here as [tovrel:secret]; the run gets the real value.";
// Draws the command wrapped in monospace; a cut one with a toggle that shows the whole in a
// wrapped, scrollable view. `id` keeps the toggle's state apart per run and per surface.
void command_block(std::uint64_t id, const ShownCommand& command, ImU32 colour);
// The hosts the command addresses in normal form, sorted, without repeats.
[[nodiscard]] std::vector<std::string> command_hosts(std::span<const std::string> words);
// "a credential", one name, "{} and {}" or "{} and {} more".
[[nodiscard]] std::string item_names(const PendingRun& run);
// Why the owner is asked, from the run's reason code.
[[nodiscard]] std::string reason_sentence(const PendingRun& run);
// Minutes, a colon and two-digit seconds, the seconds rounded up ("4:05").
[[nodiscard]] std::string clock_text(std::uint64_t seconds);
// A remaining duration as `clock_text`, taken up to the next whole second from whole
// milliseconds (0.0004 s reads "0:00").
[[nodiscard]] std::string time_left_text(std::chrono::nanoseconds left);
// "Read", "Change", "Deploy" or "Delete".
[[nodiscard]] std::string_view action_word(vault::ActionKind action);
// The run counts as a cloud agent's run.
[[nodiscard]] bool cloud_run(const PendingRun& run);
// The run is marked production or asks for a production credential.
[[nodiscard]] bool production_run(const PendingRun& run);

// The item's mark: its provider's brand tile, or the plain tile of its kind.
[[nodiscard]] decisions_bouncer::Mark item_tile(AppHost& app, std::int64_t item, std::string_view title);

// Paints a mark into `rect`.
void paint_mark(const ImRect& rect, const decisions_bouncer::Mark& mark);
// The mark, the title and the caller's subtitle row, then 22 points.
void detail_header(const decisions_bouncer::Mark& mark, std::string_view title, const std::function<void()>& subtitle);
// The subtitle of a run question: project, time left in orange, " left to answer".
void run_subtitle(const PendingRun& run, std::chrono::nanoseconds left);

}  // namespace tovrel::desktop::ui::decisions
