// A desktop app whose vault list is the real "vaults.json" of its temporary HOME, and an
// open, unlocked vault in it, for the tests of the app's sync operations.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "app/desktop_app/vault_registry.hpp"
#include "tests/support/desktop_harness.hpp"
#include "vault/vault.hpp"

namespace tovrel::testing {

inline constexpr std::string_view kSyncPassphrase = "correct horse battery staple";

inline desktop::DesktopDeps listed_deps() {
  desktop::DesktopDeps deps;
  deps.load_registry = desktop::vault_list::load_file_registry;
  return deps;
}

// Opens `file` (creating it when missing) as the listed vault `name`, unlocks it as the
// unlock page does and gives its list id.
inline std::string open_unlocked(DesktopHarness& h, const std::filesystem::path& file, std::string_view name) {
  desktop::DesktopApp& app = h.app();
  if (std::filesystem::exists(file)) {
    EXPECT_TRUE(app.session().open_file(file.string()));
  } else {
    EXPECT_TRUE(app.session().create_file(file.string(), kSyncPassphrase));
  }
  app.list_open_vault(name);
  EXPECT_TRUE(app.session().unlock_checked(kSyncPassphrase, false, 0, 2));
  (void)app.sync_after_unlock();
  return app.vaults.current.value_or("");
}

// Whether the app's open vault holds an item titled `title`.
inline bool has_item(desktop::DesktopApp& app, std::string_view title) {
  auto found = app.session().with_vault([&](vault::Vault& v) {
    auto hits = v.search(title);
    return hits && !hits->empty();
  });
  return found && *found;
}

// Frames, with the sync poll that applies the relay's replies, until no relay task of the
// app runs; false when some still runs after `limit`.
inline bool tasks_end(DesktopHarness& h, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    h.frame();
    h.app().poll_sync();
    if (h.app().sync.running.empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs `step` and waits with `tasks_end` (false: a task still runs) until the step did not
// meet another sync of the vault: the sync thread's own round may hold the vault for a moment,
// and a relay or folder step that meets it says so and does nothing; the owner would click again.
template <class Step, class Wait>
void retried_while_synced(desktop::DesktopApp& app, Step&& step, Wait&& tasks_end) {
  for (int i = 0; i < 50; ++i) {
    step();
    ASSERT_TRUE(tasks_end());
    // The add-a-Mac sheet keeps its own error line, the devices sheet its list's.
    const auto met = [](std::string_view said) {
      return said.find("Another sync of this vault runs now") != said.npos || said == desktop::kBusyRound;
    };
    const auto& devices = app.sync.devices;
    const auto* list_error = devices && devices->list ? std::get_if<std::string>(&*devices->list) : nullptr;
    if (!met(app.status_text) && !(app.sync.add && app.sync.add->error && met(*app.sync.add->error)) &&
        !(list_error && met(*list_error)))
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A folder round of the open vault, as "Sync Now" runs it. While the sync thread's own round
// holds the folder, the click does nothing and says nothing; the owner would click again.
inline void folder_sync_now(desktop::DesktopApp& app) {
  for (int i = 0; i < 100; ++i) {
    app.status_text.clear();
    app.sync_now();
    if (!app.status_text.empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The vault's relay sync, signed in, as `relay_ready` gives it once the sync thread's own round
// lets go of the vault (the owner would try again too); its error after five seconds.
inline auto relay_ready_when_free(desktop::DesktopApp& app, std::string_view id) {
  auto relay = app.relay_ready(id);
  for (int i = 0; i < 100 && !relay && relay.error() == sync::SyncError(sync::SyncErrorKind::Running); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    relay = app.relay_ready(id);
  }
  return relay;
}

}  // namespace tovrel::testing
