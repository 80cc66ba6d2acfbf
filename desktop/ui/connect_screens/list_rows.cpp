/*
 * Draws the members of a family or team and the account's devices with Dear ImGui. member_row and
 * device_row work out a row's texts and buttons from the data alone; group_section and
 * devices_group feed the result to entity_row, which lays it out. A click is reported by writing
 * an AccountAction into the caller's slot, which stays as it was when nothing is clicked. Actions
 * about one row carry its index, so they must be read against the same list in the same order.
 */
#include "desktop/ui/connect_screens/list_rows.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "desktop/ui/connect_screens/sheets.hpp"
#include "desktop/ui/connect_screens/colours.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/time_words.hpp"
#include "desktop/ui/settings_rows/settings_rows.hpp"

namespace tovrel::desktop::ui::connect {
namespace {

using kit::Type;
using K = AccountAction::Kind;
namespace rows = settings::rows;

// Side of the square avatar; the text starts 10 further right, at 40 from the row's left edge.
constexpr float kAvatar = 30;

bool small(std::string_view label, std::optional<std::string_view> access, kit::ButtonRole role, bool enabled) {
  if (!enabled) ImGui::BeginDisabled();
  // The button call stands before the test of enabled, so a disabled button is still drawn, only
  // greyed, and can't report a click.
  const bool clicked =
      kit::button_named(std::nullopt, label, access, role, 0, kit::ButtonSize::Small).clicked && enabled;
  if (!enabled) ImGui::EndDisabled();
  return clicked;
}

// One row of either list: avatar, name with its tag, detail, and the controls at the right.
void entity_row(std::string_view name, const std::optional<std::pair<std::string, kit::Tone>>& tag,
                std::string_view detail, const std::function<void()>& controls) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  kit::paint_avatar(ImRect(start, ImVec2(start.x + kAvatar, start.y + kAvatar)), name);
  ImGui::SetCursorScreenPos(ImVec2(start.x + kAvatar + 10, start.y));
  ImGui::BeginGroup();
  // Tight spacing for the text block: 6 between name and tag, 1 between name and detail.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 1));
  kit::label(kit::text(name, Type::Body).color(colours::dark));
  if (tag) {
    ImGui::SameLine();
    kit::cap_toned(tag->first, tag->second);
  }
  if (!detail.empty()) kit::label(kit::text(detail, Type::Callout).color(colours::grey));
  // Popped before EndGroup, so the space after the whole block is the normal one again.
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  // Read before SameLine moves the cursor back up. A row without a detail line still takes at
  // least 33, the avatar plus 3.
  const float bottom = std::max(ImGui::GetCursorScreenPos().y, start.y + kAvatar + 3);
  ImGui::SameLine();
  const float right = ImGui::GetContentRegionMax().x;
  // The controls start 200 from the right edge, or after the text if that reaches further: with
  // right at 600 they start at 400, but a name ending at 450 pushes them past 450 instead of being
  // overlapped.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - 200));
  ImGui::BeginGroup();
  controls();
  ImGui::EndGroup();
  // Goes back to the left edge, below whichever is taller, text or controls, so the next row can't
  // overlap this one.
  ImGui::SetCursorScreenPos(ImVec2(start.x, std::max(bottom, ImGui::GetCursorScreenPos().y)));
}

// Every kind other than "team" is worded as a family.
std::string_view group_word(const Group& g) { return g.kind == "team" ? "team" : "family"; }
std::string_view group_title(const Group& g) { return g.kind == "team" ? "Team" : "Family"; }

}  // namespace

void counted_label(std::string_view label, std::string_view count) {
  kit::space(18);
  kit::hspace(2);
  ImGui::SameLine(0, 0);
  kit::label(kit::text(label, Type::Callout).weighted(600).color(colours::grey));
  ImGui::SameLine(0, 2);
  kit::label(kit::text(count, Type::Callout).color(colours::grey));
  kit::space(6);
}

// Expects group.role to be "owner" or "admin"; group_section checks that before it calls, and the
// removal rule here doesn't check it again. An owner may also remove admins.
MemberRow member_row(const Group& group, const Member& member, std::string_view own_account_id) {
  MemberRow out;
  const bool pending = member.state == "pending";
  // Pending wins over a join date. With neither, detail stays empty and entity_row leaves that
  // line out.
  if (pending) out.detail = "Waits for your confirmation";
  else if (member.joined_at) out.detail = fmt::format("Since {}", day(*member.joined_at));
  if (member.role == "admin") out.tag = "Admin";
  else if (member.role == "owner") out.tag = group.kind == "family" ? "Organizer" : "Owner";
  // An admin removes members, never the owner, another admin or itself.
  out.remove = member.role != "owner" && member.account_id != own_account_id &&
               (group.role == "owner" || member.role == "member");
  out.confirm = pending;
  return out;
}

DeviceRow device_row(const Device& device) {
  DeviceRow out;
  out.detail = device.fingerprint.empty()
                   ? fmt::format("{} \u00b7 Added {}", platform_label(device.platform), day(device.created_at))
                   : fmt::format("{} \u00b7 Added {} \u00b7 Key {}", platform_label(device.platform),
                                 day(device.created_at), device.fingerprint);
  // This computer is tagged as such even if it isn't verified.
  if (device.this_mac) out.tag.emplace("This computer", kit::Tone::Neutral);
  else if (!device.verified) out.tag.emplace("Not verified", kit::Tone::Warn);
  // Another device that isn't verified gets no button, so its row offers no revoke.
  if (device.this_mac) out.button = "Forget\u2026";
  else if (device.verified) out.button = "Revoke\u2026";
  return out;
}

void group_section(const Group& group, std::string_view own_account_id, bool busy,
                   std::optional<AccountAction>& slot) {
  // An owner or admin whose own state isn't active yet gets the short form below, with the note
  // and Leave, and no member list.
  const bool manager = group.state == "active" && (group.role == "owner" || group.role == "admin");
  if (!manager) {
    rows::group(group_title(group), [&](rows::Group& g) {
      const std::string main = fmt::format("{}'s {}", group.organizer, group_word(group));
      const std::string note = group.state == "pending"
                                   ? fmt::format("Waiting for {} to confirm you.", group.organizer)
                                   : fmt::format("{} manages the members.", group.organizer);
      g.line_note(main, std::nullopt, kit::text(note, Type::Callout).color(colours::grey), [&] {
        if (small("Leave\u2026", std::nullopt, kit::ButtonRole::Secondary, !busy)) slot = AccountAction{K::AskLeave};
      });
    });
    return;
  }
  counted_label(group_title(group), fmt::format("{}", group.members.size()));
  rows::group_box([&](rows::Group& g) {
    for (std::size_t i = 0; i < group.members.size(); ++i) {
      const Member& m = group.members[i];
      const MemberRow row = member_row(group, m, own_account_id);
      if (i > 0) g.separator();
      g.row([&] {
        // The button labels repeat from row to row; the index on the ID stack keeps their ImGui
        // IDs apart.
        ImGui::PushID(static_cast<int>(i));
        std::optional<std::pair<std::string, kit::Tone>> tag;
        if (row.tag) tag.emplace(*row.tag, kit::Tone::Neutral);
        entity_row(m.name, tag, row.detail, [&] {
          if (busy) ImGui::BeginDisabled();
          if (row.confirm && small("Confirm\u2026", std::nullopt, kit::ButtonRole::Primary, !busy))
            slot = AccountAction{K::ConfirmMember, i};
          // Both buttons show only for a pending member whom this account may remove, and only
          // then do they need a gap.
          if (row.confirm && row.remove) ImGui::SameLine(0, 10);
          if (row.remove && small("Remove\u2026", std::nullopt, kit::ButtonRole::Secondary, !busy))
            slot = AccountAction{K::AskRemoveMember, i};
          if (busy) ImGui::EndDisabled();
        });
        ImGui::PopID();
      });
    }
  });
  kit::space(12);
  // Stays enabled while busy, unlike the row buttons.
  if (small("Invite\u2026", std::nullopt, kit::ButtonRole::Secondary, true)) slot = AccountAction{K::StartInvite};
}

void devices_group(const std::vector<Device>& devices, std::uint64_t now, bool busy,
                   std::optional<AccountAction>& slot) {
  rows::group_box([&](rows::Group& g) {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const Device& d = devices[i];
      const DeviceRow row = device_row(d);
      if (i > 0) g.separator();
      g.row([&] {
        ImGui::PushID(static_cast<int>(i));
        entity_row(d.name, row.tag, row.detail, [&] {
          if (row.button) {
            // Adds the device name, as in "Revoke… Laptop", because the visible label alone is the
            // same on several rows.
            const std::string access = fmt::format("{} {}", *row.button, d.name);
            if (small(*row.button, std::string_view(access), kit::ButtonRole::Secondary, !busy))
              slot = AccountAction{K::AskRevoke, i};
            // Only after a button; without one the time is the first thing in the controls.
            ImGui::SameLine(0, 10);
          }
          // This computer counts as seen right now, whatever last_seen_at holds. Another device
          // with no last_seen_at shows no time.
          const std::optional<std::uint64_t> seen = d.this_mac ? std::optional(now) : d.last_seen_at;
          if (seen) kit::label(kit::text(kit::relative_time(*seen, now), Type::Body).color(colours::grey));
        });
        ImGui::PopID();
      });
    }
  });
}

void add_device_line(bool busy, std::optional<AccountAction>& slot) {
  if (small("Add a Device\u2026", std::nullopt, kit::ButtonRole::Secondary, !busy)) slot = AccountAction{K::MakeLink};
}

}  // namespace tovrel::desktop::ui::connect
