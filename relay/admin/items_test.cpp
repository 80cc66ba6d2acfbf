/*
 * Exercises the item rules and the item store operations at two levels. The plain tests call
 * broad_host, checks and checked_item on values in memory, mostly as tables of one changed field
 * and the expected answer. The Items fixture adds a database with a team and two collections,
 * calls create, insert, update, archive and list, then reads the rows back with SQL. new_item
 * supplies an acceptable item, so a test names just what it changes. Refusals that must write
 * nothing are proved by comparing dump() before and after the call.
 */
#include "relay/admin/items.hpp"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay/admin/admin_test_support.hpp"
#include "relay/device/keys.hpp"

namespace tovrel_relay::server::admin {
namespace {

using testing::kNow;

// The size counts decoded bytes, which is also what the length rule counts: 12 + 16 + 1 = 29 is
// the least and 12 + 16 + 4096 = 4124 the most, so the cases use 28 and 4125 to fall just outside.
std::string sealed_of(std::size_t bytes) { return device::encode_b64(std::vector<std::uint8_t>(bytes, 7)); }

// Builds an item that passes the checks. Two calls with the defaults clash on both uid and
// variable name, so a test that stores a second item passes its own values for both. The spaces
// around the name are there for the trimming test.
api::NewItem new_item(std::string env = "STRIPE_KEY", std::string uid = std::string(32, 'a')) {
  api::NewItem item;
  item.collection_id = ids::CollectionId(1);
  item.name = " Stripe live ";
  item.env_name = std::move(env);
  item.uid = std::move(uid);
  item.sealed = sealed_of(40);
  item.hosts = {"api.stripe.com"};
  item.environment = "production";
  return item;
}

// Adds collections 1 ('ops') and 2 ('web') to the base team. new_item points at collection 1, so
// nothing could be stored without these rows.
class Items : public testing::AdminTeam {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because the insert below needs its database.
    AdminTeam::SetUp();
    exec("INSERT INTO collection (id, name, policy, created_at) VALUES (1, 'ops', '{}', 1), (2, 'web', '{}', 1)");
  }
};

TEST(BroadHosts, PublicSuffixesAndWholeDomainsAreBroadAndNamedHostsAreNot) {
  const std::vector<std::string> none;
  const std::vector<std::string> known = {"example.com"};
  struct Case {
    const char* host;
    // A reference, so the two lists above must outlive the table.
    const std::vector<std::string>& known;
    // Empty means that the host is not broad.
    std::optional<std::string_view> reason;
  };
  const Case cases[] = {
      {"com", none, "a public suffix"},
      {"co.uk", none, "a public suffix"},
      {"github.io", none, "a public suffix"},
      {"com", known, "a public suffix"},
      {"localhost", none, "a public suffix"},  // the default rule makes any lone label one
      {"example.com", none, "a whole domain"},
      {"example.com.", none, "a whole domain"},
      {"example.co.uk", none, "a whole domain"},
      {"corp", none, "a public suffix"},
      {"intranet.corp", none, "a whole domain"},  // one label before the default rule's suffix
      {"example.com", known, std::nullopt},
      {"alice.github.io", none, std::nullopt},  // directly under a private-section suffix
      {"api.example.com", none, std::nullopt},
      {"api.example.co.uk", none, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(broad_host(c.host, c.known), c.reason) << c.host;
  }
}

// Each case breaks one field of an otherwise valid item, so the refusal can only come from the
// check under test. Both code and message are compared, because many checks share the code
// invalid_request.
TEST(ItemChecks, EachCheckAnswersInItsOrder) {
  struct Case {
    const char* why;
    // Takes the item by reference and changes it in place.
    std::function<void(api::NewItem&)> change;
    const char* code;
    std::string message;
  };
  const Case cases[] = {
      {"a blank name", [](auto& i) { i.name = "  "; }, "invalid_request",
       "The item name is 1 to 64 bytes with no control character."},
      {"a variable name that is not allowed", [](auto& i) { i.env_name = "LD_PRELOAD"; }, "invalid_request",
       "The variable name is not allowed."},
      {"a variable the relay sets", [](auto& i) { i.env_name = "OPENAI_BASE_URL"; }, "invalid_request",
       "The variable name is one that the relay sets itself."},
      {"an upper-case uid", [](auto& i) { i.uid = std::string(32, 'A'); }, "invalid_request",
       "The uid is 32 lowercase hex characters."},
      {"a sealed value too short", [](auto& i) { i.sealed = sealed_of(28); }, "invalid_request",
       "The sealed value is base64url text of 12 + 16 + 1 to 4096 bytes."},
      {"a sealed value too long", [](auto& i) { i.sealed = sealed_of(4125); }, "invalid_request",
       "The sealed value is base64url text of 12 + 16 + 1 to 4096 bytes."},
      {"a padded sealed value", [](auto& i) { i.sealed = sealed_of(40) + "="; }, "invalid_request",
       "The sealed value is base64url text of 12 + 16 + 1 to 4096 bytes."},
      {"an unknown provider", [](auto& i) { i.provider = "nobody"; }, "invalid_request", "The provider is not known."},
      {"no host at all", [](auto& i) { i.hosts.clear(); }, "invalid_request", "A relay item needs at least one host."},
      {"a whole domain", [](auto& i) { i.hosts = {"stripe.com"}; }, "broad_host",
       "The host stripe.com is a whole domain. A host covers every subdomain too, and other people may own some of "
       "them. Give the exact API host (for example api.example.com), or allow a broad host with the team command's "
       "--allow-broad-host."},
      {"a public suffix with a port", [](auto& i) { i.hosts = {"co.uk:8443"}; }, "broad_host",
       "The host co.uk:8443 is a public suffix. A host covers every subdomain too, and other people may own some of "
       "them. Give the exact API host (for example api.example.com), or allow a broad host with the team command's "
       "--allow-broad-host."},
      {"seventeen hosts",
       [](auto& i) {
         // The default host is cleared so that the count is exactly 17, one above the limit. Names
         // such as h0.example.com are not broad, which keeps the broad-host refusal out of this
         // case.
         i.hosts.clear();
         for (int n = 0; n < 17; ++n) i.hosts.push_back(fmt::format("h{}.example.com", n));
       },
       "invalid_request", "An item has at most 16 hosts."},
      {"an unknown environment", [](auto& i) { i.environment = "prod"; }, "invalid_request",
       "The environment is not one of the known values."},
      {"an unknown risk", [](auto& i) { i.risk = "none"; }, "invalid_request", "The risk is not one of the known values."},
      {"an unknown scope", [](auto& i) { i.scope = "all"; }, "invalid_request", "The scope is not one of the known values."},
      {"an unknown reversibility", [](auto& i) { i.reversibility = "never"; }, "invalid_request",
       "The reversibility is not one of the known values."},
  };
  for (const auto& c : cases) {
    // A fresh item per case keeps one case's change out of the next.
    auto item = new_item();
    c.change(item);
    auto refused = checks(item, true);  // the checks of a created item
    // Must stop the test here: the lines below read error(), which exists only on a refusal.
    ASSERT_FALSE(refused) << c.why;
    EXPECT_EQ(refused.error().code, c.code) << c.why;
    EXPECT_EQ(refused.error().message, c.message) << c.why;
  }
}

// Follows the hosts through checked_item: the first entry loses its spaces and the default port
// 443, so it equals the second and the two become one. Port 8443 is kept, and four entries come
// out as three in their first-seen order.
TEST(ItemChecks, HostsAreNormalisedDeduplicatedAndTakenFromTheProvider) {
  auto item = new_item();
  item.hosts = {" api.stripe.com:443 ", "api.stripe.com", "stripe.com", "files.stripe.com:8443"};
  // Without this flag stripe.com is refused as a whole domain. With it the host is accepted, and
  // it is also listed in broad_hosts.
  item.allow_broad_host = true;
  auto checked = checked_item(item);
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(checked->hosts, (std::vector<std::string>{"api.stripe.com", "stripe.com", "files.stripe.com:8443"}));
  EXPECT_EQ(checked->broad_hosts, std::vector<std::string>{"stripe.com"});
  EXPECT_EQ(checked->name, "Stripe live");
  // new_item leaves these three fields unset, so this is what an item gets when the caller says
  // nothing about them.
  EXPECT_EQ(checked->risk + "/" + checked->scope + "/" + checked->reversibility, "high/admin/irreversible");

  // An empty host list is refused for an item without a provider; with one, the provider's own
  // host fills the list.
  item.hosts.clear();
  item.provider = "openai";
  auto from_provider = checked_item(item);
  ASSERT_TRUE(from_provider) << from_provider.error().message;
  EXPECT_EQ(from_provider->hosts, std::vector<std::string>{"api.openai.com"});
  item.provider = "";
  // A host is needed again here, since an empty provider supplies none.
  item.hosts = {"api.stripe.com"};
  EXPECT_FALSE(checked_item(item)->provider);  // an empty provider is none
}

// Covers a create that succeeds with a secret in its name, then the refusals that depend on stored
// rows, and last the item limit.
TEST_F(Items, AnItemIsStoredWithItsMaskedNameAndItsStoreRefusalsChangeNothing) {
  // Makes the value known to the audit as a session secret, which is what lets the name below be
  // stored with a placeholder in place of the value.
  core_->audit().add_session_value(ids::RunId(1), "STRIPE_KEY", "sk_live_0123456789abcdef");
  auto item = new_item();
  item.name = "prod sk_live_0123456789abcdef";
  auto made = item_create(*core_, owner(), item, kNow);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->dump(), R"({"hosts":["api.stripe.com"],"id":1})");
  EXPECT_EQ(column("SELECT name FROM item"), std::vector<std::string>{"prod [tovrel:STRIPE_KEY]"});
  // Looks through the whole dump and not just the name column, so a copy of the secret left in
  // another dumped row would fail too.
  EXPECT_EQ(dump().find("sk_live_0123456789abcdef"), std::string::npos);
  // 40 is the decoded length; the base64url text of the same value would be 54 characters.
  EXPECT_EQ(scalar("SELECT length(sealed) FROM item"), 40);

  struct Case {
    const char* why;
    api::NewItem item;
    const char* message;
  };
  // Has its own uid and variable name, so collection 9, which the set-up does not create, is the
  // only reason left to refuse it.
  auto elsewhere = new_item("OTHER", std::string(32, 'c'));
  elsewhere.collection_id = ids::CollectionId(9);
  // The second case reuses the default uid with a new variable name, and the third does the
  // reverse, so each hits one uniqueness rule alone.
  const Case cases[] = {
      {"a missing collection", elsewhere, "No such collection."},
      {"a uid taken", new_item("OTHER"), "An item with this uid exists."},
      {"a variable of the collection taken", new_item("STRIPE_KEY", std::string(32, 'b')),
       "This collection has an item with this variable name."},
  };
  for (const auto& c : cases) {
    const auto before = dump();
    auto refused = item_create(*core_, owner(), c.item, kNow);
    ASSERT_FALSE(refused) << c.why;
    EXPECT_EQ(refused.error().message, c.message) << c.why;
    EXPECT_EQ(dump(), before) << c.why;
  }
  // One item is stored already, so a limit of 1 is full. The new item has a free uid and variable
  // name and would pass otherwise.
  auto limits = core_->limits();
  limits.items = 1;
  core_->set_limits(limits);
  auto full = item_create(*core_, owner(), new_item("OTHER", std::string(32, 'b')), kNow);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "The team's items limit is reached.");
  EXPECT_EQ(scalar("SELECT count(*) FROM item"), 1);
  // Unlike the refusals above, this one leaves an audit row, so the dump is not compared here.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit WHERE action = 'limit_reached'"), 1);
}

// Run 1 lists the items as [2,1] and run 2 as [2]. Archiving item 1 must find it in second place
// in the first list and leave the other run pending.
TEST_F(Items, ArchivingDeniesOnlyTheRunsThatUseTheItem) {
  ASSERT_TRUE(item_create(*core_, owner(), new_item(), kNow));
  ASSERT_TRUE(item_create(*core_, owner(), new_item("OTHER", std::string(32, 'b')), kNow));
  exec("INSERT INTO agent (id, member_id, name, token_hash, created_at, expires_at) VALUES (1, 3, 'bot', x'31', 1, 9e9);"
       "INSERT INTO run (id, agent_id, member_id, items, command, purpose, ttl_secs, flags, note, status, created_at) "
       "VALUES (1, 1, 3, '[2,1]', 'ls', 'p', 60, '[]', '', 'pending', 1), (2, 1, 3, '[2]', 'ls', 'p', 60, '[]', '', "
       "'pending', 1)");
  auto archived = item_archive(*core_, manager(), 1, kNow);
  ASSERT_TRUE(archived) << archived.error().message;
  EXPECT_EQ(column("SELECT status FROM run ORDER BY id"), (std::vector<std::string>{"denied", "pending"}));
  EXPECT_EQ(column("SELECT detail FROM audit WHERE action = 'run_invalidated'"),
            std::vector<std::string>{R"({"reason":"item_archived"})"});
  // An archived item answers as if it did not exist, so a second archive is refused.
  auto again = item_archive(*core_, manager(), 1, kNow);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "No such item.");
  // Its uid stays taken.
  auto reuse = item_create(*core_, owner(), new_item("THIRD"), kNow);
  // The variable name THIRD is free, which leaves the uid of the archived item as the only clash.
  ASSERT_FALSE(reuse);
  EXPECT_EQ(reuse.error().message, "An item with this uid exists.");
}

// Takes the path of checked_item, insert_item, item_matches and item_update, where the caller
// checks the item first and hands over the checked form.
TEST_F(Items, TheInAppNodesUpdateRevivesTheItemAndDeniesTheRunsThatUseIt) {
  auto checked = checked_item(new_item());
  ASSERT_TRUE(checked) << checked.error().message;
  // new_item does carry a 40-byte sealed value; checked_item does not take it over and leaves a
  // single zero byte.
  EXPECT_EQ(checked->sealed, std::vector<std::uint8_t>{0}) << "the node's items carry no sealed value";
  auto id = insert_item(*core_, owner(), 1, *checked, kNow);
  ASSERT_TRUE(id) << id.error().message;
  // Becomes item 2. It gives run 2 something unrelated to use and holds the variable name OTHER
  // for the clash at the end.
  ASSERT_TRUE(item_create(*core_, owner(), new_item("OTHER", std::string(32, 'b')), kNow));
  exec("INSERT INTO agent (id, member_id, name, token_hash, created_at, expires_at) VALUES (1, 3, 'bot', x'31', 1, 9e9);"
       "INSERT INTO run (id, agent_id, member_id, items, command, purpose, ttl_secs, flags, note, status, created_at) "
       "VALUES (1, 1, 3, '[1]', 'ls', 'p', 60, '[]', '', 'pending', 1), (2, 1, 3, '[2]', 'ls', 'p', 60, '[]', '', "
       "'pending', 1)");
  // Reads the row again on every call, so each comparison sees the state after the step before it.
  const auto stored = [&] {
    return core_->store()->with([&](tovrel::sql::Connection& conn) { return *store::load_item(conn, ids::ItemId(*id)); });
  };
  EXPECT_TRUE(item_matches(*core_, *stored(), *checked));

  auto changed = new_item();
  changed.hosts = {"api.stripe.com", "files.stripe.com"};
  auto next = checked_item(changed);
  ASSERT_TRUE(next);
  // One added host is enough for the stored item to differ.
  EXPECT_FALSE(item_matches(*core_, *stored(), *next));
  ASSERT_TRUE(item_archive(*core_, owner(), *id, kNow));
  EXPECT_FALSE(item_matches(*core_, *stored(), *checked)) << "an archived item never matches";
  // The update accepts an archived item and makes it live again, with the new hosts. The uid is
  // the item's own and does not count as taken.
  ASSERT_TRUE(item_update(*core_, manager(), *id, *next, kNow));
  const auto after = stored();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->archived);
  EXPECT_EQ(after->hosts, next->hosts);
  EXPECT_TRUE(item_matches(*core_, *after, *next));
  EXPECT_EQ(column("SELECT status FROM run ORDER BY id"), (std::vector<std::string>{"denied", "pending"}));

  // OTHER belongs to item 2 in the same collection, so the update is refused even though the uid
  // is unchanged.
  auto clash = checked_item(new_item("OTHER"));
  ASSERT_TRUE(clash);
  EXPECT_EQ(item_update(*core_, owner(), *id, *clash, kNow).error().message,
            "This collection has an item with this variable name.");
  EXPECT_EQ(item_update(*core_, owner(), 99, *next, kNow).error().message, "No such item.");
  // The same update passed for a manager above; a plain member's role is refused.
  EXPECT_EQ(item_update(*core_, member(), *id, *next, kNow).error().code, "forbidden");
}

// One item sits in each collection and member 3 has a grant on collection 2 alone, so the member
// sees just WEB.
TEST_F(Items, MembersListOnlyTheLiveItemsOfGrantedCollections) {
  ASSERT_TRUE(item_create(*core_, owner(), new_item(), kNow));
  auto web = new_item("WEB", std::string(32, 'b'));
  web.collection_id = ids::CollectionId(2);
  ASSERT_TRUE(item_create(*core_, owner(), web, kNow));
  exec("INSERT INTO access_grant (collection_id, member_id, created_by, created_at) VALUES (2, 3, 1, 1)");
  auto mine = item_list(*core_, member(), std::nullopt);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0]["env_name"], "WEB");
  EXPECT_EQ((*mine)[0]["collection"], "web");
  // The owner has no grant row and still sees both items; passing 1 narrows the list to one.
  EXPECT_EQ(item_list(*core_, owner(), std::nullopt)->size(), 2u);
  EXPECT_EQ(item_list(*core_, owner(), 1)->size(), 1u);
}

}  // namespace
}  // namespace tovrel_relay::server::admin
