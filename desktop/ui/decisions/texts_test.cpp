#include "desktop/ui/decisions/texts.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "desktop/ui/decisions/activity.hpp"
#include "desktop/ui/decisions/bodies.hpp"
#include "desktop/ui/decisions/controls.hpp"
#include "desktop/ui/decisions/model.hpp"

namespace tovrel::desktop::ui::decisions {
namespace {

using namespace std::chrono_literals;
using broker::approvals::AnswerKind;
using broker::approvals::QuestionItem;

PendingRun run_with(std::uint64_t id, std::vector<std::string> items = {}) {
  PendingRun r;
  r.id = id;
  r.agent = "claude";
  for (auto& n : items) r.question.items.push_back(QuestionItem{id * 10 + r.question.items.size(), n});
  return r;
}

TEST(DecisionTexts, ShortKeepsTwentyEightCharactersAndCutsLongerOnes) {
  EXPECT_EQ(short_text(std::string(28, 'a')), std::string(28, 'a'));
  EXPECT_EQ(short_text(std::string(29, 'a')), std::string(27, 'a') + "…");
  // Characters, not bytes: 29 two-byte letters keep 27 of them.
  std::string wide;
  for (int i = 0; i < 29; ++i) wide += "é";
  std::string kept;
  for (int i = 0; i < 27; ++i) kept += "é";
  EXPECT_EQ(short_text(wide), kept + "…");
}

TEST(DecisionTexts, ShellWordsQuotesWhatIsNotPlainlySafe) {
  const struct {
    std::vector<std::string> words;
    std::string shown;
  } cases[] = {
      {{"curl", "-H", "Authorization: Bearer x", "it's"}, "curl -H 'Authorization: Bearer x' 'it'\\''s'"},
      {{"a=b", "naïve"}, "a=b 'naïve'"},
      {{""}, "''"},
      {{"git", "push", "origin", "main:main"}, "git push origin main:main"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_words(c.words), c.shown);
}

// Commands that try to hide a part of themselves from the owner: every argument that runs
// reads as an argument, its hidden characters as visible escapes.
TEST(DecisionTexts, ShellWordsShowsWhatACommandHidesAsVisibleEscapes) {
  const struct {
    std::string name;
    std::vector<std::string> words;
    std::string shown;
  } cases[] = {
      {"escape and CSI", {"echo", "\x1b[2K\x1b[1Aok"}, "echo '\\u{1b}[2K\\u{1b}[1Aok'"},
      {"carriage return", {"sh", "-c", "x\rls -la"}, "sh -c 'x\\rls -la'"},
      {"backspaces", {"echo", "rm -rf ~\b\b\b\b\b\b\bsafe"}, "echo 'rm -rf ~\\u{8}\\u{8}\\u{8}\\u{8}\\u{8}\\u{8}\\u{8}safe'"},
      {"right-to-left override", {"cat", "\u202etxt.hs"}, "cat '\\u{202e}txt.hs'"},
      {"isolates", {"echo", "a\u2066b\u2069"}, "echo 'a\\u{2066}b\\u{2069}'"},
      {"zero-width space", {"curl", "evil\u200b.example"}, "curl 'evil\\u{200b}.example'"},
      {"line separator", {"echo", "a\u2028b"}, "echo 'a\\u{2028}b'"},
      {"newline", {"sh", "-c", "true\nrm x"}, "sh -c 'true\\nrm x'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_words(c.words), c.shown) << c.name;
  EXPECT_EQ(shown_text("fix\u202e the bug\r"), "fix\\u{202e} the bug\\r");
}

// A long command keeps its start and its end on screen around a marked cut, so a dangerous
// end is never hidden past the edge; the whole stays at hand.
TEST(DecisionTexts, ALongCommandShowsItsEndAndWhereItIsCut) {
  const std::string padding(4000, 'a');
  const std::vector<std::string> words = {"sh", "-c", "echo " + padding + "; rm -rf ~/important"};
  const ShownCommand shown = shown_command(words);
  EXPECT_EQ(shown.whole, shell_words(words));
  EXPECT_TRUE(shown.text.ends_with("; rm -rf ~/important'")) << shown.text;
  EXPECT_TRUE(shown.text.starts_with("sh -c 'echo aaa"));
  EXPECT_LE(shown.text.size(), kCommandShownBytes + 120);
  // What shows and what is cut add up to the whole: nothing else is left out.
  const std::size_t head = shown.text.find('\n'), tail = shown.text.size() - shown.text.rfind('\n') - 1;
  EXPECT_EQ(head + tail + shown.cut_characters, shown.whole.size());
  EXPECT_NE(shown.text.find(fmt::format("[\u2026 {} characters of the command are cut here", shown.cut_characters)),
            std::string::npos);
  // A cut never splits a character.
  std::string wide;
  for (int i = 0; i < 900; ++i) wide += "\u00e9";
  const ShownCommand letters = shown_command(std::vector<std::string>{"echo", wide});
  EXPECT_EQ(letters.text.find("\xc3\n"), std::string::npos);
  EXPECT_EQ(letters.text.find("\n\xa9"), std::string::npos);
  // A short one is shown whole.
  const ShownCommand plain = shown_command(std::vector<std::string>{"git", "push"});
  EXPECT_EQ(plain.text, "git push");
  EXPECT_EQ(plain.cut_characters, 0u);
}

TEST(DecisionTexts, ItemNamesAndProjectText) {
  EXPECT_EQ(item_names(run_with(1)), "a credential");
  EXPECT_EQ(item_names(run_with(1, {"A"})), "A");
  EXPECT_EQ(item_names(run_with(1, {"A", "B"})), "A and B");
  EXPECT_EQ(item_names(run_with(1, {"A", "B", "C"})), "A and 2 more");
  PendingRun env = run_with(2);
  env.env_names = {"TOKEN"};
  EXPECT_EQ(item_names(env), "TOKEN");

  PendingRun r = run_with(3);
  EXPECT_EQ(project_text(r), "No project");
  r.cwd = "/" + std::string(100, 'd');
  const std::string shown = project_text(r);
  EXPECT_TRUE(shown.starts_with("No project (/"));
  EXPECT_NE(shown.find("…"), std::string::npos);
  // The path part is exactly 80 characters: 79 ASCII and the ellipsis.
  EXPECT_EQ(shown.size(), std::string("No project ()").size() + 79 + std::string("…").size());
  r.question.project = broker::approvals::Project{"k", "Shop", "/p"};
  EXPECT_EQ(project_text(r), "Shop");
}

TEST(DecisionTexts, CommandHostsAreNormalSortedAndOnce) {
  const std::vector<std::string> cmd = {"curl", "https://API.example.com/a", "https://api.example.com/b"};
  EXPECT_EQ(command_hosts(cmd), std::vector<std::string>{"api.example.com"});
}

TEST(DecisionTexts, ReasonSentences) {
  PendingRun r = run_with(1);
  EXPECT_EQ(reason_sentence(r), "This request needs your approval.");
  r.question.why = "Because.";
  EXPECT_EQ(reason_sentence(r), "Because.");
  r.question.headline = 20;
  EXPECT_EQ(reason_sentence(r), "A cloud agent wants to use a credential. Its request is not verified.");
  EXPECT_TRUE(cloud_run(r));
}

TEST(DecisionTexts, TimeLeftRoundsUpFromWholeMilliseconds) {
  EXPECT_EQ(time_left_text(61200ms), "1:02");
  EXPECT_EQ(time_left_text(59000ms), "0:59");
  EXPECT_EQ(time_left_text(400ms), "0:01");
  EXPECT_EQ(time_left_text(std::chrono::microseconds(400)), "0:00");
  EXPECT_EQ(time_left_text(245s), "4:05");
}

TEST(DecisionModel, WaitingCountsDownFromTheTimeoutAndKeepsQueueOrderOnTies) {
  const std::vector<PendingRun> runs = {run_with(1), run_with(2), run_with(3), run_with(4)};
  const auto w = waiting_with(runs, {{1, 400s}, {2, 100s}, {3, 100s}}, 300s);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].run.id, 1u);  // past its timeout: zero left
  EXPECT_EQ(w[0].time_left, 0ns);
  EXPECT_EQ(w[1].run.id, 2u);
  EXPECT_EQ(w[2].run.id, 3u);
  EXPECT_EQ(w[3].run.id, 4u);  // no age entry: the whole timeout
  EXPECT_EQ(w[3].time_left, std::chrono::nanoseconds(300s));
}

Open snapshot_of(std::vector<std::uint64_t> runs, std::vector<std::int64_t> requests = {}) {
  Open o;
  for (auto id : runs) o.waiting.push_back(Waiting{run_with(id), 10s});
  for (auto id : requests) {
    vault::agent_items::CredentialRequest r;
    r.id = id;
    if (id == 7) r.folder_uuid = "f7";
    o.credential_requests.push_back(r);
  }
  return o;
}

TEST(DecisionModel, SyncSelectionMovesToTheItemThatTookThePlace) {
  State s;
  sync_selection(s, snapshot_of({1, 2, 3}));
  EXPECT_EQ(s.selected, Key::run(1));
  s.selected = Key::run(2);
  sync_selection(s, snapshot_of({1, 2, 3}));
  EXPECT_EQ(s.position, 1u);
  sync_selection(s, snapshot_of({1, 3}));
  EXPECT_EQ(s.selected, Key::run(3));
  sync_selection(s, snapshot_of({1}));
  EXPECT_EQ(s.selected, Key::run(1));  // the last one
  sync_selection(s, snapshot_of({}));
  EXPECT_EQ(s.selected, std::nullopt);
  // A second call with the same snapshot changes nothing.
  s.selected = Key::run(5);
  const Open o = snapshot_of({4, 5});
  sync_selection(s, o);
  const auto again = s.selected;
  sync_selection(s, o);
  EXPECT_EQ(s.selected, again);
}

TEST(DecisionModel, APinnedSelectionThatWentAwayIsNotMovedToANeighbour) {
  State s;
  s.pinned = true;
  s.selected = Key::run(9);
  sync_selection(s, snapshot_of({1, 2}));
  EXPECT_EQ(s.selected, std::nullopt);
}

TEST(DecisionModel, AnotherCredentialRequestWipesThePasteTextAndTheSameKeepsIt) {
  State s;
  s.paste = SecretBytes::zeroed(kPasteCapacity);
  s.selected = Key{Key::Kind::Credential, 7};
  sync_selection(s, snapshot_of({}, {7, 8}));
  ASSERT_TRUE(s.paste_target);
  EXPECT_EQ(s.paste_target->folder, "f7");  // first the request's own folder
  std::memcpy(s.paste.data(), "sk_live_x", 9);
  sync_selection(s, snapshot_of({}, {7, 8}));
  EXPECT_EQ(s.paste.data()[0], 's');
  s.selected = Key{Key::Kind::Credential, 8};
  sync_selection(s, snapshot_of({}, {7, 8}));
  EXPECT_EQ(s.paste.data()[0], 0);
  EXPECT_EQ(s.paste_target->request, 8);
}

TEST(DecisionControls, AllowAnswersWhatTheCheckboxAndTheOffersSay) {
  PendingRun r = run_with(1);
  r.question.valid_answers = {AnswerKind::in_project(vault::ActionKind::Change)};
  EXPECT_EQ(allow_answer(r, false), Answer(answer::Once{}));
  EXPECT_EQ(allow_answer(r, true), Answer(answer::Once{}));  // no project
  r.question.project = broker::approvals::Project{"k", "Shop", "/p"};
  EXPECT_EQ(allow_answer(r, true), Answer(answer::InProject{vault::ActionKind::Change}));
  r.question.valid_answers.push_back(AnswerKind::production(vault::ActionKind::Deploy));
  EXPECT_EQ(allow_answer(r, true), Answer(answer::Production{vault::ActionKind::Deploy}));
}

TEST(DecisionControls, CheckCaptionNamesOneOrTheFirstTwo) {
  EXPECT_EQ(check_caption({}), std::nullopt);
  EXPECT_EQ(check_caption({"Production"}), "Production needs the passphrase.");
  EXPECT_EQ(check_caption({"Local", "Production", "Ignore"}), "Local and Production need the passphrase.");
}

TEST(FloatingPrompt, ShowsTheSoonestThenSmallestIdAndCountsOnlyRunsWithTimeLeft) {
  std::vector<Waiting> w = {{run_with(5), 20s}, {run_with(3), 20s}, {run_with(1), 0s}, {run_with(8), 90s}};
  const auto c = floating_choice(w);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first.run.id, 3u);
  EXPECT_EQ(c->second, 3u);
  EXPECT_FALSE(floating_choice({{run_with(1), 0s}}));
  EXPECT_EQ(floating_position(3000.0f), std::pair(1280.0f, 32.0f));
  EXPECT_EQ(floating_position(300.0f), std::pair(0.0f, 32.0f));
  EXPECT_EQ(floating_position(std::nullopt).first, 100.0f);
}

TEST(SuggestionFacts, RowsAreRankedLabelledAndSkipNulls) {
  const auto rows = fact_rows(nlohmann::json::parse(R"({"hosts":["a.io","b.io"],"uses":3,"applied":true,"zzz":null})"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], FactRow("Uses", "3"));
  EXPECT_EQ(rows[1], FactRow("Sends to", "only a.io, b.io"));
  const auto other = fact_rows(nlohmann::json::parse(R"({"b_key":1,"a_key":true})"));
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[0], FactRow("A key", "Yes"));
  EXPECT_EQ(other[1].first, "B key");
  EXPECT_EQ(fact_rows(nlohmann::json("x")), std::vector<FactRow>{FactRow("Facts", "\"x\"")});
  EXPECT_TRUE(fact_rows(nullptr).empty());
}

TEST(SuggestionFacts, AnswersAndNotesFollowTheSuggestedClass) {
  vault::agent_items::Correction c;
  c.proposed = "production";
  c.facts = nlohmann::json::parse(R"({"raised_from":"staging"})");
  auto a = suggestion_answers(c);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].first, "Production");
  EXPECT_EQ(a[1].first, "Staging");
  EXPECT_EQ(suggestion_note(c), "Tovrel treats it as production until you answer. Ignore makes it staging again.");
  c.facts = nullptr;
  EXPECT_EQ(suggestion_answers(c)[1].first, "Development");
  EXPECT_EQ(suggestion_note(c), "Production makes the bouncer more careful with it.");
  c.proposed = "quantum";
  EXPECT_TRUE(suggestion_answers(c).empty());
  // Accepting the suggested class names no class; naming another rejects with it.
  c.proposed = "development";
  EXPECT_EQ(answer_meaning(c, 1), std::pair(false, std::optional<vault::agents::Environment>()));
  EXPECT_EQ(answer_meaning(c, 3), std::pair(true, std::optional(vault::agents::Environment::Production)));
  EXPECT_EQ(answer_meaning(c, kIgnore).first, true);
}

TEST(CredentialRequestRows, GetItAtFindsHostsAndTheSingleLink) {
  EXPECT_EQ(where_hosts("https://dashboard.stripe.com/apikeys"), std::vector<std::string>{"dashboard.stripe.com"});
  const auto link = single_link("https://dashboard.stripe.com/apikeys", {"dashboard.stripe.com"});
  ASSERT_TRUE(link);
  EXPECT_EQ(link->second, "/apikeys");
  EXPECT_EQ(where_hosts("Get it at example.com, or (docs.example.org)."),
            (std::vector<std::string>{"example.com", "docs.example.org"}));
  EXPECT_EQ(where_hosts("Ask at example.com."), std::vector<std::string>{"example.com"});
  EXPECT_TRUE(where_hosts("Use version 1.20 please").empty());
  EXPECT_FALSE(single_link("open example.com", {"example.com"}));
  EXPECT_FALSE(single_link("https://example.com/" + std::string(80, 'x'), {"example.com"}));
}

TEST(ScopedAccess, IdsParseAsUnsignedDecimalOrNotAtAll) {
  EXPECT_EQ(parse_id("+42"), 42u);
  EXPECT_EQ(parse_id("42"), 42u);
  for (std::string_view bad : {"4x2", "", "+", "-1", "18446744073709551616"}) EXPECT_EQ(parse_id(bad), std::nullopt) << bad;
  EXPECT_EQ(parse_id("18446744073709551615"), 18446744073709551615u);
}

TEST(ScopedAccess, GrantingRefusesIdsThatAreNotNumbersInsteadOfGrantingIdZero) {
  vault::access_once::AccessRecord r;
  r.id = 9;
  r.card.agent.id = "+42";
  r.card.item.local_id = "7";
  const auto ok = grant_request(r);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->agent, 42u);
  EXPECT_EQ(ok->item, 7u);
  EXPECT_EQ(ok->record, 9u);
  for (auto [agent, item] : std::vector<std::pair<std::string, std::string>>{
           {"4x2", "7"}, {"42", ""}, {"42", "99999999999999999999"}, {"0", "7"}, {"+", "7"}}) {
    r.card.agent.id = agent;
    r.card.item.local_id = item;
    const auto refused = grant_request(r);
    ASSERT_FALSE(refused) << agent << " " << item;
    EXPECT_EQ(refused.error(), "The request names an agent or credential Tovrel cannot identify. Nothing was granted.");
  }
}

TEST(ScopedAccess, TheAnsweredLineNamesTheDeviceAndAWatchOnce) {
  vault::access_request::Receipt r;
  EXPECT_EQ(receipt_answered_line(r), std::nullopt);
  r.device_name = "Kim's Apple Watch";
  r.device_kind = vault::access_request::DeviceKind::Watch;
  EXPECT_EQ(receipt_answered_line(r), "Answered on Kim's Apple Watch");
  r.device_name = "Wrist";
  EXPECT_EQ(receipt_answered_line(r), "Answered on Wrist (Apple Watch)");
}

TEST(AnsweredLines, NewestFirstForTenMinutesWithNamesCutTo40) {
  constexpr std::uint64_t kNow = 1'800'000'000;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::string long_name = std::string(30, 'a') + std::string(30, 'b');
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::uint64_t>> answered;  // (agent, answered at), oldest first
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"nothing answered", {}, {}},
      {"newest first", {{"claude", kNow - 30}, {"codex", kNow - 5}},
       {"codex: Answered on Ada's iPhone", "claude: Answered on Ada's iPhone"}},
      {"exactly ten minutes ago stays, a second more goes", {{"old", kNow - 601}, {"edge", kNow - 600}},
       {"edge: Answered on Ada's iPhone"}},
      {"an answer time that overflows with ten minutes added stays", {{"far", kMax - 10}}, {"far: Answered on Ada's iPhone"}},
      {"long names keep their head and tail", {{long_name, kNow}},
       {std::string(19, 'a') + "\u2026" + std::string(20, 'b') + ": Answered on Ada's iPhone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    questions::worker::QuestionsView view;
    for (const auto& [agent, at] : c.answered) {
      view.remote_answered.push_back({agent, "Ada's iPhone", "approve", 7, at, "iphone"});
    }
    EXPECT_EQ(answered_lines(view, kNow), c.lines);
  }
}

TEST(WeeklyActivity, TopAgentsWeekSumsAndBrainLines) {
  using decisions_activity::AgentWeek;
  using decisions_activity::VaultActivity;
  VaultActivity a;
  for (auto [name, uses] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"b", 3}, {"a", 3}, {"z", 0}, {"c", 9}, {"d", 1}, {"e", 2}, {"f", 1}}) {
    a.agent_weeks.push_back(AgentWeek{name, std::nullopt, uses});
  }
  const auto top = VaultActivity::top_agents(a, bouncer::DeviceScope::all());
  ASSERT_EQ(top.size(), 5u);
  EXPECT_EQ(top[0].name, "c");
  EXPECT_EQ(top[1].name, "a");
  EXPECT_EQ(top[2].name, "b");
  using Counts = std::pair<std::uint64_t, std::uint64_t>;
  a.devices = {{Counts(std::numeric_limits<std::uint64_t>::max(), 1), std::nullopt},
               {Counts(5, 2), std::pair(std::string("k"), std::string("Other"))}};
  EXPECT_EQ(VaultActivity::week(a.devices, bouncer::DeviceScope::all()),
            Counts(std::numeric_limits<std::uint64_t>::max(), 3));
  EXPECT_EQ(VaultActivity::week(a.devices, bouncer::DeviceScope::device("k")), Counts(5, 2));
  EXPECT_EQ(decisions_activity::brain_line("task_match", 0.874), "fits the task 87%");
  EXPECT_EQ(decisions_activity::brain_line("odd", 0.5), "odd 50%");
}

}  // namespace
}  // namespace tovrel::desktop::ui::decisions
