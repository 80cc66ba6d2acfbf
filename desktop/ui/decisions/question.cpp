// The run question's body and the disconnect sheet.
#include <imgui.h>

#include <fmt/format.h>

#include "broker/approval_queue/queue.hpp"
#include "common/text.hpp"
#include "desktop/questions_worker/view.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/decisions/bodies.hpp"
#include "desktop/ui/decisions/controls.hpp"
#include "desktop/ui/decisions/texts.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "questions/approval_records/texts.hpp"

namespace tovrel::desktop::ui::decisions {
namespace {

// mono picks the plain type in the dark colour, used for variable names; other values are body
// text in grey.
void value_row(kit::Section& s, std::string_view label, std::string_view value, bool mono = false) {
  kit::Styled v = mono ? kit::text(value, kit::Type::Plain).color(kDark) : kit::text(value, kit::Type::Body).color(kGrey);
  s.labeled(label, v);
}

}  // namespace

// Lays everything on one line, which is why each cap is followed by SameLine. A production item
// shows only that cap, even if it is also unconfirmed, while "Always ask" can stand beside either.
void credential_row(const broker::approvals::QuestionItem& item, const std::optional<decisions_bouncer::Mark>& tile) {
  kit::label(kit::text("Credential", kit::Type::Body).color(kDark));
  ImGui::SameLine(0, 12);
  if (item.production) {
    kit::cap("Production", true);
    ImGui::SameLine(0, 6);
  } else if (item.unconfirmed) {
    kit::cap("Environment unknown", false);
    ImGui::SameLine(0, 6);
  }
  if (item.always_ask) {
    kit::cap("Always ask", false);
    ImGui::SameLine(0, 6);
  }
  kit::label(kit::text(item.name, kit::Type::Body).color(kDark));
  if (tile) {
    ImGui::SameLine(0, 6);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    paint_mark(ImRect(at, ImVec2(at.x + 20, at.y + 20)), *tile);
    // paint_mark is given a fixed rectangle; the Dummy reserves the same 20 by 20 so that the
    // layout moves past it.
    ImGui::Dummy(ImVec2(20, 20));
  }
}

// Lists the answers from the last stored to the first and leaves out those more than 600 seconds
// old.
std::vector<std::string> answered_lines(const questions::worker::QuestionsView& view, std::uint64_t now) {
  // An answer this long ago no longer needs telling.
  constexpr std::uint64_t kShownFor = 600;
  std::vector<std::string> lines;
  for (auto it = view.remote_answered.rbegin(); it != view.remote_answered.rend(); ++it) {
    std::uint64_t until = 0;
    // Answered at 1000, a line still shows at 1600 and is gone at 1601. If the sum overflows, the
    // time cannot be compared and the line is kept.
    if (!__builtin_add_overflow(it->answered_at, kShownFor, &until) && until < now) continue;
    lines.push_back(fmt::format("{}: Answered on {}", broker::approvals::shown_path(it->agent_name, 40),
                                broker::approvals::shown_path(it->device_name, 40)));
  }
  return lines;
}

// remote is null for a run asked on this computer. For another computer's question, w still
// supplies the run and time left, and remote adds the device and note.
void draw_question(AppHost& app, const Waiting& w, const RemoteWaiting* remote) {
  const PendingRun& run = w.run;
  detail_header(decisions_bouncer::Mark::avatar(run.agent), reason_sentence(run), [&] { run_subtitle(run, w.time_left); });
  kit::paragraph(fmt::format("{} wants to use {}", run.agent, item_names(run)), kit::Type::Body, kGrey);
  for (const auto& i : run.question.items) {
    if (i.unconfirmed) {
      kit::paragraph(fmt::format("{}: environment unknown", i.name), kit::Type::Body, kGrey);
      // One such line under the heading is enough; the credential rows below mark each unconfirmed
      // item.
      break;
    }
  }
  if (remote) {
    kit::paragraph(fmt::format("Asked on {}. The answer goes there through the relay, end-to-end encrypted.",
                               broker::approvals::shown_path(remote->device, 40)),
                   kit::Type::Caption, kit::rgb(0x0066D6));
    if (remote->note) kit::paragraph(*remote->note, kit::Type::Caption, kit::rgb(0x1D8036));
    kit::space(12);
  } else if (const auto* view = app.questions_worker_view()) {
    // Tells the owner why this run's question is not sent to the other devices.
    if (const auto note = view->local_runs.find(run.id); note != view->local_runs.end()) {
      kit::described_paragraph(note->second, kit::Type::Caption, kit::rgb(0xA65200));
      kit::space(12);
    }
  }
  const std::vector<std::string> hosts = command_hosts(run.command);
  kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
    for (const auto& item : run.question.items) {
      s.separator();
      const auto tile = item_tile(app, static_cast<std::int64_t>(item.id), item.name);
      // The lambda holds the loop's item and tile by reference, so the row has to be drawn before
      // this iteration ends.
      s.row([&] { credential_row(item, tile); });
    }
    // Variable names stand in only when the question names no credential.
    if (run.question.items.empty() && !run.env_names.empty()) {
      std::string names;
      for (const auto& n : run.env_names) names += (names.empty() ? "" : ", ") + n;
      value_row(s, "Variables", names, true);
    }
    value_row(s, "Action", action_word(run.question.action));
    value_row(s, "Project", project_text(run));
    if (!hosts.empty()) {
      std::string joined;
      for (const auto& h : hosts) joined += (joined.empty() ? "" : ", ") + h;
      value_row(s, "Sends to", joined);
    }
  });
  kit::space(20);
  if (!run.user_request.empty()) {
    group_label("What the agent says you asked");
    kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
      s.row([&] {
        kit::paragraph(fmt::format("\"{}\" ({})", shown_text(run.user_request),
                                   run.request_source.empty() ? std::string("from the agent") : shown_text(run.request_source)),
                       kit::Type::Body, kDark);
        // Shown only inside this section, so a differing agent request does not appear when
        // user_request is empty.
        if (!run.agent_request.empty()) {
          kit::paragraph(fmt::format("The agent sent a different request: \"{}\"", shown_text(run.agent_request)), kit::Type::Caption,
                         kit::rgb(0xA65200));
        }
      });
    });
    kit::space(20);
  }
  group_label("Command");
  kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
    s.row([&] {
      // The run's id is part of the block's id, so the command blocks of two runs do not share
      // widget state.
      kit::frame(kit::FrameLook{kit::rgb(0xF2F2F4), 0, 0, 6, 10, 10, 8, 8},
                 [&] { command_block(kit::id_of("question-command", run.id), shown_command(run.command), kDark); });
    });
    if (run.carries_secret) {
      s.separator();
      s.row([&] { kit::paragraph(kCarriesSecret, kit::Type::Caption, kit::rgb(0xA65200)); });
    }
  });
  kit::space(20);
  group_label("Why you are asked");
  // Prefers the question's own reason, then the run's risk text, then a general sentence, so the
  // section is not left blank.
  const std::string why = !run.question.why.empty() ? run.question.why
                          : !run.risk.empty()       ? run.risk
                                                    : std::string("The bouncer gate needs your answer for this run.");
  kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) { s.row([&] { kit::paragraph(why, kit::Type::Body, kDark); }); });
  kit::space(22);
  kit::paragraph("The process can read these secrets. An allow needs the passphrase now. A notification is "
                 "not an approval.",
                 kit::Type::Caption, kit::rgb(0xA0A0A6));
}

// Draws the sheet while State::disconnect holds a target, and acts in the frame in which a button
// is clicked. Escape counts as Cancel and changes nothing but the sheet.
void disconnect_sheet(AppHost& app) {
  State& s = app.ui_state().decisions;
  if (!s.disconnect) return;
  // A copy, because the target is still needed after s.disconnect is reset below.
  const auto target = *s.disconnect;
  bool cancel = false, disconnect = false;
  const bool escaped = kit::sheet("decisions-disconnect", 400, [&] {
    kit::sheet_title(fmt::format("Disconnect {}?", target.second),
                     std::string_view("Tovrel denies this question, and the token of the agent stops working at once. You "
                                      "can connect it again later in Agents."));
    kit::space(4);
    kit::sheet_buttons([] {}, [&] {
      disconnect = kit::button_named(std::nullopt, "Disconnect", std::nullopt, kit::ButtonRole::Danger, 0,
                                     kit::ButtonSize::Regular)
                       .clicked;
      ImGui::SameLine(0, 8);
      cancel = kit::alert_default_button("Cancel").clicked;
    });
  });
  if (escaped || cancel) {
    s.disconnect.reset();
    return;
  }
  if (!disconnect) return;
  // The sheet closes before the answer is sent, so it is gone even when the broker turns out not
  // to be running.
  s.disconnect.reset();
  // A run key is answered through this computer's broker. Other targets go out as an answer to a
  // remote question, with the key's id as its number.
  if (target.first.kind == Key::Kind::Run) {
    if (!app.approvals()) {
      app.set_err("The broker is not running. Nothing changed.");
      return;
    }
    stricter_answer(app, target.first.id, 2, fmt::format("{} is disconnected. Its token does not work.", target.second));
  } else {
    app.answer_remote_question(target.first.id, questions::envelope::choice::Disconnect{}, std::nullopt);
  }
}

}  // namespace tovrel::desktop::ui::decisions
