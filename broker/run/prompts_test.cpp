// The user prompt store: replacement rules, the choice of a run's prompt, and the check
// against the host transcript on disk.
#include "broker/run/prompts.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "broker/testing/server_fixture.hpp"

namespace tovrel::broker::prompts {
namespace {

namespace fs = std::filesystem;
namespace wire = agent::wire;

// Entries and lookups share this epoch; an entry from another one would not be considered.
const vault::Epoch kEpoch{1};

// An entry of agent 7 without a transcript path, so resolve falls back to the agent's own text
// unless a test sets a path.
Entry entry(std::string prompt, std::optional<std::string> session, fs::path cwd, Clock::time_point at) {
  Entry e;
  e.host = "claude-code";
  e.cwd = std::move(cwd);
  e.prompt = std::move(prompt);
  e.host_session = std::move(session);
  e.received = at;
  e.agent_id = 7;
  e.vault_epoch = kEpoch;
  return e;
}

// The store's only transcript root is the temporary folder, so files written by transcript() pass
// the location check.
class Store : public ::testing::Test {
 protected:
  tovrel::testing::TempDir root_;
  // Has to be declared after root_, since members are initialized in order and this one reads its
  // path.
  PromptStore store_{{root_.path()}};
  Clock::time_point t0_ = Clock::now();

  fs::path transcript(const std::string& name, const std::vector<std::string>& lines) {
    const fs::path path = root_ / name;
    std::ofstream out(path);
    for (const auto& line : lines) out << line << "\n";
    return path;
  }
};

// The second prompt replaces the first although its folder differs, because with sessions on both
// sides only the session counts.
TEST_F(Store, ANewerPromptReplacesTheSameSessionOrFolder) {
  store_.store(entry("one", "s1", "/work/a", t0_));
  store_.store(entry("two", "s1", "/work/b", t0_));
  EXPECT_EQ(store_.size(), 1u);
  // Has no session, so it does not replace "two"; "four" then replaces it, as the trailing slash
  // makes no difference to the folder. The store holds "two" and "four".
  store_.store(entry("three", std::nullopt, "/work/a", t0_));
  store_.store(entry("four", std::nullopt, "/work/a/", t0_));
  EXPECT_EQ(store_.size(), 2u);
  store_.store(entry("five", std::nullopt, "/work/c", t0_));
  EXPECT_EQ(store_.size(), 3u);
}

// Both prompts come from agent 7 in one folder, and the foreign one is a second newer. The lookup
// still settles on "s1" and only raises the flag.
TEST_F(Store, TheRunsSessionWinsAndANewerForeignPromptMakesItAmbiguous) {
  store_.store(entry("mine", "s1", "/work/a", t0_));
  store_.store(entry("theirs", "s2", "/work/a", t0_ + std::chrono::seconds(1)));
  const Resolved resolved = store_.resolve(7, kEpoch, std::string("s1"), "/work/a", std::string("agent says"));
  // Without a transcript the hook prompt is not trusted; the agent's account is used.
  EXPECT_EQ(resolved.request, "agent says");
  EXPECT_EQ(resolved.text, "from the agent (no verified hook task)");
  EXPECT_EQ(resolved.flags, std::vector<std::string>{"hook_ambiguous"});

  // Without a session the folder decides: "/work/a/sub" lies inside the folder of both entries,
  // and their two sessions make the match ambiguous.
  const Resolved without = store_.resolve(7, kEpoch, std::nullopt, "/work/a/sub", std::nullopt);
  EXPECT_EQ(without.flags, std::vector<std::string>{"hook_ambiguous"});
  // Agent 8 has stored nothing, so the prompts of agent 7 stay out of its lookup, and its own text
  // comes back trimmed.
  const Resolved nobody = store_.resolve(8, kEpoch, std::string("s1"), "/work/a", std::string(" asked "));
  EXPECT_EQ(nobody.request, "asked");
  EXPECT_EQ(nobody.text, "from the agent, no hook request for this host session");
}

// The search passes over the meta line and the assistant's line at the end of the file and reaches
// the real prompt. The file name ends in "s1.jsonl", as the session requires.
TEST_F(Store, ATranscriptVerifiesOnlyTheNewestRealUserTurn) {
  const fs::path path = transcript(
      "abc-s1.jsonl",
      {R"({"type":"user","message":{"role":"user","content":"deploy the site please"}})",
       R"({"type":"assistant","message":{"role":"assistant","content":"ok"}})",
       R"({"type":"user","isMeta":true,"message":{"role":"user","content":"meta noise"}})"});
  Entry e = entry("deploy the site please", "s1", "/work/a", t0_);
  e.transcript_path = path;
  store_.store(std::move(e));
  const Resolved verified = store_.resolve(7, kEpoch, std::string("s1"), "/work/a", std::string("deploy"));
  EXPECT_EQ(verified.request, "deploy the site please");
  EXPECT_EQ(verified.text, "from the Claude Code hook, verified in the host transcript");
  EXPECT_TRUE(verified.flags.empty());
  EXPECT_EQ(verified.agent_request, std::string("deploy"));

  // Replaces the entry above, being of the same session. The shortened prompt verifies because the
  // transcript's message starts with it; without the truncated mark the two would have to be
  // equal.
  Entry cut = entry("deploy the", "s1", "/work/a", t0_);
  cut.transcript_path = path;
  cut.truncated = true;
  store_.store(std::move(cut));
  EXPECT_TRUE(store_.resolve(7, kEpoch, std::string("s1"), "/work/a", std::nullopt).flags.empty());
}

// Name, session and content would all fit, so the location alone makes the check fail. The hook's
// prompt is still used, but flagged.
TEST_F(Store, ATranscriptOutsideTheRootsIsNeverRead) {
  tovrel::testing::TempDir elsewhere;
  const fs::path path = elsewhere / "x-s1.jsonl";
  std::ofstream(path) << R"({"type":"user","message":{"role":"user","content":"hi"}})" << "\n";
  Entry e = entry("hi", "s1", "/work/a", t0_);
  e.transcript_path = path;
  store_.store(std::move(e));
  const Resolved resolved = store_.resolve(7, kEpoch, std::string("s1"), "/work/a", std::nullopt);
  EXPECT_EQ(resolved.flags, std::vector<std::string>{"hook_unverified"});
  EXPECT_TRUE(resolved.text.ends_with("NOT verified: the transcript is not in a host transcript directory"));
}

// The first text is one line in the nested format, whose two text blocks are joined by a line
// feed.
TEST(NewestUserPrompt, ReadsBothHostFormatsAndSkipsToolResults) {
  EXPECT_EQ(newest_user_prompt(
                R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"UserMessage","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}}})",
                false),
            std::string("a\nb"));
  // Read from the end: the empty piece and the broken line are not JSON, the tool result is no
  // prompt, and so the oldest line supplies the answer.
  EXPECT_EQ(newest_user_prompt(
                "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"first\"}}\n"
                "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\"}]}}\n"
                "not json\n",
                false),
            std::string("first"));
}

// 300 and 130 bytes are over the limits of 240 and 120, so both parts are cut and end in dots
// inside the quotes.
TEST(LogNote, CutsLongRequests) {
  Resolved resolved;
  EXPECT_EQ(resolved.log_note(), "No user request.");
  resolved.request = std::string(300, 'r');
  resolved.text = "from the agent";
  resolved.agent_request = std::string(130, 'a');
  EXPECT_EQ(resolved.log_note(), "User request from the agent: \"" + std::string(240, 'r') + "...\". The agent sent: \"" +
                                     std::string(120, 'a') + "...\".");
}

// One vault serves the whole suite, so a test that changes its state has to restore it.
class Submit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vault_ = std::make_unique<testing::BrokerVault>(); }
  static void TearDownTestSuite() { vault_.reset(); }
  static inline std::unique_ptr<testing::BrokerVault> vault_;
};

TEST_F(Submit, StoresACheckedPromptAndRefusesBadOnes) {
  decide::BrokerContext context;
  context.vault = vault_->slot();
  // Without roots no transcript could verify, which does not matter here: submitting stores the
  // prompt and leaves the transcript to resolve.
  context.prompts = std::make_shared<PromptStore>(std::vector<fs::path>{});
  wire::SubmitUserRequest good{"claude-code", "/work/a", "hello", std::nullopt, false, std::nullopt};
  const auto stored = submit(context, vault_->token(), std::string("s1"), good);
  ASSERT_TRUE(stored.ok);
  EXPECT_EQ(*stored.result, (json::Json{{"stored", true}}));
  EXPECT_EQ(context.prompts->size(), 1u);

  // Each bad request differs from the good one in a single field, so the refusal can be traced to
  // that field.
  wire::SubmitUserRequest bad = good;
  bad.host = "Claude";
  EXPECT_EQ(submit(context, vault_->token(), std::nullopt, bad).error->message, "The host name is not valid.");
  bad = good;
  bad.prompt = std::string(32769, 'p');
  EXPECT_EQ(submit(context, vault_->token(), std::nullopt, bad).error->code, "invalid_request");
  // Still the one prompt from the start: refused submissions leave the store as it was.
  EXPECT_EQ(context.prompts->size(), 1u);

  // A locked vault turns away even the good request, since submit looks for a usable vault before
  // anything else.
  vault_->lock();
  EXPECT_EQ(submit(context, vault_->token(), std::nullopt, good).error->code, "vault_locked");
  vault_->unlock();
}

}  // namespace
}  // namespace tovrel::broker::prompts
