// The cards of a cloud agent's run and of a connection request, and their answer bar.
#include <imgui.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/ui/decisions/bodies.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/tiles.hpp"

namespace tovrel::desktop::ui::decisions {
namespace {

// One look for the boxes of both cards: a change here restyles the cloud card's rows and command
// box and the connection card's code.
const kit::FrameLook kBox{IM_COL32(255, 255, 255, 255), IM_COL32(228, 228, 233, 255), 1, 10, 0, 0, 0, 0};

// Avatar on the left, title and time beside it. The text starts 70 points in, which is the
// avatar's 56 plus a gap of 14, and the cursor is placed by hand because the two stand side by
// side.
void card_header(std::string_view name, std::string_view title, std::string_view device, std::string_view time) {
  kit::space(4);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  kit::agent_avatar(name, true, 56);
  ImGui::SetCursorScreenPos(ImVec2(at.x + 70, at.y + 6));
  ImGui::BeginGroup();
  kit::label(kit::text(title, kit::Type::Title).sized(20).color(kDark));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 2));
  kit::label(kit::text(fmt::format("{} · ", device), kit::Type::Body).color(kGrey));
  ImGui::SameLine(0, 0);
  kit::label(kit::text(fmt::format("{} left", time), kit::Type::Body).weighted(500).color(IM_COL32(200, 106, 0, 255)));
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  // The last item is the text group, so its foot is compared with the avatar's. With the top at
  // 100 and the text ending at 148, the next content starts from 156, the avatar's foot.
  ImGui::SetCursorScreenPos(ImVec2(at.x, std::max(at.y + 56, ImGui::GetItemRectMax().y)));
  kit::space(22);
}

void warning_line(std::string_view sentence) {
  kit::space(2);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The icon goes straight to the draw list and takes no room in the layout. The text is therefore
  // shifted by 20 points and its width cut by the same 20, so wrapped lines stay beside the icon.
  kit::paint_icon(ImGui::GetWindowDrawList(), ImRect(at.x, at.y + 1, at.x + 14, at.y + 15), kit::Icon::Warning,
                  IM_COL32(255, 149, 0, 255));
  ImGui::SetCursorScreenPos(ImVec2(at.x + 20, at.y));
  kit::with_width(kit::available_width() - 20,
                  [&] { kit::label_wrapped(kit::text(sentence, kit::Type::Callout).color(IM_COL32(166, 82, 0, 255))); });
}

// A row of a card: its label on the left and its value laid out from the right edge, as a
// labelled row of the section is; `from_right` draws the rightmost item first, and a text
// cut to the room left beside the label (`kit::line_available`) shows whole on hover.
void card_value_row(kit::Section& s, std::string_view label, const std::function<void()>& from_right) {
  constexpr float kRowHeight = 24;
  s.row([&] {
    // The row is laid out twice from the same point: first the label from the left, whose end is
    // measured, then the values from the right in what remains.
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float right = p.x + kit::available_width();
    kit::begin_line(kRowHeight, false, 12, p.x, right);
    kit::label(kit::text(label, kit::Type::Body));
    const float label_right = kit::end_line().Max.x;
    ImGui::SetCursorScreenPos(p);
    // Values keep 12 points from the label, and the start is capped so it cannot pass the right
    // edge. In a row from 0 to 300, a label ending at 70 leaves 82 to 300; one ending at 295
    // leaves no width instead of a negative one.
    kit::begin_line(kRowHeight, true, 6, std::min(label_right + 12, right), right);
    from_right();
    kit::end_line();
  });
}

}  // namespace

void cloud_card(const CloudCard& card) {
  card_header(card.agent, fmt::format("{} wants to use {}", card.agent, card.credential), card.device, card.time_left);
  kit::frame(kBox, [&] {
    kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
      card_value_row(s, "Credential", [&] {
        if (card.credential_word) {
          kit::cap_toned(card.credential_word->first, card.credential_word->second == 1 ? kit::Tone::Info : kit::Tone::Neutral);
        }
        // The tile is drawn after the name and so lands to its left. Its 20 points and the 6 point
        // gap are set aside first: with 150 points left the name gets 124, and it never gets less
        // than 10.
        constexpr float kTileRoom = 20 + 6;
        kit::label_cut(kit::text(card.credential, kit::Type::Body).color(kDark),
                       std::max(kit::line_available() - kTileRoom, 10.0f), true);
        kit::icon_tile_sized(kit::Icon::Key, IM_COL32(142, 142, 147, 255), 20);
      });
      s.separator();
      card_value_row(s, "Agent", [&] {
        kit::cap_toned("Remote", kit::Tone::Info);
        kit::label_cut(kit::text(card.agent, kit::Type::Body).color(kDark), kit::line_available(), true);
      });
      // The separator belongs to the optional row. Drawing it outside this test would leave two
      // separators in a row when no host is known.
      if (!card.sends_to.empty()) {
        s.separator();
        s.labeled("Sends To", kit::text(card.sends_to, kit::Type::Body).color(kGrey));
      }
      s.separator();
      card_value_row(s, "Request", [&] {
        kit::cap_toned("Not verified", kit::Tone::Warn);
        // Trimming first makes a request of nothing but white space read as no request, instead of
        // as an empty pair of quotes.
        const std::string_view trimmed = text::trim_white_space(card.request);
        kit::label_cut(kit::text(trimmed.empty() ? std::string("No request given") : fmt::format("\"{}\"", trimmed),
                                 kit::Type::Body)
                           .color(kDark),
                       kit::line_available(), true);
      });
    });
  });
  kit::space(20);
  kit::group_heading("Command", std::nullopt, std::nullopt);
  kit::frame(kBox, [&] {
    // The run's id is part of the widget id, which keeps the command blocks of different runs
    // apart.
    kit::frame(kit::FrameLook{IM_COL32(242, 242, 244, 255), 0, 0, 6, 10, 10, 8, 8},
               [&] { command_block(kit::id_of("card-command", card.run), card.command, kDark); });
  });
  if (card.carries_secret) {
    kit::space(6);
    warning_line(kCarriesSecret);
  }
  kit::space(20);
}

void connect_card(const ConnectCard& card) {
  card_header(card.name, fmt::format("{} wants to connect", card.name), card.device, card.time_left);
  kit::frame(kBox, [&] {
    kit::section(std::nullopt, std::nullopt,
                 [&](kit::Section& s) { s.labeled("Code", kit::text(card.code, kit::Type::Plain).color(kDark)); });
  });
  kit::space(20);
  // A local return address is shown as a warning together with its reason; any other address is
  // plain grey information.
  if (card.local) {
    warning_line(fmt::format("{}. {}", card.returns_to, "A program on this computer can start this request."));
  } else {
    kit::space(2);
    kit::label_wrapped(kit::text(card.returns_to, kit::Type::Callout).color(kGrey));
  }
  kit::space(6);
  warning_line(fmt::format("Deny unless you just added Tovrel to {}.", card.name));
}

// The slot is written only on a click. Callers pass an empty one and read it after drawing, so an
// empty slot means no answer in this frame.
void card_bar(std::string_view allow_label, bool needs_check, std::optional<std::uint8_t>& slot) {
  if (kit::button_named(std::nullopt, "Deny", std::nullopt, kit::ButtonRole::Danger, 0, kit::ButtonSize::Regular).clicked) {
    slot = 0;
  }
  // The button's width is worked out before it is drawn, as label plus 32 points, to set it
  // against the right edge. With an edge at 640 and a label of 68, it starts at 540. If the room
  // is too small the offset becomes 0, which SameLine takes as directly after the Deny button.
  const float w = kit::galley(kit::text(allow_label, kit::Type::Body)).width() + 32;
  ImGui::SameLine(std::max(0.0f, ImGui::GetContentRegionMax().x - w));
  const kit::Response allow =
      kit::button_named(std::nullopt, allow_label, std::nullopt, kit::ButtonRole::Primary, 0, kit::ButtonSize::Regular);
  if (needs_check && allow.hovered) kit::set_tooltip("Asks for the passphrase.");
  if (allow.clicked) slot = 1;
}

}  // namespace tovrel::desktop::ui::decisions
