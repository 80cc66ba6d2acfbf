/*
 * Tests how an agent asks for an item, how the request is closed, and what the catalogue tells
 * about items. The tests call the vault and then often read its tables with SQL, so both the
 * returned result and the stored row are checked. A request opens once per agent and item, is
 * handed back unchanged while open, and leaves that state by denial. Plain requests use a fixture
 * with a new agent and item per test; scoped requests and the large catalogue tests build their
 * own vault, because their results depend on its whole content.
 */
#include "vault/access/access.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/items_store/folders.hpp"
#include "vault/testing/agents_fixture.hpp"
#include "vault/testing/records_fixture.hpp"

namespace tovrel::vault {
namespace {

using access::AccessRequestState;
using testing::add_agent;
using testing::add_login;
using testing::count;
using testing::exec;
using testing::insert_item;
using testing::query_int;
using testing::query_text;

TEST(AccessClean, ReplacesControlsTrimsAndCutsOnACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::string e_acute = "\xc3\xa9";
  // The limit counts bytes: 499 letters plus a two-byte character make 501 bytes, and a cut at 500
  // would split that character, so it is dropped whole. Controls become spaces before trimming,
  // which is why the first row ends up empty. Trimming comes before the cut, so a space at the cut
  // survives.
  const std::vector<Case> cases = {
      {"\x01\t \x7f \xc2\x85", 500, ""},                      // controls (C0, DEL, C1) and spaces only
      {std::string(600, 'a'), 500, std::string(500, 'a')},  // cut to the limit
      {std::string(499, 'a') + e_acute, 500, std::string(499, 'a')},  // never half a character
      {"  deploy\tthe\nsite  ", 500, "deploy the site"},
      {"abc  def", 4, "abc "},  // the cut is not trimmed again
  };
  for (const Case& c : cases) EXPECT_EQ(access::clean(c.text, c.limit), c.expected) << c.text;
}

TEST(AccessLabels, DecodesCustomFieldNames) {
  struct Case {
    std::string name;
    std::optional<std::string> label;
  };
  // After the x_ prefix come pairs of hexadecimal digits giving the bytes of the label: 4f 54 50
  // is OTP. An odd digit count, no digits, a non-hexadecimal pair or bytes that are not UTF-8 give
  // no label. A plus sign counts only as the first of a pair, so +a is byte 10, a newline, while
  // 4+ is refused.
  const std::vector<Case> cases = {
      {"x_41", "A"},
      {"x_4f5450", "OTP"},
      {"x_+a41", "\nA"},  // a pair of a plus sign and one digit reads as that digit
      {"x_4", std::nullopt},
      {"x_zz", std::nullopt},
      {"x_", std::nullopt},
      {"x_ff", std::nullopt},  // not UTF-8
      {"x_4+", std::nullopt},
      {"token", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(access::custom_detail_label(c.name), c.label) << c.name;
}

class AccessRequestTest : public testing::SharedVaultTest {
 protected:
  // A fresh agent that sees all and a fresh deliverable item per test.
  void SetUp() override {
    // The true flag lets the agent see all items and the item holds a secret value. Both are
    // preconditions of request_access; without them the tests would meet its refusals instead.
    agent_ = add_agent(vault(), "claude", true);
    item_ = add_login(vault(), "Stripe", "sk_live_abcdefghijklmnop");
  }
  // Restricted to this test's item, so events recorded for other items do not disturb the expected
  // counts.
  std::int64_t events(std::string_view kind) {
    return count(conn(), "item_event WHERE item_id = " + std::to_string(item_) + " AND kind = '" + std::string(kind) +
                             "'");
  }

  std::int64_t agent_ = 0;
  std::int64_t item_ = 0;
};

TEST_F(AccessRequestTest, ChecksReasonAndWorkingFolderBeforeStoring) {
  struct Case {
    std::string reason;
    std::string cwd;
    std::optional<std::string> stored_cwd;  // none: refused as invalid input
  };
  // A reason that is empty after cleaning is refused, while a blank folder is accepted and stored
  // as empty. A folder must be absolute, and a control character inside it is refused instead of
  // being replaced. The length limit is 1024 bytes after trimming: a slash plus 1024 letters is
  // one too many, and the last row fits once its outer spaces are gone.
  const std::vector<Case> cases = {
      {"\x01\x02  ", "", std::nullopt},
      {"deploy", "  ", ""},
      {"deploy", "src/app", std::nullopt},
      {"deploy", "/home/me/\tapp", std::nullopt},
      {"deploy", "/" + std::string(1024, 'a'), std::nullopt},
      {"deploy", " /" + std::string(1023, 'a') + " ", "/" + std::string(1023, 'a')},
  };
  for (const Case& c : cases) {
    auto made = vault().request_access(agent_, item_, c.reason, c.cwd);
    if (!c.stored_cwd) {
      ASSERT_FALSE(made) << c.cwd;
      EXPECT_EQ(made.error(), VaultErrorKind::InvalidInput);
      continue;
    }
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(query_text(conn(), "SELECT cwd FROM access_request WHERE id = " + std::to_string(made->first)),
              *c.stored_cwd);
    // Closes the request so that a later row opens a new one. Otherwise request_access would
    // return the open request, still holding the earlier folder.
    ASSERT_TRUE(vault().deny_access_request(made->first));
  }
  // Zero is not an agent id and is refused as bad input, not as an unknown agent.
  EXPECT_EQ(vault().request_access(0, item_, "x", "").error(), VaultErrorKind::InvalidInput);
}

TEST_F(AccessRequestTest, AskingTwiceReturnsTheOpenRequestAndRecordsOneEvent) {
  auto first = vault().request_access(agent_, item_, std::string(600, 'r'), "");
  ASSERT_TRUE(first);
  // The second member of the pair tells whether a new request was stored; the first is its id
  // either way.
  EXPECT_TRUE(first->second);
  auto second = vault().request_access(agent_, item_, "again", "/tmp");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, first->first);
  EXPECT_FALSE(second->second);
  EXPECT_EQ(events("access_requested"), 1);
  auto listed = vault().query_requests(agent_, true, 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The text is the first reason cut from 600 to 500 bytes, so the repeated ask with another
  // reason and folder changed nothing in the stored request.
  EXPECT_EQ((*listed)[0].reason, std::string(500, 'r'));
  EXPECT_EQ((*listed)[0].agent_name, "claude");
  EXPECT_EQ((*listed)[0].item_title, "Stripe");
  EXPECT_EQ((*listed)[0].state, AccessRequestState::Open);
}

TEST_F(AccessRequestTest, TwentyOpenRequestsMakeTheAgentBusyButKeepTheirIds) {
  std::int64_t first_item = 0;
  std::int64_t first_id = 0;
  for (int i = 0; i < 20; ++i) {
    // Each round needs its own item, as asking again for the same one would not add to the open
    // count.
    const std::int64_t item = add_login(vault(), "item " + std::to_string(i), "secret-value-" + std::to_string(i));
    auto made = vault().request_access(agent_, item, "need it", "");
    ASSERT_TRUE(made) << i;
    if (i == 0) std::tie(first_item, first_id) = std::pair(item, made->first);
  }
  // The fixture's item would be the twenty-first open request of this agent.
  EXPECT_EQ(vault().request_access(agent_, item_, "one more", "").error(), VaultErrorKind::Busy);
  // A full agent can still ask about an item it already has open, because that stores nothing new.
  auto again = vault().request_access(agent_, first_item, "same item", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, first_id);
  EXPECT_FALSE(again->second);
}

TEST_F(AccessRequestTest, RefusalsDependOnWhatTheAgentMaySee) {
  // An agent that already holds a grant for the item has nothing to ask for, and the refusal says
  // so with its own error kind.
  ASSERT_TRUE(vault().set_exec_grants_for_request(agent_, {static_cast<std::uint64_t>(item_)}, std::nullopt, true,
                                                  std::nullopt));
  EXPECT_EQ(vault().request_access(agent_, item_, "x", "").error(), VaultErrorKind::AlreadyExists);

  // An agent with see-all off cannot ask, even for an item on its own list.
  const std::int64_t narrow = add_agent(vault(), "narrow", false);
  const std::int64_t listed = add_login(vault(), "Listed", "listed-secret");
  ASSERT_TRUE(vault().add_agent_exception(narrow, listed, exceptions::ExceptionKind::Only));
  // The same NotFound comes back for an item barred by a Never exception and for an archived one,
  // so the error does not tell the agent which of these applies.
  EXPECT_EQ(vault().request_access(narrow, listed, "x", "").error(), VaultErrorKind::NotFound);

  const std::int64_t hidden = add_login(vault(), "Hidden", "hidden-secret");
  ASSERT_TRUE(vault().add_agent_exception(agent_, hidden, exceptions::ExceptionKind::Never));
  EXPECT_EQ(vault().request_access(agent_, hidden, "x", "").error(), VaultErrorKind::NotFound);

  const std::int64_t archived = add_login(vault(), "Old", "archived-secret");
  ASSERT_TRUE(vault().set_archived(archived, true));
  EXPECT_EQ(vault().request_access(agent_, archived, "x", "").error(), VaultErrorKind::NotFound);

  // The agent can see this item, but its one field is not marked secret, so there is no value to
  // deliver. That makes the request invalid instead of not found.
  const std::int64_t note = insert_item(conn(), "custom", {{"note", "hello", false}});
  EXPECT_EQ(vault().request_access(agent_, note, "x", "").error(), VaultErrorKind::InvalidInput);
}

TEST_F(AccessRequestTest, DenyingTwiceIsNotFoundAndRecordsOneEvent) {
  auto made = vault().request_access(agent_, item_, "x", "");
  ASSERT_TRUE(made);
  // The target can be looked up while the request is open; after the denial the same call gives
  // NotFound.
  auto target = vault().open_request_target(made->first);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, std::pair(agent_, item_));
  ASSERT_TRUE(vault().deny_access_request(made->first));
  EXPECT_EQ(vault().deny_access_request(made->first).error(), VaultErrorKind::NotFound);
  EXPECT_EQ(vault().open_request_target(made->first).error(), VaultErrorKind::NotFound);
  // The failed second denial must not add an event.
  EXPECT_EQ(events("access_denied"), 1);
  // The event's detail holds the agent's name, not its id.
  EXPECT_EQ(query_text(conn(), "SELECT detail FROM item_event WHERE kind = 'access_denied' AND item_id = " +
                                   std::to_string(item_)),
            "claude");
  EXPECT_GT(query_int(conn(), "SELECT decided_at FROM access_request WHERE id = " + std::to_string(made->first)), 0);
}

TEST_F(AccessRequestTest, SeeAllIsFalseForRevokedAndUnknownAgents) {
  EXPECT_TRUE(*vault().agent_sees_all(agent_));
  ASSERT_TRUE(vault().revoke_agent(agent_));
  EXPECT_FALSE(*vault().agent_sees_all(agent_));
  // An id that was never issued is answered like a revoked agent: a successful call saying false,
  // and below an empty catalogue, not an error. Callers cannot use these calls to tell whether an
  // agent exists.
  EXPECT_FALSE(*vault().agent_sees_all(999'999));
  EXPECT_TRUE(vault().catalog_for_agent(agent_)->empty());
  EXPECT_TRUE(vault().catalog_for_agent(999'999)->empty());
}

TEST_F(AccessRequestTest, HostFieldIsNormalisedAndNeverReadFromASecret) {
  // Spaces, letter case, the trailing dot and the port are all normalised away. This is looser
  // than normal_host for request cards, which refuses a trailing dot and keeps a port such as
  // 8443.
  const std::int64_t open = insert_item(conn(), "database", {{"host", " DB.Example.COM.:5432 ", false}});
  // A host stored in a secret field yields success with no value, so the caller sees the same
  // answer as for no host and the secret is not exposed.
  const std::int64_t hidden = insert_item(conn(), "database", {{"host", "db.example.com", true}});
  EXPECT_EQ(*vault().item_host_field(open), "db.example.com");
  EXPECT_EQ(*vault().item_host_field(hidden), std::nullopt);
  EXPECT_EQ(vault().item_host_field(0).error(), VaultErrorKind::InvalidInput);
}

TEST_F(AccessRequestTest, CatalogueShowsOnlyNonSecretDetails) {
  // Being marked non-secret is not enough to be shown. The x_4f5450 field decodes to OTP and is
  // left out, as are the one-time-password link, even behind leading spaces, the blank value and
  // the passkey field. x_41 appears under its decoded label with its value cut from 250 to 200
  // characters, while x_4 and x_zz do not decode and keep their raw names.
  const std::int64_t id = insert_item(conn(), "custom",
                                      {{"x_4f5450", "123456", false},
                                       {"seed", "  otpauth://totp/x?secret=abc", false},
                                       {"x_41", std::string(250, 'v'), false},
                                       {"x_4", "four", false},
                                       {"x_zz", "zz", false},
                                       {"blank", "   ", false},
                                       {"passkey_data", "pk", false},
                                       {"token", "secret-token", true}},
                                      "AAA custom");
  const std::int64_t bare = insert_item(conn(), "api_key", {{"token", "only-secret", true}}, "AAA bare");
  auto catalog = vault().catalog();
  ASSERT_TRUE(catalog);
  auto find = [&](std::int64_t wanted) {
    for (const auto& e : *catalog)
      if (e.id == wanted) return e;
    // Records the failure and returns an empty entry, so the remaining checks run without
    // dereferencing a missing one.
    ADD_FAILURE() << "missing " << wanted;
    return access::CatalogEntry{};
  };
  const access::CatalogEntry custom = find(id);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"A", std::string(200, 'v')}, {"x_4", "four"}, {"x_zz", "zz"}};
  EXPECT_EQ(custom.details, expected);
  EXPECT_EQ(custom.kind, CredentialKind::Custom);
  EXPECT_TRUE(custom.has_binding);  // its one secret field
  const access::CatalogEntry key = find(bare);
  // An item with nothing but a secret is still listed; it shows no details, and has_binding
  // reveals just that something can be delivered.
  EXPECT_TRUE(key.details.empty());
  EXPECT_TRUE(key.has_binding);
}

TEST_F(AccessRequestTest, CatalogueNamesTheFolderPath) {
  auto top = vault().create_folder(std::nullopt, "Work");
  ASSERT_TRUE(top);
  auto sub = vault().create_folder(top->uuid, "Stripe");
  ASSERT_TRUE(sub);
  ASSERT_TRUE(vault().move_items_to_folder(std::vector<std::int64_t>{item_}, sub->uuid));
  auto catalog = vault().catalog_for_agent(agent_);
  ASSERT_TRUE(catalog);
  // Without this flag the test would pass when the item is absent, since the loop would then check
  // nothing.
  bool seen = false;
  for (const auto& e : *catalog) {
    if (e.id != item_) continue;
    seen = true;
    // The path runs from the outermost folder inwards.
    EXPECT_EQ(e.folder, (std::vector<std::string>{"Work", "Stripe"}));
  }
  EXPECT_TRUE(seen);
}

// The scoped cases need a fresh vault each: their liveness depends on the whole policy.
class ScopedAccessRequestTest : public testing::ScopedRequestFixture<testing::VaultTest> {
 protected:
  std::uint64_t scoped_request() {
    const access_request::Card c = testing::scoped_card(vault(), agent_, item_, project_, access_once::now());
    auto made = vault().create_scoped_access_request(c);
    // Throws because the fatal ASSERT macros can be used only in functions returning void, and
    // this one returns the id.
    if (!made) throw std::runtime_error("scoped request refused: " + made.error().to_string());
    return made->first;
  }
  std::string state(std::int64_t id) {
    return query_text(conn(), "SELECT state FROM access_request WHERE id = " + std::to_string(id));
  }
};

TEST_F(ScopedAccessRequestTest, PlainRequestReturnsTheOpenScopedOneAndDenialLeavesAReceipt) {
  const auto scoped = static_cast<std::int64_t>(scoped_request());
  // The open request is found by agent and item, whatever its kind, so a plain ask does not create
  // a second one beside the scoped request.
  auto plain = vault().request_access(agent_, item_, "plain", "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->first, scoped);
  EXPECT_FALSE(plain->second);

  ASSERT_TRUE(vault().deny_access_request(scoped));
  EXPECT_EQ(state(scoped), "denied");
  auto record = vault().query_scoped_access(static_cast<std::uint64_t>(scoped));
  ASSERT_TRUE(record && record->size() == 1);
  ASSERT_TRUE((*record)[0].receipt);
  // A denial made through this vault call is recorded as answered on the Mac. The second attempt
  // below then gives Conflict, where a plain request gives NotFound.
  EXPECT_EQ((*record)[0].receipt->device_kind, access_request::DeviceKind::Mac);
  EXPECT_EQ((*record)[0].receipt->kind, access_request::ReceiptChoice::Deny);
  // An answered scoped request cannot be denied again.
  EXPECT_EQ(vault().deny_access_request(scoped).error(), VaultErrorKind::Conflict);
}

TEST_F(ScopedAccessRequestTest, SwitchingSeeAllOffDeniesPlainRequestsAndDropsScopes) {
  // A second item is needed: a plain and a scoped ask for the same item would share one request,
  // and the two outcomes could not be told apart.
  const std::int64_t other = add_login(vault(), "Other", "other-secret-value");
  auto plain = vault().request_access(agent_, other, "plain", "");
  ASSERT_TRUE(plain);
  const auto scoped = static_cast<std::int64_t>(scoped_request());
  // The remembered scope is written straight to the table. Its filler values do not matter, as the
  // check is that no row remains.
  exec(conn(),
       "INSERT INTO bouncer_scope (agent_id, item_id, item_uuid, project_key, project_label, action_kind, revision, "
       "hosts, answered_on) VALUES (" +
           std::to_string(agent_) + ", " + std::to_string(item_) + ", 'u', 'k', 'l', 'read', 1, '[]', 'this computer')");

  ASSERT_TRUE(vault().set_agent_sees_all(agent_, false));
  EXPECT_EQ(state(plain->first), "denied");
  EXPECT_NE(state(scoped), "denied");  // left to the expiry pass
  EXPECT_EQ(count(conn(), "bouncer_scope"), 0);
  // Requests closed by this switch leave no denial event, unlike those closed through
  // deny_access_request.
  EXPECT_EQ(count(conn(), "item_event WHERE kind = 'access_denied'"), 0);
}

// The notes read in one statement are what the open requests less those with a scoped
// record give, one lookup each: the newest `limit` open requests are taken first.
TEST_F(ScopedAccessRequestTest, OpenNotesLeaveOutScopedAndDecidedRequestsAfterTheLimit) {
  const std::int64_t other = add_login(vault(), "Other", "other-secret-value");
  const std::int64_t second = add_agent(vault(), "codex", true);
  // Creation order is older, denied, scoped, newer. The older and newer requests name the same
  // item but come from different agents, so they stay separate.
  const auto older = vault().request_access(second, other, "older", "");
  const auto denied = vault().request_access(second, item_, "denied", "");
  ASSERT_TRUE(older && denied);
  ASSERT_TRUE(vault().deny_access_request(denied->first));
  (void)scoped_request();
  const std::int64_t third = add_agent(vault(), "t3", true);
  const auto newer = vault().request_access(third, other, "newer", "");
  ASSERT_TRUE(newer);

  // Works out the expected list the slow way, with one scoped lookup per open request, as an
  // independent check on open_notes.
  const auto per_note = [&](std::int64_t limit) {
    std::vector<std::int64_t> ids;
    const auto open = vault().query_requests(std::nullopt, true, limit);
    for (const auto& r : *open) {
      auto found = vault().query_scoped_access(static_cast<std::uint64_t>(r.id));
      if (!found || found->empty()) ids.push_back(r.id);
    }
    return ids;
  };
  // Newest first, the open requests are newer, scoped, older; the denied one is already gone. With
  // limit 2 the first two are taken and the scoped one is then removed, leaving one note. The list
  // is not topped up with the older request, so it can be shorter than the limit.
  const struct {
    std::int64_t limit;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {10, {newer->first, older->first}},
      {2, {newer->first}},  // the scoped one took the second place
      {1, {newer->first}},
      {0, {}},
  };
  for (const auto& c : cases) {
    auto notes = access::open_notes(vault(), c.limit);
    ASSERT_TRUE(notes) << c.limit;
    std::vector<std::int64_t> ids;
    for (const auto& r : *notes) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids) << c.limit;
    EXPECT_EQ(ids, per_note(c.limit)) << c.limit;
  }
  const auto notes = access::open_notes(vault(), 10);
  ASSERT_EQ(notes->size(), 2u);
  EXPECT_EQ(notes->front(), (*vault().query_requests(std::nullopt, true, 1))[0]);  // the same record, field by field
  // A negative limit is an error, while zero is a valid request for an empty list.
  EXPECT_EQ(access::open_notes(vault(), -1).error(), VaultErrorKind::InvalidInput);
}

// An agent limited to a few items must see them even when many other items sort first.
TEST(AccessCatalogue, BoundsTheWholeVaultByTitleButFiltersBeforeBoundingForAnAgent) {
  testing::TestVault tv;
  sql::Connection& c = tv.conn();
  // One transaction around the inserts spares SQLite a separate commit for each of the roughly
  // 1500 items.
  exec(c, "BEGIN");
  for (int i = 0; i < 1500; ++i) {
    char title[16];
    // Gives A0000, a0001, A0002 and so on. Ignoring case, these sort by number; a case-sensitive
    // order would put all capitals first and fail the checks below.
    std::snprintf(title, sizeof title, "%c%04d", i % 2 ? 'a' : 'A', i);
    insert_item(c, "api_key", {{"token", "secret-" + std::to_string(i), true}}, title);
  }
  // Two items with the same title, one of them after every other title.
  const std::int64_t tie_first = insert_item(c, "api_key", {}, "A0000");
  const std::int64_t last = insert_item(c, "api_key", {{"token", "zz-secret", true}}, "zzz");
  exec(c, "COMMIT");

  auto all = tv.vault().catalog();
  ASSERT_TRUE(all);
  // 1502 items exist, so the bound of 1000 must cut the list.
  ASSERT_EQ(all->size(), 1000u);
  EXPECT_EQ((*all)[0].title, "A0000");
  EXPECT_EQ((*all)[1].id, tie_first);  // ties by id
  EXPECT_EQ((*all)[2].title, "a0001");
  // A0000 fills the first two places, which shifts the rest by one: place 999 holds number 998.
  EXPECT_EQ((*all)[999].title, "A0998");

  const std::int64_t agent = add_agent(tv.vault(), "narrow", false);
  // The one item this agent may see sorts last, far beyond the first 1000. Bounding the list
  // before filtering would leave the agent with an empty catalogue.
  ASSERT_TRUE(tv.vault().add_agent_exception(agent, last, exceptions::ExceptionKind::Only));
  auto narrow = tv.vault().catalog_for_agent(agent);
  ASSERT_TRUE(narrow);
  ASSERT_EQ(narrow->size(), 1u);
  EXPECT_EQ((*narrow)[0].id, last);
}


// The catalogue reads every item's fields and bindings in bulk; for each item it must say
// what the per-item binding check says, and list the items in the engine's NOCASE order.
TEST(AccessCatalogue, AgreesWithTheBindingOfEachItemAndTheEnginesOrder) {
  testing::TestVault tv;
  sql::Connection& c = tv.conn();
  const std::string totp = "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV";
  struct Case {
    std::string kind;
    std::vector<testing::TestField> fields;
    // Name of the field in a stored binding row, or none to leave the choice to the default rule.
    std::optional<std::string> stored_field;
    bool bound;
  };
  // Without a stored choice an item is bound when exactly one secret field is usable. Empty
  // values, one-time-password links, fields labelled OTP and passkey fields do not count, so a
  // custom item with one plain secret and a link is bound, but one with two plain secrets is
  // ambiguous. A stored choice settles that ambiguity. If it names an unusable or missing field
  // the item is unbound, with no fallback to a password that would have been chosen by default.
  const std::vector<Case> cases = {
      {"login", {{"username", "u", false}, {"password", "pw", true}}, std::nullopt, true},
      {"login", {{"username", "u", false}}, std::nullopt, false},
      {"login", {{"password", "", true}}, std::nullopt, false},  // an empty value
      {"database", {{"password", totp, true}}, std::nullopt, false},
      {"ssh_key", {{"private_key", "k", true}}, std::nullopt, true},
      {"api_key", {{"token", "t", false}}, std::nullopt, false},  // not a secret field
      {"custom", {{"one", "a", true}}, std::nullopt, true},
      {"custom", {{"one", "a", true}, {"two", "b", true}}, std::nullopt, false},
      {"custom", {{"one", "a", true}, {"seed", totp, true}}, std::nullopt, true},
      {"custom", {{"one", "a", true}, {"x_4f5450", "123456", true}}, std::nullopt, true},
      {"custom", {{"dup", "a", true}, {"dup", "b", true}}, std::nullopt, false},
      {"custom", {{"passkey_key", "k", true}}, std::nullopt, false},
      {"custom", {{"one", "a", true}, {"two", "b", true}}, "two", true},
      {"login", {{"password", "pw", true}, {"code", totp, true}}, "code", false},
      {"login", {{"password", "pw", true}}, "missing", false},
      {"login", {{"passkey_user", "pk", true}}, "passkey_user", false},
      // The first of two fields of one name decides.
      {"custom", {{"k", totp, true}, {"k", "plain", true}}, "k", false},
  };
  using namespace std::string_literals;
  // These titles strain the ordering. NOCASE folds ASCII letters alone, so the two accented
  // letters stay distinct. The bracket and underscore sort before letters folded to lower case but
  // would come after them if folded to upper. Titles differing just in case fall back to id, and
  // the s suffix keeps the bytes after an embedded zero.
  const std::vector<std::string> titles = {"b", "B", "a", "A\x01", "a\0z"s, "a\0b"s, "\xc3\xa9", "\xc3\x89",
                                           "_", "[", "Z", "z0", "Z0", "", "ab", "aB", "Ab"};
  // Titles are paired with cases by index below, so the two lists must grow together.
  ASSERT_EQ(titles.size(), cases.size());
  std::map<std::int64_t, bool> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    const std::int64_t id = insert_item(c, k.kind, k.fields, titles[i]);
    expected[id] = k.bound;
    if (k.stored_field) {
      // One stored binding names its variable; the others take the default name.
      auto stmt = c.prepare(
          "INSERT INTO env_binding (item_id, env_name, field) VALUES (?1, CASE ?2 WHEN 'two' THEN 'TWO_TOKEN' ELSE '' "
          "END, ?2)");
      ASSERT_TRUE(stmt);
      stmt->bind(1, id).bind(2, *k.stored_field);
      ASSERT_TRUE(stmt->run());
    }
  }
  // Must not show up: the size check below expects exactly the items of the table, and the
  // reference query leaves this id out.
  const std::int64_t archived = insert_item(c, "login", {{"password", "pw", true}}, "archived");
  exec(c, "INSERT INTO item_archive (item_id, archived_at) VALUES (" + std::to_string(archived) + ", 1)");

  auto catalog = tv.vault().catalog();
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->size(), cases.size());
  for (const access::CatalogEntry& entry : *catalog) {
    // The flag is checked twice, against the per-item lookup and against the table. Comparing the
    // two implementations alone would miss a mistake they share.
    auto single = agents::process_binding_in(c, entry.id);
    ASSERT_TRUE(single);
    EXPECT_EQ(entry.has_binding, single->has_value()) << entry.title;
    EXPECT_EQ(entry.has_binding, expected.at(entry.id)) << entry.title;
    // An entry without a binding must carry no variable name at all, not an empty one.
    EXPECT_EQ(entry.env_name, *single ? std::optional((*single)->env_name) : std::nullopt) << entry.title;
    auto code = tv.vault().code_field(entry.id);
    EXPECT_EQ(entry.has_code, code && code->has_value()) << entry.title;
  }
  std::vector<std::int64_t> engine_order;
  // SQLite's own sort is the reference, so the catalogue's order is held to the engine's rules,
  // with the id deciding between equal titles.
  auto ordered = c.prepare("SELECT id FROM item WHERE id <> ?1 ORDER BY title COLLATE NOCASE, id");
  ASSERT_TRUE(ordered);
  ordered->bind(1, archived);
  while (*ordered->step()) engine_order.push_back(ordered->column_int(0));
  std::vector<std::int64_t> listed;
  for (const access::CatalogEntry& entry : *catalog) listed.push_back(entry.id);
  EXPECT_EQ(listed, engine_order);
}

}  // namespace
}  // namespace tovrel::vault
