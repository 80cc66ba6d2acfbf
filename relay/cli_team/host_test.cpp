/*
 * Checks the owner host from its rules up to its poll loop. The rule tests call `evaluate` on a
 * run that would be released and change one thing at a time, with a fixed time in place of the
 * clock. The tests of `handle_request`, the locks and the log work in temporary folders and look
 * at the files left there. The last test runs the real `serve` against a loopback relay, whose
 * handler raises the stop flag to end the loop. A scripted asker stands in for the owner and
 * counts how often it was reached.
 */
#include "relay/cli_team/host.hpp"

#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::cli::host {
namespace {

using Kind = HostVerdict::Kind;
using keystore::KeyEntry;

// Used both for the client and for the key entries, since `local_entries` matches a key only when
// the two are equal.
constexpr std::string_view kOrigin = "http://127.0.0.1:8444";
// A fixed time in Unix seconds, passed in as `now`, so the limits of the hour can be hit exactly.
constexpr std::uint64_t kNow = 1'800'000'000;
const std::string kUid = std::string(32, 'a');

// Loaded once for all the tests and copied into each context.
const tovrel::broker::packs::RuleSet& builtin_rules() {
  static const auto rules = *tovrel::broker::packs::RuleSet::builtin();
  return rules;
}

// Without `dir` the context has an empty path, which suits the tests that call `evaluate` alone,
// as that touches no files.
HostContext context_of(bool ask_all = false, std::uint32_t auto_limit = kDefaultAutoLimit,
                       std::filesystem::path dir = {}) {
  // Static, so contexts made here all share one team id.
  static const ids::TeamId team = *ids::TeamId::generate();
  return HostContext{kPollWaitSecs, team, client::Client(std::string(kOrigin), std::nullopt, std::nullopt),
                     std::move(dir),  builtin_rules(), auto_limit, ask_all};
}

// An entry that fits `safe_request`, with the mildest declarations, so that `evaluate` releases
// the run. It sets no team id; a test that loads keys through the store has to add one.
KeyEntry entry_of(std::string uid, std::string environment = "staging") {
  KeyEntry e;
  e.relay_url = std::string(kOrigin);
  e.team = "Platform";
  e.uid = std::move(uid);
  e.name = "GitHub";
  e.env_name = "GH_TOKEN";
  e.environment = std::move(environment);
  e.hosts = {"api.github.com"};
  e.risk = "low";
  e.scope = "read-only";
  e.reversibility = "reversible";
  e.key = tovrel::SecretText(std::string_view(std::string(43, 'A')));
  return e;
}

// A known safe run of one staging item that the relay would release on its own.
api::HostRequestView safe_request() {
  api::HostRequestView r;
  r.run_id = ids::RunId(7);
  r.agent = "ci";
  r.member = "ada";
  r.items.push_back(api::HostItem{kUid, ids::ItemId(1), "GitHub", "GH_TOKEN"});
  r.command = {"ls"};
  // The blanks around the text exercise the trimming in `evaluate`.
  r.purpose = "  list the files  ";
  r.user_request = "show me what is in the folder";
  // Set to allow so that an Ask in a test comes from what the test changed.
  r.suggestion = api::Suggestion::allow;
  r.note = "Known safe.";
  r.expires_at = kNow + 120;
  return r;
}

// All the times are equal, so `record` prunes none of them and exactly `count` remain.
void fill(AutoHistory& history, std::size_t count, std::uint64_t at) {
  for (std::size_t i = 0; i < count; ++i) history.record(kUid, at);
}

// The rules in their order: a run is released without the owner only when the host's own
// check knows it as safe, no item is a production credential and the hourly limit holds;
// the relay's suggestion and flags can only send a run to the owner.
TEST(OwnerHostRules, ReleaseOnlyKnownSafeNonProductionRunsWithinTheHourlyLimit) {
  // `change` edits the good run, its keys or its history before the check. A `reason` of "*" means
  // that only the start of the text is compared.
  struct Case {
    std::string name;
    std::function<void(api::HostRequestView&, std::vector<KeyEntry>&, AutoHistory&)> change;
    bool ask_all = false;
    std::uint32_t auto_limit = kDefaultAutoLimit;
    Kind kind;
    std::string reason;
  };
  // The history cases sit on both sides of the limits: 30 releases that are 3599 s old still count
  // and lead to Ask, 30 that are 3600 s old count as 0 and lead to Release, and 29 recent ones
  // leave room for one more.
  const std::vector<Case> cases = {
      {"a known safe staging run", [](auto&, auto&, auto&) {}, false, 30, Kind::Release, ""},
      {"no items", [](auto& r, auto&, auto&) { r.items.clear(); }, false, 30, Kind::Unknown, ""},
      {"an item without a key", [](auto&, auto& k, auto&) { k[0].uid = std::string(32, 'b'); }, false, 30,
       Kind::Unknown, ""},
      {"a key of another relay", [](auto&, auto& k, auto&) { k[0].relay_url = "https://relay.example"; }, false, 30,
       Kind::Unknown, ""},
      {"ask all", [](auto&, auto&, auto&) {}, true, 30, Kind::Ask,
       "The host is set to ask for every run (--ask-all)."},
      {"the relay suggests asking", [](auto& r, auto&, auto&) {
         r.suggestion = api::Suggestion::ask;
         // The relay's note has to turn up word for word in the reason the owner reads.
         r.note = "A person decides.";
       },
       false, 30, Kind::Ask, "The relay does not suggest an automatic release. Its note: A person decides."},
      {"the relay flags the run", [](auto& r, auto&, auto&) { r.flags = {"network", "secret_echo"}; }, false, 30,
       Kind::Ask, "The relay flagged this run: network, secret_echo."},
      {"a production item with blanks around", [](auto&, auto& k, auto&) { k[0].environment = " Production "; },
       false, 30, Kind::Ask, "An item is a production credential on this host."},
      // The relay suggests a release, but the host's own check decides.
      {"a command the host does not know", [](auto& r, auto&, auto&) { r.command = {"frobnicate", "--all"}; },
       false, 30, Kind::Ask, "The host does not know this command as safe."},
      {"a command that prints the value", [](auto& r, auto&, auto&) { r.command = {"sh", "-c", "echo $GH_TOKEN"}; },
       false, 30, Kind::Ask, "*"},
      {"an unreadable declaration", [](auto&, auto& k, auto&) { k[0].risk = "whatever"; }, false, 30, Kind::Ask,
       "The host could not check this run."},
      {"30 releases within the hour", [](auto&, auto&, auto& h) { fill(h, 30, kNow - 3599); }, false, 30, Kind::Ask,
       "An item was released automatically 30 times in the last hour (the limit is 30)."},
      {"29 releases within the hour", [](auto&, auto&, auto& h) { fill(h, 29, kNow - 10); }, false, 30,
       Kind::Release, ""},
      {"30 releases an hour ago", [](auto&, auto&, auto& h) { fill(h, 30, kNow - 3600); }, false, 30, Kind::Release,
       ""},
      {"a limit of 0", [](auto&, auto&, auto&) {}, false, 0, Kind::Ask,
       "An item was released automatically 0 times in the last hour (the limit is 0)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Request, keys and history are made anew for each case, so no change leaks into the next.
    auto request = safe_request();
    std::vector<KeyEntry> keys;
    keys.push_back(entry_of(kUid));
    AutoHistory history;
    c.change(request, keys, history);
    const auto context = context_of(c.ask_all, c.auto_limit);
    const HostVerdict verdict = evaluate(context, request, keys, history, kNow);
    EXPECT_EQ(verdict.kind, c.kind);
    // The rest of the text comes from the assessment. Both its notes and its flags are reported
    // with this beginning, so the case does not depend on which of them objects.
    if (c.reason == "*") {
      EXPECT_TRUE(verdict.reason.starts_with("The host's own check ")) << verdict.reason;
    } else {
      EXPECT_EQ(verdict.reason, c.reason);
    }
  }
}

TEST(OwnerHostRules, EveryItemOfTheRunMustBeKnownAndWithinItsLimit) {
  const std::string other(32, 'c');
  auto request = safe_request();
  request.items.push_back(api::HostItem{other, ids::ItemId(2), "Stripe", "STRIPE_KEY"});
  std::vector<KeyEntry> keys;
  // Stored in the opposite order of the request's items, to show that the result follows the
  // request and not the store.
  keys.push_back(entry_of(other));
  keys.push_back(entry_of(kUid));
  const auto context = context_of();

  const auto matched = local_entries(request, keys, kOrigin);
  ASSERT_TRUE(matched);
  ASSERT_EQ(matched->size(), 2u);
  EXPECT_EQ((*matched)[0].uid, kUid);
  EXPECT_EQ((*matched)[1].uid, other);

  AutoHistory history;
  // Fills the limit of the second item alone; the first one has no releases.
  for (int i = 0; i < 30; ++i) history.record(other, kNow);
  // At 3599 s all 30 still count, one second later none do.
  EXPECT_EQ(history.last_hour(other, kNow + 3599), 30u);
  EXPECT_EQ(history.last_hour(other, kNow + 3600), 0u);
  EXPECT_EQ(history.last_hour(kUid, kNow), 0u);
  // One item at its limit is enough to ask, even though the other is at 0.
  EXPECT_EQ(evaluate(context, request, keys, history, kNow).kind, Kind::Ask);
  // Recording prunes what is an hour old.
  history.record(other, kNow + 3600);
  EXPECT_EQ(history.last_hour(other, kNow + 3600), 1u);
  // The single new release is below the limit of 30. The request's own expiry has passed by now,
  // but `evaluate` does not look at it; that check belongs to `handle_request`.
  EXPECT_EQ(evaluate(context, request, keys, history, kNow + 3600).kind, Kind::Release);
}

// An asker that must not be reached, or answers as scripted.
struct ScriptedAsker final : Asker {
  // While unset, a question is answered with Deny; `asked` shows whether there was one.
  std::optional<HostAnswer> answer;
  int asked = 0;
  HostAnswer ask(const api::HostRequestView&, std::span<const KeyEntry>, std::string_view,
                 const std::atomic<bool>&) override {
    ++asked;
    return answer.value_or(HostAnswer::Deny);
  }
};

TEST(OwnerHost, AnExpiredRunIsLeftAloneAndLoggedWithoutAskingOrCallingTheRelay) {
  tovrel::testing::TempDir dir;
  // The subfolder does not exist yet, so `append_log` has to create it, and its mode can be
  // checked at the end.
  const auto context = context_of(false, kDefaultAutoLimit, dir.path() / "settings");
  ScriptedAsker asker;
  // If the asker were reached by mistake, the host would go on to a release and the outcome would
  // differ.
  asker.answer = HostAnswer::Release;
  AutoHistory history;
  auto request = safe_request();
  // A line break and a terminal sequence in the name must come out escaped, or one run could span
  // two log lines.
  request.agent = "ci\n\x1b[31m";
  request.command = {"sh", "-c", "true /p/;echo${IFS}HIDDEN>FILE\r"};
  // The exact limit: a run counts as expired as soon as `now` equals `expires_at`.
  request.expires_at = kNow;
  // The client's relay is not listening: a call would be an error, not "expired".
  const HostOutcome outcome = handle_request(context, asker, history, request, kNow);
  EXPECT_EQ(outcome, HostOutcome::Expired);
  EXPECT_EQ(asker.asked, 0);

  append_log(context.dir, request, outcome, kNow);
  // A second line shows that the log is appended to and not overwritten.
  append_log(context.dir, request, HostOutcome::UnknownItem, kNow + 1);
  const auto log = tovrel::files::read_text_file(context.dir / "host.log", 1 << 16);
  ASSERT_TRUE(log);
  auto line = [](std::string_view at, std::string_view decision) {
    return fmt::format(R"({{"at":{},"run_id":7,"agent":"ci\n\u001b[31m","member":"ada",)"
                       R"("items":[{{"uid":"{}","name":"GitHub"}}],)"
                       R"("command":["sh","-c","true /p/;echo${{IFS}}HIDDEN>FILE\r"],"decision":"{}"}})" "\n",
                       at, kUid, decision);
  };
  EXPECT_EQ(*log, line("1800000000", "expired") + line("1800000001", "unknown_item"));
  struct stat st{};
  ASSERT_EQ(::stat((context.dir / "host.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(context.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(OwnerHost, AFailedReleaseIsAnErrorAndStillCountsTowardsTheHourlyLimit) {
  tovrel::testing::TempDir dir;
  const auto context = context_of(false, kDefaultAutoLimit, dir.path());
  auto key = entry_of(kUid);
  // `handle_request` loads keys by team, so without this id the entry would not be found and the
  // run would be denied as unknown.
  key.team_id = context.team_id;
  // The vector is filled by a move inside a lambda because an initializer list would have to copy
  // the entry.
  ASSERT_TRUE(keystore::KeyStore(dir.path()).save([&] {
    std::vector<KeyEntry> keys;
    keys.push_back(std::move(key));
    return keys;
  }()));
  ScriptedAsker asker;
  AutoHistory history;
  auto request = safe_request();
  request.run_key = std::string(47, 'A');
  // The rules allow this run, but the release cannot be sent, so the outcome is Error and not
  // Auto.
  EXPECT_EQ(handle_request(context, asker, history, request, kNow), HostOutcome::Error);
  EXPECT_EQ(asker.asked, 0);
  // The release was counted before it was sent, so the failure does not give the slot back.
  EXPECT_EQ(history.last_hour(kUid, kNow), 1u);
}

// All of this can be tested in one process, because a flock belongs to the open file and not to
// the process: a second open of the same file conflicts with the first.
TEST(OwnerHostLocks, OneHostPerTeamAndLegacyAndPerTeamHostsExcludeEachOther) {
  tovrel::testing::TempDir dir;
  const ids::TeamId team = *ids::TeamId::generate();
  const ids::TeamId other = *ids::TeamId::generate();
  constexpr std::string_view kAlready =
      "A host already runs for this config directory. Stop it before you start another host.";
  {
    auto first = lock_team_host(dir.path(), team);
    ASSERT_TRUE(first) << first.error().message;
    // The shared lock of the directory and the exclusive lock of the team.
    EXPECT_EQ(first->files.size(), 2u);
    auto second = lock_team_host(dir.path(), team);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, kAlready);
    EXPECT_EQ(second.error().exit_code, kExitUsage);
    // Another team gets in beside the first, as both hold the directory's lock shared. The result
    // is a temporary, so its locks are gone again after this line.
    EXPECT_TRUE(lock_team_host(dir.path(), other));
    // Wants exclusively what `first` still holds shared.
    auto legacy = lock_host(dir.path());
    ASSERT_FALSE(legacy);
    EXPECT_EQ(legacy.error().message, kAlready);
  }
  // Works now because `first` closed its files at the end of the block above.
  auto legacy = lock_host(dir.path());
  ASSERT_TRUE(legacy);
  // Fails at the shared lock, before it gets to the team's own folder.
  auto per_team = lock_team_host(dir.path(), team);
  ASSERT_FALSE(per_team);
  EXPECT_EQ(per_team.error().message,
            "A legacy host still runs for this config directory. Stop it before starting per-team hosts.");
  struct stat st{};
  // The folder was made by the first call in this test; releasing a lock leaves folders and files
  // in place.
  ASSERT_EQ(::stat((dir.path() / "hosts" / team.str()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The loopback relay closes after each answer, and says so: a client that kept the
// connection would race that close with its next request.
std::string http(std::string_view status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
      body.size(), body);
}

// A poll that the relay answers with "busy", or that fails on the way, is tried again after
// the retry wait; any other refusal ends the host with it. The run of the next poll names an
// item this host has no key for, so the host denies it at once; that deny stops the host.
TEST(OwnerHostPolls, BusyAndFailedPollsAreTriedAgainAndOtherRefusalsEndTheHost) {
  struct Case {
    const char* name;
    std::string first_answer;
    bool served_again;
  };
  // The answer with an HTML body carries no error code, so `serve` treats it like a failed
  // connection. The 403 has a code other than "busy" and is final.
  const Case cases[] = {
      {"busy", http("503 Service Unavailable", R"({"ok":false,"error":{"code":"busy","message":"Busy."}})"), true},
      {"no envelope", http("502 Bad Gateway", "<html>bad gateway</html>"), true},
      {"forbidden", http("403 Forbidden", R"({"ok":false,"error":{"code":"forbidden","message":"Not the owner."}})"),
       false},
  };
  // The expiry is taken from the real clock, an hour ahead, because `serve` reads the time itself
  // and would otherwise skip the deny as expired.
  const std::string listed = fmt::format(
      R"([{{"run_id":7,"agent":"ci","member":"ada","items":[{{"uid":"{}","id":1,"name":"GitHub","env_name":"GH_TOKEN"}}],)"
      R"("command":["ls"],"purpose":"list","user_request":null,"cwd":null,"ttl_secs":60,"flags":[],)"
      R"("suggestion":"allow","note":"","run_key":"{}","expires_at":{}}}])",
      kUid, std::string(43, 'A'), static_cast<std::uint64_t>(::time(nullptr)) + 3600);
  const std::string denied = R"({"run_id":7,"status":"denied","note":"","flags":[],"created_at":1})";
  for (const auto& c : cases) {
    std::atomic<bool> stop{false};
    std::atomic<int> polls{0};
    tovrel::testing::LoopbackServer relay([&](tovrel::testing::Exchange& ex) {
      if (ex.request.starts_with("GET /v1/host/requests?wait=")) {
        // The first poll gets the answer under test, and later ones get the list with the run.
        ex.answer = polls++ == 0 ? c.first_answer : http("200 OK", R"({"ok":true,"result":)" + listed + "}");
        return;
      }
      // Raised before the deny is answered, so `serve` finds it up when the run is done and does
      // not poll again.
      stop.store(true);
      ex.answer = http("200 OK", R"({"ok":true,"result":)" + denied + "}");
    });
    tovrel::testing::TempDir dir;
    // Built by hand, since the port is known only once the relay is running. The folder holds no
    // keys, which makes the listed item unknown.
    const HostContext context{kPollWaitSecs, *ids::TeamId::generate(),
                              client::Client("http://127.0.0.1:" + std::to_string(relay.port()), std::nullopt,
                                             std::nullopt),
                              dir.path(), builtin_rules(), kDefaultAutoLimit, false};
    ScriptedAsker asker;
    // The cases that are tried again spend the real retry delay of 3 s here.
    const auto served = serve(context, asker, stop);
    std::vector<std::string> lines;
    // Cuts each request down to its method and path, so headers do not enter the comparison.
    for (const auto& request : relay.requests()) lines.push_back(request.substr(0, request.find(" HTTP/1.1")));
    const std::string poll = "GET /v1/host/requests?wait=" + std::to_string(kPollWaitSecs);
    if (c.served_again) {
      EXPECT_TRUE(served) << c.name << ": " << served.error().message;
      // Exactly two polls and one deny: the retry happened once, and the loop stopped after the
      // deny.
      EXPECT_EQ(lines, (std::vector<std::string>{poll, poll, "POST /v1/host/requests/7/deny"})) << c.name;
    } else {
      ASSERT_FALSE(served) << c.name;
      EXPECT_EQ(served.error().message, "relay: forbidden: Not the owner.") << c.name;
      // A single poll shows that the refusal was not tried again.
      EXPECT_EQ(lines, std::vector<std::string>{poll}) << c.name;
    }
    // An unknown item is denied without a question, and a refused poll yields no run to ask about.
    EXPECT_EQ(asker.asked, 0) << c.name;
  }
}

}  // namespace
}  // namespace tovrel_relay::cli::host
