/*
 * Exercises what the vault does with items, descriptions, requests and hourly counts that belong
 * to an agent. Items come in through the real add path with a chosen tool, so a test can set the
 * agent's own items against those the owner saved for it. Results are checked both through the
 * Vault's answers and through SQL on the fixture's connection, which shows what was stored. The
 * count test writes its rows directly with fixed times, because the counting functions take the
 * start of the window as an argument.
 */
#include "vault/agent_items/agent_items.hpp"

#include <gtest/gtest.h>

#include "vault/detect/detected.hpp"
#include "vault/items_store/add.hpp"
#include "vault/items_store/items.hpp"
#include "vault/testing/records_fixture.hpp"

namespace tovrel::vault {
namespace {

using agent_items::ItemDescription;
using testing::add_agent;
using testing::add_login;
using testing::query_int;
using testing::query_text;

// Fixture whose helper adds one api-key item per call and returns its id, so that tests differ
// just in agent, tool, title and token.
class AgentItemsTest : public testing::SharedVaultTest {
 protected:
  // An api-key item made by `agent` with `tool`, through the real add path.
  std::int64_t made_by(std::int64_t agent, add::OriginTool tool, std::string title, std::string_view token) {
    detect::Detected d;
    d.title = std::move(title);
    d.kind = CredentialKind::ApiKey;
    d.fields.push_back(Field{"token", SecretValue(token), true});
    d.variable_field = "token";
    // The running number gives each item its own variable name (TOKEN_1, TOKEN_2, ...), so that
    // items of one test do not contend for the same name.
    d.variable = "TOKEN_" + std::to_string(++counter_);
    add::ItemOrigin origin;
    origin.agent_id = agent;
    origin.agent_name = "claude";
    origin.project_key = "/p";
    origin.tool = tool;
    auto added = vault().add_detected_all(std::span(&d, 1), std::nullopt, origin);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed add is recorded
    // with EXPECT_TRUE and 0 is returned in place of an id.
    EXPECT_TRUE(added) << (added ? "" : added.error().to_string());
    return added ? added->front().id : 0;
  }
  static inline int counter_ = 0;
};

// All three items hold the same token, so the tool and the order of adding decide which one is
// found.
TEST_F(AgentItemsTest, OwnItemByValueSkipsItemsTheOwnerSavedForTheAgent) {
  const auto agent = add_agent(vault(), "claude");
  const std::string token = "tok_0123456789abcdefghijklmnop";
  // The owner-saved item goes in first: a lookup that simply took the oldest match would return it
  // instead of `first`.
  made_by(agent, add::OriginTool::AskOwner, "Asked", token);
  const auto first = made_by(agent, add::OriginTool::Capture, "Captured", token);
  // A second item of the agent's own with the same value; the expected answer stays the earlier
  // one.
  made_by(agent, add::OriginTool::Save, "Saved", token);
  EXPECT_EQ(vault().own_item_with_value(agent, token), first);
  // An unknown value is a normal empty result, while agent id 0 is refused as invalid input.
  EXPECT_EQ(vault().own_item_with_value(agent, "tok_other"), std::nullopt);
  EXPECT_EQ(vault().own_item_with_value(0, token).error(), VaultErrorKind::InvalidInput);
}

// Titles are compared without regard to letter case, and a taken title gets a number instead of an
// error.
TEST_F(AgentItemsTest, DescribeOnlyOwnItemsAndKeepTitlesDistinct) {
  const auto agent = add_agent(vault(), "claude");
  const auto other = add_agent(vault(), "codex");
  const auto asked = made_by(agent, add::OriginTool::AskOwner, "Asked item", "tok_asked_abcdefghijklmnop");
  const auto foreign = made_by(other, add::OriginTool::Generate, "Foreign", "tok_foreign_abcdefghijklmn");
  const auto own = made_by(agent, add::OriginTool::Generate, "Mine", "tok_mine_abcdefghijklmnopq");
  ItemDescription title_only;
  title_only.title = "Shared Name";
  // An item saved by the owner and an item of another agent give the same NotFound, so the answer
  // does not reveal which case applies.
  EXPECT_EQ(vault().describe_own_item(agent, asked, title_only).error(), VaultErrorKind::NotFound);
  EXPECT_EQ(vault().describe_own_item(agent, foreign, title_only).error(), VaultErrorKind::NotFound);

  // These two logins take the first two candidates: "Shared Name" clashes with "shared name"
  // despite the letter case, and "Shared Name 2" is used as well, so the item becomes "Shared Name
  // 3".
  add_login(vault(), "shared name", "pw-shared-1");
  add_login(vault(), "Shared Name 2", "pw-shared-2");
  auto described = vault().describe_own_item(agent, own, title_only);
  ASSERT_TRUE(described);
  EXPECT_EQ(described->title, "Shared Name 3");
  EXPECT_EQ(described->revision, 2);
  // Repeating the call walks the same candidates and stops at "Shared Name 3", which is the item's
  // own title and so does not count as taken.
  auto same = vault().describe_own_item(agent, own, title_only);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->title, "Shared Name 3");
  EXPECT_EQ(same->revision, 2);  // its own current title changes nothing

  // The title fills the 128-byte limit and is already used. The suffix " 2" needs two bytes, so
  // the base is cut to 126 and the result is again 128 bytes long.
  ItemDescription long_title;
  long_title.title = std::string(128, 'L');
  add_login(vault(), std::string(128, 'L'), "pw-long-1");
  auto cut = vault().describe_own_item(agent, own, long_title);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->title, std::string(126, 'L') + " 2");
}

// The cases run in order on one item, and accepted ones leave their change behind. Moving a case
// can therefore alter the outcome of later ones.
TEST_F(AgentItemsTest, DescriptionLimitsAndVariableNames) {
  const auto agent = add_agent(vault(), "claude");
  const auto own = made_by(agent, add::OriginTool::Capture, "Limits", "tok_limits_abcdefghijklmno");
  const auto neighbour = made_by(agent, add::OriginTool::Capture, "Neighbour", "tok_neigh_abcdefghijklmnop");
  // Read back from the binding table, so that the "taken variable" case uses the name that is
  // really stored for the neighbour.
  const std::string neighbour_var =
      query_text(conn(), "SELECT env_name FROM env_binding WHERE item_id = " + std::to_string(neighbour));
  // One description and its expected outcome; an empty `error` means that the call must succeed.
  struct Case {
    const char* what;
    ItemDescription description;
    std::optional<VaultErrorKind> error;
  };
  // Builds a description with a single part set, so that a refusal can come from that part alone.
  const auto with = [](auto set) {
    ItemDescription d;
    set(d);
    return d;
  };
  // Seventeen different hosts, one above kMaxDescribedHosts. They must differ, since duplicates
  // are dropped and could bring the list back within the limit.
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("h" + std::to_string(i) + ".example");
  // The notes cases sit on both sides of the 8192-byte limit, and the NUL case passes its length
  // because a plain literal would end at the NUL. In "hosts" the two entries are one host, as 443
  // is the default port. "More hosts" keeps it and adds a second, which is allowed; the last case
  // leaves out a host that is already stored, which is refused.
  const std::vector<Case> cases = {
      {"nothing", ItemDescription{}, VaultErrorKind::InvalidInput},
      {"notes 8192", with([](ItemDescription& d) { d.notes = std::string(8192, 'n'); }), std::nullopt},
      {"notes 8193", with([](ItemDescription& d) { d.notes = std::string(8193, 'n'); }), VaultErrorKind::InvalidInput},
      {"notes NUL", with([](ItemDescription& d) { d.notes = std::string("a\0b", 3); }), VaultErrorKind::InvalidInput},
      {"taken variable", with([&](ItemDescription& d) { d.env_name = neighbour_var; }), VaultErrorKind::AlreadyExists},
      {"reserved prefix", with([](ItemDescription& d) { d.env_name = "TOVREL_ITEM_12"; }),
       VaultErrorKind::InvalidInput},
      {"free variable", with([](ItemDescription& d) { d.env_name = " MY_TOKEN "; }), std::nullopt},
      {"17 hosts", with([&](ItemDescription& d) { d.placeholder_hosts = seventeen; }), VaultErrorKind::InvalidInput},
      {"hosts", with([](ItemDescription& d) { d.placeholder_hosts = {"api.example.com", "api.example.com:443"}; }),
       std::nullopt},
      {"more hosts", with([](ItemDescription& d) { d.placeholder_hosts = {"api.example.com", "x.example.com:8443"}; }),
       std::nullopt},
      {"dropping a host", with([](ItemDescription& d) { d.placeholder_hosts = {"x.example.com:8443"}; }),
       VaultErrorKind::InvalidInput},
  };
  // With an empty name the "taken variable" case would no longer test a clash.
  ASSERT_FALSE(neighbour_var.empty());
  for (const auto& c : cases) {
    auto got = vault().describe_own_item(agent, own, c.description);
    if (c.error) {
      // Stops here on an unexpected success, because reading error() from a result that holds a
      // value is not allowed.
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(got) << c.what << ": " << (got ? "" : got.error().to_string());
    }
  }
  // The accepted cases add up to this row: the variable without its outer spaces, the first host
  // without its default port, and the second host, which the refused drop left in place.
  EXPECT_EQ(query_text(conn(), "SELECT env_name || '|' || placeholder_hosts FROM env_binding WHERE item_id = " +
                                   std::to_string(own)),
            "MY_TOKEN|api.example.com\nx.example.com:8443");
}

// Saving creates the item and settles the request as one step, so a refusal must leave neither
// half behind.
TEST_F(AgentItemsTest, SaveForRequestIsAllOrNothing) {
  const auto agent = add_agent(vault(), "claude");
  agent_items::NewCredentialRequest ask;
  ask.agent_id = agent;
  ask.name = "deploy key";
  ask.purpose = "deploy";
  auto id = vault().open_credential_request(ask);
  ASSERT_TRUE(id);
  // Saving nothing is refused and the request stays open, as the successful save on the same id
  // below shows.
  EXPECT_EQ(vault().save_for_request(*id, {}, std::nullopt).error(), VaultErrorKind::InvalidInput);
  detect::Detected d;
  d.title = "Deploy key";
  d.kind = CredentialKind::ApiKey;
  d.fields.push_back(Field{"token", SecretValue("tok_deploy_abcdefghijklmnop"), true});
  auto saved = vault().save_for_request(*id, std::span(&d, 1), std::nullopt);
  ASSERT_TRUE(saved);
  const auto item = saved->front().id;
  EXPECT_EQ(query_text(conn(), "SELECT tool FROM item_origin WHERE item_id = " + std::to_string(item)), "ask_owner");
  EXPECT_EQ(vault().credential_request(*id)->item_id, item);
  // Settling also leaves exactly one 'only' exception for the new item.
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM agent_exception WHERE kind = 'only' AND item_id = " +
                                  std::to_string(item)),
            1);

  // The first request is already settled, so the same question can be asked again and yields one
  // that can still be dismissed.
  auto dismissed = vault().open_credential_request(ask);
  ASSERT_TRUE(dismissed);
  ASSERT_TRUE(vault().settle_credential_request(*dismissed, true, 0));
  // Comparing the count before and after shows that the refused save on a dismissed request added
  // no item.
  const auto items_before = query_int(conn(), "SELECT COUNT(*) FROM item");
  EXPECT_EQ(vault().save_for_request(*dismissed, std::span(&d, 1), std::nullopt).error(), VaultErrorKind::Conflict);
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM item"), items_before);
}

class AgentRatesTest : public testing::SharedVaultTest {};

TEST_F(AgentRatesTest, WindowEdgesToolsDecisionsAndStates) {
  auto& c = conn();
  const std::int64_t agent = 41;  // counts need no agent row
  ASSERT_TRUE(c.exec(
      "INSERT INTO item_origin (item_id, agent_id, agent_name, project_key, project_label, tool, created_at) VALUES "
      "(9001, 41, 'a', '', '', 'capture', 10000), (9002, 41, 'a', '', '', 'generate', 9999), "
      "(9003, 41, 'a', '', '', 'save', 10500), (9004, 41, 'a', '', '', 'ask_owner', 10500)"));
  // The window includes its first second: 9001 at 10000 counts and 9002 at 9999 does not. 9003
  // counts too, while 9004 is recent but was saved by the owner, which leaves 2.
  EXPECT_EQ(agent_items::items_since_in(c, agent, 10000), 2);
  ASSERT_TRUE(c.exec(
      "INSERT INTO activity (at, agent_id, agent_name, operation, decision, reason) VALUES "
      "(10000, 41, 'a', 'update credential', 'allow', ''), (10001, 41, 'a', 'update credential', 'deny', ''), "
      "(10002, 41, 'a', 'read credential', 'allow', '')"));
  // The denied update and the allowed read are both inside the window, yet just the allowed update
  // counts.
  EXPECT_EQ(agent_items::updates_since_in(c, agent, 10000), 1);
  const std::int64_t now = 200'000;
  ASSERT_TRUE(c.exec(
      "INSERT INTO credential_request (agent_id, agent_name, project_key, project_label, name, purpose, where_to_get, "
      "created_at, state, decided_at) VALUES "
      "(41, 'a', '', '', 'old open', 'p', '', 27200, 'open', NULL), "
      "(41, 'a', '', '', 'recent dismissed', 'p', '', 199400, 'dismissed', 199500), "
      "(41, 'a', '', '', 'old saved', 'p', '', 192800, 'saved', 193000)"));
  // The window starts at 196400. The old request counts because it is still open, the dismissed
  // one because it was created at 199400; the saved one, created at 192800, meets neither
  // condition.
  EXPECT_EQ(agent_items::requests_since_in(c, agent, now - 3600), 2);

  // The Vault methods refuse an agent id below 1 before they count; the combined count passes on
  // the refusal of its first part.
  EXPECT_EQ(vault().agent_items_in_last_hour(0).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().agent_updates_in_last_hour(0).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().agent_changes_in_last_hour(0).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().agent_requests_in_last_hour(0).error(), VaultErrorKind::InvalidInput);
}

}  // namespace
}  // namespace tovrel::vault
