/*
 * Drives a DesktopModel through its public calls and checks the values, error codes and sentences
 * that come back. The first tests cover items and agents; the later ones follow a rule from
 * interpreted text through confirmation and activation to simulated requests judged against it.
 * Each test gets a fresh model, so draft numbers, revisions and the clock start over. Order
 * matters within a test: creating an item needs an unlocked model, and the sample text gives a
 * ready draft only while the reporting agent is connected.
 */
#include "owner/model/desktop_model.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace tovrel::owner::model {
namespace {

// The wording must match a text the model recognises, down to letter case. The rule tests also
// edit it in place, relying on the space before "until" and on the capital first letter.
constexpr std::string_view kSample =
    "My reporting agent can use this credential for Project A, against staging, until Friday. Never use it for "
    "production. Ask me if the request does not fit the task.";

// Fills only the name and category and leaves the other fields at their defaults, so a refusal can
// come only from these two or from the model's state.
ItemDraft draft(std::string name, CredentialKind kind) {
  ItemDraft d;
  d.name = std::move(name);
  d.category = kind;
  return d;
}

TEST(DesktopModel, StartsLockedWithTheFixturesAndMasksUntilReveal) {
  DesktopModel m;
  EXPECT_TRUE(m.locked());
  ASSERT_EQ(m.items().size(), 5u);
  EXPECT_EQ(m.items()[0].synthetic_value, "SYNTH-API-KEY-item-reporting-api-NOT-A-SECRET");
  EXPECT_EQ(m.create_item(draft("x", CredentialKind::ApiKey)).error(),
            (ModelError{"vault_locked", "The vault is locked. Item details are hidden."}));
  // A locked read succeeds with a reduced view instead of failing, while an unknown id is still an
  // error. Callers must therefore look at the locked flag, not just at success.
  auto locked = m.item_details("item-staging-db");
  ASSERT_TRUE(locked);
  EXPECT_TRUE(locked->locked);
  EXPECT_EQ(locked->host, "") << "only id, name, service and project while locked";
  EXPECT_EQ(m.item_details("nope").error().code, "not_found");

  m.unlock();
  EXPECT_FALSE(m.locked());
  auto masked = m.item_details("item-reporting-api");
  ASSERT_TRUE(masked);
  EXPECT_FALSE(masked->revealed);
  // The mask measures 24 while the value behind it has 45 characters, so the mask's length does
  // not follow the real one.
  EXPECT_EQ(masked->value.size(), 24u);
  EXPECT_EQ(m.demo_copy_item("item-reporting-api").error().code, "not_revealed");
  auto shown = m.reveal_item("item-reporting-api");
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->revealed);
  EXPECT_EQ(shown->revealed_value, m.items()[0].synthetic_value);
  // Copying succeeds once the item is revealed, yet the result reports that the clipboard was not
  // written.
  auto copied = m.demo_copy_item("item-reporting-api");
  ASSERT_TRUE(copied);
  EXPECT_FALSE(copied->wrote_clipboard);
  // Unlocking does not bring back what was revealed before the lock; the owner has to reveal the
  // item again.
  m.lock();
  m.unlock();
  EXPECT_EQ(m.demo_copy_item("item-reporting-api").error().code, "not_revealed") << "a lock hides reveals";
}

TEST(DesktopModel, ItemsKeepTheirCategoryAndSearchSkipsIdsAndValues) {
  DesktopModel m;
  m.unlock();
  for (auto kind : {CredentialKind::ApiKey, CredentialKind::Login, CredentialKind::SshKey, CredentialKind::Database,
                    CredentialKind::Custom}) {
    auto made = m.create_item(draft("  Made " + std::string(category_label(kind)) + "  ", kind));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->category, kind);
    // The query differs from the stored name in letter case and still finds exactly the one item
    // made in this round.
    EXPECT_EQ(m.list_items(" made " + text::to_lower(category_label(kind))).size(), 1u);
    // Picks a category that surely differs from the item's own: Login is tried against Custom, and
    // Custom itself against ApiKey.
    auto other = kind == CredentialKind::Custom ? CredentialKind::ApiKey : CredentialKind::Custom;
    // The name is blank here too, yet the category error is the one returned, so the category is
    // checked before the name.
    EXPECT_EQ(m.update_item(made->id, draft("", other)).error().code, "category_locked");
    EXPECT_EQ(m.update_item(made->id, draft("  ", kind)).error().code, "invalid_name");
    auto updated = m.update_item(made->id, draft("Renamed", kind));
    ASSERT_TRUE(updated);
    // Creation is revision 1, and the two refused updates above did not advance it, so the first
    // accepted update gives 2.
    EXPECT_EQ(updated->revision, 2u);
    // Removes the round's item so that the count after the loop is back to the five fixtures.
    ASSERT_TRUE(m.delete_item(made->id));
  }
  EXPECT_EQ(m.items().size(), 5u);
  // A query of spaces filters nothing, whereas an id or the start of a secret value finds nothing
  // even though such an item exists.
  EXPECT_EQ(m.list_items("   ").size(), 5u);
  EXPECT_TRUE(m.list_items("item-reporting-api").empty());
  EXPECT_TRUE(m.list_items("SYNTH-").empty());
  EXPECT_EQ(m.create_item(draft(" ", CredentialKind::ApiKey)).error().code, "invalid_name");
}

TEST(DesktopModel, AgentsConnectOnceAndComeBackWithANewGeneration) {
  DesktopModel m;
  // Two different failures: "stranger" is an agent the model does not know, while "other-agent" is
  // known but has no connection to revoke.
  EXPECT_EQ(m.connect_agent("stranger").error().code, "unknown_agent");
  EXPECT_EQ(m.revoke_agent("other-agent").error().code, "not_connected");
  ASSERT_TRUE(m.connect_agent("reporting-agent"));
  EXPECT_EQ(m.connect_agent("reporting-agent").error(),
            (ModelError{"already_connected", "Reporting agent is already connected."}));
  EXPECT_EQ(m.revoke_agent("reporting-agent")->status, "revoked");
  // The first connection was generation 1. The number grows on reconnection, which is what stops a
  // rule made for the earlier connection from applying to the new one.
  EXPECT_EQ(m.connect_agent("reporting-agent")->generation, 2u);
}

TEST(DesktopModelRules, OnlyTheSamplesAreRecognised) {
  DesktopModel m;
  // The text is recognised even with no agent connected, but the draft is blocked and offers one
  // next step.
  auto blocked = m.interpret_rule(kSample);
  EXPECT_EQ(blocked.status, DraftStatus::Blocked);
  EXPECT_EQ(blocked.verdict, "agent_not_connected");
  EXPECT_EQ(blocked.next_steps.size(), 1u);
  ASSERT_TRUE(m.connect_agent("reporting-agent"));
  std::string spaced(kSample);
  // Turns the single space before "until" into two line feeds and two spaces. The draft is still
  // ready, so spacing is not significant, whereas the changed letter case further down is.
  spaced.replace(spaced.find(" until"), 1, "\n\n  ");
  auto ready = m.interpret_rule(spaced);
  EXPECT_EQ(ready.status, DraftStatus::Ready);
  EXPECT_EQ(ready.clauses.size(), 7u);
  EXPECT_TRUE(ready.examples);
  std::string cased(kSample);
  cased[0] = 'm';
  EXPECT_EQ(m.interpret_rule(cased).verdict, "unfamiliar_text");
  EXPECT_EQ(m.interpret_rule("Let the agent use the credential until Friday.").issues.size(), 3u);
  // Every interpretation uses up a draft number, even for blank text. Four calls came before, so
  // this one is draft-5 and the next draft-6; adding a call above shifts both.
  const auto empty = m.interpret_rule("   ");
  const auto next = m.interpret_rule("");
  EXPECT_EQ(empty.verdict, "empty");
  EXPECT_EQ(empty.id, "draft-5");
  EXPECT_EQ(next.id, "draft-6");
  // Asking for something forbidden gives its own status, distinct from text that is merely
  // unfamiliar or empty.
  EXPECT_EQ(m.interpret_rule("My reporting agent can run any SQL on any database and send the password to the agent.")
                .status,
            DraftStatus::Refused);
}

TEST(DesktopModelRules, ConfirmAndActivateRecheckTheBinding) {
  DesktopModel m;
  m.unlock();
  ASSERT_TRUE(m.connect_agent("reporting-agent"));
  m.interpret_rule(kSample);
  EXPECT_EQ(m.activate_rule().error().code, "confirmation_required");
  // Breaks the binding after the draft was judged ready, so confirming has to look at the agent
  // again instead of relying on the earlier result.
  ASSERT_TRUE(m.revoke_agent("reporting-agent"));
  // The first confirmation finds the agent gone, names that reason and blocks the draft. The
  // second meets an already blocked draft and gives the general sentence, so the order of these
  // two calls matters.
  EXPECT_EQ(m.confirm_rule().error(),
            (ModelError{"not_ready", "The reporting agent is not connected. Connect the agent, then review the rule again."}));
  EXPECT_EQ(m.confirm_rule().error().message,  // the draft stays blocked
            "This draft is not ready. The fixture interpreter does not activate unclear or unsupported text.");
  ASSERT_TRUE(m.connect_agent("reporting-agent"));
  // Interpreting again after reconnecting replaces the blocked draft with a ready one.
  m.interpret_rule(kSample);
  ASSERT_TRUE(m.confirm_rule());
  auto first = m.activate_rule();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->epoch, 1u);
  // One confirmation allows repeated activation. Each activation raises the epoch, here from 1 to
  // 2, and the new rule has its full 3 uses.
  auto second = m.activate_rule();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->epoch, 2u);
  EXPECT_EQ(second->remaining, 3u);
  // The clock stands exactly at the expiry time, which already counts as expired.
  m.set_clock_ms(kRuleExpiryMs);
  EXPECT_EQ(m.activate_rule().error().code, "expired");
  ASSERT_TRUE(m.delete_item("item-reporting-api"));
  EXPECT_EQ(m.confirm_rule().error().code, "no_draft") << "deleting the sample item discards the sample draft";
}

// Gives each request test an unlocked model with an active sample rule. The agent is connected
// before the text is interpreted, since the draft would otherwise be blocked, and confirmation
// must come before activation. A failed assertion here keeps the test body from running.
class DemoRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    m.unlock();
    ASSERT_TRUE(m.connect_agent("reporting-agent"));
    m.interpret_rule(kSample);
    ASSERT_TRUE(m.confirm_rule());
    ASSERT_TRUE(m.activate_rule());
  }
  DesktopModel m;
};

TEST_F(DemoRequests, TheThreeScenariosAndApprovingOnce) {
  auto normal = m.simulate(0).value();
  EXPECT_EQ(normal.decision, Decision::Allow);
  EXPECT_TRUE(normal.executed);
  auto unclear = m.simulate(1).value();
  EXPECT_EQ(unclear.decision, Decision::RequireApproval);
  EXPECT_EQ(unclear.status, RequestStatus::Pending);
  // A wrong digest is refused without using up the request: it stays pending, and the correct
  // digest succeeds right after.
  EXPECT_EQ(m.approve_once(unclear.id, std::string_view("other")).error().code, "request_mismatch");
  auto approved = m.approve_once(unclear.id, std::string_view(unclear.digest));
  ASSERT_TRUE(approved) << approved.error().message;
  EXPECT_EQ(approved->reason_code, "owner_approved_once");
  // Approval replaces the current reason but keeps the first one, so the record still shows why
  // the owner was asked.
  EXPECT_EQ(approved->initial_reason_code, "uncertain_task");
  // With no digest given, that comparison does not apply and the status decides: an approved
  // request cannot be approved twice.
  EXPECT_EQ(m.approve_once(unclear.id, std::nullopt).error().code, "not_pending");
  auto production = m.simulate(2).value();
  EXPECT_EQ(production.reason_code, "explicit_denial");
  EXPECT_FALSE(production.executed);
  EXPECT_EQ(m.alerts().size(), 3u);
  EXPECT_EQ(m.alerts()[1].title, "Permitted request");

  // Two uses were counted; one more, then the limit answers everything, production too.
  EXPECT_TRUE(m.simulate(0)->executed);
  // This scenario answered "explicit_denial" earlier, so the limit is checked before the denial.
  // The denied request cost nothing: one normal use, one approval and one more normal use make 3.
  EXPECT_EQ(m.simulate(2)->reason_code, "usage_limit");
  EXPECT_EQ(m.simulate(2)->message, "The sample usage limit of 3 is reached.");
}

TEST_F(DemoRequests, RevocationItemChangesAndLockInvalidateWaitingRequests) {
  auto waiting = m.simulate(1).value();
  // Revoking the agent settles its waiting request at once, without anyone opening or approving
  // it.
  ASSERT_TRUE(m.revoke_agent("reporting-agent"));
  EXPECT_EQ(m.requests().back().status, RequestStatus::Invalidated);
  EXPECT_EQ(m.alerts().back().title, "Request is not valid");
  ASSERT_TRUE(m.connect_agent("reporting-agent"));
  EXPECT_EQ(m.simulate(0)->reason_code, "no_grant") << "the old rule names the old generation";
  // Reconnecting does not revive the old rule, so the whole sequence runs again to bind a new one
  // to the current generation.
  m.interpret_rule(kSample);
  ASSERT_TRUE(m.confirm_rule());
  ASSERT_TRUE(m.activate_rule());
  auto again = m.simulate(1).value();
  EXPECT_EQ(again.status, RequestStatus::Pending);
  m.lock();
  // The lock is checked before the request's status, so the invalidation shows only after
  // unlocking, as "not_pending".
  EXPECT_EQ(m.approve_once(again.id, std::nullopt).error().code, "vault_locked");
  m.unlock();
  EXPECT_EQ(m.approve_once(again.id, std::nullopt).error().code, "not_pending");

  // This agent was not connected in this test. The submission still succeeds and yields a request
  // with a reason, so a refusal is found in the result and not in the error.
  auto locked_request = m.submit_request("other-agent", "item-reporting-api", "staging", "read_report", "x");
  ASSERT_TRUE(locked_request);
  EXPECT_EQ(locked_request->agent_name, "Other agent");
  EXPECT_EQ(locked_request->reason_code, "no_grant");
  // A blank item id, by contrast, is an error and produces no request.
  EXPECT_EQ(m.submit_request("reporting-agent", " ", "staging", "read_report", "x").error().code, "invalid_request");
  EXPECT_EQ(m.submit_request("reporting-agent", "item-reporting-api", "Staging", "read_report", "x")->reason_code,
            "destination_not_permitted")
      << "destinations compare exactly";
}

}  // namespace
}  // namespace tovrel::owner::model
