// Test support for the credential screens: one unlocked vault per test suite in a
// temporary folder (the key derivation is paid once), and short item adds.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "owner/store_session/owner_session.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/testing/items_fixture.hpp"

namespace tovrel::desktop::ui::testing {

// Creating and unlocking the vault both take this constant, so the two steps cannot drift apart.
inline constexpr std::string_view kFixturePassphrase = "correct horse battery staple";

// The vault lives as long as the suite, so items and folders added by one test are still there for
// the next one. Tests should look for what they added and not count on an empty vault.
class SessionSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder has to exist before the session creates its file in it, and the file before it
    // can be unlocked.
    dir_ = std::make_unique<tovrel::testing::TempDir>();
    session_ = std::make_unique<owner::owner_store::OwnerSession>();
    ASSERT_TRUE(session_->create_file((dir_->path() / "v.db").string(), kFixturePassphrase));
    ASSERT_TRUE(session_->unlock_checked(kFixturePassphrase, false, 0, 2));
  }
  static void TearDownTestSuite() {
    // The session goes before the folder that holds its vault file.
    session_.reset();
    dir_.reset();
  }

  static owner::owner_store::OwnerSession& session() { return *session_; }

  // Runs `f` on the unlocked vault and gives its result.
  template <class F>
  static auto on_vault(F&& f) {
    // The guard stays alive until `f` has returned. The plain `auto` return type turns a returned
    // reference into a value, but a pointer or view into the vault would still outlast the guard.
    auto guard = session_->unlocked();
    EXPECT_TRUE(guard);
    return std::forward<F>(f)(**guard);
  }

  // The fields a credential of the kind needs at least.
  static std::vector<vault::Field> fields_of(vault::CredentialKind kind) {
    using vault::testing::field;
    std::vector<vault::Field> f;
    switch (kind) {
      case vault::CredentialKind::Login:
        f.push_back(field("username", "ann", false));
        f.push_back(field("password", "pw-value"));
        break;
      case vault::CredentialKind::SshKey:
        f.push_back(field("private_key", "-----BEGIN KEY-----"));
        break;
      case vault::CredentialKind::Database:
        f.push_back(field("host", "db.example.com", false));
        f.push_back(field("database", "orders", false));
        f.push_back(field("username", "app", false));
        f.push_back(field("password", "pw-value"));
        break;
      default:
        // Kinds without a case of their own get a single token field.
        f.push_back(field("token", "tok-value"));
    }
    return f;
  }

  static std::uint64_t add(std::string title, vault::CredentialKind kind,
                           std::optional<std::string_view> folder = std::nullopt,
                           std::vector<vault::Field> fields = {}) {
    return on_vault([&](vault::Vault& v) -> std::uint64_t {
      vault::ItemDraft d;
      d.title = std::move(title);
      d.kind = kind;
      d.fields = std::move(fields);
      // An empty `fields` means "use the minimum for this kind", so this helper cannot request an
      // item without fields.
      if (d.fields.empty()) d.fields = fields_of(kind);
      auto added = v.add_in_folder(std::move(d), folder);
      EXPECT_TRUE(added) << (added ? "" : added.error().to_string());
      // A failed add marks the test as failed without stopping it, and the caller gets 0 as the
      // id.
      return added ? static_cast<std::uint64_t>(added->id) : 0;
    });
  }

  // Gives the new folder's uuid, which is an empty string after a recorded failure.
  static std::string folder(std::optional<std::string_view> parent, std::string_view name) {
    return on_vault([&](vault::Vault& v) {
      auto f = v.create_folder(parent, name);
      EXPECT_TRUE(f);
      return f ? f->uuid : std::string();
    });
  }

 private:
  static inline std::unique_ptr<tovrel::testing::TempDir> dir_;
  static inline std::unique_ptr<owner::owner_store::OwnerSession> session_;
};

}  // namespace tovrel::desktop::ui::testing
