// The paste sheet: the owner pastes any text (a key, a dotenv file, a database URL, an
// otpauth:// link), the sheet lists the credentials found in it with a title each, and adds
// the chosen ones in one step into a chosen folder, all or none. The pasted text lives in
// the add form's secrets; what the owner chose lives in the toolkit's memory; every way
// out of the sheet runs `forget`. GUI thread only, once per frame while the sheet is open.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/ui/new_credential/rows.hpp"
#include "desktop/ui/place.hpp"
#include "vault/detect/detected.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::new_credential {

// What the owner chose, kept between frames under "tovrel-new-credential".
struct Choices {
  std::optional<Place> place;  // where the choices were made
  std::vector<Row> rows;       // one per detected credential, in detection order
  std::optional<std::string> folder;

  static std::optional<Choices> load();
  void store() const;
  static void remove();
  // Rows for `found`: a credential keeps the first old row of its key, else a fresh one.
  void follow(std::span<const vault::detect::Detected> found);
};

// "{line}|{variable}|{suggested title}".
std::string row_key(const vault::detect::Detected& credential);

// Draws the sheet and acts on it; true when the frame asked to close (Escape).
bool sheet(AppHost& app);
// Zeroizes the pasted text, forgets its field's edit memory and drops the choices.
void forget(AppHost& app);

}  // namespace tovrel::desktop::ui::new_credential
