// The screen benchmarks' common start: a new vault in the headless app's temporary HOME,
// unlocked, and logins spread over folders.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/screen_floor.hpp"
#include "tests/support/desktop_harness.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::bench {

inline constexpr std::string_view kHarnessPassphrase = "correct horse battery staple";

// Creates the vault and unlocks it, listed under `listed_as` when given; returns the vault's
// own connection, for the floors and the bulk rows.
inline sql::Connection* open_new_vault(testing::DesktopHarness& h,
                                       std::optional<std::string_view> listed_as = std::nullopt) {
  auto& session = h.app().session();
  check(session.create_file((h.home() / "v.db").string(), kHarnessPassphrase).has_value(), "create the vault");
  if (listed_as) h.app().list_open_vault(std::string(*listed_as));
  check(session.unlock_checked(kHarnessPassphrase, false, 0, 2).has_value(), "unlock the vault");
  sql::Connection* conn = nullptr;
  session.with_vault([&](vault::Vault& v) { conn = *v.connection(); });
  return conn;
}

// `items` logins in `folders` new top-level folders, in turn (unfiled with none); the id of
// the first.
inline std::uint64_t add_logins(testing::DesktopHarness& h, int items, int folders) {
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

}  // namespace tovrel::bench
