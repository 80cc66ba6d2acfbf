// The owner-check overlay: the modal sheet in which the owner confirms the open owner
// check with the passphrase (or Touch ID where a helper has it), chooses a passkey account
// when several match, or cancels; and the small inline question for the browser's
// debugging permission. It keeps nothing of its own: every frame it reads the app's open
// dialog and hands the owner's clicks back to the app after drawing.
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "owner/flows/owner_request.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::owner_check_view {

struct AccountEntry {
  std::string title;
  std::string account;
  std::string added;
};

// The account choice of a passkey sign-in that offers more than one account.
struct AccountChoice {
  std::optional<std::size_t> chosen;
  std::string site;
  std::optional<std::string> asked_by;  // none: the system's passkey sheet
  std::vector<AccountEntry> accounts;

  // None unless the sign-in offers more than one account.
  static std::optional<AccountChoice> of(const owner_check::req::PasskeySignIn& sign_in);
  // The same for a browser's passkey sign-in: the relying party, asked by the page's origin.
  static std::optional<AccountChoice> of(const owner_check::req::BrowserPasskeyGet& sign_in);
};

// One account's shown name from its two names: the first when the second is empty or the
// same, the second when the first is empty, else "first (second)".
std::string account_text(std::string_view first, std::string_view second);

// Draws the sheet of the open dialog, then acts on what was clicked; nothing while no
// dialog is open.
void draw(AppHost& app);
// Draws the account choice; the index of the clicked row, if any.
std::optional<std::size_t> account_list(const AccountChoice& choice);
void variable_list(const std::vector<owner_check::VariableBinding>& pairs);
// The inline question for the browser's debugging permission; nothing unless the open
// dialog asks it.
void browser_question(AppHost& app);

}  // namespace tovrel::desktop::ui::owner_check_view
