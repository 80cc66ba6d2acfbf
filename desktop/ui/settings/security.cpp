// The "Security" section: Touch ID unlock, the owner-check frequency, the auto-lock policy
// and the passphrase sheet, whose re-key of the whole file runs on a background task.
#include <imgui.h>

#include <array>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/settings/panels.hpp"
#include "owner/flows/owner_request.hpp"

namespace tovrel::desktop::ui::settings {
namespace {

using kit::Type;

// The position of a label is the value itself: `security_section` passes `v.frequency` in as the
// index and sends the picked index back as the new frequency. With this order 2 means "5 minutes",
// so labels can't be reordered or inserted without changing what a stored value means.
constexpr std::array<std::string_view, 6> kFrequencies = {"Every time", "1 minute", "5 minutes",
                                                          "15 minutes", "1 hour",   "Until the computer locks"};
// Indexed by the lock policy in the same way: 0 is "Never" and 4 is "When the computer locks or
// sleeps".
constexpr std::array<std::string_view, 5> kLockPolicies = {"Never", "15 minutes", "1 hour", "4 hours",
                                                           "When the computer locks or sleeps"};
constexpr std::string_view kChanged =
    "The passphrase is changed. Unlock with the new passphrase from now on. Old backups still need the old passphrase.";
constexpr std::string_view kTouchIdOffAfterChange =
    "Touch ID unlock is off, because the passphrase changed. Turn it on again with the new passphrase.";

enum class TouchIdAction : std::uint8_t { None, TurnOn, TurnOff };

// Returns whether the small button was clicked in this frame. The tooltip goes through "%.*s"
// because a string_view need not end in a null byte, and a percent sign in the text must not be
// read as a format.
bool button(std::string_view label, kit::ButtonRole role = kit::ButtonRole::Secondary,
            std::optional<std::string_view> hover = std::nullopt) {
  const bool clicked = kit::button_named(std::nullopt, label, std::nullopt, role, 0, kit::ButtonSize::Small).clicked;
  if (hover && ImGui::IsItemHovered()) kit::set_tooltip("%.*s", static_cast<int>(hover->size()), hover->data());
  return clicked;
}

// A picker of fixed labels that shows the value in force; what was picked goes to `picked`.
template <std::size_t N>
kit::Response picker(std::string_view id, std::uint8_t current, const std::array<std::string_view, N>& labels,
                     bool enabled, std::optional<std::size_t>& picked) {
  std::vector<std::string_view> all(labels.begin(), labels.end());
  // A value past the end of the labels must not index the array. With six labels, a current value
  // of 9 shows the first label as the face, while the index handed to the picker stays 9.
  const std::string_view face = current < N ? labels[current] : labels[0];
  ImGui::BeginDisabled(!enabled);
  auto [r, choice] = kit::picker_at(kit::id_of(id), std::optional<std::size_t>(current), all, face, 260);
  ImGui::EndDisabled();
  // The accessibility node carries its own enabled flag, so it is set here along with the drawn
  // state.
  if (kit::AccessNode* n = kit::access_node(r.id)) n->enabled = enabled;
  // A disabled picker reports nothing picked, whatever the widget returned, so callers need no
  // second check.
  picked = enabled ? choice : std::nullopt;
  return r;
}

// Draws the switch and, during setup, the extra passphrase row. Turning on takes two steps: the
// switch only sets `setup_pending`, and the "Turn on" button then returns TurnOn. Turning off
// takes one step and returns TurnOff at once.
TouchIdAction touch_id_rows(rows::Group& g, bool& setup_pending, const SecurityView& v) {
  const bool busy = v.touch_id_busy;
  const bool on = v.touch_id_on.value_or(false);
  // Comparing the optional with false is true only for a known "off". While the state is still
  // unknown, setup can't begin.
  const bool can_set_up = v.touch_id_on == false && v.touch_id_available;
  // A half-done setup is dropped as soon as a task runs or setup stops being possible, which
  // includes the moment Touch ID turns out to be on.
  if (busy || !can_set_up) setup_pending = false;
  const std::string_view checks_line =
      v.touch_id_note ? "Owner checks use the passphrase." : "Owner checks use Touch ID.";
  // The switch is greyed on a computer without Touch ID; the note says why before anyone tries it.
  constexpr std::string_view kNoTouchId = "This computer has no Touch ID. Unlock and owner checks use the passphrase.";
  // Needs all three: not available, not on, and a note saying why owner checks can't use it. When
  // the unlock is already on, the plain checks line is shown instead.
  const bool absent = !v.touch_id_available && !on && v.touch_id_note;
  std::string note;
  ImU32 note_colour = kit::colour::secondary;
  if (busy) {
    note = "Tovrel is reading or changing the Touch ID unlock setting.";
  } else if (!v.touch_id_error) {
    note = std::string(absent ? kNoTouchId : checks_line);
  } else {
    // With this particular error and a note present, one sentence covers both facts. Other errors
    // are followed by the line on how owner checks work. The warning colour applies in both cases.
    note = *v.touch_id_error == kNoTouchIdUnlock && v.touch_id_note ? std::string(kNoTouchId)
                                                                     : fmt::format("{} {}", *v.touch_id_error, checks_line);
    note_colour = kit::colour::warning;
  }
  // The switch looks on during a pending setup too, although the unlock itself is still off.
  // `value` is the copy the toggle edits, and a difference from `shown` afterwards is the click.
  const bool shown = on || setup_pending;
  bool value = shown;
  // The switch stays usable while the unlock is on even if Touch ID is no longer available, so it
  // can still be turned off.
  const bool enabled = !busy && (on || can_set_up);
  g.row([&] {
    rows::one_line_widget(kit::text("Touch ID", Type::Body).color(kit::colour::text), kit::Styled{}, [&] {
      ImGui::BeginDisabled(!enabled);
      kit::toggle(value, "Touch ID unlock");
      ImGui::EndDisabled();
    });
    kit::paragraph(note, Type::Callout, note_colour);
    if (on) kit::label(kit::text("The passphrase still works", Type::Body).color(kit::colour::secondary));
  });
  TouchIdAction action = TouchIdAction::None;
  // When the unlock is off, the click opens or folds the setup row and starts no task. When it is
  // on, only the request is returned, and the switch follows a later `SecurityView`.
  if (enabled && value != shown) {
    if (on) action = TouchIdAction::TurnOff;
    else setup_pending = value;
  }
  if (setup_pending) {
    g.line_note("Passphrase", std::nullopt,
                kit::text("Touch ID setup, a restore, and recovery need the passphrase. A fingerprint change turns Touch "
                          "ID unlock off.",
                          Type::Callout)
                    .color(kit::colour::secondary),
                [&] {
                  if (button("Turn on")) action = TouchIdAction::TurnOn;
                });
  }
  return action;
}

}  // namespace

// Draws the groups from a single `SecurityView` taken at the start and collects the clicks in
// locals. They are applied once the groups are drawn, so a change made here can't alter the view
// halfway through a frame.
void security_section(AppHost& app) {
  const SecurityView v = app.security_view();
  const kit::WidgetId pending_id = kit::id_of("tovrel-touch-id-setup");
  // The pending setup lives in the kit's memory between frames. It is read here, may be changed by
  // `touch_id_rows`, and is written back after drawing.
  bool setup_pending = kit::memory_get<bool>(pending_id).value_or(false);
  TouchIdAction touch = TouchIdAction::None;
  bool change_passphrase = false;
  std::optional<std::size_t> frequency, lock_policy;
  rows::group("Unlock", [&](rows::Group& g) {
    touch = touch_id_rows(g, setup_pending, v);
    g.line("Passphrase", std::nullopt, [&] {
      change_passphrase = button("Change passphrase\u2026", kit::ButtonRole::Secondary,
                                 std::string_view("Old backups still need the old passphrase."));
    });
  });
  rows::group("Owner checks", [&](rows::Group& g) {
    g.field("How often to ask for the passphrase", [&] {
      return picker("owner-check-frequency", v.frequency, kFrequencies, v.helper && !v.frequency_busy, frequency);
    });
    g.note_row("After you confirm with your passphrase, Tovrel doesn't ask again for anything until this "
               "time is up. The window ends when your computer locks or sleeps.");
  });
  if (v.frequency_note) rows::footnote(*v.frequency_note);
  rows::group("Vault locking", [&](rows::Group& g) {
    g.field("Lock after inactivity", [&] {
      return picker("auto-lock", v.lock_policy, kLockPolicies, v.helper && !v.lock_busy, lock_policy);
    });
    g.note_row("Agents can't use your credentials while the vault is locked.");
  });
  if (v.lock_note) rows::footnote(*v.lock_note);

  // Applied after drawing, one change per kind.
  if (lock_policy && *lock_policy != v.lock_policy) app.save_auto_lock_policy(static_cast<std::uint8_t>(*lock_policy));
  // Picking the value already in force raises no request. The request carries both values, so
  // moving from "Every time" to "5 minutes" sends 0 and 2.
  if (frequency && *frequency != v.frequency) {
    app.prepare_owner(owner_check::req::ChangeOwnerFrequency{v.frequency, static_cast<std::uint8_t>(*frequency)}, true);
  }
  kit::memory_set(pending_id, setup_pending);
  if (touch == TouchIdAction::TurnOn) app.start_touch_id_setup();
  if (touch == TouchIdAction::TurnOff) app.start_touch_id_off("Touch ID unlock is off. Tovrel deleted the unlock key from the keychain.");
  if (change_passphrase) open_sheet(app, sheets::ChangePassphrase{});
}

// Draws the sheet and starts the re-key. It doesn't wait for the result: the receiver stays in
// `passphrase_task`, where `poll_passphrase_change` collects it. An engaged receiver also marks
// the change as running and blocks a second one.
void passphrase_sheet(AppHost& app) {
  SettingsState& st = app.ui_state().settings;
  const bool running = st.passphrase_task.has_value();
  bool submit = false, cancel = false;
  const bool escaped = kit::sheet("change-passphrase", 500, [&] {
    kit::sheet_title("Change passphrase",
                     std::string_view("Tovrel encrypts the vault file again with the new passphrase and keeps the "
                                      "SQLCipher key settings. Old backups still need the old passphrase. Agent runs "
                                      "that wait for you end."));
    struct FieldRow {
      std::string_view label, id;
      SecretBytes* buffer;
    };
    const FieldRow fields[] = {{"Current passphrase", "passphrase-current", &st.passphrase_current},
                               {"New passphrase", "passphrase-new", &st.passphrase_new},
                               {"Repeat the new one", "passphrase-repeat", &st.passphrase_repeat}};
    rows::section(std::nullopt, std::string_view("The new passphrase needs 12 or more characters. Type it two times."),
                  [&](rows::Group& g) {
                    for (const auto& f : fields) {
                      g.field(f.label, [&] {
                        // Gives the buffer its full size before the input edits it. A buffer that
                        // grew during typing could be reallocated and leave part of a passphrase
                        // in freed memory.
                        kit::presize(*f.buffer, kSecretFieldBytes);
                        const kit::Response r = kit::secure_input(*f.buffer, f.id, "");
                        if (f.buffer == &st.passphrase_current) kit::claim_first_field(r);
                        return r;
                      });
                    }
                  });
    kit::space(4);
    kit::sheet_buttons([] {}, [&] {
      ImGui::BeginDisabled(running);
      submit = kit::button_named(std::nullopt, "Change passphrase", std::nullopt, kit::ButtonRole::Primary, 0,
                                 kit::ButtonSize::Regular)
                   .clicked;
      ImGui::EndDisabled();
      if (ImGui::IsItemHovered()) kit::set_tooltip("Ctrl+S");
      cancel = kit::button_named(std::nullopt, "Cancel", std::nullopt, kit::ButtonRole::Secondary, 0,
                                 kit::ButtonSize::Regular)
                   .clicked;
    });
  });
  // The save shortcut doesn't pass through the disabled button, so `running` has to be tested
  // again here.
  submit = (submit || save_pressed(app)) && !running;
  if (submit) {
    SecretText current = take_secret(st.passphrase_current);
    SecretText fresh = take_secret(st.passphrase_new);
    SecretText repeated = take_secret(st.passphrase_repeat);
    forget_secret_field("passphrase-current");
    forget_secret_field("passphrase-new");
    forget_secret_field("passphrase-repeat");
    auto& session = app.session();
    // A refusal starts no task and leaves the sheet open with the error shown. Waiting runs and
    // the companion are ended on this path as well as after a finished task.
    if (auto checked = session.begin_passphrase_change(current.view(), fresh.view(), repeated.view()); !checked) {
      app.set_err(checked.error().message);
      app.end_waiting_runs();
      app.stop_companion();
      return;
    }
    // The re-key reads and writes the whole file: it holds the vault on its own thread.
    // The typed values go with the task and are wiped when it drops them.
    auto typed = std::make_shared<std::pair<SecretText, SecretText>>(std::move(current), std::move(fresh));
    // The task outlives this call, so the lambda captures the slot by value and shares ownership
    // of the typed pair instead of referring to locals. The repeated passphrase was needed only
    // for the check and isn't passed on. The waker is handed over with the task.
    st.passphrase_task = owner_check::spawn<owner::owner_store::ModelStatus>(
        [slot = session.slot(), typed]() {
          return owner::owner_store::OwnerSession::rekey(slot, typed->first.view(), typed->second.view());
        },
        app.any_thread_waker());
    return;
  }
  // Escape and Cancel do nothing during a re-key, so the sheet stays until the result is in.
  if ((escaped || cancel) && !running) close_sheet(app);
}

// Returns at once when no change runs or the task is still waiting, so it can be called
// repeatedly. Once the task is done, it handles the result exactly once.
void poll_passphrase_change(AppHost& app) {
  SettingsState& st = app.ui_state().settings;
  if (!st.passphrase_task) return;
  auto polled = st.passphrase_task->poll();
  if (std::holds_alternative<owner_check::Waiting>(polled)) return;
  // `polled` already holds the outcome, so the receiver can go. Clearing it enables the sheet's
  // button again and keeps a later call from handling the same result twice.
  st.passphrase_task.reset();
  // Ended means the task stopped without delivering a status. Whether the file was already
  // re-keyed is then unknown, which is why the message names both the old and the new passphrase.
  owner::owner_store::ModelStatus result =
      std::holds_alternative<owner_check::Ended>(polled)
          ? owner::owner_store::ModelStatus(std::unexpected(owner::owner_store::fail(
                "storage", "The passphrase change did not finish. Unlock the vault with the old passphrase. If it does "
                           "not open, use the new passphrase. If neither opens, restore a backup.")))
          : std::get<1>(std::move(polled));
  if (app.apply(result, kChanged)) {
    // Runs only after a successful change, and only when the unlock is known to be on; an unknown
    // state counts as off.
    if (app.security_view().touch_id_on.value_or(false)) app.start_touch_id_off(kTouchIdOffAfterChange);
    // Another sheet may be open by the time the task finishes, so only the passphrase sheet is
    // closed.
    if (app.ui_state().sheet && std::holds_alternative<sheets::ChangePassphrase>(*app.ui_state().sheet)) close_sheet(app);
  }
  app.end_waiting_runs();
  app.stop_companion();
}

void SettingsState::wipe_passphrases() {
  // Overwrites the full size of each buffer, not just the typed part, and doesn't resize it. Empty
  // buffers are skipped.
  for (SecretBytes* b : {&passphrase_current, &passphrase_new, &passphrase_repeat}) {
    if (b->size() > 0) wipe(b->data(), b->size());
  }
}

}  // namespace tovrel::desktop::ui::settings
