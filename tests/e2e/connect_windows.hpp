// A Mac of the account windows' tests: what it holds, read from its files as the app left
// them (its account file, its list of vaults with their relay sync links), and what a hand
// does on it beside the screens (locking and unlocking).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "connect/account_client/state.hpp"
#include "tests/support/accessibility_session.hpp"
#include "tests/support/xvfb_window.hpp"
#include "vault/vault.hpp"

namespace tovrel::testing {

// Where the account windows' shared controls are drawn on the pages of the tests' window:
// the Connect row of Settings and its "Create a Connect Account…", the vault list's first
// row and the sync picker. A sheet's fields and buttons are found through the window's
// accessibility list instead: a sheet keeps its buttons where it settled, so where they are
// depends on what it showed before.
namespace connect_spots {
inline constexpr int kConnectEntryX = 941, kConnectEntryY = 511;  // "Tovrel Connect" in the picker's list
inline constexpr int kConnectRowX = 366, kConnectRowY = 253;
inline constexpr int kCreateX = 672, kCreateY = 283;
inline constexpr int kPickerX = 1001, kPickerY = 439;
inline constexpr int kVaultRowX = 366, kVaultRowY = 91;
}  // namespace connect_spots

// Opens Settings › Connect in the window the hand works in; `shot` the window then.
inline void open_connect(XvfbWindow& w, std::vector<unsigned char>& shot) {
  std::vector<unsigned char> list, settings;
  ASSERT_TRUE(w.settled(list));
  ASSERT_EQ(XvfbWindow::xdotool({"key", "ctrl+comma"}), 0);
  ASSERT_TRUE(w.settled(settings, &list)) << "Ctrl+, changed nothing";
  ASSERT_EQ(XvfbWindow::click(connect_spots::kConnectRowX, connect_spots::kConnectRowY), 0);
  ASSERT_TRUE(w.settled(shot, &settings));
}

inline std::optional<connect::account::AccountState> account_of(const XvfbWindow& w) {
  using connect::account::AccountState;
  auto state = AccountState::load(w.data() / "connect" / "account.json", AccountState::Repair::in_memory);
  if (!state || !*state) return std::nullopt;
  return std::move(**state);
}

// The app's list of vaults, as its registry file holds it.
inline json::Json registry_of(const XvfbWindow& w) {
  std::ifstream in(w.data() / "vaults.json");
  json::Json parsed = json::Json::parse(in, nullptr, false);
  return parsed.is_object() && parsed.contains("vaults") && parsed["vaults"].is_array() ? parsed["vaults"]
                                                                                         : json::Json::array();
}

// The relay sync link of the listed vault `name` (or, with `team`, of the vault that syncs
// through that relay team), with its sync state's name and its file; null for none.
inline json::Json relay_link(const XvfbWindow& w, std::string_view name, std::string_view team = {}) {
  for (const auto& v : registry_of(w)) {
    if (!v.contains("sync") || !v["sync"].contains("relay")) continue;
    json::Json link = v["sync"]["relay"];
    if (team.empty() ? v.value("name", "") != name : link.value("team_id", "") != team) continue;
    link["state"] = v["sync"].value("state", "");
    link["path"] = v.value("path", "");
    return link;
  }
  return nullptr;
}

// How many items of the vault file (under the windows' passphrase) `title` finds; none when
// it does not open.
inline std::size_t items_found(const std::filesystem::path& file, std::string_view title) {
  auto v = vault::Vault::open(file);
  if (!v || !v->unlock(XvfbWindow::kPassphrase)) return 0;
  auto hits = v->search(title);
  return hits ? hits->size() : 0;
}

// Locks the vault and types the passphrase again: the account and its family are read anew
// at the unlock, where the open section would read them within a minute.
inline void lock_and_unlock(XvfbWindow& w) {
  using namespace std::chrono_literals;
  ASSERT_EQ(XvfbWindow::xdotool({"key", "ctrl+l"}), 0);
  ASSERT_TRUE(eventually([&] { return w.status() == "Tovrel is running. The vault is locked."; }, 30s)) << w.status();
  ASSERT_NO_FATAL_FAILURE(w.unlock());
}

}  // namespace tovrel::testing
