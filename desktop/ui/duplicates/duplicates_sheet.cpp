/*
 * Draws the duplicates sheet and carries out its merges through the vault. Each frame first renews
 * the state if the epoch moved, then draws a row for each group while only noting what was clicked
 * or picked. After the drawing it stores the picks and performs at most one action: a single
 * merge, the merge of all identical groups, or Done. A merge is followed by a refresh, so the next
 * frame shows the groups as the vault then has them.
 */
#include "desktop/ui/duplicates/duplicates_sheet.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "owner/model/desktop_model.hpp"
#include "vault/dedup/merge.hpp"

namespace tovrel::desktop::ui::duplicates {
namespace {

constexpr float kWidth = 600;
constexpr ImU32 kWarning = kit::rgb(0xA65200);


// The disabled scope must be opened and closed under the same condition, because ImGui expects the
// calls in pairs. A disabled button reports no click.
kit::Response button(std::string_view label, kit::ButtonRole role, bool enabled = true) {
  if (!enabled) ImGui::BeginDisabled();
  kit::Response r = kit::button_named(std::nullopt, label, std::nullopt, role, 0, kit::ButtonSize::Regular);
  if (!enabled) ImGui::EndDisabled();
  return r;
}

// Gives an empty title when the id is not a member.
std::string title_of(const DuplicateGroup& g, std::int64_t id) {
  for (const auto& m : g.members) {
    if (m.id == id) return m.title;
  }
  return {};
}

// Asks the vault again why these items cannot be merged, as the error of the failed merge is only
// a kind. If the vault names no reason or cannot be read, the general sentence is used.
std::string refused_message(owner::owner_store::OwnerSession& session, const DuplicateGroup& g, std::int64_t keep) {
  std::vector<std::int64_t> others;
  for (const auto& m : g.members) {
    if (m.id != keep) others.push_back(m.id);
  }
  auto why = session.with_vault([&](vault::Vault& v) { return vault::dedup::merge_refusal(v, keep, others); });
  if (why && *why && **why) return fmt::format("Cannot merge: {}.", vault::dedup::refusal_text(***why));
  return "These items are not duplicates now.";
}

}  // namespace

// The item to keep and the others are sent with the revisions they had when the group was read, so
// the vault can answer with a conflict if one has changed since. Each error kind becomes a message
// the sheet can show as it is.
std::expected<std::size_t, std::string> merge(owner::owner_store::OwnerSession& session, const DuplicateGroup& group,
                                              std::int64_t keep) {
  const auto kept = std::find_if(group.members.begin(), group.members.end(), [&](const auto& m) { return m.id == keep; });
  if (kept == group.members.end()) return std::unexpected(std::string("Choose the item to keep."));
  std::vector<std::pair<std::int64_t, std::uint64_t>> others;
  for (const auto& m : group.members) {
    if (m.id != keep) others.emplace_back(m.id, static_cast<std::uint64_t>(m.revision));
  }
  auto merged = session.with_vault([&](vault::Vault& v) {
    return vault::dedup::merge_duplicates(v, keep, static_cast<std::uint64_t>(kept->revision), others);
  });
  // The outer value is missing when the session had no vault to run the call on; the inner result
  // holds the vault's own answer.
  if (!merged) return std::unexpected(std::string("The vault is locked."));
  if (!*merged) {
    switch (merged->error().kind()) {
      case vault::VaultErrorKind::Locked: return std::unexpected(std::string("The vault is locked."));
      case vault::VaultErrorKind::NotFound: return std::unexpected(std::string("An item is not in the vault any more."));
      case vault::VaultErrorKind::Conflict: return std::unexpected(std::string("An item changed. Look at the list again."));
      case vault::VaultErrorKind::InvalidInput: return std::unexpected(refused_message(session, group, keep));
      default: return std::unexpected(std::string("Tovrel could not merge the items."));
    }
  }
  for (auto id : (*merged)->merged) {
    (void)session.archive(id);  // the vault archives them already; a failure here changes nothing
  }
  // Counts what the vault reports as merged, not what was asked for.
  return (*merged)->merged.size();
}

std::vector<const DuplicateGroup*> merge_identical(std::span<const DuplicateGroup> groups) {
  std::vector<const DuplicateGroup*> out;
  for (const auto& g : groups) {
    if (g.identical && g.mergeable) out.push_back(&g);
  }
  return out;
}

// Keeps the order of the candidates and skips ids that are not members. A title shared by several
// members gets its place among the members, counted from 1, so equal titles can be told apart in
// the picker.
std::vector<std::pair<std::int64_t, std::string>> keep_options(const DuplicateGroup& group) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (auto id : group.keepable) {
    const auto it = std::find_if(group.members.begin(), group.members.end(), [&](const auto& m) { return m.id == id; });
    if (it == group.members.end()) continue;
    // The count includes the item itself, so 2 means that one other member has the same title.
    const auto same = std::count_if(group.members.begin(), group.members.end(),
                                    [&](const auto& m) { return m.title == it->title; });
    if (same >= 2) {
      out.emplace_back(id, fmt::format("{} ({})", it->title, it - group.members.begin() + 1));
    } else {
      out.emplace_back(id, it->title);
    }
  }
  return out;
}

std::string summary(const DuplicateGroup& group) {
  const std::string_view kind = group.members.empty() ? "Custom" : owner::model::category_label(group.members.front().kind);
  if (group.identical) return fmt::format("{} · Same values", kind);
  std::vector<std::string_view> differs;
  // The titles already stand in the line above this one in the row, so a differing title is not
  // listed again.
  for (const auto& label : group.labels) {
    if (label != "Title") differs.push_back(label);
  }
  return fmt::format("{} · Differs: {}", kind, fmt::join(differs, ", "));
}

bool sheet(AppHost& app) {
  State& state = app.ui_state().duplicates;
  state.refresh_if_epoch_changed(app.session());
  // Clicks and picks are only noted while drawing. Acting on them at once would refresh the groups
  // that the rows are still looping over.
  std::optional<std::pair<std::int64_t, std::int64_t>> merge_one;  // group key, keep
  std::map<std::int64_t, std::int64_t> picked;
  bool all = false, done = false;
  const bool escaped = kit::sheet("duplicates", kWidth, [&] {
    kit::sheet_title("Find Duplicates",
                     std::string_view("Items that look like the same account: the same website and username, or the same "
                                      "secret values. Merge keeps one item, adds what the others have, and archives them."));
    kit::sheet_body([&] {
      if (state.error) {
        kit::described_paragraph(*state.error, kit::Type::PlainSmall, kRed);
        kit::space(8);
      }
      if (state.groups.empty()) {
        kit::described_paragraph("No duplicates found.", kit::Type::PlainSmall, kit::colour::secondary);
        // Leaves only the body; the sheet's buttons are still drawn.
        return;
      }
      kit::section(std::nullopt, std::nullopt, [&](kit::Section& sec) {
        for (std::size_t i = 0; i < state.groups.size(); ++i) {
          const DuplicateGroup& g = state.groups[i];
          const std::int64_t key = group_key(g);
          if (i > 0) sec.separator();
          // Every row has a button labelled Merge, and the group's key keeps their ImGui ids
          // apart.
          ImGui::PushID(fmt::format("duplicates-group-{}", key).c_str());
          sec.row([&] {
            std::vector<std::string_view> titles;
            for (const auto& m : g.members) titles.push_back(m.title);
            kit::described_paragraph(fmt::format("{}", fmt::join(titles, ", ")), kit::Type::Body, kit::colour::text);
            kit::described_paragraph(summary(g), kit::Type::PlainSmall, kit::colour::secondary);
            // A group without a candidate to keep gets neither the picker nor the Merge button.
            if (auto keep = state.chosen_of(g)) {
              const auto options = keep_options(g);
              std::int64_t value = *keep;
              const ImVec2 at = ImGui::GetCursorScreenPos();
              kit::begin_line(28, false, 8, at.x, at.x + kit::available_width());
              kit::label(kit::text("Keep", kit::Type::Body).color(kit::colour::secondary));
              const std::string face = title_of(g, value);
              kit::picker(kit::id_of("duplicates-keep", static_cast<std::uint64_t>(key)), value,
                          std::span<const std::pair<std::int64_t, std::string>>(options), face, 240);
              // Stored only when the picker changed it, so a group the owner never touched keeps
              // following the vault's suggestion.
              if (value != *keep) picked[key] = value;
              if (button("Merge", kit::ButtonRole::Secondary).clicked) merge_one = std::pair(key, value);
              kit::end_line();
            }
            if (!g.mergeable) kit::described_paragraph(g.refusal.value_or("Cannot merge"), kit::Type::PlainSmall, kWarning);
          });
          ImGui::PopID();
        }
      });
      kit::space(20);
    });
    kit::sheet_buttons(
        [&] { all = button("Merge All Identical", kit::ButtonRole::Secondary, !merge_identical(state.groups).empty()).clicked; },
        [&] { done = button("Done", kit::ButtonRole::Primary).clicked; });
  });
  // Picks are stored before any merge, so the refresh after it can drop those that no longer fit.
  for (const auto& [key, id] : picked) state.chosen[key] = id;
  if (merge_one) {
    // Looked up by key, since only the key and the id to keep were noted during the drawing.
    const auto g = std::find_if(state.groups.begin(), state.groups.end(),
                                [&](const auto& x) { return group_key(x) == merge_one->first; });
    if (g != state.groups.end()) {
      // A copy, because the refresh replaces the groups and the title of the kept item is still
      // needed for the message.
      const DuplicateGroup group = *g;
      auto merged = merge(app.session(), group, merge_one->second);
      // Runs after a failure too, so that a conflict is followed by the current items. It clears
      // the error, which is why the merge's own error is set after it.
      state.refresh(app.session());
      if (merged) {
        app.set_ok(fmt::format("Merged {} into “{}”.", *merged == 1 ? std::string("1 item") : fmt::format("{} items", *merged),
                               title_of(group, merge_one->second)));
      } else {
        state.error = merged.error();
      }
    }
  } else if (all) {
    std::vector<DuplicateGroup> identical;
    for (const auto* g : merge_identical(state.groups)) identical.push_back(*g);
    std::size_t merged = 0;
    std::optional<std::string> first_failure;
    // A failed group does not stop the others. With three groups of which the second fails, two
    // are counted as merged and the second one's message is kept.
    for (const auto& g : identical) {
      auto r = merge(app.session(), g, g.suggested);
      if (r) ++merged;
      else if (!first_failure) first_failure = r.error();
    }
    state.refresh(app.session());
    if (merged > 0) app.set_ok(fmt::format("Merged {}.", merged == 1 ? std::string("1 group") : fmt::format("{} groups", merged)));
    state.error = first_failure;
  } else if (done) {
    // With an import report present, Done leads back to the import sheet instead of closing.
    // Resetting the state also clears the epoch, so the groups are read afresh when the sheet is
    // next opened on an unlocked vault.
    if (app.ui_state().imports.report) {
      app.ui_state().duplicates = {};
      app.ui_state().sheet = sheets::Import{};
    } else {
      close_sheet(app);
    }
  }
  return escaped;
}

}  // namespace tovrel::desktop::ui::duplicates
