// Generating and saving agent credentials against a real vault: the stored item, the
// answer without the value, repeated values, detection and the hourly limit.
#include "broker/actions/credentials.hpp"

#include <gtest/gtest.h>

#include "broker/actions/agent_items.hpp"
#include "broker/testing/server_fixture.hpp"

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace tovrel::broker::decide {
namespace {

namespace wire = agent::wire;
namespace fs = std::filesystem;
using json::Json;

// The vault is shared by the tests of a suite, but each test registers its own agent. Ownership
// and the count of the hourly limit therefore start fresh, although items that earlier tests
// stored are still in the vault.
class AgentCredentials : public ::testing::Test {
 protected:
  // The fixtures that derive from this one are suites of their own and inherit these two
  // functions, so the shared pointer is filled and emptied once for each suite, not once for the
  // whole program.
  static void SetUpTestSuite() { vault_ = std::make_unique<testing::BrokerVault>(); }
  static void TearDownTestSuite() { vault_.reset(); }
  void SetUp() override {
    context_.vault = vault_->slot();
    // Held while the test talks to the vault directly. It ends with this function, because the
    // handlers under test take the slot themselves.
    std::lock_guard lock(vault_->slot()->mutex);
    auto agent = vault_->slot()->vault->register_agent("maker " + std::to_string(++agents_));
    // Copied into a string of the fixture, since the registration result that holds the token ends
    // with this function.
    token_ = std::string(agent->token.view());
  }
  // Without a name the request leaves the name unset, so a test can also cover a value saved with
  // nothing but itself.
  WireResponse save(std::string value, std::optional<std::string> name = std::nullopt) {
    wire::SaveCredential action;
    action.value = wire::AgentSecret(std::string_view(value));
    action.name = std::move(name);
    return save_credential(context_, token_, action);
  }
  // An absent length stays absent in the request, which leaves the choice to the handler.
  WireResponse generate(std::string name, std::optional<std::uint32_t> length = std::nullopt) {
    wire::GenerateCredential action;
    action.name = std::move(name);
    action.length = length;
    return generate_credential(context_, token_, action);
  }

  static inline std::unique_ptr<testing::BrokerVault> vault_;
  // Not reset between suites, so the names go on as "maker 1", "maker 2" and no two registrations
  // share one.
  static inline int agents_ = 0;
  // Built anew for each test with the fixture object, so a question timeout that one test shortens
  // does not reach the next.
  BrokerContext context_;
  std::string token_;
};

TEST_F(AgentCredentials, AGeneratedValueIsStoredAndNeverReturned) {
  const WireResponse answer = generate("stripe key", 40);
  ASSERT_TRUE(answer.ok) << answer.error->message;
  const Json& result = *answer.result;
  EXPECT_EQ(result.at("created"), true);
  EXPECT_EQ(result.at("name"), "stripe key");
  // The variable comes from the name, as no variable was asked for: "stripe key" becomes
  // STRIPE_KEY.
  EXPECT_EQ(result.at("env_name"), "STRIPE_KEY");
  EXPECT_EQ(result.at("env_holds"), "the real value");
  // Taken only now that the handler has returned, because generating takes the same slot.
  std::lock_guard lock(vault_->slot()->mutex);
  // A generated value lies in the field "secret" of the new item, and the answer's item_id is the
  // way to it.
  auto value = vault_->slot()->vault->reveal(result.at("item_id").get<std::int64_t>(), "secret");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->size(), 40u);
  // Searches the whole answer text for the real value, so it would be found in whichever member it
  // appeared.
  EXPECT_EQ(answer.result->dump().find(value->view()), std::string::npos);
}

TEST_F(AgentCredentials, SavingTheSameValueTwiceReturnsTheFirstItem) {
  // 4 characters of prefix and 36 letters make a token of 40 characters.
  const std::string token = "ghp_" + std::string(36, 'a');
  const WireResponse first = save(token);
  ASSERT_TRUE(first.ok) << first.error->message;
  const WireResponse again = save(token);
  ASSERT_TRUE(again.ok);
  // The second save still succeeds. The false flag and the equal item_id tell the agent that it
  // got the item it already had.
  EXPECT_EQ(again.result->at("created"), false);
  EXPECT_EQ(again.result->at("item_id"), first.result->at("item_id"));
}

TEST_F(AgentCredentials, SavedValuesAreCheckedBeforeStoring) {
  // Three spaces count as no value at all, not as a value of three bytes.
  EXPECT_EQ(save("   ").error->message, "The value is empty. Nothing was saved.");
  // Two lines of the form NAME=value are recognised as two credentials. Only the start of the
  // message is compared, so the rest of its wording may change.
  EXPECT_TRUE(save("A=one-value-xyz\nB=second-value-xyz\n").error->message.starts_with("The value holds 2 credentials"));
  // The value "abcd-secret" stands inside the name "my abcd-secret key". A name appears in answers
  // and listings, so accepting it would show the value there.
  EXPECT_EQ(save("abcd-secret", "my abcd-secret key").error->message, "The name must not contain the value.");
  EXPECT_EQ(generate("").error->message, "The name must have 1 to 128 bytes.");
  // A length of 8 is refused, while the 40 of the first test is accepted.
  EXPECT_EQ(generate("x", 8).error->code, "invalid_request");
}

TEST_F(AgentCredentials, TheEleventhCredentialInAnHourIsRefused) {
  // The numbers 0 to 9 give ten credentials with different names. All must pass, whatever earlier
  // tests stored for other agents, so the eleventh is the first refusal.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(generate("key " + std::to_string(i)).ok) << i;
  const WireResponse refused = generate("one too many");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error->code, "too_many_items");
}

TEST_F(AgentCredentials, AnAgentChangesOnlyItsOwnCredentials) {
  const WireResponse made = generate("rotating key");
  ASSERT_TRUE(made.ok);
  const auto id = made.result->at("item_id").get<std::uint64_t>();
  // Reads the stored value under a lock of its own and returns a copy, so it can be called between
  // two handler calls without holding the slot over either.
  auto value_of = [&] {
    std::lock_guard lock(vault_->slot()->mutex);
    return std::string(vault_->slot()->vault->reveal(static_cast<std::int64_t>(id), "secret")->view());
  };
  const std::string before = value_of();

  wire::UpdateCredential update;
  update.item_id = id;
  // An empty spec asks for a new random value and leaves its length and characters to the handler.
  update.generate = wire::GenerateSpec{};
  const WireResponse updated = update_credential(context_, token_, update);
  ASSERT_TRUE(updated.ok) << updated.error->message;
  EXPECT_EQ(updated.result->at("updated"), true);
  EXPECT_NE(value_of(), before);
  const std::string generated = value_of();
  // The request still carries generate from above, so it now asks for two things that exclude each
  // other.
  update.extract = wire::ExtractLine{1};
  EXPECT_EQ(update_credential(context_, token_, update).error->message,
            "extract is for a command or a file, not generate.");
  EXPECT_EQ(value_of(), generated) << "a refused update changes nothing";
  // Removed so that the request is valid again. The refusal further down can then come only from
  // who owns the item.
  update.extract.reset();

  wire::DescribeCredential describe;
  describe.item_id = id;
  describe.env_name = "ROTATING_KEY_2";
  const WireResponse described = describe_credential(context_, token_, describe);
  ASSERT_TRUE(described.ok) << described.error->message;
  EXPECT_EQ(described.result->at("env_name"), "ROTATING_KEY_2");
  // Names an item but nothing to change about it, which is refused instead of counting as a change
  // without effect.
  EXPECT_EQ(describe_credential(context_, token_, wire::DescribeCredential{id, {}, {}, {}, {}}).error->code,
            "invalid_request");

  // An item the owner made is not the agent's to change.
  std::int64_t owners = 0;
  {
    // The block ends the lock before the next handler call needs the slot.
    std::lock_guard lock(vault_->slot()->mutex);
    vault::ItemDraft draft;
    draft.title = "Owner's key";
    draft.fields.push_back(vault::Field{"secret", vault::SecretValue(std::string_view("owner-value-1")), true});
    // Added straight to the vault with no agent involved, which is what makes it the owner's item.
    owners = vault_->slot()->vault->add(std::move(draft))->id;
  }
  // The same two requests that were accepted for the agent's own item now name the owner's, so the
  // item is the only difference.
  update.item_id = static_cast<std::uint64_t>(owners);
  EXPECT_EQ(update_credential(context_, token_, update).error->code, "not_owner");
  describe.item_id = static_cast<std::uint64_t>(owners);
  EXPECT_EQ(describe_credential(context_, token_, describe).error->code, "not_owner");
}

class AskOwner : public AgentCredentials {
 protected:
  WireResponse ask(std::string name) {
    wire::AskOwnerForCredential action;
    action.name = std::move(name);
    action.purpose = "deploy the site";
    return ask_owner_for_credential(context_, token_, action);
  }
  // Gives the id of the first open request with this name, or 0 when there is none. It takes the
  // slot itself, so the caller must not hold it.
  std::int64_t open_request_of(const std::string& name) {
    std::lock_guard lock(vault_->slot()->mutex);
    auto open = vault_->slot()->vault->query_credential_requests(vault::agent_items::RequestClause::Open);
    for (const auto& request : *open) {
      if (request.name == name) return request.id;
    }
    return 0;
  }
};

TEST_F(AskOwner, AnUnansweredRequestStaysOpenAndIsJoinedByTheSameAsk) {
  // Nobody answers in this test, so the short wait keeps each ask to about 50 ms.
  context_.question_timeout = std::chrono::milliseconds(50);
  const WireResponse first = ask("staging database");
  ASSERT_FALSE(first.ok);
  EXPECT_EQ(first.error->code, "waiting");
  const std::int64_t id = open_request_of("staging database");
  ASSERT_GT(id, 0);
  EXPECT_NE(first.error->message.find("Request " + std::to_string(id) + " stays open"), std::string::npos);
  EXPECT_EQ(ask("staging database").error->code, "waiting");
  // The same id after the second ask shows that it joined the open request.
  EXPECT_EQ(open_request_of("staging database"), id);
}

TEST_F(AskOwner, TheOwnersSavedItemIsTheAnswerAndADismissalHolds) {
  context_.question_timeout = std::chrono::seconds(20);
  // The ask below blocks this thread until the owner answers, so the owner has to act from another
  // one.
  std::thread owner([&] {
    std::int64_t id = 0;
    // Polls until the request appears, for about 10 seconds at most (2000 rounds of 5 ms), which
    // is within the 20 seconds that the ask waits.
    for (int i = 0; i < 2000 && id == 0; ++i) {
      id = open_request_of("mail api key");
      if (id == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto value = agent_items::detected(SecretText(std::string_view("mk_0123456789abcdefghijkl")), "mail api key");
    std::lock_guard lock(vault_->slot()->mutex);
    // A failed assertion here leaves only this lambda. The ask then runs into its timeout, and the
    // test fails on its answer.
    ASSERT_TRUE(vault_->slot()->vault->save_for_request(id, std::span(&*value, 1), std::nullopt).has_value());
  });
  const WireResponse saved = ask("mail api key");
  // Joined before the first assertion that can leave the test, because destroying a thread that is
  // still joinable ends the program.
  owner.join();
  ASSERT_TRUE(saved.ok) << saved.error->message;
  EXPECT_EQ(saved.result->at("created"), true);
  EXPECT_EQ(saved.result->dump().find("mk_0123456789abcdefghijkl"), std::string::npos);

  // Back to a short wait, as the next request is meant to go unanswered.
  context_.question_timeout = std::chrono::milliseconds(50);
  ASSERT_EQ(ask("push token").error->code, "waiting");
  const std::int64_t push = open_request_of("push token");
  {
    std::lock_guard lock(vault_->slot()->mutex);
    ASSERT_TRUE(vault_->slot()->vault->settle_credential_request(push, true, 0));
  }
  // After the dismissal the same ask is answered at once with that decision and not with
  // "waiting".
  EXPECT_EQ(ask("push token").error->code, "dismissed");
}

TEST(EnvFromName, MakesAVariableNameOrNone) {
  EXPECT_EQ(agent_items::env_from_name("stripe key"), std::string("STRIPE_KEY"));
  // A variable name cannot begin with a digit, so an underscore goes in front.
  EXPECT_EQ(agent_items::env_from_name("2fa code"), std::string("_2FA_CODE"));
  // Nothing in this name can be part of a variable, so there is none.
  EXPECT_EQ(agent_items::env_from_name("--!!"), std::nullopt);
  // This would become PATH, a name that the shell and every started program depend on, so none is
  // given.
  EXPECT_EQ(agent_items::env_from_name("path"), std::nullopt);
}

// With an alphabet of two letters, any character from elsewhere shows up at once among the 128. A
// length of 0 gives no value, not an empty one.
TEST(GenerateValue, DrawsOnlyFromTheAlphabet) {
  const auto value = agent_items::generate_value(128, "ab");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->size(), 128u);
  EXPECT_EQ(value->view().find_first_not_of("ab"), std::string_view::npos);
  EXPECT_FALSE(agent_items::generate_value(0, "ab").has_value());
}

class CaptureCredential : public AgentCredentials {
 protected:
  void SetUp() override {
    // The override replaces the base version, so the vault slot and the agent's token have to be
    // set up by this call.
    AgentCredentials::SetUp();
    context_.approvals = std::make_shared<approvals::ApprovalQueue>();
    context_.question_timeout = std::chrono::seconds(20);
    // Resolved because the folder for temporary files may lie behind a symbolic link, and a test
    // compares the path in the owner's question with this one.
    project_ = fs::canonical(work_.path());
    fs::create_directories(project_ / ".git");
    const fs::path script = project_ / "print-token.sh";
    // The stream is a temporary that closes at the end of this statement. The script has to be
    // closed before it runs, as Linux refuses to execute a file that is open for writing.
    std::ofstream(script) << "#!/bin/sh\necho 'Token: tkn_abcdefghijklmnopqrstuvwx'\n";
    ::chmod(script.c_str(), 0700);
  }
  void TearDown() override { context_.approvals->close(); }
  WireResponse capture(std::vector<std::string> command, std::optional<std::string> cwd) {
    wire::CaptureCredential action;
    action.name = "deploy token";
    action.command = std::move(command);
    action.cwd = std::move(cwd);
    // The script prints "Token: tkn_...", so the text after the label is the value to store.
    action.extract = wire::ExtractAfter{"Token:"};
    return capture_credential(context_, token_, action);
  }
  tovrel::testing::TempDir work_;
  fs::path project_;
};

TEST_F(CaptureCredential, AnUnknownCommandRunsOnlyAfterTheOwnerAllowsIt) {
  {
    // The block ends this owner before the second one is set on the same queue, so each question
    // meets one owner with one answer.
    testing::ScriptedOwner owner(context_.approvals, testing::ScriptedOwner::Answer::Deny);
    EXPECT_EQ(capture({"./print-token.sh"}, project_.string()).error->code, "approval_denied");
    EXPECT_TRUE(owner.answered());
  }
  testing::ScriptedOwner owner(context_.approvals, testing::ScriptedOwner::Answer::Approve);
  const WireResponse answer = capture({"./print-token.sh"}, project_.string());
  ASSERT_TRUE(owner.answered());
  // The agent wrote "./print-token.sh", but the question shows the absolute path, so the owner
  // sees which file would run.
  EXPECT_EQ(owner.question().command.front(), (project_ / "print-token.sh").string());
  ASSERT_TRUE(answer.ok) << answer.error->message;
  EXPECT_EQ(answer.result->at("created"), true);
  EXPECT_EQ(answer.result->dump().find("tkn_abcdefghijklmnopqrstuvwx"), std::string::npos);
  std::lock_guard lock(vault_->slot()->mutex);
  auto details = vault_->slot()->vault->details(answer.result->at("item_id").get<std::int64_t>());
  ASSERT_TRUE(details.has_value());
  EXPECT_EQ(details->title, "deploy token");
}

TEST_F(CaptureCredential, RefusedBeforeAnythingRuns) {
  // The command is relative, so without a folder there is nothing to resolve it against.
  EXPECT_EQ(capture({"./print-token.sh"}, std::nullopt).error->message,
            "A capture command needs the cwd: the absolute folder where it runs.");
  // The folder is valid here, so the refusal is about the command, which reads from the macOS
  // keychain.
  EXPECT_EQ(capture({"security", "find-generic-password"}, project_.string()).error->code, "capture_refused");
  wire::CaptureCredential both;
  // A command and a file are two sources for one value, and a request may name only one.
  both.command = std::vector<std::string>{"gh"};
  both.file = "/etc/hostname";
  EXPECT_EQ(capture_credential(context_, token_, both).error->code, "invalid_request");
  // No question reached the owner in any of the three cases.
  EXPECT_TRUE(context_.approvals->pending().empty());
}

}  // namespace
}  // namespace tovrel::broker::decide
