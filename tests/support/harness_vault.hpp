// A new vault in the headless app's temporary HOME, unlocked, and logins spread over
// folders: the common start of the window tests and the screen benchmarks.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "tests/support/desktop_harness.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::testing {

inline constexpr std::string_view kHarnessPassphrase = "correct horse battery staple";

// Creates "v.db" and unlocks it, listed under `listed_as` when given; the vault's own
// connection (for floors and bulk rows), or null when a step failed.
inline sql::Connection* open_new_vault(DesktopHarness& h, std::optional<std::string_view> listed_as = std::nullopt) {
  auto& session = h.app().session();
  if (!session.create_file((h.home() / "v.db").string(), kHarnessPassphrase)) return nullptr;
  if (listed_as) h.app().list_open_vault(std::string(*listed_as));
  if (!session.unlock_checked(kHarnessPassphrase, false, 0, 2)) return nullptr;
  sql::Connection* conn = nullptr;
  session.with_vault([&](vault::Vault& v) {
    if (auto c = v.connection()) conn = *c;
  });
  return conn;
}

// `items` logins in `folders` new top-level folders, in turn (unfiled with none); the id of
// the first.
inline std::uint64_t add_logins(DesktopHarness& h, int items, int folders) {
  auto guard = h.app().session().unlocked();
  std::vector<std::string> uuids;
  for (int f = 0; f < folders; ++f) {
    if (auto made = (*guard)->create_folder(std::nullopt, fmt::format("Folder {}", f))) uuids.push_back(made->uuid);
  }
  std::uint64_t first = 0;
  for (int i = 0; i < items; ++i) {
    vault::ItemDraft d;
    d.title = fmt::format("Credential {}", i);
    d.kind = vault::CredentialKind::Login;
    d.fields.push_back(vault::testing::field("username", fmt::format("user{}@example.com", i), false));
    d.fields.push_back(vault::testing::field("password", "pw"));
    auto added = (*guard)->add_in_folder(
        std::move(d), uuids.empty() ? std::nullopt : std::optional<std::string_view>(uuids[i % uuids.size()]));
    if (added && first == 0) first = static_cast<std::uint64_t>(added->id);
  }
  return first;
}

}  // namespace tovrel::testing
