// One owner session on one real vault file for a whole test suite, so that the suite pays
// the key derivation once: created and unlocked before the first test, dropped after the
// last. Tests of a suite share its items, so each adds its own. Not thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "owner/store_session/item_views.hpp"
#include "owner/store_session/owner_session.hpp"
#include "owner/testing/fake_owner_checks.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::owner::testing {

inline constexpr std::string_view kSharedPassphrase = "twelve bytes";

struct SharedSession {
  tovrel::testing::TempHome home;
  ManualClock clock;
  owner_store::OwnerSession session{clock.function()};
  FakeOwnerChecks checks{session.slot(), clock};

  SharedSession() {
    const auto file = (home.path() / "shared.db").string();
    if (!session.create_file(file, kSharedPassphrase) || !session.unlock_checked(kSharedPassphrase, false, 0, 2)) {
      ADD_FAILURE() << "the shared test vault did not open";
    }
  }
  // A proof for exactly `action`, issued now.
  owner_store::OwnerProof proof(const owner_store::OwnerAction& action) {
    checks.approve(action);
    return *checks.authorize(action, owner_store::OwnerCheck::touch_id());
  }
  void unlock_again() {
    if (!session.unlock_checked(kSharedPassphrase, false, 0, 2)) ADD_FAILURE() << "the shared vault did not unlock";
  }
};

// Base of a suite over one shared session: `s()` is the suite's session.
class SharedSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = std::make_unique<SharedSession>(); }
  static void TearDownTestSuite() { shared_.reset(); }
  void SetUp() override {
    if (shared_->session.is_locked()) shared_->unlock_again();
  }
  static SharedSession& shared() { return *shared_; }
  static owner_store::OwnerSession& s() { return shared_->session; }
  static owner_store::OwnerProof proof(const owner_store::OwnerAction& action) { return shared_->proof(action); }
  // An item added through the session; its id.
  static std::int64_t add(model::ItemDraft draft, owner_store::SecretForm form = {}) {
    auto added = s().add_in_folder(draft, form, std::nullopt);
    EXPECT_TRUE(added) << added.error().message;
    return added ? added->id : 0;
  }
  static std::int64_t add_api_key(std::string_view name, std::string_view token) {
    model::ItemDraft draft;
    draft.name = std::string(name);
    draft.category = vault::CredentialKind::ApiKey;
    owner_store::SecretForm form;
    form.token = SecretText(token);
    return add(std::move(draft), std::move(form));
  }

 private:
  static inline std::unique_ptr<SharedSession> shared_;
};

}  // namespace tovrel::owner::testing
