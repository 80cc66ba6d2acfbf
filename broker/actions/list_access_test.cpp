// The access listing of an agent against a real vault with grants, exceptions and a
// connector item.
#include "broker/actions/list_access.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "broker/run/check.hpp"
#include "broker/testing/server_fixture.hpp"
#include "vault/access/custom_label.hpp"
#include "vault/items_store/folders.hpp"

namespace tovrel::broker::decide {
namespace {

using json::Json;

// All tests share one vault, so an agent that sees everything also sees the items of tests that
// ran before. The tests therefore look entries up by id and do not count the catalogue, except
// where an exception narrows it to one.
class ListAccess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vault_ = std::make_unique<testing::BrokerVault>(); }
  static void TearDownTestSuite() { vault_.reset(); }

  // Takes no lock itself. Tests that add items or grants hold the slot in a block around those
  // calls.
  vault::Vault& v() { return *vault_->slot()->vault; }
  // Makes an item with one secret field, whose value is the same everywhere so that a single
  // search finds a leak, and one open field, host. A failed add is recorded and gives 0, because
  // ASSERT cannot be used in a function that returns a value.
  std::int64_t item(std::string title, vault::CredentialKind kind, std::string field) {
    vault::ItemDraft draft;
    draft.title = std::move(title);
    draft.kind = kind;
    draft.fields.push_back(vault::Field{std::move(field), vault::SecretValue(std::string_view("s3cret-value")), true});
    draft.fields.push_back(vault::Field{"host", vault::SecretValue(std::string_view("api.example.test")), false});
    auto added = v().add(std::move(draft));
    EXPECT_TRUE(added.has_value());
    return added ? added->id : 0;
  }
  std::pair<std::int64_t, std::string> agent(std::string name) {
    auto registered = v().register_agent(name);
    // The token is copied out, as the registration result ends with this function.
    return {static_cast<std::int64_t>(registered->agent.id), std::string(registered->token.view())};
  }
  // The result as the agent reads it from the answer line.
  Json listing(const std::string& token) {
    // The handler takes the slot itself, so a test has to close its locked block before it calls
    // this.
    const auto answer = list_access(vault_->slot(), token);
    EXPECT_TRUE(answer.ok) << (answer.error ? answer.error->message : "");
    // Goes through the finished answer line and parses it again. The handler joins its text by
    // hand, so a missing comma or brace would already fail here.
    return Json::parse(agent::wire::write_response(answer)).at("result");
  }
  static inline std::unique_ptr<testing::BrokerVault> vault_;
};

TEST_F(ListAccess, ListsConnectorsRunsAndTheCatalogueWithoutSecrets) {
  const auto [agent_id, token] = agent("lister");
  std::int64_t connector = 0, runnable = 0, hidden = 0;
  {
    std::lock_guard lock(vault_->slot()->mutex);
    // Each item has one part to play: the first gets connector grants, the second a run grant, and
    // the third a run grant that an exception then overrides.
    connector = item("Reports", vault::CredentialKind::ApiKey, "token");
    runnable = item("Deploy key", vault::CredentialKind::ApiKey, "token");
    hidden = item("Hidden key", vault::CredentialKind::ApiKey, "token");
    // Puts every item in reach of the catalogue, so that the hidden one can be missing only
    // because of its exception.
    ASSERT_TRUE(v().set_agent_sees_all(agent_id, true));
    ASSERT_TRUE(v().set_destination(connector, "reporting-api-v0", "https://reports.example.test"));
    ASSERT_TRUE(v().set_grant(agent_id, connector, "get_report_job_status", true));
    // The vault stores this grant although the profile has no such operation. The listing has to
    // leave it out.
    ASSERT_TRUE(v().set_grant(agent_id, connector, "delete_everything", true));
    // Both items get the run grant and no project folder, which is why the entry below shows
    // any_folder as true and project_dir as null.
    auto granted = v().set_exec_grants_for_request(
        agent_id, {static_cast<std::uint64_t>(runnable), static_cast<std::uint64_t>(hidden)}, std::nullopt, true,
        std::nullopt);
    ASSERT_TRUE(granted) << granted.error();
    // Set after the grant and stronger than it: the item must vanish from the runs as well as from
    // the catalogue.
    ASSERT_TRUE(v().add_agent_exception(agent_id, hidden, vault::exceptions::ExceptionKind::Never));
  }
  const Json result = listing(token);
  // Searches the whole answer at once, so the value would be noticed in whichever list it
  // appeared.
  EXPECT_EQ(result.dump().find("s3cret-value"), std::string::npos);
  EXPECT_EQ(result.at("agent"), "lister");
  EXPECT_EQ(result.at("sees_all_credentials"), true);
  // This agent has asked for nothing, so the member is missing and not an empty list.
  EXPECT_FALSE(result.contains("access_requests"));
  EXPECT_EQ(result.at("note"), std::string(kCatalogNote));

  ASSERT_EQ(result.at("items").size(), 1u);
  const Json& listed = result.at("items")[0];
  EXPECT_EQ(listed.at("item_id"), connector);
  EXPECT_EQ(listed.at("profile"), "reporting-api-v0");
  ASSERT_EQ(listed.at("operations").size(), 1u);  // the unknown operation is left out
  EXPECT_EQ(listed.at("operations")[0].at("name"), "get_report_job_status");

  // Two items were granted, but the hidden one is dropped, so one entry remains.
  ASSERT_EQ(result.at("process_access").size(), 1u);
  const Json& run = result.at("process_access")[0];
  EXPECT_EQ(run.at("item_id"), runnable);
  EXPECT_EQ(run.at("any_folder"), true);
  EXPECT_EQ(run.at("project_dir"), nullptr);
  // The binding has no list of hosts, so the variable gets the credential itself and no
  // placeholder.
  EXPECT_EQ(run.at("env_holds"), "the real value");

  // Looks at every entry and asserts after the loop, because the place of an entry depends on what
  // other tests have stored.
  bool saw_hidden = false;
  for (const Json& entry : result.at("catalog")) {
    saw_hidden = saw_hidden || entry.at("item_id") == hidden;
    if (entry.at("item_id") == runnable) {
      EXPECT_EQ(entry.at("access"), "can_use");
      // Compares the whole object: the open field host is there, and the secret field is absent,
      // its label included.
      EXPECT_EQ(entry.at("details"), (Json{{"host", "api.example.test"}}));
      EXPECT_TRUE(entry.contains("env_name"));
    }
  }
  EXPECT_FALSE(saw_hidden);
}

TEST_F(ListAccess, AnOnlyListLimitsTheAgentEvenWhenItSeesAll) {
  const auto [agent_id, token] = agent("limited");
  std::int64_t listed = 0;
  {
    std::lock_guard lock(vault_->slot()->mutex);
    listed = item("Only this", vault::CredentialKind::ApiKey, "token");
    // Exists to be left out. Without it the test could pass even if the exception had no effect.
    item("Not this", vault::CredentialKind::ApiKey, "token");
    ASSERT_TRUE(v().set_agent_sees_all(agent_id, true));
    // The agent now has the setting to see everything and a list that allows one item. The list
    // must win.
    auto only = v().add_agent_exception(agent_id, listed, vault::exceptions::ExceptionKind::Only);
    ASSERT_TRUE(only) << only.error();
  }
  const Json result = listing(token);
  // The setting is still on in the vault, but the answer reports what holds in effect.
  EXPECT_EQ(result.at("sees_all_credentials"), false);
  // The exact count works here because the list shuts out the items of the other tests too.
  ASSERT_EQ(result.at("catalog").size(), 1u);
  EXPECT_EQ(result.at("catalog")[0].at("item_id"), listed);
}

TEST_F(ListAccess, ACodeFieldIsListedWithItsCodeVariableWithoutItsSeed) {
  const auto [agent_id, token] = agent("coder");
  std::int64_t with_code = 0, two_codes = 0;
  {
    std::lock_guard lock(vault_->slot()->mutex);
    // Adds an item whose fields are all marked secret. As in the fixture's own helper, a failed
    // add gives 0, which matches no entry below.
    const auto add = [&](std::string title, std::vector<std::pair<std::string, std::string_view>> fields) {
      vault::ItemDraft draft;
      draft.title = std::move(title);
      for (auto& [name, value] : fields) draft.fields.push_back(vault::Field{name, vault::SecretValue(value), true});
      auto added = v().add(std::move(draft));
      EXPECT_TRUE(added.has_value());
      return added ? added->id : 0;
    };
    // One item has a password and one code field, the other has two code fields, so that it is
    // unclear which code would be meant.
    with_code = add("Shop", {{"password", "s3cret-value"}, {"totp", "otpauth://totp/Shop?secret=JBFHX9CSUMMI2IFV"}});
    two_codes = add("Two codes", {{"a", "otpauth://totp/A?secret=JBFHX9CSUMMI2IFV"},
                                  {"b", "otpauth://totp/B?secret=JBFHX9CSUMMI2IFV"}});
    ASSERT_TRUE(v().set_agent_sees_all(agent_id, true));
  }
  const Json result = listing(token);
  // The seed is more than a code, since whoever has it can make every later code. It must not
  // appear, although the entry says that a code exists.
  EXPECT_EQ(result.dump().find("JBFHX9CSUMMI2IFV"), std::string::npos);
  // Counts the two items when they are met. Without it the test would pass if neither were in the
  // catalogue.
  int seen = 0;
  for (const Json& entry : result.at("catalog")) {
    if (entry.at("item_id") == with_code) {
      ++seen;
      EXPECT_EQ(entry.at("has_code"), true);
      // The variable is made from the item's id: item 7 would get TOVREL_ITEM_7_OTP.
      EXPECT_EQ(entry.at("code_env_name"), fmt::format("TOVREL_ITEM_{}_OTP", with_code));
    } else {
      // Two code fields make none usable; an item without one has no code variable.
      if (entry.at("item_id") == two_codes) ++seen;
      EXPECT_EQ(entry.at("has_code"), false);
      EXPECT_FALSE(entry.contains("code_env_name"));
    }
  }
  EXPECT_EQ(seen, 2);
}

// The catalogue as a document, member by member, which the listing wrote before it wrote
// its text straight from the vault's records.
Json catalogue_as_document(const std::vector<vault::access::CatalogEntry>& entries) {
  Json out = Json::array();
  for (const auto& entry : entries) {
    Json details = Json::object();
    // Assigning by name lets a later field replace an earlier one with the same label, which is
    // the rule the text writer reaches by sorting and skipping.
    for (const auto& [name, value] : entry.details) details[name] = value;
    Json object{{"access", entry.has_binding ? "can_use" : "needs_field"},
                {"details", std::move(details)},
                {"folder", entry.folder},
                {"has_code", entry.has_code},
                {"item_id", entry.id},
                {"item_name", entry.title},
                {"kind", std::string(vault::kind_text(entry.kind))}};
    // The optional members are added last and still land in their place, because the comparison
    // relies on the document keeping its members in name order.
    if (entry.has_code) object["code_env_name"] = run::code_variable(static_cast<std::uint64_t>(entry.id));
    if (entry.has_binding && entry.env_name) object["env_name"] = *entry.env_name;
    out.push_back(std::move(object));
  }
  return out;
}

// Items whose texts need every escape, with codes, bindings, folders and repeated labels:
// the written catalogue and the whole answer line must be the bytes of their documents.
TEST_F(ListAccess, TheWrittenAnswerIsTheTextOfItsDocument) {
  const auto [agent_id, token] = agent("writer");
  {
    std::lock_guard lock(vault_->slot()->mutex);
    // One row per item to store. The secret is a view, which holds because each row is filled from
    // string literals.
    struct Odd {
      std::string title;
      vault::CredentialKind kind;
      std::vector<std::pair<std::string, std::string>> open_fields;
      std::string_view secret;
      // The default suits most rows. Those of a login or a database name "password" instead.
      std::string secret_field = "token";
    };
    // Custom labels are stored hex-encoded, so two fields can show under one label.
    const auto label = [](std::string_view text) { return vault::access::custom_field_name(text); };
    // Each row aims at a different risk: two fields that show as "host", control characters and a
    // line separator, labels that themselves need escapes, text beyond ASCII, a code seed, an item
    // without a secret, and one with many fields.
    const std::vector<Odd> odd = {
        {"Quote \" and back\\slash", vault::CredentialKind::ApiKey, {{"host", "a.example"}, {label("host"), "b.example"}}, "s3cret-value"},
        {"Line\u2028separator\u00a0and\x7f", vault::CredentialKind::Login,
         {{"username", "me\"@x\ttab\nline\x01\x1f"}, {label("Zeta"), "z"}, {label("alpha"), "a"}, {label("\x01\"\\"), "\b\f\r."}},
         "s3cret-value", "password"},
        {"Caf\u00e9 \u2615 \U0001d11e </script>", vault::CredentialKind::Database,
         {{label("\u00e9tiquette"), "\u00e9"}, {label("B"), "b"}, {label("b"), "\\"}, {"host", "db.example"},
          {"database", "main"}, {"username", "admin"}, {"port", "5432"}},
         "s3cret-value", "password"},
        {"Seeded", vault::CredentialKind::Custom, {{"note", "{\"json\":[1]}"}}, "otpauth://totp/S?secret=JBFHX9CSUMMI2IFV"},
        {"No secret at all", vault::CredentialKind::Custom, {{"url", "https://x.example/?a=1&b=2"}}, ""},
        {"Many fields", vault::CredentialKind::Custom, {}, "s3cret-value"},
    };
    // Keeps the ids in the order of the rows, so ids[0] is the title with the quote, ids[1] the
    // one with the line separator and ids[2] the database. The bindings, folders and grants below
    // rely on that.
    std::vector<std::int64_t> ids;
    for (const Odd& item : odd) {
      vault::ItemDraft draft;
      draft.title = item.title;
      draft.kind = item.kind;
      for (const auto& [name, value] : item.open_fields) draft.fields.push_back(vault::Field{name, vault::SecretValue(value), false});
      // More labels than the writer sorts without a list of its own, in falling order.
      for (int n = 0; item.open_fields.empty() && n < 30; ++n) {
        // Runs from f29 = v0 down to f00 = v29. That makes 30 labels, above the 16 that the writer
        // keeps in its inline array, and in the reverse of the order they must be written in.
        draft.fields.push_back(vault::Field{label(fmt::format("f{:02}", 29 - n)), vault::SecretValue(fmt::format("v{}", n)), false});
      }
      // The row without a secret gets no secret field at all, which gives the entry that has no
      // binding.
      if (!item.secret.empty()) draft.fields.push_back(vault::Field{item.secret_field, vault::SecretValue(item.secret), true});
      auto added = v().add(std::move(draft));
      ASSERT_TRUE(added) << item.title << ": " << added.error().to_string();
      ids.push_back(added->id);
    }
    // One binding has no hosts and the next is limited to one, so the run list gets both forms of
    // env_holds.
    ASSERT_TRUE(v().set_env_binding_with(ids[0], "QUOTED_KEY", "token", std::nullopt));
    ASSERT_TRUE(v().set_env_binding_with(ids[1], "", "password", std::vector<std::string>{"api.example.test"}));
    auto top = v().create_folder(std::nullopt, "Work \"x\"");
    ASSERT_TRUE(top);
    // A folder inside a folder gives a path of two names, so the comma between them is written as
    // well. Both names need escapes or hold text beyond ASCII.
    auto sub = v().create_folder(top->uuid, "Sub\\folder \u00e9");
    ASSERT_TRUE(sub);
    ASSERT_TRUE(v().move_items_to_folder(std::vector<std::int64_t>{ids[0], ids[2]}, sub->uuid));
    ASSERT_TRUE(v().move_items_to_folder(std::vector<std::int64_t>{ids[1]}, top->uuid));
    ASSERT_TRUE(v().set_agent_sees_all(agent_id, true));
    ASSERT_TRUE(v().set_destination(ids[2], "reporting-api-v0", "https://reports.example.test"));
    // The destination and this grant together put the item in the connector list. Either of them
    // alone would leave it out.
    ASSERT_TRUE(v().set_grant(agent_id, ids[2], "get_report_job_status", true));
    ASSERT_TRUE(v().set_exec_grants_for_request(agent_id, {static_cast<std::uint64_t>(ids[0]), static_cast<std::uint64_t>(ids[1])},
                                                std::nullopt, true, std::nullopt));
    // An open request makes the answer begin with access_requests and not with agent, the other of
    // the two ways the text can start.
    auto requested = v().request_access(agent_id, ids[2], "to read \"it\"", "");
    ASSERT_TRUE(requested) << requested.error().to_string();
  }

  // Filled under the lock and used after it, because the handler called further down needs the
  // slot.
  std::vector<vault::access::CatalogEntry> entries;
  {
    std::lock_guard lock(vault_->slot()->mutex);
    entries = *v().catalog_for_agent(agent_id);
  }
  // The fixture reaches what the writer must get right.
  const auto any = [&](auto has) { return std::any_of(entries.begin(), entries.end(), has); };
  // These checks guard the data and not the writer. If the vault stopped giving such entries, the
  // comparison below would still pass but would no longer test the cases.
  EXPECT_TRUE(any([](const auto& e) { return e.has_code; }));
  EXPECT_TRUE(any([](const auto& e) { return e.env_name == "QUOTED_KEY"; }));
  EXPECT_TRUE(any([](const auto& e) { return !e.has_binding; }));
  EXPECT_TRUE(any([](const auto& e) { return e.folder.size() == 2; }));
  // The two fields labelled host have to arrive next to each other and both still present, so that
  // dropping the earlier one is the writer's work.
  EXPECT_TRUE(any([](const auto& e) { return e.details.size() >= 2 && e.details[0].first == e.details[1].first; }));
  EXPECT_TRUE(any([](const auto& e) { return e.details.size() == 30; }));

  // Written as text, against the document written by the wire's wiped writer.
  json::TextWriter written;
  write_catalog(written, entries);
  json::SecretWriter document;
  agent::wire::write_json(document, catalogue_as_document(entries));
  // Compares bytes and not parsed documents, so order, spacing and the way each character is
  // escaped have to agree too.
  EXPECT_EQ(written.take(), document.take().view());

  // The whole line: its text read back and written by the wire's generic writer gives the
  // same bytes, so its members ascend, none repeats and every text is escaped alike.
  const auto answer = list_access(vault_->slot(), token);
  ASSERT_TRUE(answer.ok);
  const std::string line = agent::wire::write_response(answer);
  const Json parsed = Json::parse(line);
  // Shows that the three optional or filtered lists have content before the line is compared: the
  // request, one connector item and the two run grants.
  EXPECT_TRUE(parsed.at("result").contains("access_requests"));
  EXPECT_EQ(parsed.at("result").at("items").size(), 1u);
  EXPECT_EQ(parsed.at("result").at("process_access").size(), 2u);
  // Parsing drops repeated members, so writing the document again gives a shorter line if the text
  // had one. A different order or escape changes the bytes as well.
  EXPECT_EQ(agent::wire::write_response(agent::wire::WireResponse::success(parsed.at("result"))), line);
  EXPECT_EQ(line.find("s3cret-value"), std::string::npos);
  EXPECT_EQ(line.find("JBFHX9CSUMMI2IFV"), std::string::npos);
}

TEST_F(ListAccess, RefusesALockedVaultAndAnUnknownToken) {
  // The vault is open here, so the refusal is about the token.
  EXPECT_EQ(list_access(vault_->slot(), "tvl_agent_nobody").error->code, "unauthenticated");
  vault_->lock();
  // The token is valid, and the answer is still vault_locked, because the handler looks at the
  // vault before it looks at the token.
  EXPECT_EQ(list_access(vault_->slot(), vault_->token()).error->code, "vault_locked");
  // Opens the shared vault again for whatever test runs next. The checks above use EXPECT, which
  // does not leave the test, so this line is reached even when one fails.
  vault_->unlock();
}

}  // namespace
}  // namespace tovrel::broker::decide
