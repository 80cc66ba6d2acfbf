// The owner's host against the relay in-process on loopback: a cloud agent asks for runs,
// the host of the owner's key-holder device long-polls them, releases a known safe one by
// itself within its hourly limit, asks the owner in a dialog (a stand-in zenity on PATH
// that records its arguments and answers as the test says) for the others, and the agent
// finds each run ready or denied. Every run leaves its line in host.log. Without a dialog
// the installed program's host asks on its terminal (a pseudo-terminal the test types into).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "relay/cli_team/agent_run.hpp"
#include "relay/cli_team/client.hpp"
#include "relay/cli_team/devicekey.hpp"
#include "relay/cli_team/decisions.hpp"
#include "relay/cli_team/host.hpp"
#include "relay/cli_team/items.hpp"
#include "relay/cli_team/keystore.hpp"
#include "relay/cli_team/mcp_stdio.hpp"
#include "relay/cli_team/owner.hpp"
#include "relay/cli_team/reply.hpp"
#include "relay/cli_team/service.hpp"
#include "relay/cli_team/std_capture_fixture.hpp"
#include "relay/records_api/items.hpp"
#include "relay/records_api/runs.hpp"
#include "relay/records_api/team.hpp"
#include "relay/serving/relay.hpp"
#include "tests/e2e/relay_team_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace tovrel_relay::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxLine = mcp_stdio::kMaxLineBytes;
constexpr std::string_view kValue = "ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8";
using client::Client;
using client::Method;
using tovrel::json::Json;

void write_program(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

std::string read_or_empty(const fs::path& path) {
  auto text = tovrel::files::read_text_file(path, 1 << 20);
  return text ? *text : std::string();
}

class TeamHost : public testing::TeamRelayTest {
 protected:
  void SetUp() override {
    TeamRelayTest::SetUp();
    auto keys = devicekey::store();
    ASSERT_TRUE(keys);
    ASSERT_TRUE((*keys)->save(origin_, team_, owner_key_));
    auto relay = server::Relay::start(settings(), {});
    ASSERT_TRUE(relay) << relay.error().message;
    relay_.emplace(std::move(*relay));

    // The stand-in dialog: it records its arguments and exits with the status in "answer".
    fs::create_directories(bin_);
    write_program(bin_ / "zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (dir_.path() / "dialogs").string() +
                                       "'\necho ---- >> '" + (dir_.path() / "dialogs").string() + "'\nexit $(cat '" +
                                       (dir_.path() / "answer").string() + "')\n");
    answer(0);
    add_item();
  }

  void TearDown() override { stop_host(); }

  // The relay's end breaks the host's long poll, so the host sees its stop flag at once.
  void stop_host() {
    stop_.store(true);
    if (relay_) relay_->stop();
    if (serving_.joinable()) serving_.join();
  }

  void answer(int status) { std::ofstream(dir_.path() / "answer") << status << "\n"; }

  // A value on a pipe, as `item add` reads it from stdin.
  static int pipe_of(std::string_view value) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], value.data(), value.size()), static_cast<ssize_t>(value.size()));
    ::close(fds[1]);
    return fds[0];
  }

  std::expected<std::int32_t, CliError> add(const args::ItemAddArgs& item, std::string_view value) {
    const int fd = pipe_of(value);
    auto added = commands::item_add(device_settings(), item, fd);
    ::close(fd);
    return added;
  }

  static args::ItemAddArgs github_item(std::uint64_t collection) {
    args::ItemAddArgs item;
    item.collection = collection;
    item.name = " GitHub ";
    item.env = "GH_TOKEN";
    item.environment = "staging";
    item.hosts = {"api.github.com", "api.github.com:443"};
    item.risk = "low";
    item.scope = "read-only";
    item.reversibility = "reversible";
    return item;
  }

  // The owner adds one item with `item add` and gives an agent access to its collection.
  void add_item() {
    auto owner = host::check_owner(device_settings());
    ASSERT_TRUE(owner) << owner.error().message;
    const Client& relay = owner->client;
    auto collection = relay.ok<api::Created>(Method::Post, "/v1/collections", Json{{"name", "code"}}.dump());
    ASSERT_TRUE(collection) << collection.error().message;
    collection_ = collection->id;
    ASSERT_TRUE(relay.ok<api::Created>(
        Method::Post, "/v1/grants",
        Json{{"collection_id", collection->id}, {"member_id", owner->me.member_id.value}}.dump()));
    auto added = add(github_item(collection_), kValue);
    ASSERT_TRUE(added) << added.error().message;

    auto keys = keystore::KeyStore(settings_dir_).load();
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 1u);
    const auto& entry = keys->front();
    ASSERT_TRUE(entry.item_id);
    item_id_ = *entry.item_id;
    EXPECT_EQ(entry.name, "GitHub");
    EXPECT_EQ(entry.team_id, team_);
    EXPECT_EQ(entry.relay_url, origin_);
    EXPECT_EQ(entry.hosts, (std::vector<std::string>{"api.github.com"}));
    EXPECT_EQ(entry.key.view().size(), 43u);
    item_key_text_ = std::string(entry.key.view());

    auto agent = relay.ok<api::Issued>(Method::Post, "/v1/agents", Json{{"name", "ci"}}.dump());
    ASSERT_TRUE(agent) << agent.error().message;
    agent_.emplace(origin_, agent->secret.clone(), std::nullopt);
    agent_token_ = agent->secret.clone();
  }

  // The owner's team saved as the current one, as `tovrel team create` leaves it.
  void save_owner_team() {
    settings::TeamSettings saved;
    saved.relay_url = origin_;
    saved.team = "Platform";
    saved.member = "ada";
    saved.device_id = 1;
    ASSERT_TRUE(settings::save_team(team_, saved, true));
  }

  // What `run` and `mcp` load for an agent: the relay URL and TOVREL_TOKEN.
  settings::Settings agent_settings() const {
    settings::Settings s;
    s.relay_url = origin_;
    s.agent_token = agent_token_.clone();
    return s;
  }

  void start_host(std::uint32_t auto_limit) {
    auto host = host::start(device_settings(), auto_limit, false);
    ASSERT_TRUE(host) << host.error().message;
    host_.emplace(std::move(*host));
    serving_ = std::thread([this] {
      host::DialogAsker asker = host::DialogAsker::create();
      auto served = host::serve(host_->context, asker, stop_);
      // A relay that is going away may refuse the last poll.
      if (!stop_.load()) {
        EXPECT_TRUE(served) << served.error().message;
      }
    });
  }

  std::uint64_t ask_run(const std::vector<std::string>& command) {
    const Json body{{"items", {item_id_}}, {"command", command}, {"purpose", "look at the repository"},
                    {"user_request", "show me what the repository holds"}};
    auto run = agent_->call<api::RunView>(Method::Post, "/v1/runs", body.dump(), client::kCallLimit);
    EXPECT_TRUE(run);
    return run ? run->run_id.value : 0;
  }

  // The run as the agent sees it once the host has decided it.
  api::RunView decided(std::uint64_t run) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto seen = agent_->call<api::RunView>(Method::Get, "/v1/runs/" + std::to_string(run), std::nullopt,
                                             client::kCallLimit);
      EXPECT_TRUE(seen);
      if (!seen || seen->status != api::RunStatus::pending || std::chrono::steady_clock::now() > give_up) {
        return seen ? std::move(*seen) : api::RunView{};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  fs::path bin_ = dir_.path() / "bin";
  tovrel::testing::ScopedEnv path_{"PATH", bin_.string() + ":/usr/bin:/bin"};
  fs::path settings_dir_ = dir_.path() / "config" / "tovrel-team";
  std::uint64_t collection_ = 0;
  std::uint64_t item_id_ = 0;
  std::string item_key_text_;  // to look for where it must never be
  std::optional<server::RunningRelay> relay_;
  std::optional<Client> agent_;
  tovrel::SecretText agent_token_;
  std::optional<host::Host> host_;
  std::atomic<bool> stop_{false};
  std::thread serving_;
};

TEST_F(TeamHost, ReleasesAKnownSafeRunByItselfAndAsksTheOwnerBeyondItsLimitAndForTheRest) {
  start_host(1);
  const fs::path dialogs = dir_.path() / "dialogs";

  // Known safe, staging, within the limit: released without a dialog.
  const std::uint64_t first = ask_run({"ls"});
  EXPECT_EQ(decided(first).status, api::RunStatus::ready);
  EXPECT_EQ(read_or_empty(dialogs), "");

  // The same run again is past the limit of one an hour: the owner releases it.
  const std::uint64_t second = ask_run({"ls"});
  EXPECT_EQ(decided(second).status, api::RunStatus::ready);
  const std::string asked = read_or_empty(dialogs);
  EXPECT_NE(asked.find("--question\n--title\nTovrel: release run " + std::to_string(second) + "?\n--text\n"),
            std::string::npos)
      << asked;
  EXPECT_NE(asked.find("  why ask:  An item was released automatically 1 times in the last hour (the limit is 1).\n"),
            std::string::npos)
      << asked;
  EXPECT_NE(asked.find("--ok-label\nRelease\n--cancel-label\nDeny\n--default-cancel\n--timeout\n"), std::string::npos);
  // The key never reaches the dialog.
  EXPECT_EQ(asked.find(item_key_text_), std::string::npos);

  // A command that is not known as safe asks; the owner denies it.
  answer(1);
  const std::uint64_t third = ask_run({"frobnicate", "--all"});
  const api::RunView denied = decided(third);
  EXPECT_EQ(denied.status, api::RunStatus::denied);
  EXPECT_EQ(denied.note, "Denied on the host.");
  EXPECT_NE(read_or_empty(dialogs).find("  why ask:  The relay does not suggest an automatic release. Its note: "),
            std::string::npos)
      << read_or_empty(dialogs);

  stop_host();
  const std::string log = read_or_empty(settings_dir_ / "host.log");
  std::vector<std::string> decisions;
  for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    const Json line = Json::parse(log.substr(at, end - at));
    EXPECT_EQ(line["agent"], "ci");
    EXPECT_EQ(line["member"], "ada");
    EXPECT_EQ(line["items"][0]["name"], "GitHub");
    decisions.push_back(line["decision"]);
  }
  EXPECT_EQ(decisions, (std::vector<std::string>{"auto", "approved", "denied"}));
  EXPECT_EQ(log.find(item_key_text_), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat((settings_dir_ / "host.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TeamHost, ASecondHostOfTheSameTeamIsRefusedBeforeItCallsTheRelay) {
  start_host(host::kDefaultAutoLimit);
  relay_->stop();
  auto second = host::start(device_settings(), host::kDefaultAutoLimit, false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message,
            "A host already runs for this config directory. Stop it before you start another host.");
}

// What `item add` refuses never reaches keys.json: a value it cannot carry or that shows in
// the item's own texts is refused before any relay call, and an item the relay refuses
// takes its key entry back out.
TEST_F(TeamHost, AnItemTheCommandOrTheRelayRefusesLeavesNoKeyBehind) {
  struct Case {
    std::string name;
    std::function<void(args::ItemAddArgs&)> change;
    std::string value;
    std::string message;
  };
  const std::string cannot_carry =
      "The value is 1 to 4096 bytes of printable ASCII, with no quote (\") and no backslash.";
  const std::string in_texts = "The name, the provider, and the hosts of an item must not contain its value.";
  const std::vector<Case> cases = {
      {"a backslash", [](auto&) {}, "sk_live_4eC39HqLyjWDarjtT1zdp7dc\\", cannot_carry},
      {"a double quote", [](auto&) {}, "sk_live_4eC39HqLyjWDarjtT1zdp7dc\"", cannot_carry},
      {"4,097 bytes", [](auto&) {}, std::string(4097, 'x'), cannot_carry},
      {"the value in the name", [](auto& i) { i.name = "key sk_live_4eC39HqLyjWDarjtT1zdp7dc"; },
       "sk_live_4eC39HqLyjWDarjtT1zdp7dc", in_texts},
      {"the value in a host", [](auto& i) { i.hosts.push_back("sk_live_4eC39HqLyjWDarjtT1zdp7dc.example"); },
       "sk_live_4eC39HqLyjWDarjtT1zdp7dc", in_texts},
      {"the value in the provider", [](auto& i) { i.provider = "sk_live_4eC39HqLyjWDarjtT1zdp7dc"; },
       "sk_live_4eC39HqLyjWDarjtT1zdp7dc", in_texts},
      {"a collection the relay does not have", [](auto& i) { i.collection = 999; },
       "sk_live_4eC39HqLyjWDarjtT1zdp7dc", "*"},
  };
  const std::string before = read_or_empty(settings_dir_ / "keys.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = github_item(collection_);
    item.name = "Stripe";
    c.change(item);
    auto added = add(item, c.value);
    ASSERT_FALSE(added);
    if (c.message == "*") {
      EXPECT_EQ(added.error().exit_code, kExitRelay);
    } else {
      EXPECT_EQ(added.error().message, c.message);
      EXPECT_EQ(added.error().exit_code, kExitUsage);
    }
    EXPECT_EQ(read_or_empty(settings_dir_ / "keys.json"), before);
  }
}

// Without a host, a waiting run is listed to the owner at the terminal; approving it is the
// host's, and a deny with a reason reaches the agent.
TEST_F(TeamHost, TheOwnerListsAWaitingRunAndDeniesItFromTheTerminal) {
  const std::uint64_t run = ask_run({"frobnicate", "--all"});
  std::string listed;
  {
    testing::StdCapture capture;
    ASSERT_TRUE(commands::pending(device_settings()));
    listed = capture.out();
  }
  const std::string header = "run " + std::to_string(run) + "  agent ci of ada  asked ";
  EXPECT_TRUE(listed.starts_with(header)) << listed;
  EXPECT_NE(listed.find("\n  command:  frobnicate --all\n  purpose:  look at the repository\n"
                        "  request:  show me what the repository holds\n  item " +
                        std::to_string(item_id_) + ":  GitHub (code, staging)\n  note:     "),
            std::string::npos)
      << listed;
  EXPECT_EQ(listed.find("  cwd:"), std::string::npos);

  auto approved = commands::decide(device_settings(), run, std::nullopt, "approve");
  ASSERT_FALSE(approved);
  EXPECT_EQ(approved.error().code, "approve_on_host");
  EXPECT_EQ(approved.error().exit_code, kExitUsage);

  std::string said;
  {
    testing::StdCapture capture;
    ASSERT_TRUE(commands::decide(device_settings(), run, std::string("not now"), "deny"));
    said = capture.out();
  }
  EXPECT_EQ(said, "Run " + std::to_string(run) + ": denied. not now\n");
  const api::RunView seen = decided(run);
  EXPECT_EQ(seen.status, api::RunStatus::denied);
  EXPECT_EQ(seen.note, "not now");
}

// `run` asks for a run of a command that is not known as safe, the owner releases it in the
// dialog, and the command runs with the run's environment: its output shows the
// placeholder the relay swaps, never the value, nor the command line's own tokens.
TEST_F(TeamHost, AnAgentsCommandRunsWithTheReleasedPlaceholderAndWithoutTheTeamTokens) {
  tovrel::testing::ScopedEnv token{"TOVREL_TOKEN", std::string(agent_token_.view())};
  tovrel::testing::ScopedEnv edge{"TOVREL_EDGE_SECRET", "the edge secret"};
  start_host(host::kDefaultAutoLimit);
  args::RunArgs run;
  run.items = {item_id_};
  run.purpose = "show the token variable";
  run.request = "check that the token reaches the tool";
  run.wait = 120;
  run.command = {"sh", "-c", "echo \"value=$GH_TOKEN token=${TOVREL_TOKEN:-none} edge=${TOVREL_EDGE_SECRET:-none}\"; exit 7"};
  std::string printed;
  std::expected<std::int32_t, CliError> ran = std::unexpected(CliError::usage("not run"));
  {
    testing::StdCapture capture;
    ran = exec::run(agent_settings(), run);
    printed = capture.out();
  }
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(*ran, 7);
  EXPECT_TRUE(printed.starts_with("value=")) << printed;
  EXPECT_NE(printed, "value= token=none edge=none\n");
  EXPECT_TRUE(printed.ends_with(" token=none edge=none\n")) << printed;
  EXPECT_EQ(printed.find(kValue), std::string::npos);
  EXPECT_NE(read_or_empty(dir_.path() / "dialogs").find("  command:  sh -c "), std::string::npos);

  // The owner denies the next one: the command does not run.
  answer(1);
  run.command = {"frobnicate", "--all"};
  auto denied = exec::run(agent_settings(), run);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().exit_code, kExitDenied);
  EXPECT_TRUE(denied.error().message.ends_with(" was denied (approval_denied): Denied on the host.")) << denied.error().message;
}

// `mcp` forwards each line to the relay's "/mcp" and writes its answers back as they come;
// what goes wrong between here and the relay comes back as a JSON-RPC error of the request.
TEST_F(TeamHost, TheMcpForwarderCarriesLinesBothWaysAndAnswersWhatTheRelayCannot) {
  const fs::path in = dir_.path() / "mcp-in";
  const fs::path out = dir_.path() / "mcp-out";
  std::string input = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n"
                      "   \n"
                      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" +
                      std::string(kMaxLine + 1, 'x') + "\n" +
                      R"({"jsonrpc":"2.0","id":"two","method":"ping"})";
  std::ofstream(in) << input;
  const auto forward = [&](const settings::Settings& settings) {
    const int read_fd = ::open(in.c_str(), O_RDONLY);
    const int write_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto done = mcp_stdio::run_on(settings, read_fd, write_fd);
    ::close(read_fd);
    ::close(write_fd);
    return done;
  };
  auto done = forward(agent_settings());
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, 0);
  std::vector<Json> answers;
  const std::string written = read_or_empty(out);
  for (std::size_t at = 0, end; (end = written.find('\n', at)) != std::string::npos; at = end + 1) {
    answers.push_back(Json::parse(written.substr(at, end - at)));
  }
  ASSERT_EQ(answers.size(), 3u) << written;
  // Answers leave as the relay gives them, not in the order of the requests.
  const auto answer_to = [&](const Json& id) {
    const auto found = std::ranges::find_if(answers, [&](const Json& a) { return a["id"] == id; });
    return found == answers.end() ? Json() : *found;
  };
  EXPECT_EQ(answer_to(1)["result"]["tools"].size(), 3u) << written;
  EXPECT_EQ(answer_to(nullptr).dump(),
            R"({"error":{"code":-32600,"message":"The message is longer than 1 MiB."},"id":null,"jsonrpc":"2.0"})");
  EXPECT_TRUE(answer_to("two").contains("result")) << written;

  // A token the relay does not know: the request with an id gets the relay's refusal.
  std::ofstream(in, std::ios::trunc) << R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})" "\n"
                                     << R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
  settings::Settings stranger = agent_settings();
  stranger.agent_token = tovrel::SecretText(std::string_view("tovrel_tagt_" + team_.str() + "_" + std::string(64, 'c')));
  ASSERT_TRUE(forward(stranger));
  const Json refused = Json::parse(read_or_empty(out));
  EXPECT_EQ(refused["id"], 9);
  EXPECT_EQ(refused["error"]["code"], -32000);
  EXPECT_TRUE(refused["error"]["message"].get<std::string>().starts_with("relay: ")) << refused.dump();
}

// What `mcp` writes for `input`, read to the end of its output, one answer per line.
std::vector<std::string> forwarded_lines(const settings::Settings& settings, const fs::path& dir,
                                         const std::string& input) {
  std::ofstream(dir / "mcp-in", std::ios::trunc) << input;
  const int read_fd = ::open((dir / "mcp-in").c_str(), O_RDONLY);
  const int write_fd = ::open((dir / "mcp-out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto done = mcp_stdio::run_on(settings, read_fd, write_fd);
  ::close(read_fd);
  ::close(write_fd);
  EXPECT_TRUE(done) << done.error().message;
  std::vector<std::string> lines;
  const std::string written = read_or_empty(dir / "mcp-out");
  for (std::size_t at = 0, end; (end = written.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(written.substr(at, end - at));
  }
  return lines;
}

// Ids come back byte for byte as the agent host wrote them, whatever a parser would make of
// them; what JSON-RPC 2.0 or MCP refuses is refused with its code before it reaches the relay.
TEST_F(TeamHost, TheMcpForwarderGivesEveryIdBackAsSentAndRefusesWhatIsNotARequest) {
  const std::string bad_id =
      R"({"error":{"code":-32600,"message":"Invalid request: the id must be a string or a number."},"id":null,"jsonrpc":"2.0"})";
  const auto bad_version = [](std::string_view id) {
    return R"({"error":{"code":-32600,"message":"Invalid request: \"jsonrpc\" must be \"2.0\"."},"id":)" +
           std::string(id) + R"(,"jsonrpc":"2.0"})";
  };
  const auto bad_arguments = [](std::string_view id) {
    return R"({"error":{"code":-32602,"message":"Invalid params: the arguments must be an object."},"id":)" +
           std::string(id) + R"(,"jsonrpc":"2.0"})";
  };
  const auto list_access = [](std::string_view id, std::string_view arguments) {
    return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
           R"(,"method":"tools/call","params":{"name":"tovrel_list_access","arguments":)" + std::string(arguments) + "}}";
  };
  struct Case {
    std::string line;
    std::string answer;  // the whole line, or with `prefix` its start
    bool prefix = false;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1e2,"method":"ping"})", R"({"id":1e2,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})",
       R"({"id":18446744073709551616,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", R"({"id":-0,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})", R"({"id":1.50,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"\u0041\/b","method":"ping"})", R"({"id":"\u0041\/b","jsonrpc":"2.0","result":{}})"},
      {R"({ "method" : "nope" , "id" : 7 , "jsonrpc" : "2.0" })",
       R"({"error":{"code":-32601,"message":"Method not found."},"id":7,"jsonrpc":"2.0"})"},
      {list_access("1E1", "{}"), R"({"id":1E1,"jsonrpc":"2.0","result":{"content":)", true},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", bad_id},
      {R"({"jsonrpc":"2.0","id":{"n":1},"method":"ping"})", bad_id},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", bad_id},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", bad_id},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", bad_version("3")},
      {R"({"jsonrpc":2.0,"id":3,"method":"ping"})", bad_version("3")},
      {R"({"id":"4","method":"ping"})", bad_version(R"("4")")},
      {list_access("5", "[]"), bad_arguments("5")},
      {list_access("5", "null"), bad_arguments("5")},
      {list_access("5", R"("{}")"), bad_arguments("5")},
  };
  for (const auto& c : cases) {
    const auto lines = forwarded_lines(agent_settings(), dir_.path(), c.line + "\n");
    ASSERT_EQ(lines.size(), 1u) << c.line;
    if (c.prefix) {
      EXPECT_TRUE(lines[0].starts_with(c.answer)) << c.line << "\n" << lines[0];
    } else {
      EXPECT_EQ(lines[0], c.answer) << c.line;
    }
  }
}

// A line of 1 MiB, the longest the forwarder takes, reaches the relay, and the answer names
// the limit that refused it: the relay's own for the body of "/mcp".
TEST_F(TeamHost, TheMcpForwarderSendsALineOfAMebibyteAndNamesTheLimitThatRefusedIt) {
  const std::string head =
      R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"tovrel_request_run","arguments":{"items":[)" +
      std::to_string(item_id_) + R"(],"command":["echo",")";
  const std::string tail = R"("],"purpose":"p","user_request":"u"}}})";
  const std::string line = head + std::string(kMaxLine - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(line.size(), kMaxLine);
  EXPECT_EQ(forwarded_lines(agent_settings(), dir_.path(), line + "\n"),
            std::vector<std::string>{
                R"({"error":{"code":-32000,"message":"relay: payload_too_large: The body is larger than 64 KiB."},"id":8,"jsonrpc":"2.0"})"});
}

// What `terminal` shows until `text` appears on it; the bound only keeps a broken run from
// hanging.
std::string read_until(int terminal, std::string& shown, std::string_view text) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (shown.find(text) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    pollfd ready{terminal, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  return shown;
}

// The next line `fd` gives within read_until's bound, without its line feed; none at its end.
std::optional<std::string> next_line(int fd, std::string& pending) {
  read_until(fd, pending, "\n");
  const auto end = pending.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = pending.substr(0, end);
  pending.erase(0, end + 1);
  return line;
}

// A ping is answered while a long poll waits for the owner's host; the poll, once the client
// cancels it, is answered no more, and the forwarder ends at the end of input without it.
TEST_F(TeamHost, TheMcpForwarderAnswersWhileALongPollWaitsAndNotACancelledRequest) {
  const std::uint64_t run = ask_run({"frobnicate", "--all"});  // no host: it stays pending
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::expected<std::int32_t, CliError> done = 1;
  std::thread forwarding([&] {
    done = mcp_stdio::run_on(agent_settings(), in[0], out[1]);
    ::close(out[1]);
  });
  const auto send = [&](const std::string& line) {
    ASSERT_EQ(::write(in[1], (line + "\n").data(), line.size() + 1), static_cast<ssize_t>(line.size() + 1));
  };
  send(R"({"jsonrpc":"2.0","id":"poll","method":"tools/call","params":{"name":"tovrel_run_status","arguments":{"run_id":)" +
       std::to_string(run) + R"(,"wait_secs":25}}})");
  send(R"({"jsonrpc":"2.0","id":"ping","method":"ping"})");
  std::string pending;
  EXPECT_EQ(next_line(out[0], pending), R"({"id":"ping","jsonrpc":"2.0","result":{}})");
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"poll","reason":"timed out"}})");
  send(R"({"jsonrpc":"2.0","id":"again","method":"ping"})");
  EXPECT_EQ(next_line(out[0], pending), R"({"id":"again","jsonrpc":"2.0","result":{}})");
  ::close(in[1]);
  forwarding.join();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, 0);
  EXPECT_EQ(next_line(out[0], pending), std::nullopt) << "the cancelled poll was answered";
  EXPECT_EQ(pending, "");
  ::close(in[0]);
  ::close(out[0]);
}

// The owner is asked about a run, and the relay restarts: the restart ended the run, so the
// dialog goes away and the next run is asked at once, not after the first would have expired.
TEST_F(TeamHost, AQuestionWhoseRunARelayRestartEndedLeavesTheOwnersScreen) {
  const fs::path dialogs = dir_.path() / "dialogs";
  const fs::path hold = dir_.path() / "hold";
  // The first dialog stays, as for an owner away from the screen; later ones answer.
  write_program(bin_ / "zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + dialogs.string() + "'\nif [ -e '" +
                                     hold.string() + "' ]; then rm '" + hold.string() +
                                     "'; exec sleep 600; fi\nexit $(cat '" + (dir_.path() / "answer").string() + "')\n");
  std::ofstream(hold) << "1\n";
  answer(1);
  start_host(host::kDefaultAutoLimit);
  const std::uint64_t first = ask_run({"frobnicate", "--all"});
  const auto shown = [&](std::uint64_t run) {
    const std::string title = "Tovrel: release run " + std::to_string(run) + "?";
    for (int i = 0; i < 600 && read_or_empty(dialogs).find(title) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return read_or_empty(dialogs).find(title) != std::string::npos;
  };
  ASSERT_TRUE(shown(first)) << read_or_empty(dialogs);

  relay_->stop();
  relay_.reset();
  auto again = server::Relay::start(settings(), {});
  ASSERT_TRUE(again) << again.error().message;
  relay_.emplace(std::move(*again));

  const fs::path log = settings_dir_ / "host.log";
  const std::string ended = "\"run_id\":" + std::to_string(first) + ",";
  const auto logged = [&] {
    const std::string text = read_or_empty(log);
    const auto at = text.find(ended);
    return at != std::string::npos && text.find(R"("decision":"ended")", at) != std::string::npos;
  };
  for (int i = 0; i < 600 && !logged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(logged()) << read_or_empty(log);
  EXPECT_FALSE(fs::exists(hold));

  const std::uint64_t second = ask_run({"frobnicate", "--all"});
  EXPECT_EQ(decided(second).status, api::RunStatus::denied);
  EXPECT_TRUE(shown(second));
}

// The host service as the owner's session would keep it: a systemd user unit (a stand-in
// systemctl on PATH records its calls and answers "show" as the test says) that runs this
// team's host with dialogs, reported and removed again.
TEST_F(TeamHost, TheHostServiceIsInstalledReportedAndRemovedAsAUserUnit) {
  tovrel::testing::ScopedEnv home{"HOME", (dir_.path() / "home").string()};
  tovrel::testing::ScopedEnv no_relay{"TOVREL_RELAY_URL", std::nullopt};
  tovrel::testing::ScopedEnv no_team{"TOVREL_TEAM", std::nullopt};
  const fs::path calls = dir_.path() / "systemctl-calls";
  const fs::path shown = dir_.path() / "systemctl-show";
  write_program(bin_ / "systemctl", "#!/bin/sh\necho \"$*\" >> '" + calls.string() +
                                        "'\nif [ \"$2\" = show ]; then cat '" + shown.string() + "'; fi\n");
  std::ofstream(shown) << "LoadState=loaded\nActiveState=active\n";
  save_owner_team();
  auto effective = settings::load_for(std::nullopt);
  ASSERT_TRUE(effective) << effective.error().message;

  // An edge secret cannot be kept by the unit: refused before anything is written.
  settings::Settings with_edge = device_settings();
  with_edge.edge_secret = tovrel::SecretText(std::string_view("the edge secret"));
  auto refused = service::install(with_edge, host::kDefaultAutoLimit, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "The user service cannot keep TOVREL_EDGE_SECRET. Use a relay endpoint that does not need this variable.");
  EXPECT_EQ(read_or_empty(calls), "");

  const std::string unit_name = "tovrel-team-host-" + team_.str() + ".service";
  const fs::path unit = settings_dir_.parent_path() / "systemd" / "user" / unit_name;
  const fs::path log = dir_.path() / "home" / ".local" / "state" / "tovrel-team" / ("tovrel-team-host-" + team_.str() + ".log");
  std::string said;
  {
    testing::StdCapture capture;
    auto installed = service::install(*effective, host::kDefaultAutoLimit, false);
    said = capture.out();
    ASSERT_TRUE(installed) << installed.error().message;
  }
  EXPECT_EQ(said, "The host service is installed: " + unit.string() + "\nService output: " + log.string() + "\n");
  const std::string text = read_or_empty(unit);
  EXPECT_NE(text.find(" --team " + team_.str() + " host --dialog --auto-limit 30\nEnvironment=XDG_CONFIG_HOME=" +
                      settings_dir_.parent_path().string() + "\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(item_key_text_), std::string::npos);
  EXPECT_EQ(read_or_empty(calls),
            "--user daemon-reload\n--user enable " + unit_name + "\n--user restart " + unit_name + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    testing::StdCapture capture;
    ASSERT_TRUE(service::status(std::nullopt));
    said = capture.out();
  }
  EXPECT_EQ(said, "Service file: " + unit.string() + "\nInstalled: yes\nLoaded: yes\nState: active\nNo log file: " +
                      (settings_dir_ / "host.log").string() + "\nRecent log lines: " + log.string() + "\n");

  fs::remove(calls);
  {
    testing::StdCapture capture;
    ASSERT_TRUE(service::uninstall(std::nullopt));
    said = capture.out();
  }
  EXPECT_EQ(said, "The host service is removed. The settings, keys, and logs remain.\n");
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_TRUE(fs::exists(log));
  EXPECT_EQ(read_or_empty(calls), "--user disable --now " + unit_name + "\n--user daemon-reload\n");

  std::ofstream(shown, std::ios::trunc) << "LoadState=not-found\nActiveState=inactive\n";
  {
    testing::StdCapture capture;
    ASSERT_TRUE(service::status(std::nullopt));
    said = capture.out();
  }
  EXPECT_NE(said.find("\nInstalled: no\nLoaded: no\nState: stopped\n"), std::string::npos) << said;
}

// The owner starts the host as `tovrel team host --dialog` and an agent runs its command
// with `tovrel team run`: the owner releases it in the dialog, and the command prints the
// placeholder, never the value.
TEST_F(TeamHost, TheProgramsTeamWordsRunTheOwnersHostAndTheAgentsCommand) {
  save_owner_team();
  const fs::path tovrel = TOVREL_EXE;
  auto host = tovrel::testing::spawn_piped(tovrel, {"team", "host", "--dialog"}, environ);
  ::close(host.in);

  tovrel::testing::ScopedEnv token{"TOVREL_TOKEN", std::string(agent_token_.view())};
  tovrel::testing::ScopedEnv relay{"TOVREL_RELAY_URL", origin_};
  const auto ran = tovrel::testing::run_process(
      tovrel,
      {"team", "run", "--items", std::to_string(item_id_), "--purpose", "show the token variable", "--request",
       "check that the token reaches the tool", "--wait", "120", "--", "sh", "-c", "echo \"value=$GH_TOKEN\""},
      {}, std::chrono::seconds(120));
  // The host logs and says its decision after the relay took it: the lines may still come.
  for (int i = 0; i < 200 && read_or_empty(settings_dir_ / "host.log").find(R"("decision":"approved")") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(host.pid, SIGTERM);
  int status = 0;
  ::waitpid(host.pid, &status, 0);
  std::string host_said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(host.err, buffer, sizeof buffer)) > 0;) host_said.append(buffer, static_cast<std::size_t>(n));
  ::close(host.out);
  ::close(host.err);

  EXPECT_EQ(ran.exit_status, 0) << ran.err;
  EXPECT_TRUE(ran.out.starts_with("value=")) << ran.out;
  EXPECT_NE(ran.out, "value=\n");
  EXPECT_EQ(ran.out.find(kValue), std::string::npos);
  EXPECT_NE(host_said.find("tovrel-team host: team Platform at " + origin_ + ". Version 0.5.20. 1 item keys in "),
            std::string::npos)
      << host_said;
  EXPECT_NE(host_said.find(" (ci of ada): approved\n"), std::string::npos) << host_said;
  EXPECT_NE(read_or_empty(dir_.path() / "dialogs").find("  command:  sh -c "), std::string::npos);
}


TEST_F(TeamHost, TheInstalledHostAsksTheOwnerOnItsTerminalAndReleasesOnlyOnYes) {
  save_owner_team();
  const std::string program = TOVREL_EXE;
  std::vector<std::string> words{program, "team", "host"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int terminal = -1;
  const pid_t host = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(host, 0);
  if (host == 0) {
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }

  struct Case {
    const char* typed;
    api::RunStatus status;
  };
  const Case cases[] = {{"y\n", api::RunStatus::ready}, {"\n", api::RunStatus::denied}};
  std::string shown;
  for (const auto& c : cases) {
    // Not known as safe: the host puts it to the owner.
    const std::uint64_t run = ask_run({"frobnicate", "--all"});
    const std::string prompt = "Release the keys for run " + std::to_string(run) + "? [y/N] ";
    read_until(terminal, shown, prompt);
    ASSERT_NE(shown.find(prompt), std::string::npos) << shown;
    EXPECT_NE(shown.find("Run " + std::to_string(run) + " asks for the keys of:"), std::string::npos) << shown;
    ASSERT_EQ(::write(terminal, c.typed, std::strlen(c.typed)), static_cast<ssize_t>(std::strlen(c.typed)));
    EXPECT_EQ(decided(run).status, c.status) << c.typed;
  }
  // The host logs a decision after the relay took it: the last line may still come.
  const fs::path log_file = settings_dir_ / "host.log";
  for (int i = 0; i < 200 && read_or_empty(log_file).find(R"("decision":"denied")") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(host, SIGTERM);
  int status = 0;
  ::waitpid(host, &status, 0);
  ::close(terminal);
  EXPECT_EQ(read_or_empty(dir_.path() / "dialogs"), "") << "no dialog was asked";
  const std::string log = read_or_empty(log_file);
  EXPECT_NE(log.find(R"("decision":"approved")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("decision":"denied")"), std::string::npos) << log;
}

}  // namespace
}  // namespace tovrel_relay::cli
