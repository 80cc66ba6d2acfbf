/*
 * Runs one frame of the window and serves the native menu bar. `draw` first takes in the results
 * of background work; then it either clears the unlocked state and shows the start screen, or
 * handles shortcuts and draws the shell, the open sheet and the overlays, with the toast last.
 * `UiState` carries what outlasts a frame, such as the sheet slot, the selections, the toast clock
 * and the last seen session epoch, whose change drops old notifications. For the menu,
 * `menu_focus` supplies the focus part of `native_menu_context`, and `native_menu_command` carries
 * out a chosen command, in part through events deferred to the next frame.
 */
#include "desktop/ui/draw.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <any>

#include <fmt/format.h>

#include "desktop/ui/agents_page/agents.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/decisions/bodies.hpp"
#include "desktop/ui/decisions/controls.hpp"
#include "desktop/ui/focus/focus.hpp"
#include "desktop/ui/item_screens/add_edit_sheets.hpp"
#include "desktop/ui/item_screens/connector_sheet.hpp"
#include "desktop/ui/item_screens/declaration_sheet.hpp"
#include "desktop/ui/item_screens/variable_sheet.hpp"
#include "desktop/ui/item_screens/field_rows.hpp"
#include "desktop/ui/item_screens/vault_stamp.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/duplicates/duplicates_sheet.hpp"
#include "desktop/ui/folders/folder_sheets.hpp"
#include "desktop/ui/import_screens/import_sheet.hpp"
#include "desktop/ui/item_screens/item_sheets.hpp"
#include "desktop/ui/folders/folder_tree.hpp"
#include "desktop/ui/folders/moves.hpp"
#include "desktop/ui/new_credential/paste_sheet.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/sync_screens/relay_sync/relay_sheets.hpp"
#include "desktop/ui/sync_screens/sync_sheet.hpp"
#include "desktop/ui/settings/panels.hpp"
#include "desktop/ui/settings/place.hpp"
#include "desktop/ui/agent_onboarding/agent_onboarding.hpp"
#include "desktop/ui/devices_page/live/live.hpp"
#include "desktop/ui/owner_check_view/owner_check_view.hpp"
#include "desktop/ui/shell/agent_token_sheet.hpp"
#include "desktop/ui/shell/shell.hpp"
#include "desktop/ui/sidebar/sidebar.hpp"
#include "desktop/ui/start_screens/start.hpp"
#include "desktop/ui/vaults/vault_settings.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop::ui {
namespace {

using namespace std::chrono_literals;

constexpr double kToastShown = 4.5;
constexpr double kToastFade = 0.35;

using kit::Key;
using kit::Mods;
// The fields are positional. Read together, the three constants show the order: Shift, Ctrl, Alt,
// then a fourth that stays false.
constexpr Mods kCtrl{false, true, false, false};
constexpr Mods kCtrlShift{true, true, false, false};
constexpr Mods kCtrlAlt{false, true, true, false};

// Both halves matter: a session without a vault path counts as not unlocked, whatever its lock
// flag says.
bool unlocked(AppHost& app) { return app.session().vault_path().has_value() && !app.session().is_locked(); }

// Runs on every frame without an unlocked vault, not just at the moment of locking. Each step must
// therefore stand being repeated, and selections or sheets set meanwhile are dropped again on the
// next frame.
void lock_reset(AppHost& app) {
  UiState& ui = app.ui_state();
  shell::forget_agent_token(app);
  ui.selected_agent.reset();
  ui.bouncer.cache.clear();
  agents::reset(app);
  invalidate_notifications(app);
  ui.folder_moves.clear();
  ui.multi_selection.clear();
  ui.list.selection_anchor.reset();
  if (ui.sheet) close_sheet(app);  // every drop of a sheet wipes what it held
  // The devices sheet has its own slot outside `ui.sheet`. Testing it first means pairing is ended
  // once, together with the sheet, and not on each locked frame.
  if (app.devices_memory().sheet) {
    app.devices_memory().sheet.reset();
    app.end_device_pairing();
  }
  // Settings is the one place left on locking; any other place is still there after the next
  // unlock.
  if (std::holds_alternative<Settings>(app.place())) app.place() = CredentialList{};
  app.forget_import();
  app.reset_duplicates();
}

// Not a history: the place stays and only what is open or selected in it is cleared. In places not
// named here, such as Overview, it does nothing.
void go_back(AppHost& app) {
  if (std::holds_alternative<CredentialList>(app.place()) || std::holds_alternative<SharedVaultPlace>(app.place())) {
    app.selected_item().reset();
  }
  if (std::holds_alternative<Agents>(app.place())) {
    app.ui_state().selected_agent.reset();
    agents::close_page(app);
  }
  if (std::holds_alternative<Logs>(app.place())) app.ui_state().logs.clear_selection();
}

// At most one shortcut is handled per frame, since each match returns. The order of the tests is
// part of the behaviour: locking comes first, then the guard against overlays, then the rest.
void shortcuts(AppHost& app) {
  UiState& ui = app.ui_state();
  // Tested ahead of the guard below, so locking also works over an open sheet; `lock_reset` closes
  // that sheet once `draw` finds the vault locked. A running owner check is the one thing that
  // holds it back.
  if (!app.owner_check_running() && kit::shortcut(kCtrl, Key::L)) {
    app.lock_vault();
    return;
  }
  // With any of these in front, the remaining shortcuts must not change the page or the sheet slot
  // underneath.
  if (ui.sheet || app.delete_requested() || app.fresh_token_shown() || app.owner_check_running() ||
      app.learning_review_open()) {
    return;
  }
  const float width = ImGui::GetMainViewport()->WorkSize.x;
  if (kit::shortcut(kCtrlAlt, Key::S)) {
    // In a narrow window the sidebar floats, and that state is not saved. In a wide one the hidden
    // flag is toggled and saved, and the float is switched off so that it does not reappear when
    // the window is narrowed later.
    if (width < shell::kWideWindow) {
      ui.sidebar_float_open = !ui.sidebar_float_open;
    } else {
      ui.sidebar_float_open = false;
      ui.sidebar_hidden = !ui.sidebar_hidden;
      ui.save_prefs();
    }
    return;
  }
  // The array order is the digit order: Ctrl+1 opens the credential list and Ctrl+5 the logs. A
  // new place needs the loop bound raised with it, and the digit keys must have consecutive
  // values.
  const Place places[] = {CredentialList{}, Overview{}, Decisions{}, Agents{}, Logs{}};
  for (int i = 0; i < 5; ++i) {
    if (kit::shortcut(kCtrl, static_cast<Key>(static_cast<int>(Key::Num1) + i))) {
      sidebar::navigate(app, places[i]);
      ui.focus.page_start = true;
      return;
    }
  }
  if (kit::shortcut(kCtrl, Key::Comma)) {
    app.place() = Settings{};
    ui.sidebar_float_open = false;
    ui.focus.page_start = true;
    return;
  }
  // The cast relies on `Key` using the character code for this key, as `native_menu_command` also
  // does when it compares keys as characters.
  if (kit::shortcut(kCtrl, static_cast<Key>('['))) {
    go_back(app);
    ui.focus.page_start = true;
    return;
  }
  const bool list_place =
      std::holds_alternative<CredentialList>(app.place()) || std::holds_alternative<SharedVaultPlace>(app.place());
  // The key is taken in every place but acts only where a list is shown.
  if (kit::shortcut(kCtrlShift, Key::H)) {
    if (list_place) items::toggle_with(app, true);
    return;
  }
  const bool credentials = std::holds_alternative<CredentialList>(app.place());
  // The text field test leaves Ctrl+Z to the field being edited. Without it, undoing a typing
  // mistake in the search field could move credentials back between folders. The shared vault is
  // excluded as well.
  if (credentials && !kit::text_field_focused() && kit::shortcut(kCtrl, Key::Z)) {
    folders::undo_move(app);
    return;
  }
  if (credentials && !kit::text_field_focused() && kit::shortcut(kCtrlShift, Key::M)) {
    folders::open_move_many(app);
    return;
  }
  // Writing the slot directly replaces nothing, because the guard above has already returned if a
  // sheet was open.
  if (kit::shortcut(kCtrl, Key::N)) {
    if (!list_place) app.place() = CredentialList{};
    ui.sheet = sheets::NewCredential{};
    return;
  }
  if (kit::shortcut(kCtrl, Key::F)) {
    if (!list_place) app.place() = CredentialList{};
    ui.focus_search = true;
  }
}

// Finds the one routine that draws the open sheet. The delete alert is drawn first because it does
// not live in the sheet slot and can show with no sheet open.
void sheet_frame(AppHost& app) {
  UiState& ui = app.ui_state();
  items::draw_delete_alert(app);
  if (!ui.sheet) return;
  const Sheet copy = *ui.sheet;  // the routine may replace or close the sheet itself
  if (std::holds_alternative<sheets::RegisterAgent>(copy)) return agent_onboarding::sheet(app);
  if (const auto* v = std::get_if<sheets::Vaults>(&copy)) {
    // Escape is ignored while an owner check runs: the check is drawn over the sheet that waits
    // for it, and that sheet must still be there when the answer comes.
    if (vaults::sheet(app, v->sheet) && !app.owner_check_running()) close_sheet(app);
    return;
  }
  // ---- credential forms ----
  const auto* add = std::get_if<sheets::AddItem>(&copy);
  if (add || std::holds_alternative<sheets::EditItem>(copy)) {
    const bool escaped = add ? items::add_sheet(app, add->ask_before_discard) : items::edit_sheet(app);
    // Escape on a form only requests closing, so unsaved input can bring up the discard alert.
    // `discard_pending` stops a second request while that alert is up, and `ui.sheet` is tested
    // again on the next line because the request may already have closed the form.
    if (escaped && !app.owner_check_running() && !ui.discard_pending) items::request_close_form(app);
    if (ui.discard_pending && ui.sheet) items::discard_changes_alert(app);
    return;
  }
  if (std::holds_alternative<sheets::Variable>(copy)) return items::variable_sheet(app);
  if (std::holds_alternative<sheets::Connector>(copy)) return items::connector_sheet(app);
  if (std::holds_alternative<sheets::Declaration>(copy)) return items::declaration_sheet(app);
  if (const auto* c = std::get_if<sheets::ChooseCredentials>(&copy)) {
    agents::choose_sheet(app, static_cast<std::int64_t>(c->id), c->name);
    return;
  }
  if (const auto* r = std::get_if<sheets::RevokeAgent>(&copy)) {
    agents::revoke_sheet(app, static_cast<std::int64_t>(r->id), r->name);
    return;
  }
  // Each of these three returns true when the sheet was its own. The first to claim it ends the
  // search; a sheet none of them knows goes on to the visit below.
  if (settings::settings_sheet(app, copy)) return;
  if (sync::relay::relay_sheet(app, copy)) return;
  if (sync::sheet(app, copy)) return;
  // ---- paste, folder, import and duplicates sheets ----
  const std::optional<bool> escaped_ours = std::visit(
      [&](const auto& s) -> std::optional<bool> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, sheets::NewCredential>) return new_credential::sheet(app);
        else if constexpr (std::is_same_v<T, sheets::NewFolder>) return folders::new_folder_sheet(app, s.parent);
        else if constexpr (std::is_same_v<T, sheets::RenameFolder>) return folders::rename_sheet(app, s.uuid);
        else if constexpr (std::is_same_v<T, sheets::DeleteFolder>) return folders::delete_sheet(app, s.uuid);
        else if constexpr (std::is_same_v<T, sheets::MoveItem>) return folders::move_sheet(app, s.id);
        else if constexpr (std::is_same_v<T, sheets::MoveItems>) return folders::move_many_sheet(app, s.ids);
        else if constexpr (std::is_same_v<T, sheets::MoveFolder>) return folders::move_folder_sheet(app, s.uuid);
        else if constexpr (std::is_same_v<T, sheets::Import>) return import::sheet(app);
        else if constexpr (std::is_same_v<T, sheets::Duplicates>) return duplicates::sheet(app);
        else if constexpr (std::is_same_v<T, sheets::ArchiveItem>) return items::archive_sheet(app);
        else if constexpr (std::is_same_v<T, sheets::ShareItem>) return items::share_sheet(app, s.id);
        else return std::nullopt;
      },
      copy);
  // The optional has three meanings: empty, no branch knew this sheet; false, it was drawn and
  // stays open; true, it was drawn and left by Escape. Only the empty case may go on to the
  // placeholder.
  if (escaped_ours) {
    // Only the sheet drawn this frame may be closed by its Escape.
    if (*escaped_ours && !app.owner_check_running() && ui.sheet == copy) close_sheet(app);
    return;
  }
  // ---- end paste, folder, import and duplicates sheets ----
  // The sheets of the later screens draw here; until then an open sheet shows its frame
  // and closes on Escape or Cancel, wiping what it held.
  bool cancel = false;
  const bool escaped = kit::sheet("tovrel-placeholder-sheet", 380, [&] {
    kit::sheet_title("Not in this build", std::string_view("This sheet arrives with a later screen."));
    kit::sheet_buttons([] {}, [&] {
      cancel = kit::button_named(std::nullopt, "Cancel", std::nullopt, kit::ButtonRole::Secondary, 0,
                                 kit::ButtonSize::Regular)
                   .clicked;
    });
  });
  if ((escaped || cancel) && !app.owner_check_running()) close_sheet(app);
}

void toast(AppHost& app) {
  UiState& ui = app.ui_state();
  const StatusLine status = app.status();
  // A message is identified by its counter, not its text, so the same words reported again show as
  // a new toast even after the earlier one was dismissed.
  if (status.text.empty() || ui.toast_dismissed == status.counter) return;
  const double now = app.now_seconds();
  // The clock starts in the first frame that shows this counter, not when the status was set, so a
  // message raised while nothing was drawn still gets its full time.
  if (!ui.toast_clock || ui.toast_clock->first != status.counter) ui.toast_clock = std::pair(status.counter, now);
  const double t = now - ui.toast_clock->second;
  float alpha = 1.0f;
  // Errors skip the timing and stay until they are closed or a newer status replaces them.
  if (status.kind != StatusKind::Error) {
    if (t >= kToastShown + kToastFade) {
      ui.toast_dismissed = status.counter;
      return;
    }
    if (t < kToastShown) {
      // Asks for just one repaint, when the fade is due: at t = 1.5 that is 3 seconds away. During
      // the fade it asks again every 16 ms.
      app.repaint_after(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(kToastShown - t)));
    } else {
      // Runs from 1 down to 0 over the fade: at t = 4.675 it is 1 - 0.175 / 0.35 = 0.5.
      alpha = static_cast<float>(1.0 - (t - kToastShown) / kToastFade);
      app.repaint_after(16ms);
    }
  }
  const bool error = status.kind == StatusKind::Error;
  const kit::Tone tone = error ? kit::Tone::Bad : status.kind == StatusKind::Ok ? kit::Tone::Good : kit::Tone::Info;
  bool end = kit::toast(status.text, tone, error, alpha);
  // An open modal or popup has the first claim on Escape; the toast takes the key only when
  // neither is there.
  if (error && !kit::top_modal_now() && !kit::any_popup_open() && kit::shortcut(kit::no_mods, Key::Escape)) end = true;
  if (end) ui.toast_dismissed = status.counter;
}

}  // namespace

// Drops a notification click not yet followed, along with the decisions page's state, as both
// belong to the session that was open. Called on a change of epoch and on each locked frame.
void invalidate_notifications(AppHost& app) {
  app.ui_state().pending_activation.reset();
  app.ui_state().decisions.reset();
}

void poll_notifications(AppHost& app) {
  UiState& ui = app.ui_state();
  const auto epoch = app.session().epoch();
  // Counts as a change only if an epoch was seen before: going from 4 to 5 or from 4 to none
  // invalidates, while the first unlock does not.
  if (ui.seen_epoch && (!epoch || *epoch != *ui.seen_epoch)) invalidate_notifications(app);
  ui.seen_epoch = epoch;
  if (app.has_notification_center()) {
    // Taken after the invalidation above, so a click that arrives in the very frame of an epoch
    // change survives it. In a locked frame `lock_reset` still drops it.
    if (auto activation = app.take_notification_activation()) ui.pending_activation = std::move(*activation);
  }
}

void draw(AppHost& app) {
  UiState& ui = app.ui_state();
  // Must be matched by `end_frame` at the bottom, so nothing in between may return early.
  focus::begin_frame(ui.focus);
  poll_notifications(app);
  app.poll_owner_flows();
  app.poll_sync();
  settings::poll_passphrase_change(app);
  if (auto path = app.take_sync_vault_path()) ui.sync_vault_hint = std::move(*path);
  // The hint lasts only while the vault it names is the open one; opening another or closing it
  // clears the hint.
  if (ui.sync_vault_hint) {
    const auto open = app.open_vault_path();
    if (!open || *open != *ui.sync_vault_hint) ui.sync_vault_hint.reset();
  }
  // Holds the status counter as it stood when the sheet began to wait. The exchange makes this a
  // single decision, taken once the check is over: with mark 7, status 8 and Ok closes the sheet,
  // while an error or a counter still at 7 leaves it open.
  if (ui.close_sheet_after && !app.owner_check_running()) {
    const auto mark = *std::exchange(ui.close_sheet_after, std::nullopt);
    const StatusLine status = app.status();
    // Every drop of a sheet wipes what it held.
    if (status.counter > mark && status.kind == StatusKind::Ok) close_sheet(app);
  }
  if (!unlocked(app)) {
    lock_reset(app);
    start::draw(app);
    // A join's question may ask the owner through the hosted account while no vault is unlocked.
    owner_check_view::draw(app);
  } else {
    std::vector<broker::approvals::PendingRun> waiting;
    if (app.broker_running()) waiting = app.waiting_runs();
    // Waiting runs are read afresh each frame, so a frame is asked for every second while there
    // are some. Without a notification center this goes on even when none wait, as new runs are
    // then noticed only by drawing.
    if (!waiting.empty() || !app.has_notification_center()) app.repaint_after(1s);
    const bool fresh = std::any_of(waiting.begin(), waiting.end(),
                                   [&](const auto& r) { return !ui.announced_runs.contains(r.id); });
    if (!waiting.empty() && fresh) app.request_attention();
    // Rebuilt from what waits now, so attention is asked for once per run and finished runs do not
    // pile up. After {1, 2}, a list of {2, 3} makes only 3 new, and the set becomes {2, 3}.
    ui.announced_runs.clear();
    for (const auto& r : waiting) ui.announced_runs.insert(r.id);
    // Emptied before routing, so one click on a notification is followed once and not again on
    // each later frame.
    if (auto destination = std::exchange(ui.pending_activation, std::nullopt)) {
      shell::route_notification(app, *destination);
    }
    // Comes before the shell is drawn, so a change of place or selection shows in the same frame.
    shortcuts(app);
    shell::draw(app, waiting);
    decisions::floating_prompt(app, waiting);
    // While a fresh token is shown its sheet stands in for the one in the slot, which stays.
    if (app.fresh_token()) shell::agent_token_sheet(app);
    else sheet_frame(app);
    devices::live::overlays(app);
    owner_check_view::draw(app);  // over every sheet, so a sheet waiting on the check stays under it
  }
  // Outside both branches, so messages also appear on the start screen. Coming last, its Escape
  // test runs after the sheets have been drawn.
  toast(app);
  focus::end_frame(ui.focus);
}

// `list_focused` is not set here and keeps its default.
MenuFocus menu_focus() {
  MenuFocus f;
  // While a bar menu is open the field it took the focus from is still what Edit acts on.
  const kit::WidgetId target = kit::edit_target();
  // Zero means no target, and `focused` is then left as it was created.
  if (target != 0) f.focused = target;
  f.text_editing = kit::is_text_field(target);
  f.secret_field_focused = kit::is_secret_field(target);
  // The bar's own menus close with the click they carry; they are not the window's state.
  f.popup_open = (kit::any_popup_open() && !kit::menu_open()) || kit::top_modal().has_value();
  return f;
}

namespace {

// Whether every id is a credential of the open vault; none is while it is locked.
bool selection_in_vault(const owner::owner_store::OwnerSession& session, const std::vector<std::uint64_t>& ids) {
  const auto all = session.with_vault([&](vault::Vault& v) {
    // `all_of` is true for an empty list, which is why `menu_vault_facts` tests for that first.
    // The range test comes before the cast, since an id above INT64_MAX does not fit the signed
    // type the vault takes.
    return std::all_of(ids.begin(), ids.end(), [&](std::uint64_t id) {
      return id <= static_cast<std::uint64_t>(INT64_MAX) && v.details(static_cast<std::int64_t>(id)).has_value();
    });
  });
  // No answer at all, as from a locked vault, counts as false.
  return all.value_or(false);
}

// What the menu asks of the vault, and the vault state and inputs the answers hold for.
// The menu asks every frame; the vault is read again only when one of them changed.
struct MenuVaultFacts {
  std::optional<items::VaultStamp> stamp;
  std::optional<std::string> folder;
  std::vector<std::uint64_t> selected_ids;
  bool folder_exists = false;
  bool selection_exists = false;
};

// A cache with a single entry, kept in the toolkit's memory. The returned reference points into
// that slot and the next call may overwrite it, so the caller copies the flags out at once.
const MenuVaultFacts& menu_vault_facts(AppHost& app, const std::optional<std::string>& folder,
                                       const std::vector<std::uint64_t>& selected_ids) {
  const kit::WidgetId slot = kit::id_of("tovrel-menu-vault-facts");
  auto& memory = kit::detail::memory();
  const auto stamp = items::vault_stamp(app);
  // The pointer form of `any_cast` gives null for a slot that is empty or holds another type.
  // `stamp` is tested by itself because two empty optionals compare equal: without that, answers
  // worked out while locked would be reused.
  if (auto* kept = std::any_cast<MenuVaultFacts>(&memory[slot]);
      kept && stamp && kept->stamp == stamp && kept->folder == folder && kept->selected_ids == selected_ids) {
    return *kept;
  }
  MenuVaultFacts facts;
  facts.stamp = stamp;  // none while locked or unreadable: never kept
  facts.folder = folder;
  facts.selected_ids = selected_ids;
  if (folder) facts.folder_exists = folders::FolderTree::load_or_empty(app.session()).find(*folder) != nullptr;
  facts.selection_exists = !selected_ids.empty() && selection_in_vault(app.session(), selected_ids);
  // Stored even without a stamp, so that there is something to refer to; the test above then
  // refuses it and the next call computes afresh.
  memory[slot] = std::move(facts);
  return std::any_cast<MenuVaultFacts&>(memory[slot]);
}

}  // namespace

native_menu::Context native_menu_context(AppHost& app, const MenuFocus& focus) {
  native_menu::Context c;
  // The 1 only marks that a check is running; it does not tell one check from another.
  c.owner_check = app.owner_check_running() ? std::optional<std::uint64_t>(1) : std::nullopt;
  c.place = app.place();
  const UiState& ui = app.ui_state();
  // A multiple selection wins over the single selected item. If the single one does not parse as
  // an id, the list stays empty and `selection_exists` comes out false.
  if (!ui.multi_selection.empty()) {
    for (auto id : ui.multi_selection) c.selected_ids.push_back(static_cast<std::uint64_t>(id));
  } else if (app.selected_item()) {
    if (auto id = sidebar::parse_id(*app.selected_item())) c.selected_ids.push_back(*id);
  }
  c.search = app.search_text();
  c.undo_moves = ui.folder_moves;
  if (auto path = app.session().vault_path()) c.vault_path = path->string();
  c.selected = app.selected_item();
  c.sheet = ui.sheet;
  c.focused = focus.focused;
  c.epoch = app.session().epoch();
  c.text_editing = focus.text_editing;
  // Focus on a list counts only in the two places that show credentials, whatever the caller
  // passed in.
  c.list_focused = focus.list_focused &&
                   (std::holds_alternative<CredentialList>(c.place) || std::holds_alternative<SharedVaultPlace>(c.place));
  c.modal_busy = app.owner_check_running() || app.fresh_token_shown() || app.learning_review_open();
  // The wider of the two flags: what makes `modal_busy` true makes this true as well, and sheets,
  // a pending delete and popups add to it.
  c.overlay_open = c.modal_busy || ui.sheet.has_value() || app.delete_requested() || focus.popup_open;
  c.secret_field_focused = focus.secret_field_focused;
  const auto* list = std::get_if<CredentialList>(&c.place);
  // Only the credential list can name a folder; elsewhere an empty folder goes in and
  // `folder_exists` is false.
  const auto& facts = menu_vault_facts(app, list ? list->folder : std::nullopt, c.selected_ids);
  c.folder_exists = facts.folder_exists;
  c.selection_exists = facts.selection_exists;
  return c;
}

// Other keys do not count, so typing into a field is not reported as fresh input.
bool fresh_user_input() {
  auto& events = kit::events();
  return events.any_pointer_press() || events.pressed_any_mods(Key::Escape) || events.pressed_any_mods(Key::Tab);
}

void native_menu_command(AppHost& app, native_menu::Command command, bool text_editing) {
  using native_menu::Command;
  UiState& ui = app.ui_state();
  const auto sc = native_menu::shortcut(command);
  if (sc.key) {
    // The menu already acted on the key: every press of it with the same Shift state goes.
    for (auto& e : kit::events().all()) {
      if (e.kind == kit::InputEvent::Kind::Key && e.down && static_cast<char>(e.key) == sc.key &&
          e.mods.shift == sc.shift) {
        // Otherwise a key the menu shares with `shortcuts` could run its command twice. Key
        // releases are left alone.
        e.consumed = true;
      }
    }
  }
  // Points into the current place, so it must not be read after a command has replaced that place;
  // `NewCredential` tests it before assigning.
  const auto* list = std::get_if<CredentialList>(&app.place());
  switch (command) {
    case Command::NewCredential:
      if (!list && !std::holds_alternative<SharedVaultPlace>(app.place())) app.place() = CredentialList{};
      open_sheet(app, sheets::NewCredential{});
      break;
    case Command::NewFolder: {
      ui.folder_name.clear();
      std::optional<std::string> parent;
      // The place can still name a folder that is gone from the vault. It is looked up again, and
      // if it is not found the new folder is opened without a parent.
      if (list && list->folder && folders::FolderTree::load_or_empty(app.session()).find(*list->folder)) {
        parent = list->folder;
      }
      open_sheet(app, sheets::NewFolder{parent});
      break;
    }
    case Command::MoveToFolder: folders::open_move_many(app); break;
    case Command::RenameFolder:
      // Without a chosen folder the command does nothing; moving and deleting a folder follow the
      // same rule.
      if (list && list->folder) folders::open_rename(app, *list->folder);
      break;
    case Command::MoveFolder:
      if (list && list->folder) folders::open_move_folder(app, *list->folder);
      break;
    case Command::DeleteFolder:
      if (list && list->folder) folders::open_delete(app, *list->folder);
      break;
    // The menu's commands run after this frame's input reached the toolkit, so the edit
    // events go to the next frame, where they act as the keys do.
    case Command::Undo:
      // Undo means two things: in a text field it is an edit, elsewhere it takes back the last
      // move between folders. Redo below has only the text meaning.
      if (!text_editing) {
        folders::undo_move(app);
      } else {
        kit::defer(kit::InputEvent::edit_command(kit::EditCommand::Undo));
      }
      break;
    case Command::Redo:
      if (text_editing) kit::defer(kit::InputEvent::edit_command(kit::EditCommand::Redo));
      break;
    case Command::Cut: kit::defer(kit::InputEvent::edit_command(kit::EditCommand::Cut)); break;
    case Command::Copy: kit::defer(kit::InputEvent::edit_command(kit::EditCommand::Copy)); break;
    case Command::SelectAll: kit::defer(kit::InputEvent::edit_command(kit::EditCommand::SelectAll)); break;
    case Command::Paste:
      // The clipboard is read now, though the paste acts on the next frame, so a change in between
      // does not alter what is pasted. No text and empty text are both reported as an error.
      if (auto text = app.clipboard_text(); text && !text->empty()) {
        kit::defer(kit::InputEvent::paste(text->view()));
      } else {
        app.set_err("Text could not be pasted from the clipboard.");
      }
      break;
  }
}

}  // namespace tovrel::desktop::ui
