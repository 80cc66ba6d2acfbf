/*
 * Draws the modal confirmations for the selected credential, built anew in each frame while one is
 * open. The callbacks inside a sheet only note which button was clicked; the work follows once the
 * sheet call has returned, so the state a sheet is drawn from does not change halfway through it.
 * Deletion and passkey removal are tied to the revision kept in the toolkit's memory since the
 * question was put. Deleting and archiving go straight to the session, while a confirmed passkey
 * removal only becomes a request to the owner check.
 */
#include "desktop/ui/item_screens/item_sheets.hpp"

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "owner/flows/owner_request.hpp"
#include "browser/page_text.hpp"
#include "owner/store_session/passkeys.hpp"

namespace tovrel::desktop::ui::items {
namespace {

// The revision the alert was opened on: a change made elsewhere meanwhile makes the
// delete fail as stale instead of deleting what the owner did not see.
kit::WidgetId delete_revision_id() { return kit::id_of("tovrel-delete-item-revision"); }
kit::Response button(std::string_view label, kit::ButtonRole role);

// One fixed key for the window, so remembering a second removal replaces the first.
kit::WidgetId removal_id() { return kit::id_of("tovrel-passkey-removal"); }

constexpr std::string_view kLoginChanged = "The login changed. Select the action again and read the warning.";

// Whether the stored removal still matches what the page shows; a mismatch drops it.
bool removal_holds(AppHost& app, const Removal& r, const owner::owner_store::OwnerDetails& shown,
                   const std::optional<owner::owner_store::browser::PasskeyItem>& passkey) {
  // Tells a change of this login, which the owner must hear about, from a mere move to another
  // login's page, which drops the removal silently.
  const bool this_login = r.item == static_cast<std::uint64_t>(shown.id);
  bool holds = true, changed = false;
  if (!passkey) {
    holds = false;
    changed = this_login;
  } else if (!this_login) {
    holds = false;
  } else if (r.revision != static_cast<std::uint64_t>(shown.revision) || r.delete_login == passkey->has_password) {
    holds = false;
    changed = true;
  }
  // Forgetting comes with the message, so the next frame finds no stored removal and the error is
  // set once rather than in each frame.
  if (!holds) forget_removal();
  if (changed) app.set_err(std::string(kLoginChanged));
  return holds;
}

void removal_texts(const Removal& r) {
  // The title is run through page_text before it goes into the warning; the request sent on
  // confirm carries the stored title instead.
  const std::string title = owner_check::page_text(r.title);
  std::vector<std::string> paragraphs;
  if (r.delete_login) {
    paragraphs = {fmt::format("The login “{}” has a passkey and no password. Tovrel cannot keep a login with neither. So "
                              "Tovrel deletes the whole login.",
                              title),
                  "You lose the passkey and all other fields: notes, tags, website, one-time passwords, custom details, "
                  "agent access, and history. Your other devices lose them too after sync. You cannot undo this.",
                  "To keep the fields, press Cancel. Then add a password to the login, or archive the login."};
  } else {
    paragraphs = {fmt::format("Tovrel deletes the passkey of the login “{}”. The password and the other fields stay. You "
                              "cannot undo this.",
                              title),
                  "The website can still list the passkey. Remove it on the website too."};
  }
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i > 0) kit::space(8);
    kit::described_paragraph(paragraphs[i], kit::Type::Callout, i == 0 ? kit::colour::text : kit::colour::secondary);
  }
}

// Reads the selection text as a positive decimal identifier, after at most one leading plus sign.
// Empty text, a sign alone, or any character other than a digit gives nullopt, which the callers
// treat as no selection.
std::optional<std::int64_t> selected_row_id(AppHost& app) {
  const auto& text = app.selected_item();
  if (!text) return std::nullopt;
  std::string_view t = *text;
  if (t.starts_with('+')) t.remove_prefix(1);
  // INT64_MAX has 19 digits, so longer text is refused outright, leading zeros included.
  if (t.empty() || t.size() > 19) return std::nullopt;
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, since signed overflow is undefined. For 9223372036854775808 the
    // last step has v = 922337203685477580 and digit 8; the limit is then 922337203685477579, so
    // the text is refused. With a final 7 the limit equals v and the result is INT64_MAX.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A hidden credential, or one whose details cannot be read, gets a neutral phrase, so its name
// does not appear in a sheet or message.
std::string title_of(AppHost& app, std::int64_t id) {
  auto d = app.session().details(id);
  return d && !d->hidden ? d->name : std::string("this credential");
}

kit::Response button(std::string_view label, kit::ButtonRole role) {
  return kit::button_named(std::nullopt, label, std::nullopt, role, 0, kit::ButtonSize::Regular);
}

}  // namespace

void draw_delete_alert(AppHost& app) {
  if (!app.delete_requested()) {
    // Dropped in each frame without a request, however the alert was closed, so the next opening
    // records its own revision and not one left from an earlier credential.
    kit::memory_remove(delete_revision_id());
    return;
  }
  const auto id = selected_row_id(app);
  if (!id) return;
  auto details = app.session().details(*id);
  const std::string title = details && !details->hidden ? details->name : std::string("this credential");
  // Recorded once, in the first frame that can read the details, and not refreshed after that. If
  // the alert opens at revision 5 and the credential moves to 6 meanwhile, the delete still
  // carries 5.
  if (!kit::memory_get<std::int64_t>(delete_revision_id()) && details && !details->hidden) {
    kit::memory_set(delete_revision_id(), details->revision);
  }
  bool del = false, cancel = false;
  const bool escaped = kit::sheet("delete-item", 380, [&] {
    kit::sheet_title(fmt::format("Delete “{}”?", title), std::nullopt);
    kit::described_paragraph("Tovrel removes the credential and its agent settings from the vault file. You cannot undo this.",
         kit::Type::Callout, kit::colour::text);
    kit::space(4);
    kit::sheet_buttons({}, [&] {
      del = button("Delete", kit::ButtonRole::Danger).clicked;
      cancel = kit::alert_default_button("Cancel").clicked;
    });
  });
  if (del) {
    const std::int64_t revision = kit::memory_get<std::int64_t>(delete_revision_id()).value_or(0);
    auto deleted = app.session().delete_item(*id, static_cast<std::uint64_t>(revision));
    // The alert closes whether or not the delete succeeds; a new attempt starts from a new request
    // and a newly read revision.
    app.delete_requested() = false;
    kit::memory_remove(delete_revision_id());
    if (app.apply(deleted, "The credential is deleted.")) {
      // Only after a successful delete is the identifier taken out of both the selection and the
      // multi-selection, so neither names a credential that is gone.
      app.selected_item().reset();
      app.ui_state().multi_selection.erase(*id);
      // The credential lists and the shared vault pages stay as they are; a delete made from
      // another place leads to the unfiltered credential list.
      if (!is_credential_list(app.place()) && !std::holds_alternative<SharedVaultPlace>(app.place())) {
        app.place() = CredentialList{};
      }
    }
  } else if (cancel || escaped) {
    app.delete_requested() = false;
    kit::memory_remove(delete_revision_id());
  }
}

bool archive_sheet(AppHost& app) {
  const auto id = selected_row_id(app);
  if (!id) {
    // Without a usable selection there is nothing to archive, so the sheet closes itself instead
    // of staying open with no subject.
    app.ui_state().sheet.reset();
    return false;
  }
  const std::string title = title_of(app, *id);
  bool archive = false, cancel = false;
  const bool escaped = kit::sheet("archive-item", 400, [&] {
    kit::sheet_title(fmt::format("Archive “{}”?", title), std::nullopt);
    kit::described_paragraph("Agents cannot use an archived credential. It stays in the vault with its history, and a search or the "
         "\"Archived\" filter finds it. Restoring it asks for your passphrase.",
         kit::Type::Callout, kit::colour::secondary);
    kit::sheet_buttons({}, [&] {
      const kit::Response r = button("Archive", kit::ButtonRole::Primary);
      if (r.hovered) kit::set_tooltip("Ctrl+S");
      archive = r.clicked;
      cancel = button("Cancel", kit::ButtonRole::Secondary).clicked;
    });
  });
  // The save shortcut counts as a click on Archive. When the session refuses, the sheet stays open
  // for another try.
  if (archive || save_pressed(app)) {
    if (app.apply(app.session().archive(*id), fmt::format("{} is archived. Agents cannot use it.", title))) {
      app.ui_state().sheet.reset();
    }
  } else if (cancel) {
    close_sheet(app);
  }
  // Escape is only reported here; closing on it is left to the caller, unlike in the delete alert,
  // which handles Escape itself.
  return escaped;
}

// Only informs the owner: nothing is written for the item, and both Done and the save shortcut
// just close the sheet.
bool share_sheet(AppHost& app, std::uint64_t item) {
  const std::string title = title_of(app, static_cast<std::int64_t>(item));
  bool done = false;
  const bool escaped = kit::sheet("share-credential", 440, [&] {
    kit::sheet_title(fmt::format("Share “{}”", title), std::nullopt);
    kit::described_paragraph("A shared vault gets the same credential, not a copy. This computer has no shared vault yet.", kit::Type::Callout,
         kit::colour::secondary);
    kit::space(4);
    kit::sheet_buttons({}, [&] { done = button("Done", kit::ButtonRole::Primary).clicked; });
  });
  if (done || save_pressed(app)) close_sheet(app);
  return escaped;
}

void remember_removal(const Removal& removal) { kit::memory_set(removal_id(), removal); }

void forget_removal() { kit::memory_remove(removal_id()); }

void removal_sheet(AppHost& app, const owner::owner_store::OwnerDetails& shown,
                   const std::optional<owner::owner_store::browser::PasskeyItem>& passkey) {
  const auto stored = kit::memory_get<Removal>(removal_id());
  // The check runs before anything is drawn, so a warning that no longer matches the login is not
  // shown for even one frame and cannot be confirmed.
  if (!stored || !removal_holds(app, *stored, shown, passkey)) return;
  const Removal& r = *stored;
  bool confirm = false, cancel = false;
  const bool escaped = kit::sheet("remove-passkey", 420, [&] {
    kit::sheet_title(r.delete_login ? "Delete this login?" : "Remove this passkey?", std::nullopt);
    removal_texts(r);
    kit::space(4);
    kit::sheet_buttons({}, [&] {
      confirm = button(r.delete_login ? "Delete login" : "Remove passkey", kit::ButtonRole::Danger).clicked;
      cancel = kit::alert_default_button("Cancel").clicked;
    });
  });
  if (confirm) {
    // The local copy in stored keeps r valid after the remembered removal is erased.
    forget_removal();
    // The request carries the revision and the delete_login choice the owner confirmed, not values
    // read again at this point.
    app.prepare_owner(owner_check::req::RemovePasskey{r.title, r.item, r.revision, r.delete_login}, true);
  } else if (cancel || escaped) {
    forget_removal();
  }
}

}  // namespace tovrel::desktop::ui::items
