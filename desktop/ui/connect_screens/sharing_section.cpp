// The "Shared Vaults" group of the account section and the sharing sheets. Controls write
// one action or choice per frame; the screen carries it out after drawing.
#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/connect_screens/colours.hpp"
#include "desktop/ui/connect_screens/sharing_host.hpp"
#include "desktop/ui/connect_screens/sharing_ui.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/settings_rows/settings_rows.hpp"

namespace tovrel::desktop::ui::connect::share {
namespace {

using kit::Type;
using K = ShareChoice::Kind;
namespace rows = settings::rows;

constexpr float kSheetWidth = 420;
// Counted in bytes, not characters; code_preview moves the cut back when it would split a
// character.
constexpr std::size_t kCodePreview = 26;
// The gap between frames that section asks for while a task runs or a code is on show, so the
// countdown and a finished task appear without any input from the user.
constexpr auto kRepaint = std::chrono::milliseconds(500);

bool small(std::string_view label, kit::ButtonRole role = kit::ButtonRole::Secondary) {
  return kit::button_named(std::nullopt, label, std::nullopt, role, 0, kit::ButtonSize::Small).clicked;
}

// Begin and End of the disabled state must stay paired, so both test the same argument. The result
// is also combined with it, so a disabled button reports no click whatever the kit returns.
bool button(std::string_view label, kit::ButtonRole role, bool enabled) {
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked =
      kit::button_named(std::nullopt, label, std::nullopt, role, 0, kit::ButtonSize::Regular).clicked && enabled;
  if (!enabled) ImGui::EndDisabled();
  return clicked;
}

ShareChoice pick(K kind) { return ShareChoice{kind, std::nullopt}; }

// A spinner and an optional left button; an optional primary button and "Cancel" on the right.
std::optional<ShareChoice> buttons(std::optional<std::tuple<std::string_view, kit::ButtonRole, K>> first,
                                   std::optional<std::pair<std::string_view, K>> second, bool busy) {
  // The two sides are drawn by separate callbacks, so each writes its own slot and the choice
  // between them is made at the end.
  std::optional<ShareChoice> left, right;
  kit::space(4);
  kit::sheet_buttons(
      [&] {
        if (busy) kit::spinner(14);
        if (first && button(std::get<0>(*first), std::get<1>(*first), !busy)) left = pick(std::get<2>(*first));
      },
      [&] {
        if (second && button(second->first, kit::ButtonRole::Primary, !busy)) right = pick(second->second);
        // Cancel ignores the busy flag, so a sheet can be closed while a task runs. It is tested
        // after the primary button and overwrites that button's choice if both report a click.
        if (kit::alert_default_button("Cancel").clicked) right = pick(K::Close);
      });
  // The left button's choice wins over the right side's. With no click the result is empty and the
  // sheet stays as it is.
  return left ? std::move(left) : std::move(right);
}

// An empty name from the service counts as no name, so callers get nullopt and can use their own
// wording.
std::optional<std::string> service_name(const ShareUi& s, std::string_view id) {
  for (const auto& store : s.stores)
    if (store.team_id == id && !store.name.empty()) return store.name;
  return std::nullopt;
}

// The local vault's name, else the service's, else `fallback`.
std::string store_name(const ShareUi& s, const std::map<std::string, std::string>& local, std::string_view id,
                       std::string_view fallback) {
  if (auto it = local.find(std::string(id)); it != local.end()) return it->second;
  return service_name(s, id).value_or(std::string(fallback));
}

// view_of asks this before it adds a row, which keeps one row per vault id across its three
// passes.
bool has(const std::vector<OtherStore>& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const OtherStore& o) { return o.id == id; });
}

// Both times are in seconds. With expires_at 1000 and now 875, 125 seconds are left and the result
// is "2:05".
std::string expires_in(std::uint64_t expires_at, std::uint64_t now) {
  // The subtraction is unsigned and would wrap to a huge value after expiry, so a past time gives
  // 0, shown as "0:00".
  const std::uint64_t left = expires_at > now ? expires_at - now : 0;
  return fmt::format("{}:{:02}", left / 60, left % 60);
}

std::string code_preview(std::string_view code) {
  // The cut is the index of the first dropped byte. While that byte is a UTF-8 continuation byte
  // (10xxxxxx) the cut steps back. If a three-byte character fills bytes 25 to 27, the cut goes
  // from 26 to 25 and the whole character is left out. A code of 26 bytes or fewer is kept whole,
  // since the cut then equals its size and the loop does not run.
  std::size_t cut = std::min(code.size(), kCodePreview);
  while (cut > 0 && cut < code.size() && (static_cast<unsigned char>(code[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}\u2026", code.substr(0, cut));
}

// Prepares the buffer before the input widget receives it and returns the same object, so what the
// user types lands in the sheet's own state.
SecretBytes& field(SecretBytes& buffer) {
  kit::presize(buffer);
  return buffer;
}

// The person picked is recorded in the sheet, not in the returned choice. Confirm carries no
// payload; section hands the sheet to choose together with it.
std::optional<ShareChoice> choose_body(ShareSheet::Choose& s, bool busy) {
  kit::sheet_title(fmt::format("Share a Vault: {}", s.store_name),
                   std::string_view("Choose the person. They need the passphrase of the vault to open it."));
  if (s.candidates.empty())
    kit::paragraph("Your family or team has no other active member. Invite someone first.", Type::Caption,
                   colours::grey);
  rows::group_box([&](rows::Group& g) {
    for (std::size_t i = 0; i < s.candidates.size(); ++i) {
      // Index 0 is a valid selection, so a separate flag tells "nothing chosen" from "first person
      // chosen". The mark is worked out before the click is handled, so it moves to a newly
      // clicked row on the next frame.
      const bool on = s.chosen && s.selected == i;
      const std::string& name = s.candidates[i].second;
      if (g.clickable_row(name, [&] {
             kit::label(kit::text(fmt::format("{} {}", on ? "\u25C9" : "\u25CB", name), Type::Body).color(colours::dark));
           }).clicked) {
        s.chosen = true;
        s.selected = i;
      }
    }
  });
  kit::space(8);
  return buttons(std::nullopt, std::pair{std::string_view("Continue"), K::Confirm}, busy || !s.chosen);
}

std::optional<ShareChoice> code_body(ShareSheet::Code& s, std::uint64_t now, const QrPainter& painter) {
  // The formatted string is a temporary that lives until the end of this call. Keeping the view in
  // a local variable first would leave it dangling.
  kit::sheet_title("Share Code", std::string_view(fmt::format("Send this to {}.", s.person)));
  painter(s.code.view());
  kit::space(8);
  std::optional<ShareChoice> out;
  rows::group_box([&](rows::Group& g) {
    g.line("Code", kit::text(code_preview(s.code.view()), Type::Plain).color(colours::dark), [&] {
      // A clone is handed out because the sheet stays open after a copy and needs its code again
      // for the next frame.
      if (small("Copy")) out = ShareChoice{K::Copy, s.code.clone()};
    });
    g.labeled("Expires In", kit::text(expires_in(s.expires_at, now), Type::Body).color(colours::grey));
  });
  // Copy has to leave here, because the last line returns only what the bottom buttons report and
  // would lose it.
  if (out) return out;
  kit::space(8);
  kit::spinner(12);
  ImGui::SameLine();
  kit::label(kit::text("Waiting for the other person\u2026", Type::Body).color(colours::grey));
  kit::space(8);
  // With neither optional button, Cancel is the only control left, so this sheet yields Copy,
  // Close or nothing.
  return buttons(std::nullopt, std::nullopt, false);
}

// Serves both sides of the comparison: the owner's Request sheet and the joiner's Compare sheet
// differ only in their wording. Refusing is a choice of its own, apart from Cancel, which yields
// Close.
std::optional<ShareChoice> words_body(std::string_view sentence, std::string_view last, std::string_view words,
                                      std::string_view refuse, std::string_view confirm, bool busy) {
  kit::sheet_title("Compare the Words",
                   std::string_view(fmt::format("{} Both devices show these words. {}", sentence, last)));
  kit::space(6);
  kit::word_chips(words);
  kit::space(6);
  return buttons(std::tuple{refuse, kit::ButtonRole::Danger, K::Refuse}, std::pair{confirm, K::Confirm}, busy);
}

std::optional<ShareChoice> paste_body(ShareSheet::PasteCode& s, bool busy) {
  kit::sheet_title("Accept a Shared Vault", std::string_view("Paste the code that the other person sent you."));
  // The code cannot be edited while a task runs. Both tests read the same parameter, so the pair
  // stays balanced.
  if (busy) ImGui::BeginDisabled();
  auto r = kit::secure_input(field(s.code), "connect-share-code", "tovrel_shr_\u2026");
  kit::claim_first_field(r);
  if (busy) ImGui::EndDisabled();
  kit::space(8);
  // A code of white space alone counts as empty. The trimming is for this test; the buffer keeps
  // the text as it was entered.
  const bool ready = !text::trim_white_space(kit::secret_field_text(s.code)).empty();
  auto out = buttons(std::nullopt, std::pair{std::string_view("Continue"), K::Confirm}, busy || !ready);
  // Enter acts as Continue, but only if no button gave a choice in this frame, so Cancel is not
  // overridden. The key is asked for last, once the code is ready and no task runs.
  if (!out && ready && !busy && kit::take_sheet_enter()) out = pick(K::Confirm);
  return out;
}

// One sheet for both ways to end a share: the flag tells leaving someone else's vault from
// stopping the sharing of one's own with the named person.
std::optional<ShareChoice> end_body(const ShareSheet::ConfirmEnd& s, bool busy) {
  if (s.leave)
    kit::sheet_title("Leave This Shared Vault?",
                     std::string_view("This device stops syncing the shared copy. The vault stays on this device, "
                                      "and the other person keeps theirs."));
  else
    kit::sheet_title(fmt::format("Stop Sharing with {}?", s.name),
                     std::string_view("Their devices leave the shared copy now. The vault stays on every device that "
                                      "has it."));
  std::optional<ShareChoice> out;
  kit::space(4);
  // Calls the kit directly because the shared helper gives its right-hand button the Primary role,
  // while this one must carry the Danger role.
  kit::sheet_buttons({}, [&] {
    if (button(s.leave ? "Leave\u2026" : "Stop Sharing\u2026", kit::ButtonRole::Danger, !busy)) out = pick(K::Confirm);
    if (kit::alert_default_button("Cancel").clicked) out = pick(K::Close);
  });
  return out;
}

// Maps the open sheet's alternative to its body. The sheet is passed by mutable reference because
// the person list and the code field write the user's input into it.
std::optional<ShareChoice> sheet_body(ShareSheet& open, bool busy, std::uint64_t now, const QrPainter& painter) {
  return std::visit(
      [&](auto& s) -> std::optional<ShareChoice> {
        using S = std::decay_t<decltype(s)>;
        // The final else takes whatever alternative is not named above it and reads its title and
        // text. A new kind of sheet that has both members would compile and be drawn as a plain
        // message, so give it its own branch.
        if constexpr (std::is_same_v<S, ShareSheet::Choose>) return choose_body(s, busy);
        else if constexpr (std::is_same_v<S, ShareSheet::Code>) return code_body(s, now, painter);
        else if constexpr (std::is_same_v<S, ShareSheet::Request>)
          return words_body(fmt::format("{} asks to share vaults with you.", person_device(s.label, s.device)),
                            "Confirm only if the other device shows the same words.", s.words, "Refuse",
                            "Confirm\u2026", busy);
        else if constexpr (std::is_same_v<S, ShareSheet::PasteCode>) return paste_body(s, busy);
        else if constexpr (std::is_same_v<S, ShareSheet::Compare>)
          return words_body(fmt::format("{} shares vaults with you.", person_device(s.label, s.device)),
                            "Go on only if the other device shows the same words.", s.words, "The Words Differ",
                            "The Words Match\u2026", busy);
        else if constexpr (std::is_same_v<S, ShareSheet::ConfirmEnd>) return end_body(s, busy);
        else {
          kit::sheet_title(s.title, std::string_view(s.text));
          std::optional<ShareChoice> out;
          kit::sheet_buttons({}, [&] {
            // Stays enabled while a task runs, since it is the only button on this sheet.
            if (button("Done", kit::ButtonRole::Primary, true)) out = pick(K::Done);
          });
          return out;
        }
      },
      open.value);
}

// Reads only the view and records what was clicked; nothing is carried out here. If two controls
// report a click in one frame, the later one in drawing order overwrites the earlier.
void draw(const ShareView& v, std::optional<ShareAction>& slot) {
  rows::group("Shared Vaults", [&](rows::Group& g) {
    for (const auto& store : v.own) {
      g.line(store.name, std::nullopt, [&] {
        // The test comes first, so without the right to share the button is not drawn at all,
        // rather than drawn disabled.
        if (v.can_share && small("Share with\u2026")) slot = ShareAction{ShareAction::PickPerson{store.id, store.name}};
      });
      // Stopping a share does not depend on can_share, unlike starting one or renewing an ended
      // one below. An account that is no longer an active member can still end its shares.
      for (const auto& [name, peer, line] : store.shared)
        g.line_note("", std::nullopt, kit::text(line, Type::Callout).color(colours::grey), [&] {
          if (small(fmt::format("Stop Sharing with {}\u2026", name)))
            slot = ShareAction{ShareAction::StopSharing{store.id, peer, name}};
        });
      for (const auto& [name, peer, line] : store.ended)
        g.line_note("", std::nullopt, kit::text(line, Type::Callout).color(colours::grey), [&] {
          if (v.can_share && small(fmt::format("Share with {} Again\u2026", name)))
            slot = ShareAction{ShareAction::ShareWith{store.id, peer, name}};
        });
    }
    for (const auto& store : v.other) {
      g.line(store.title, std::nullopt, [&] {
        // Returning leaves only this callback, so a vault that was left shows no buttons but still
        // gets its notes below.
        if (store.ended) return;
        // Whether the line exists is the state here: nullopt marks an offer not yet joined, while
        // a present line, even an empty one, marks a joined vault. view_of sets it that way.
        if (!store.line) {
          if (small("Join")) slot = ShareAction{ShareAction::Join{store.id, store.owner}};
          return;
        }
        if (store.local && small("Download the Shared Copy\u2026"))
          slot = ShareAction{ShareAction::Download{store.id, store.owner}};
        // Only needed when the download button may have been drawn before it; otherwise Leave
        // starts the row by itself.
        if (store.local) ImGui::SameLine();
        if (small("Leave This Shared Vault\u2026"))
          slot = ShareAction{ShareAction::Leave{store.id, store.owner, store.title}};
      });
      // An empty line means joined with nothing to report, so it must not produce a blank row.
      if (store.line && !store.line->empty()) g.note_row(*store.line);
      if (store.note && !store.note->empty()) g.note_row(*store.note);
    }
    for (const auto& [id, name] : v.unclaimed)
      g.line_note("", std::nullopt,
                  kit::text(fmt::format("\u201C{}\u201D was shared before Tovrel recorded which account made a vault. "
                                        "Its shares count again once you confirm that this account made it.",
                                        name),
                            Type::Callout)
                      .color(colours::grey),
                  [&] {
                    if (small("Count Its Shares Again\u2026")) slot = ShareAction{ShareAction::CountAgain{id}};
                  });
    g.line("Share a vault with a person of your family or team. Each of you compares six words once.", std::nullopt,
           [&] {
             if (v.can_share && small("Accept a Shared Vault\u2026")) slot = ShareAction{ShareAction::EnterCode{}};
           });
  });
}

// The question that the download of a store's copy waits on, under the store's title. The
// download is not one of the sharing tasks, so their running leaves these buttons on.
void draw_question(const ShareView& v, std::optional<ShareAction>& slot) {
  if (!v.question) return;
  // The question holds only a vault id, so the title comes from the rows of other people's vaults.
  // If no row has that id, a general heading is used and the question can still be answered.
  const auto store = std::find_if(v.other.begin(), v.other.end(),
                                  [&](const OtherStore& o) { return o.id == v.question->first; });
  const auto& question = v.question->second;
  // Its own id scope keeps its buttons' ids from moving with the rows drawn above it.
  ImGui::PushID("connect-share-question");
  rows::group(store == v.other.end() ? std::string_view("A shared vault") : std::string_view(store->title),
              [&](rows::Group& g) {
                g.note_row(question.text);
                g.line("", std::nullopt, [&] {
                  // The answer carries the kind of the question that was on screen when the user
                  // clicked.
                  if (small(question.button)) slot = ShareAction{ShareAction::TakeQuestioned{question.kind}};
                  ImGui::SameLine();
                  if (small("Cancel")) slot = ShareAction{ShareAction::CancelDownload{}};
                });
              });
  ImGui::PopID();
}

}  // namespace

// Builds a fresh snapshot on each call from the sharing state, the live account state, the local
// vaults and the host. The drawing code takes its facts from this, so a new row or note starts
// here.
ShareView view_of(AppHost& app) {
  ShareUi& s = screen(app);
  ShareView v;
  const auto& state = live::screen(app).live.state();
  const std::string me = state ? state->account_id : std::string();
  // True only if the member list holds this account with the state "active"; an invited or missing
  // member cannot start a share.
  v.can_share = std::any_of(s.members.begin(), s.members.end(),
                            [&](const auto& m) { return m.account_id == me && m.state == "active"; });
  v.busy = s.task.has_value();
  v.error = s.error;
  // Before the first status arrives, only the sharing right, the busy flag and the error are
  // filled in.
  if (!s.status) return v;
  const auto& st = *s.status;
  const auto local = local_stores(app);
  const auto now = std::chrono::steady_clock::now();
  // A vault is someone else's if it is offered, was left, or has a status entry that names an
  // owner. Such ids are kept out of the own list, so one vault does not appear in both groups.
  const auto foreign = [&](std::string_view id) {
    return std::any_of(st.offers.begin(), st.offers.end(), [&](const auto& o) { return o.team_id == id; }) ||
           std::any_of(st.left_stores.begin(), st.left_stores.end(), [&](const auto& l) { return l.team_id == id; }) ||
           std::any_of(st.stores.begin(), st.stores.end(), [&](const auto& x) { return x.team_id == id && x.owner; });
  };
  for (const auto& store : s.stores) {
    if (foreign(store.team_id)) continue;
    // A vault with no status entry still gets its row, with both lists empty, and so can be shared
    // for the first time.
    OwnStore own{store.team_id, store_name(s, local, store.team_id, "A shared vault"), {}, {}};
    for (const auto& status : st.stores) {
      if (status.team_id != store.team_id || status.owner) continue;
      for (const auto& m : status.members) {
        // The order of the tests decides the text. A member who had joined and is now suspended
        // gets the "reset the account" line, not "syncs this vault".
        std::string line = m.suspended ? fmt::format("{} reset the account. Share again.", m.label)
                           : m.joined  ? fmt::format("{}: syncs this vault", m.label)
                           : m.pins_us ? fmt::format("{}: has not joined yet", m.label)
                                       : fmt::format("{}: has not finished comparing the words. Share with\u2026 "
                                                     "shows a new code.",
                                                     m.label);
        // The order label, account, line must match the structured bindings in draw, which takes
        // them as name, peer and line. The first two are easy to swap unnoticed.
        own.shared.emplace_back(m.label, m.account, std::move(line));
      }
      for (const auto& e : status.ended)
        own.ended.emplace_back(e.label, e.account,
                               e.left ? fmt::format("{} left this vault.", e.label)
                                      : fmt::format("Sharing with {} ended.", e.label));
    }
    v.own.push_back(std::move(own));
  }
  // A vault named "Home" on this device and shared by Ann becomes "Home, shared by Ann". Without a
  // local name the title stays general and the service's name goes into the note, worded as the
  // service's own claim.
  const auto title = [&](OtherStore& o, std::string_view person) {
    if (auto here = local.find(o.id); here != local.end()) {
      o.title = fmt::format("{}, shared by {}", here->second, person);
      return;
    }
    o.title = fmt::format("A vault, shared by {}", person);
    if (auto name = service_name(s, o.id)) o.note = fmt::format("Tovrel Connect calls it \u201C{}\u201D.", *name);
  };
  // Offers come first, then joined vaults, then left ones, and the first pass to add an id wins. A
  // vault that was left and is offered again therefore appears once, with Join.
  for (const auto& offer : st.offers) {
    if (has(v.other, offer.team_id)) continue;
    OtherStore o{offer.team_id, offer.owner, {}, std::nullopt, std::nullopt, false, false};
    title(o, offer.owner_label);
    v.other.push_back(std::move(o));
  }
  for (const auto& status : st.stores) {
    if (!status.owner || has(v.other, status.team_id)) continue;
    // The empty string is the line, present on purpose: nullopt would make draw treat this joined
    // vault as an offer and show Join.
    OtherStore o{status.team_id, *status.owner, {}, std::string(), std::nullopt, true, false};
    const std::string person = status.owner_label.value_or(std::string());
    title(o, person);
    // The first matching state gives the text, so a suspended owner hides the messages for an
    // ended share, and the note about a running check shows only if none of the others apply.
    if (status.owner_suspended) o.line = fmt::format("{} must verify this account again.", person);
    else if (status.voided) o.line = "The share ended. The vault stays on this device.";
    else if (status.not_member) o.line = fmt::format("{} stopped sharing this vault.", person);
    else if (s.head_checks.checking(status.team_id, std::nullopt, now)) o.line = std::string(kCheckingSharers);
    // Decided apart from the text above: a suspended owner alone keeps the download button, but an
    // ended share or lost membership removes it whichever line is shown.
    o.local = !status.voided && !status.not_member;
    v.other.push_back(std::move(o));
  }
  for (const auto& left : st.left_stores) {
    if (has(v.other, left.team_id)) continue;
    // The last flag marks the vault as left, which draw tests before the line, so this row has
    // text and no buttons.
    OtherStore o{left.team_id, left.owner, {}, std::nullopt, std::nullopt, false, true};
    title(o, st.name_of(left.owner));
    o.line = left.this_device ? std::string("You left this shared vault. It stays on this device and does not sync "
                                            "the shared copy.")
                              : fmt::format("You left this shared vault on {}.", left.device);
    v.other.push_back(std::move(o));
  }
  // Collected in one flag so that several affected vaults lead to a single note.
  bool unverified = false;
  for (const auto& status : st.stores)
    if (status.owner && !status.unverified.empty()) unverified = true;
  if (unverified)
    v.notes.push_back("Some people who share a vault that you joined could not be verified on this device. Their "
                      "devices sign nothing here.");
  for (const auto& team : st.conflicts)
    v.notes.push_back(fmt::format("Two accounts claim the vault \u201C{}\u201D. Tovrel does not offer it.",
                                  store_name(s, local, team, "A vault")));
  for (const auto& notice : st.notices) v.notes.push_back(notice);
  for (const auto& team : st.claims) v.unclaimed.emplace_back(team, store_name(s, local, team, "A shared vault"));
  // There may be no host; the question then stays empty and draw_question draws nothing.
  if (const ShareHost* host = app.share_host()) v.question = host->store_question();
  return v;
}

// Runs once per frame. It advances the sharing work, draws from one snapshot, and carries out
// clicks only when the part that reported them is finished.
void section(AppHost& app, const QrPainter& painter) {
  if (!app.share_screen() || !app.account_screen()) return;
  ShareUi& s = screen(app);
  s.shown_at = std::chrono::steady_clock::now();
  // Comes before the status test and the snapshot, so the frame shows whatever this step changed.
  step(app);
  if (!s.status) return;
  const ShareView v = view_of(app);
  if (v.error) rows::footnote_colored(*v.error, colours::red);
  for (const auto& note : v.notes) rows::footnote_colored(note, colours::grey);
  std::optional<ShareAction> slot;
  // Begin and End both test the snapshot, so they stay paired even if the live task state differs.
  if (v.busy) ImGui::BeginDisabled();
  draw(v, slot);
  if (v.busy) ImGui::EndDisabled();
  // Acting after the group is drawn keeps the state from changing under the rows. The old error is
  // cleared first, so that a message seen afterwards belongs to the new action.
  if (slot && !v.busy) {
    s.error.reset();
    act(app, std::move(*slot));
  }
  // A separate slot, because an answer to the download question must go through while a sharing
  // task is busy. It also leaves the current error in place.
  std::optional<ShareAction> answered;
  draw_question(v, answered);
  if (answered) act(app, std::move(*answered));
  // Tested after both actions, so a sheet that one of them opens is drawn in this same frame.
  if (s.sheet) {
    std::optional<ShareChoice> choice;
    const bool dismissed = kit::sheet("connect-share-sheet", kSheetWidth, [&] {
      // Reads the live task, not the snapshot's busy flag, because an action above may have
      // started one since the snapshot was taken.
      choice = sheet_body(*s.sheet, s.task.has_value(), app.unix_now(), painter);
      if (s.error) {
        kit::space(4);
        kit::paragraph(*s.error, Type::Caption, colours::red);
      }
    });
    // Copy is the one choice that keeps the sheet open; the others close it first.
    if (choice && choice->kind == K::Copy) {
      if (choice->text) (void)app.copy_concealed(std::move(*choice->text), kCopySeconds);
    } else if (choice || dismissed) {
      // The sheet is moved out and the slot emptied before choose runs. Resetting it afterwards
      // would wipe out a following sheet that choose had put there.
      ShareSheet open = std::move(*s.sheet);
      s.sheet.reset();
      // Dismissing the sheet without a button counts as Close. If both happen in one frame, the
      // explicit choice wins.
      choose(app, std::move(open), choice ? std::move(*choice) : pick(K::Close));
    }
  }
  // The id must match the one paste_body gives its input. This comes after the choice is handled,
  // so the field is forgotten in the same frame that the sheet closes.
  if (!s.sheet || !s.sheet->is<ShareSheet::PasteCode>()) kit::forget_secret_field("connect-share-code");
  // A shown code needs this even with no task running, as its remaining time changes every second.
  if (s.task || (s.sheet && s.sheet->is<ShareSheet::Code>())) app.repaint_after(kRepaint);
}

}  // namespace tovrel::desktop::ui::connect::share
