/*
 * Checks that a credential request is settled at most once, and that companion settings answer
 * sensibly for a paired, unpaired, missing and locked state. Requests are filed straight into the
 * vault, answered through the session, and then read back from the vault, so the stored state is
 * compared and not just the reply. Guards live in helpers or short blocks and are gone before the
 * next session call. The companion test locks the vault as its last step.
 */
#include "owner/store_session/credential_requests.hpp"

#include <gtest/gtest.h>

#include "owner/testing/shared_session.hpp"
#include "vault/agent_items/agent_items.hpp"
#include "vault/detect/detected.hpp"
#include "vault/device_records/companion_records.hpp"

namespace tovrel::owner::owner_store {
namespace {

using vault::agent_items::CredentialRequestState;

class CredentialRequestsTest : public owner::testing::SharedSessionTest {
 protected:
  void SetUp() override {
    SharedSessionTest::SetUp();
    // The id is static and outlives each fixture object, so the first test registers the agent and
    // later ones reuse it. 0 means not registered yet.
    if (agent_ == 0) agent_ = s().register_agent("requester").value().agent.id;
  }
  static std::int64_t file_request(std::string_view name, std::optional<std::string> folder = std::nullopt) {
    vault::agent_items::NewCredentialRequest r;
    r.agent_id = agent_;
    r.agent_name = "requester";
    r.project_key = "p";
    r.project_label = "Project";
    r.name = std::string(name);
    r.purpose = "to call the API";
    r.where_to_get = "the provider's console";
    r.folder_uuid = std::move(folder);
    auto guard = s().unlocked();
    auto id = (*guard)->open_credential_request(r);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded here
    // and the caller goes on with id 0.
    EXPECT_TRUE(id);
    return id ? *id : 0;
  }
  static vault::detect::Detected detected(std::string_view title, std::string_view value) {
    vault::detect::Detected d;
    d.title = std::string(title);
    d.kind = vault::CredentialKind::ApiKey;
    d.fields.push_back(vault::Field{"token", vault::SecretValue(value), true});
    return d;
  }
  static vault::agent_items::CredentialRequest stored(std::int64_t id) {
    auto guard = s().unlocked();
    return (*guard)->credential_request(id).value();
  }
  // Counts search hits, so a title passed here must not be used by another test that shares the
  // vault.
  static std::size_t titled(std::string_view title) { return s().search(title).value().size(); }

  static inline std::int64_t agent_ = 0;
};

TEST_F(CredentialRequestsTest, SavingStoresTheItemOnceAndSettlesTheRequest) {
  const auto request = file_request("Stripe key");
  auto open = s().open_credential_requests();
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->empty());
  auto saved = s().save_credential_request(request, detected("Requested Stripe", "sk_test_requested_value_1"), std::nullopt);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(stored(request).state, CredentialRequestState::Saved);
  EXPECT_EQ(stored(request).item_id, saved->id);
  // The arguments are the same as before; only the request's state has changed, so the conflict
  // comes from that state.
  EXPECT_EQ(s().save_credential_request(request, detected("Requested Stripe", "sk_test_requested_value_1"),
                                        std::nullopt)
                .error(),
            (ModelError{"conflict", "The request no longer waits. Nothing was saved."}));
  EXPECT_EQ(titled("Requested Stripe"), 1u);
}

TEST_F(CredentialRequestsTest, ARequestWhoseFolderIsGoneSavesAtTheTopLevelInOneStep) {
  const auto folder = s().folder_by_path("Requested", true).value().value();
  const auto request = file_request("Folder key", folder);
  {
    auto guard = s().unlocked();
    ASSERT_TRUE((*guard)->delete_folder(folder));
  }
  // The refused save leaves the request waiting, which is why the next call can still settle it.
  EXPECT_EQ(s().save_credential_request(request, detected("Foldered", "folder-request-value-1"), folder).error(),
            (ModelError{"not_found", "The folder is gone. Select another folder."}));
  // The folder argument decides, not the one filed with the request: nullopt saves at the top
  // level although the request still names the deleted folder.
  auto saved = s().save_credential_request(request, detected("Foldered", "folder-request-value-1"), std::nullopt);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(stored(request).state, CredentialRequestState::Saved);
  EXPECT_EQ(stored(request).item_id, saved->id);
  auto guard = s().unlocked();
  EXPECT_EQ((*guard)->item_folder(saved->id).value(), std::nullopt);
}

TEST_F(CredentialRequestsTest, DismissingTwiceIsAConflict) {
  const auto request = file_request("Unwanted key");
  ASSERT_TRUE(s().dismiss_credential_request(request));
  EXPECT_EQ(stored(request).state, CredentialRequestState::Dismissed);
  EXPECT_EQ(s().dismiss_credential_request(request).error(), (ModelError{"conflict", "The request no longer waits."}));
}

TEST_F(CredentialRequestsTest, CompanionSettingsAndDevices) {
  ASSERT_TRUE(s().set_companion_enabled(true));
  auto status = s().companion_status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->enabled);
  EXPECT_EQ(status->epoch, *s().epoch());
  // An unknown device is a successful call that answers false, not an error.
  EXPECT_FALSE(s().remove_companion_device("not-paired").value());
  ASSERT_TRUE(s().reset_companion_pairing());
  EXPECT_TRUE(s().companion_devices()->empty());

  // A vault without the settings row has nothing to switch; that is not a success.
  {
    auto guard = s().unlocked();
    ASSERT_TRUE((*(*guard)->connection())->exec("DELETE FROM companion_setting"));
  }
  EXPECT_EQ(s().set_companion_enabled(false).error().code, "not_found");
  {
    auto guard = s().unlocked();
    // Puts the row back so that the locked case below cannot fail for want of it.
    ASSERT_TRUE((*(*guard)->connection())->exec("INSERT INTO companion_setting (id, enabled, port) VALUES (1, 0, 48620)"));
  }
  // Locking comes last because the steps above need the unlocked vault.
  ASSERT_TRUE(s().lock_ending_runs(nullptr, kLockReason));
  EXPECT_EQ(s().set_companion_enabled(true).error(), (ModelError{"vault_locked", "The vault is locked. Unlock it first."}));
}

}  // namespace
}  // namespace tovrel::owner::owner_store
