#include "vault/agent_records/run_bindings.hpp"

#include <gtest/gtest.h>

#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/testing/agents_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using run_bindings::RunBindingError;
using testing::exec;
using testing::insert_item;

class RunBindingsTest : public testing::SharedVaultTest {
 protected:
  void mark(std::int64_t item, std::string_view kind, bool enabled) {
    exec(conn(), "INSERT INTO short_lived (item_id, kind, enabled, created_at, updated_at) VALUES (" +
                     std::to_string(item) + ", '" + std::string(kind) + "', " + (enabled ? "1" : "0") + ", 1, 1)");
  }
  std::int64_t aws(std::string_view key_id) {
    return insert_item(conn(), "custom", {{"access_key_id", std::string(key_id), false}, {"secret_access_key", "s"}});
  }
};

TEST_F(RunBindingsTest, ItemsWithoutTemporaryCredentialsNeedNothing) {
  const auto item = insert_item(conn(), "login", {{"password", "pw"}});
  EXPECT_FALSE(*vault().run_needs_lease(item));
  EXPECT_TRUE(vault().run_extra_bindings(item)->empty());
}

TEST_F(RunBindingsTest, SwitchedOnIsRefusedEvenWhenBoundWell) {
  const auto item = aws("AKIAABCDEFGHIJKLMNOP");
  ASSERT_TRUE(vault().set_env_binding_with(item, "MY_AWS_SECRET", "secret_access_key", std::nullopt));
  mark(item, "aws_sts", true);
  EXPECT_TRUE(*vault().run_needs_lease(item));
  auto r = vault().run_extra_bindings(item);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<RunBindingError::ShortLivedEnabled>(r.error().kind));
}

TEST_F(RunBindingsTest, AwsItemGetsItsKeyId) {
  const auto item = aws("AKIAABCDEFGHIJKLMNOP");
  ASSERT_TRUE(vault().set_env_binding_with(item, "AWS_SECRET_ACCESS_KEY", "secret_access_key", std::nullopt));
  mark(item, "aws_sts", false);
  auto r = vault().run_extra_bindings(item);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front(), (agents::EnvBinding{item, "AWS_ACCESS_KEY_ID", "access_key_id", agents::EnvDelivery::value()}));

  // The extra variable does not depend on the main binding resolving.
  exec(conn(), "INSERT INTO item_archive VALUES (" + std::to_string(item) + ", 1)");
  EXPECT_EQ(vault().run_extra_bindings(item)->size(), 1u);
}

TEST_F(RunBindingsTest, UnusableBindings) {
  const auto no_id = aws("");
  mark(no_id, "aws_sts", false);
  const auto swapped = aws("AKIAABCDEFGHIJKLMNOP");
  ASSERT_TRUE(vault().set_env_binding_with(swapped, "AWS_ACCESS_KEY_ID", "secret_access_key", std::nullopt));
  mark(swapped, "aws_sts", false);
  const auto google = insert_item(conn(), "custom", {{"key_json", "{}"}});
  ASSERT_TRUE(vault().set_env_binding_with(google, "CLOUDSDK_AUTH_ACCESS_TOKEN", "key_json", std::nullopt));
  mark(google, "google_service_account", false);
  const auto google_ok = insert_item(conn(), "custom", {{"key_json", "{}"}});
  ASSERT_TRUE(vault().set_env_binding_with(google_ok, "GOOGLE_API_KEY", "key_json", std::nullopt));
  mark(google_ok, "google_service_account", false);

  const struct {
    std::int64_t item;
    std::string_view reason;
  } cases[] = {{no_id, run_bindings::kAwsNoKeyId},
               {swapped, run_bindings::kAwsKeyIdTakesSecret},
               {google, run_bindings::kGoogleTokenTakesKey}};
  for (const auto& c : cases) {
    auto r = vault().run_extra_bindings(c.item);
    ASSERT_FALSE(r) << c.item;
    const auto* unusable = std::get_if<RunBindingError::Unusable>(&r.error().kind);
    ASSERT_NE(unusable, nullptr);
    EXPECT_EQ(unusable->reason, c.reason);
  }
  EXPECT_TRUE(vault().run_extra_bindings(google_ok)->empty());
}

TEST(RunBindingError, Messages) {
  EXPECT_EQ(RunBindingError{RunBindingError::Unusable{run_bindings::kAwsNoKeyId}}.message(42),
            "Item 42 cannot be used as it is: the AWS item has no access key id.");
  EXPECT_EQ(RunBindingError{RunBindingError::VaultFailure{VaultError(VaultErrorKind::Storage)}}.message(7),
            "The broker cannot read the temporary credentials of item 7.");
  EXPECT_TRUE(RunBindingError{RunBindingError::ShortLivedEnabled{}}.message(9).starts_with(
      "Item 9 gives temporary credentials, and this version of Tovrel does not make them in runs yet."));
}

}  // namespace
}  // namespace tovrel::vault
