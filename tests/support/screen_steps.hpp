// The steps that the app's window tests share: a vault opened the usual way, and text typed
// or pasted into the window's fields as the keyboard gives it. Test use only.
//
// Thread-safety: the test's thread, which plays the GUI thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <variant>

#include <gtest/gtest.h>

#include "app/desktop_app/app.hpp"
#include "common/secret.hpp"
#include "desktop/ui/kit/input.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/passphrase.hpp"

namespace tovrel::testing {

// What the freed-memory scans of the sync screens look for.
inline constexpr std::string_view kMarker = "c0ffee5eed1234abcd";

// Seconds since the epoch, as the questions' times are given.
inline std::uint64_t unix_now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// Whether the relay setup sheet is open.
inline bool setup_open(desktop::DesktopApp& app) {
  return app.ui_state().sheet && std::holds_alternative<desktop::ui::sheets::RelaySetup>(*app.ui_state().sheet);
}

// Creates "v.db" under the harness's HOME, lists it as "Personal" and unlocks it, then draws
// two frames.
inline void open_unlocked(DesktopHarness& h) {
  desktop::DesktopApp& app = h.app();
  ASSERT_TRUE(app.session().create_file((h.home() / "v.db").string(), kPassphrase));
  app.list_open_vault("Personal");
  ASSERT_TRUE(app.session().unlock_checked(kPassphrase, false, 0, 2));
  h.ui_frames(2);
}

// The number of items of the open vault (0 when none is open).
inline std::size_t vault_items(desktop::DesktopApp& app) {
  auto all = app.session().search("");
  return all ? all->size() : 0;
}

// Whether the field holds only zero bytes (wiped).
inline bool all_zero(const SecretBytes& field) {
  return std::all_of(field.data(), field.data() + field.size(), [](auto b) { return b == 0; });
}

// The field's bytes replaced by `text`, as the window's typing leaves them.
inline void type_into(SecretBytes& field, std::string_view text) {
  desktop::ui::wipe_secret(field);
  std::copy(text.begin(), text.end(), field.data());
}

// Focuses the text field `id` (a secret field with `secret`), selects all of it and pastes
// `text` over it, as a hand does.
inline void type_into(DesktopHarness& h, std::string_view id, std::string_view text, bool secret = false) {
  namespace kit = desktop::ui::kit;
  const auto field = secret ? kit::secret_field_id(id) : kit::text_field_id(id);
  if (!kit::has_focus(field)) {
    kit::request_focus(field);
    h.ui_frames(2);
  }
  ASSERT_TRUE(kit::has_focus(field)) << id;
  h.events().tap(kit::Key::A, kit::ctrl_mod);
  h.ui_frames(1);
  h.events().push(kit::InputEvent::paste(text));
  h.ui_frames(2);
}

// Focuses the secret field `name` and pastes `text` at its cursor.
inline void paste_into(DesktopHarness& h, std::string_view name, std::string_view text) {
  namespace kit = desktop::ui::kit;
  const auto id = kit::secret_field_id(name);
  if (!kit::has_focus(id)) {
    kit::request_focus(id);
    h.ui_frames(2);
  }
  ASSERT_TRUE(kit::has_focus(id)) << name;
  h.events().push(kit::InputEvent::paste(text));
  h.ui_frames(2);
}

}  // namespace tovrel::testing
