/*
 * Draws the one open sheet of the account screen, frame by frame, and reports what was pressed as
 * an optional choice. `sheet` opens the window, `body` picks the drawing function that fits the
 * alternative held in `open`, and that function edits the sheet's own fields in place and returns
 * an answer, or nothing on a frame without one. Requests, clipboard copies and closing are left to
 * the caller, which passes the busy flag, the message and the clock in with each call. The
 * functions after `sheet` only check input or build text, and the bodies use several of them.
 */
#include "desktop/ui/connect_screens/sheets.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"
#include "connect/client/client.hpp"
#include "connect/words.hpp"
#include "desktop/ui/connect_screens/view.hpp"
#include "desktop/ui/connect_screens/colours.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/settings_rows/settings_rows.hpp"

namespace tovrel::desktop::ui::connect {
namespace {

using kit::Type;
using Choice = SheetChoice::Kind;
namespace rows = settings::rows;
namespace cx = ::tovrel::connect;

constexpr float kSheetWidth = 420;
// Counted in bytes; `code_preview` cuts a pairing code here so that its row stays on one line
// beside the Copy button.
constexpr std::size_t kCodePreview = 26;

void paragraph(std::string_view text) { kit::paragraph(text, Type::Caption, colours::grey); }

// A disabled button is drawn greyed and can't answer: the click is also masked with `enabled`, so
// the result does not rest on the widget's own handling. BeginDisabled and EndDisabled test the
// same unchanged parameter and so stay paired.
bool button(std::string_view label, kit::ButtonRole role, bool enabled = true) {
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked =
      kit::button_named(std::nullopt, label, std::nullopt, role, 0, kit::ButtonSize::Regular).clicked && enabled;
  if (!enabled) ImGui::EndDisabled();
  return clicked;
}

// For answers that carry no text. The Copy answers are built where they arise, because they bring
// the text to copy with them.
std::optional<SheetChoice> pick(Choice kind) { return SheetChoice::of(kind); }

// A spinner while busy on the left; the primary button and "Cancel" on the right.
std::optional<SheetChoice> cancel_and(std::string_view label, bool ready, bool busy) {
  // Busy blocks only the primary button. Cancel stays live, so a running request can still be
  // abandoned from the sheet.
  std::optional<SheetChoice> out;
  kit::space(4);
  kit::sheet_buttons([&] { if (busy) kit::spinner(14); },
                     [&] {
                       if (button(label, kit::ButtonRole::Primary, ready && !busy)) out = pick(Choice::Confirm);
                       // Assigned after the primary button, so Cancel wins if both report a click
                       // in one frame.
                       if (kit::alert_default_button("Cancel").clicked) out = pick(Choice::Cancel);
                     });
  return out;
}

// Takes no busy flag, so the red button can be pressed on each frame that the sheet is drawn. As
// in `cancel_and`, Cancel is assigned last and wins over a Confirm of the same frame.
std::optional<SheetChoice> destructive(std::string_view label) {
  std::optional<SheetChoice> out;
  kit::space(4);
  kit::sheet_buttons({}, [&] {
    if (button(label, kit::ButtonRole::Danger)) out = pick(Choice::Confirm);
    if (kit::alert_default_button("Cancel").clicked) out = pick(Choice::Cancel);
  });
  return out;
}

std::optional<SheetChoice> done_sheet(std::string_view title, std::string_view line) {
  kit::space(6);
  const float width = kit::available_width();
  // The circle and the check mark go straight to the draw list, which does not move the layout
  // cursor. Their place is therefore worked out from the cursor by hand: the centre is half the
  // width across and one radius, 15, down.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const ImVec2 centre(p.x + width / 2, p.y + 15);
  ImGui::GetWindowDrawList()->AddCircleFilled(centre, 15, IM_COL32(52, 199, 89, 255));
  kit::paint_icon(ImGui::GetWindowDrawList(), ImRect(ImVec2(centre.x - 7, centre.y - 7), ImVec2(centre.x + 7, centre.y + 7)),
                  kit::Icon::Check, kit::colour::white);
  // Reserves the height of the circle (twice its radius of 15). Without it the title would be
  // drawn over the mark.
  ImGui::Dummy(ImVec2(width, 30));
  kit::space(6);
  kit::label_wrapped(kit::text(title, Type::Heading).color(colours::dark));
  kit::space(4);
  kit::paragraph(line, Type::Callout, colours::dark);
  kit::space(14);
  std::optional<SheetChoice> out;
  kit::sheet_buttons({}, [&] {
    if (button("Done", kit::ButtonRole::Primary)) out = pick(Choice::Done);
  });
  return out;
}

// Edits the name and device name in the sheet itself, so the caller finds the typed values there
// when Confirm comes back. The outer spaces are ignored only for the check; the stored text is not
// trimmed here.
std::optional<SheetChoice> create_body(Sheet::Create& s, bool busy) {
  kit::sheet_title("Create a Connect Account",
                   std::string_view("No password and no email: the key of this computer, in the Secret Service, signs in."));
  if (busy) ImGui::BeginDisabled();
  rows::group_box([&](rows::Group& g) {
    g.field("Your Name", [&] {
      auto r = kit::text_input(s.name, "connect-name", "Your name");
      kit::claim_first_field(r);
      return r;
    });
    g.field("This computer", [&] { return kit::text_input(s.device, "connect-device", "Computer"); });
  });
  // Closed before the buttons are drawn: inside the disabled block Cancel would be dead while a
  // request runs.
  if (busy) ImGui::EndDisabled();
  kit::space(6);
  paragraph("The name shows to the members of a family or team.");
  kit::space(8);
  // Worked out after the fields are drawn, so text typed in this frame already counts for the
  // button and for Enter.
  const bool ready =
      !text::trim_white_space(s.name).empty() && !text::trim_white_space(s.device).empty();
  auto out = cancel_and("Create Account", ready, busy);
  // Enter stands for the primary button under the same conditions. The Enter key is asked for only
  // when no button has answered, so it cannot turn a Cancel into a Confirm.
  if (!out && ready && !busy && kit::take_sheet_enter()) out = pick(Choice::Confirm);
  return out;
}

// Splits on runs of white space without copying: the results point into `words` and are valid only
// as long as that text. In "  ab cd" the first pass skips to 2 and ends at 4 for "ab", the second
// runs from 5 to 7 for "cd".
std::vector<std::string_view> split_words(std::string_view words) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < words.size()) {
    while (i < words.size() && text::is_white_space(static_cast<unsigned char>(words[i]))) ++i;
    std::size_t j = i;
    while (j < words.size() && !text::is_white_space(static_cast<unsigned char>(words[j]))) ++j;
    // White space at the end leaves both indexes at the size, so no empty word is added and the
    // loop ends.
    if (j > i) out.push_back(words.substr(i, j - i));
    i = j;
  }
  return out;
}

// The words in a grid of four columns, each numbered from 1.
void word_grid(std::string_view words) {
  const auto tokens = split_words(words);
  // EndTable may be called only when BeginTable returned true, which is why it sits inside the
  // block.
  if (ImGui::BeginTable("connect-recovery", 4, ImGuiTableFlags_BordersOuter | ImGuiTableFlags_PadOuterX)) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      ImGui::TableNextColumn();
      // The number is padded to two places so that the words line up: " 9 word", then "10 word".
      kit::label(kit::text(fmt::format("{:>2} {}", i + 1, tokens[i]), Type::Plain).color(colours::dark));
    }
    ImGui::EndTable();
  }
}

// Offers Copy and "I Saved It" but no Cancel, and `sheet` ignores Escape here, so the words cannot
// be dismissed by accident. Copy is an answer too, but one after which the owner still needs the
// sheet.
std::optional<SheetChoice> recovery_code_body(const Sheet::RecoveryCode& s) {
  kit::sheet_title("Save Your Recovery Code", std::string_view("Shown once. Save it in another password manager."));
  if (s.not_recorded) {
    kit::paragraph("This computer could not record the new code in its account file. The code works: save it now. Tovrel "
                   "records it when it next reads the account.",
                   Type::Callout, colours::dark_orange);
    kit::space(6);
  }
  rows::group_box([&](rows::Group& g) { g.labeled("Account ID", kit::text(s.account_id, Type::Plain).color(colours::dark)); });
  kit::space(4);
  paragraph("Save both. You need them together to recover the account.");
  kit::space(6);
  word_grid(s.words.view());
  kit::space(8);
  paragraph("If every device of the account is lost, this code gives the account to a new computer. The vault copies at "
            "Connect are deleted then; your vaults stay on your devices.");
  kit::space(8);
  std::optional<SheetChoice> out;
  kit::sheet_buttons(
      [&] {
        // The copied text holds the account ID as well as the words, since recovery needs both and
        // `recover_body` can pick the ID out of such a block.
        if (button("Copy", kit::ButtonRole::Secondary))
          out = SheetChoice{Choice::Copy, recovery_copy_text(s.account_id, s.words.view())};
      },
      [&] {
        // Checking `out` first keeps a Copy of the same frame from being replaced by Done.
        if (!out && button("I Saved It", kit::ButtonRole::Primary)) out = pick(Choice::Done);
      });
  return out;
}

// Shows one code in two forms, drawn as a QR picture and as a shortened text with a Copy button.
// There is nothing to confirm here: the only answers are Copy and Cancel.
std::optional<SheetChoice> add_device_body(const Sheet::AddDevice& s, std::uint64_t now, const QrPainter& painter) {
  kit::sheet_title("Add a Device", std::string_view("On the new device, choose Add This Computer to an Account (on a computer) "
                                                    "or scan this code (on the iPhone)."));
  // The painter may be empty; the sheet then offers the code only through Copy.
  if (painter) painter(s.code.view());
  kit::space(8);
  std::optional<SheetChoice> out;
  rows::group_box([&](rows::Group& g) {
    g.line("Code", kit::text(code_preview(s.code.view()), Type::Plain).color(colours::dark), [&] {
      if (kit::button_named(std::nullopt, "Copy", std::string_view("Copy the code"), kit::ButtonRole::Secondary, 0,
                            kit::ButtonSize::Small)
              .clicked)
        out = SheetChoice{Choice::Copy, s.code.clone()};
    });
    g.labeled("Expires In", kit::text(expires_in(s.expires_at, now), Type::Body).color(colours::grey));
  });
  kit::space(8);
  kit::spinner(12);
  ImGui::SameLine();
  kit::label(kit::text("Waiting for the other device\u2026", Type::Body).color(colours::grey));
  kit::space(12);
  kit::sheet_buttons({}, [&] {
    if (kit::alert_default_button("Cancel").clicked) out = pick(Choice::Cancel);
  });
  return out;
}

// The owner compares the word chips with those on the other device before confirming, so the words
// must be on screen whenever Confirm is offered.
std::optional<SheetChoice> join_asked_body(const Sheet::JoinAsked& s, bool busy) {
  const std::string title = fmt::format("\"{}\" Asks to Join", s.name);
  const std::string subtitle = fmt::format(
      "\"{}\" asks to join your Tovrel Connect account. Confirm only if the other device shows the same words.", s.name);
  kit::sheet_title(title, std::string_view(subtitle));
  kit::space(6);
  kit::word_chips(s.words);
  kit::space(6);
  rows::group_box([&](rows::Group& g) { g.labeled("Kind", kit::text(platform_label(s.platform), Type::Body).color(colours::grey)); });
  kit::space(8);
  std::optional<SheetChoice> out;
  if (busy) ImGui::BeginDisabled();
  // Refuse is looked at first, and a Confirm never overwrites it.
  kit::sheet_buttons([&] { if (button("Refuse", kit::ButtonRole::Danger)) out = pick(Choice::Refuse); },
                     [&] { if (!out && button("Confirm\u2026", kit::ButtonRole::Primary)) out = pick(Choice::Confirm); });
  // Both buttons are drawn with their own `enabled` left at true, so the answer is dropped here as
  // well. A second Confirm or Refuse cannot leave the sheet while the first is being handled.
  if (busy) {
    ImGui::EndDisabled();
    return std::nullopt;
  }
  return out;
}

// A typed secret lives in a fixed field buffer; text put there another way moves into one.
SecretBytes& field_buffer(SecretText& text) {
  // A buffer that already has the field's size is returned untouched, so text typed over several
  // frames stays in one place and the copy below runs once at most for a given text.
  if (text.bytes().size() != kit::secret_field_capacity) {
    SecretBytes buffer = SecretBytes::zeroed(kit::secret_field_capacity);
    // `typed` points into the old buffer. The copy must come before the assignment to `text`,
    // which replaces that buffer.
    const std::string_view typed = kit::secret_field_text(text.bytes());
    // Takes at most a quarter of the capacity, the same limit `recover_body` gives its text area;
    // longer text is cut. The rest of the new buffer stays zero.
    std::copy_n(typed.begin(), std::min(typed.size(), kit::secret_field_capacity / 4), buffer.mutable_bytes().begin());
    text = SecretText(std::move(buffer));
  }
  return text.bytes();
}

void red_hint(const std::optional<std::string>& hint) {
  if (hint) kit::paragraph(*hint, Type::Callout, colours::red);
}

// Changes the sheet's ID, words and device name in place. Enter is not read here, so Confirm comes
// only from the button.
std::optional<SheetChoice> recover_body(Sheet::Recover& s, bool busy) {
  kit::sheet_title("Recover an Account",
                   std::string_view("Use this only when you no longer have any device of the account. To add this computer "
                                    "while another device still works, use Add This Computer to an Account\u2026"));
  paragraph("This computer becomes the account's first device. The copies of your vaults that Connect keeps are deleted; "
            "the vaults on your devices are not touched. A new recovery code replaces the old one.");
  kit::space(4);
  paragraph("Recovery works once no device of the account is live: a device counts as live until it is removed or "
            "has not signed in to Tovrel Connect for 14 days. If a lost device signed in lately, Tovrel Connect says "
            "which one and from which day the code works.");
  kit::space(8);
  // Read before the fields are drawn because both hints inside the group need it. The hints and
  // the button therefore follow the text as it stood at the start of the frame, and an edit shows
  // in them one frame later.
  const RecoverCheck check = recover_check(s.account_id, typed(s.words), s.device);
  if (busy) ImGui::BeginDisabled();
  rows::group_box([&](rows::Group& g) {
    g.field("Account ID", [&] {
      auto r = kit::mono_input(s.account_id, "connect-recover-id", "acc_\u2026");
      kit::claim_first_field(r);
      red_hint(check.id_hint);
      return r;
    });
    g.field("Recovery Code", [&] {
      auto r = kit::secret_area(field_buffer(s.words), "connect-recover-code", "The 16 words",
                                ImVec2(kit::available_width(), 54), kit::secret_field_capacity / 4, false);
      // Pasting the block that the recovery-code sheet copies fills the id as well.
      if (r.changed && text::trim_white_space(s.account_id).empty())
        if (auto id = cx::words::find_account_id(typed(s.words))) s.account_id = *id;
      // The ID is filled in only while its field is blank, so pasting a block never replaces an ID
      // that the owner typed.
      red_hint(check.words_hint);
      return r;
    });
    g.field("This computer", [&] { return kit::text_input(s.device, "connect-recover-device", "Computer"); });
  });
  if (busy) ImGui::EndDisabled();
  kit::space(8);
  return cancel_and("Recover\u2026", check.ready, busy);
}

// Checks only that the code and the device name are not blank. The form of the code is not judged
// here; the caller gets the text as typed.
std::optional<SheetChoice> join_code_body(Sheet::JoinCode& s, bool busy) {
  kit::sheet_title("Add This Computer to an Account",
                   std::string_view("On a device of the account, choose Add a Device\u2026, then paste its code here."));
  if (busy) ImGui::BeginDisabled();
  rows::group_box([&](rows::Group& g) {
    g.field("Code", [&] {
      auto r = kit::secure_input(field_buffer(s.code), "connect-join-code", "tovrel_alk_\u2026");
      kit::claim_first_field(r);
      return r;
    });
    // The other devices tell this one apart by this name, as the create sheet's.
    g.field("This computer", [&] { return kit::text_input(s.device, "connect-join-device", "Computer"); });
  });
  if (busy) ImGui::EndDisabled();
  kit::space(8);
  const bool ready = !text::trim_white_space(typed(s.code)).empty() && !text::trim_white_space(s.device).empty();
  auto out = cancel_and("Continue", ready, busy);
  if (!out && ready && !busy && kit::take_sheet_enter()) out = pick(Choice::Confirm);
  return out;
}

// Has no primary button, since the next move belongs to the other device; Cancel is the only
// answer.
std::optional<SheetChoice> join_waiting_body(const Sheet::JoinWaiting& s) {
  // Empty words mean that the other side has confirmed already. There is nothing left to compare
  // then, so the sheet shows only that the join is being finished.
  if (!s.words.empty()) {
    const std::string title = fmt::format("Waiting for {}\u2026", s.name);
    const std::string subtitle = fmt::format("Both devices show these words. Confirm on {} only if they match.", s.name);
    kit::sheet_title(title, std::string_view(subtitle));
    kit::space(6);
    kit::word_chips(s.words);
    kit::space(6);
  } else {
    const std::string subtitle = fmt::format("{} confirmed this computer earlier. Tovrel finishes the join.", s.name);
    kit::sheet_title("Finishing the Join\u2026", std::string_view(subtitle));
  }
  if (s.note) paragraph(*s.note);
  kit::space(4);
  std::optional<SheetChoice> out;
  kit::sheet_buttons(
      [] {
        kit::spinner(14);
        ImGui::SameLine();
        kit::label(kit::text("Waiting\u2026", Type::Body).color(colours::grey));
      },
      [&] {
        if (kit::alert_default_button("Cancel").clicked) out = pick(Choice::Cancel);
      });
  return out;
}

// The warning tile above a confirmation's title.
void warning_tile(ImU32 fill) {
  kit::icon_tile_sized(kit::Icon::Warning, fill, 36);
  kit::space(4);
}

// A confirmation with a destructive button: the alert-red tile, the title and the button.
std::optional<SheetChoice> confirm_destructive(std::string_view title, std::string_view subtitle,
                                               std::string_view label) {
  // The arguments are views, often of strings formatted in the call itself. Those live until the
  // call returns, which is enough because everything is drawn before that; the views must not be
  // kept longer.
  warning_tile(kit::rgb(0xFF3B30));
  kit::sheet_title(title, subtitle);
  return destructive(label);
}

std::optional<SheetChoice> revoke_body(const Sheet::Revoke& s) {
  // Revoking this very computer gets its own text, because the account's key here goes with it.
  if (s.this_mac)
    return confirm_destructive("Forget This Computer?",
                               "This computer leaves your Connect account, and its Connect key is deleted. To use the "
                               "account here again, add this computer from another device of the account.",
                               "Forget\u2026");
  return confirm_destructive(fmt::format("Revoke {}?", s.name),
                             "It leaves your Connect account and every vault copy at Connect. Its vaults stay on it.",
                             "Revoke\u2026");
}

// One sheet with two stages: without a link it asks for the role and offers to create one, and
// once the caller has put a link in the sheet it shows that link. Any kind other than "team" is
// worded as a family.
std::optional<SheetChoice> invite_body(Sheet::Invite& s, bool busy) {
  kit::sheet_title(s.kind == "team" ? "Invite to Your Team" : "Invite to Your Family",
                   std::string_view("Send this link to the person. It works once, for 7 days."));
  std::optional<SheetChoice> out;
  if (!s.link) {
    if (s.role_choice) {
      rows::group_box([&](rows::Group& g) {
        g.line("Role", std::nullopt, [&] {
          // The role is kept as text and the control works with positions: 1 is "admin", and any
          // other text counts as 0, "member".
          const std::size_t current = s.role == "admin" ? 1 : 0;
          auto [r, picked] = kit::segmented_at(kit::id_of("connect-role"), current, {"Member", "Admin"});
          (void)r;
          // Without a pick the current position is written back, so the role holds after each
          // frame one of the two known words.
          s.role = picked.value_or(current) == 1 ? "admin" : "member";
        });
      });
      kit::space(6);
      paragraph("An admin invites, confirms, and removes members.");
      kit::space(8);
    }
    // Always ready, as the role has a value without any input; only busy holds the button back.
    return cancel_and("Create Link", true, busy);
  }
  const std::string& link = *s.link;
  const auto hash = link.find('#');
  const std::string shown = hash == std::string::npos ? link : link.substr(0, hash + 1) + "\u2026";
  rows::group_box([&](rows::Group& g) {
    g.line("Link", kit::text(shown, Type::Plain).color(colours::dark), [&] {
      if (kit::button_named(std::nullopt, "Copy", std::string_view("Copy the link"), kit::ButtonRole::Secondary, 0,
                            kit::ButtonSize::Small)
              .clicked)
        out = SheetChoice{Choice::Copy, SecretText(std::string_view(link))};
    });
    g.labeled("Expires", kit::text(day(s.expires_at), Type::Body).color(colours::grey));
  });
  kit::space(6);
  paragraph("The person pastes it in Settings \u203a Connect \u203a Join a Family or Team. You confirm them here.");
  kit::space(12);
  kit::sheet_buttons({}, [&] {
    if (!out && button("Done", kit::ButtonRole::Primary)) out = pick(Choice::Done);
  });
  return out;
}

// The hint shows the form of the link that the account service hands to an organizer.
std::string invite_link_hint() {
  // Slashes at the end of the configured origin are dropped so that the joined path does not begin
  // with two.
  std::string origin = cx::client::configured_origin();
  while (origin.ends_with('/')) origin.pop_back();
  return origin + "/connect/join#\u2026";
}

std::optional<SheetChoice> join_group_body(Sheet::JoinGroup& s, bool busy) {
  kit::sheet_title("Join a Family or Team", std::string_view("Paste the invite link that the organizer sent you."));
  if (busy) ImGui::BeginDisabled();
  auto r = kit::mono_input(s.link, "connect-join-group", invite_link_hint());
  kit::claim_first_field(r);
  if (busy) ImGui::EndDisabled();
  // Set by the caller after a refusal. The field and the button stay usable, so the owner can try
  // again with the same link.
  if (s.refused) {
    kit::space(4);
    kit::paragraph("This account is in another family or team already. Leave it first, then join this one.",
                   Type::Callout, colours::red);
  }
  kit::space(8);
  return cancel_and("Join", !text::trim_white_space(s.link).empty(), busy);
}

// The same sheet serves the organizer who removes a member and the member who leaves. `leaving`
// changes only the wording; both answer Confirm, and the caller has to tell them apart.
std::optional<SheetChoice> remove_member_body(const Sheet::RemoveMember& s) {
  const std::string_view word = s.kind == "team" ? "team" : "family";
  if (s.leaving)
    return confirm_destructive(
        fmt::format("Leave the {}?", word),
        fmt::format("You leave the {} and its shared vaults. Your own Tovrel Connect account stays.", word),
        "Leave\u2026");
  return confirm_destructive(
      fmt::format("Remove {}?", s.name),
      fmt::format("{} leaves your {} and its shared vaults. They keep a Tovrel Connect account of their own.", s.name,
                  word),
      "Remove\u2026");
}

// Chooses the drawing function at compile time from the alternative's type. The last branch has no
// type test, so a new alternative without a branch of its own would compile and show the "Remove
// the Members First" sheet.
std::optional<SheetChoice> body(Sheet& open, bool busy, std::uint64_t now, const QrPainter& painter) {
  return std::visit(
      [&](auto& s) -> std::optional<SheetChoice> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Sheet::Create>) return create_body(s, busy);
        else if constexpr (std::is_same_v<S, Sheet::RecoveryCode>) return recovery_code_body(s);
        else if constexpr (std::is_same_v<S, Sheet::Recover>) return recover_body(s, busy);
        else if constexpr (std::is_same_v<S, Sheet::JoinCode>) return join_code_body(s, busy);
        else if constexpr (std::is_same_v<S, Sheet::JoinWaiting>) return join_waiting_body(s);
        else if constexpr (std::is_same_v<S, Sheet::Joined>)
          return done_sheet("This Computer Is Added", "It is a device of the Connect account now.");
        else if constexpr (std::is_same_v<S, Sheet::AddDevice>) return add_device_body(s, now, painter);
        else if constexpr (std::is_same_v<S, Sheet::JoinAsked>) return join_asked_body(s, busy);
        else if constexpr (std::is_same_v<S, Sheet::DeviceAdded>)
          return done_sheet(fmt::format("{} Added", s.name), "It is a device of your Connect account now.");
        else if constexpr (std::is_same_v<S, Sheet::Revoke>) return revoke_body(s);
        else if constexpr (std::is_same_v<S, Sheet::Invite>) return invite_body(s, busy);
        else if constexpr (std::is_same_v<S, Sheet::RemoveMember>) return remove_member_body(s);
        else if constexpr (std::is_same_v<S, Sheet::JoinGroup>) return join_group_body(s, busy);
        else if constexpr (std::is_same_v<S, Sheet::RequestSent>)
          return done_sheet(fmt::format("Request Sent to {}", s.organizer),
                            fmt::format("{} confirms you on their computer.", s.organizer));
        else if constexpr (std::is_same_v<S, Sheet::Forget>) {
          return confirm_destructive("Forget This Computer?",
                                     "The Connect key and the account file of this computer are deleted, and the vault "
                                     "copies of the account stop syncing on this computer. To use the account here again, "
                                     "add this computer from another device of the account.",
                                     "Forget");
        } else if constexpr (std::is_same_v<S, Sheet::DeleteAccount>) {
          return confirm_destructive("Delete Your Connect Account?",
                                     "Every vault copy, device and link of the account is deleted at Connect. Your "
                                     "vaults stay on your devices.",
                                     "Delete\u2026");
        } else {
          warning_tile(kit::rgb(0xFF9500));
          kit::sheet_title("Remove the Members First",
                           std::string_view("Your family or team still has members. Remove them, then delete the "
                                            "account."));
          std::optional<SheetChoice> out;
          kit::space(4);
          kit::sheet_buttons({}, [&] {
            // Only a notice, so OK answers Done and not Confirm; nothing is to be carried out.
            if (button("OK", kit::ButtonRole::Primary)) out = pick(Choice::Done);
          });
          return out;
        }
      },
      open.value);
}

}  // namespace

std::optional<SheetChoice> sheet(Sheet& open, bool busy, const std::optional<std::string>& message, std::uint64_t now,
                                 const QrPainter& painter) {
  std::optional<SheetChoice> out;
  // Escape is turned into Cancel after the body has run, and only when no button answered in the
  // same frame, so a press is not lost to it.
  const bool escaped = kit::sheet("connect-sheet", kSheetWidth, [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
    out = body(open, busy, now, painter);
    if (message) {
      kit::space(4);
      kit::paragraph(*message, Type::Callout, colours::red);
    }
    // Must match the push above on each path through the lambda, or the spacing would leak into
    // whatever is drawn next.
    ImGui::PopStyleVar();
  });
  // The recovery words can be left only with "I Saved It".
  if (!out && escaped && !open.is<Sheet::RecoveryCode>()) out = pick(Choice::Cancel);
  return out;
}

// A view into the secret's own buffer, not a copy: it must not be used after the text is edited or
// replaced.
std::string_view typed(const SecretText& text) { return kit::secret_field_text(text.bytes()); }

// Folds only the ASCII letters A to Z, independent of the locale, and drops outer white space: "
// ACC_AB " becomes "acc_ab". Other characters pass through and are left for the ID check to
// refuse.
std::string folded_account_id(std::string_view typed_id) {
  std::string id(text::trim_white_space(typed_id));
  for (char& c : id)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return id;
}

// Tells whether the three recovery fields can be sent, with a hint for each field that reads
// wrongly. It keeps no state and runs on each frame of the recover sheet.
RecoverCheck recover_check(std::string_view account_id, std::string_view words, std::string_view device) {
  RecoverCheck out;
  const std::string id = folded_account_id(account_id);
  const bool id_ok = cx::words::valid_id(id, "acc_");
  // A blank ID gets no hint, so an untouched form shows no error, but it still keeps the button
  // off.
  if (!id.empty() && !id_ok)
    out.id_hint = "An account ID is acc_ and 10 letters and digits, as you saved it with the code.";
  bool code_ok = false;
  // Not const, and visited by reference, so that the wipe below reaches the decoded text itself
  // and not a copy of it. A result that none of the branches names leaves the hint empty and the
  // code not accepted.
  auto reading = cx::words::read_recovery(words);
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, cx::words::RecoveryWrongCount>)
          out.words_hint = fmt::format("A recovery code has 16 words. This one has {}.", r.count);
        else if constexpr (std::is_same_v<R, cx::words::RecoveryUnknownWord>)
          out.words_hint =
              fmt::format("Word {}, \u201c{}\u201d, is not a word of a recovery code.", r.position, r.word);
        else if constexpr (std::is_same_v<R, cx::words::RecoveryText>) {
          code_ok = true;
          wipe(r.text.data(), r.text.size());  // only whether it reads is used here
        }
      },
      reading);
  out.ready = code_ok && id_ok && !text::trim_white_space(device).empty();
  return out;
}

std::string expires_in(std::uint64_t expires_at, std::uint64_t now) {
  // The numbers are unsigned, so a plain subtraction would wrap to a huge time once the code has
  // expired; it shows "0:00" instead.
  const std::uint64_t left = expires_at > now ? expires_at - now : 0;
  // Minutes are not folded into hours: 125 seconds give "2:05" and 3600 give "60:00".
  return fmt::format("{}:{:02}", left / 60, left % 60);
}

std::string code_preview(std::string_view code) {
  // The ellipsis is added to a code shorter than the limit as well.
  return fmt::format("{}\u2026", code.substr(0, std::min(code.size(), kCodePreview)));
}

// Matches the exact lower-case words; any other value, an empty one included, is shown as "Mac".
std::string_view platform_label(std::string_view platform) {
  if (platform == "linux") return "Linux";
  if (platform == "iphone") return "iPhone";
  return "Mac";
}

// Built by appending to a SecretText, so the words do not pass through an ordinary string here.
// `recover_body` looks for the ID in this block when it is pasted, so a change of the layout must
// stay readable for that search.
SecretText recovery_copy_text(std::string_view account_id, std::string_view words) {
  SecretText out(std::string_view("Account ID: "));
  out.append(account_id);
  out.append("\nRecovery Code: ");
  out.append(words);
  return out;
}

// An absent count differs from zero: without one the line says that copies were deleted but not
// how many. With zero there is nothing to sync again, so the advice at the end is left out. One
// has its own wording for the singular.
std::string recovered_line(std::optional<std::uint64_t> deleted) {
  constexpr std::string_view kAgain =
      "Each vault can sync through Tovrel Connect again: choose Sync Through Tovrel Connect Again\u2026 in Settings "
      "\u203a Vault \u203a Sync.";
  if (!deleted) return fmt::format("The account is recovered. Tovrel Connect deleted the vault copies of the account. {}", kAgain);
  if (*deleted == 0) return "The account is recovered. It had no vault copies at Tovrel Connect.";
  if (*deleted == 1) return fmt::format("The account is recovered. Tovrel Connect deleted the 1 vault copy of the account. {}", kAgain);
  return fmt::format("The account is recovered. Tovrel Connect deleted the {} vault copies of the account. {}", *deleted,
                     kAgain);
}

// Either part may be missing: without a device name the line says "another device", and without a
// time it leaves the day out.
std::string recovery_changed(std::optional<std::string_view> device, std::optional<std::uint64_t> at) {
  const std::string_view by = device ? *device : std::string_view("another device");
  if (at) return fmt::format("The recovery code was changed on {} on {}. The old code no longer works.", by, day(*at));
  return fmt::format("The recovery code was changed on {}. The old code no longer works.", by);
}

}  // namespace tovrel::desktop::ui::connect
