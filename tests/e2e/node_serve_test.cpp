// The self-hosted node as an operator runs it: the built `tovrel` prepares a data
// directory with `up`, serves in the foreground on the route "direct" with stand-in
// `tailscale`, `systemctl` and `loginctl` programs on PATH, answers on "serve.sock",
// makes a team through "admin.sock" that a device reaches over TLS with the pin from the
// state file, reports through `status` and `doctor`, pairs with `pair`, stops on
// `serve --stop` and keeps its team for the next start. The test runs in a network
// namespace of its own whose loopback carries a tailnet address, as Tailscale's interface
// would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "relay/operator/operator_socket.hpp"
#include "tests/e2e/node_fixture.hpp"

namespace {

using namespace tovrel::testing::node_e2e;
using tovrel::testing::run_process;

// One data directory is carried through two runs of the node. The first run sits in a block of its
// own and is stopped and waited for before the block ends, so the checks of the stopped node and
// the second start find no node still holding the port or the sockets.
TEST_F(NodeServe, ServesATeamOverTlsWithItsPinReportsPairsAndStopsWithNothingLost) {
  auto up = tovrel({"up", "--no-service", "--no-push", "--port", std::to_string(port_)});
  ASSERT_EQ(up.exit_status, 0) << up.err;
  EXPECT_NE(up.out.find(fmt::format("Node files: {} (key: file)\n", data_.string())), std::string::npos) << up.out;
  struct stat mode {};
  ASSERT_EQ(::stat((data_ / "master.key").c_str(), &mode), 0);
  // st_mode also carries the file type, so 0777 keeps just the permission bits: a regular file of
  // 0100600 compares as 0600, and so does the socket's 0140600 below.
  EXPECT_EQ(mode.st_mode & 0777, 0600u);

  // Declared outside the block because the second run must list this same id.
  std::string team_id;
  {
    ServeProcess serve(data_);
    auto state = started(serve);
    ASSERT_TRUE(state);
    const std::string origin = fmt::format("https://{}:{}", kTailnetAddress, port_);
    EXPECT_EQ((*state)["origin"], origin);
    EXPECT_EQ((*state)["route"], "direct");
    EXPECT_EQ((*state)["key_source"], "file");
    // On this route the node binds the tailnet address itself, so the whole list can be compared
    // with the port that the test handed to `up`.
    EXPECT_EQ((*state)["bound"], json::array({fmt::format("{}:{}", kTailnetAddress, port_)}));
    EXPECT_EQ((*state)["alternatives"], json::array({"node.example.ts.net"}));
    const std::string pin = (*state)["pin"];
    // lstat looks at the entry itself and does not follow a symbolic link; a link would show its
    // own mode of 0777 on Linux and fail the check.
    ASSERT_EQ(::lstat((data_ / "serve.sock").c_str(), &mode), 0);
    EXPECT_EQ(mode.st_mode & 0777, 0600u);
    EXPECT_EQ(ask_control(data_ / "serve.sock", "ping\n"), "running");
    // Control words are case-sensitive, and a word the node does not know still gets a reply.
    EXPECT_EQ(ask_control(data_ / "serve.sock", "PING\n"), "unknown");

    // A device that pins another certificate is refused; the node's own pin is trusted.
    EXPECT_FALSE(over_tls(tovrel::net::pin::Pin().text(), port_, get("/healthz")));
    auto health = over_tls(pin, port_, get("/healthz"));
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);

    // The code has to come first: the operator gets it from the local admin socket, and the device
    // then presents it over TLS to make the team. The two halves meet only in the request body
    // below.
    auto code = tovrel_relay::server::operator_commands::send(data_ / "relay" / "admin.sock",
                                                              tovrel_relay::server::operator_commands::TeamCode{1});
    ASSERT_TRUE(code) << code.error().message;
    // Only the public half is sent. Making a team needs no signature here, so this test never
    // signs in with the key.
    const auto key = *tovrel::crypto::P256Key::generate();
    const std::string body = json{{"code", (*code)["code"]},
                                  {"team", "Research"},
                                  {"owner", "ada"},
                                  {"device_name", "laptop"},
                                  {"public_key", tovrel::codec::base64url_encode(key.public_key())}}
                                 .dump();
    // get() builds the request with its path; the method and the JSON body are then replaced to
    // make it a POST.
    auto create = get("/v1/teams");
    create.method = tovrel::http::HttpMethod::Post;
    create.body.emplace(tovrel::http::BodyKind::Json, tovrel::SecretBytes(std::string_view(body)));
    auto made = over_tls(pin, port_, std::move(create));
    ASSERT_TRUE(made);
    // Parsed before the status is asserted, so that a refusal's error body appears in the failure
    // message.
    const auto answer = json::parse(made->body.view());
    ASSERT_EQ(made->status, 200) << answer.dump();
    team_id = answer["result"]["team_id"];

    // `status` is run while the node still serves, so the pin, origin and team it reports can be
    // compared with the state file and with the team just made.
    auto status = tovrel({"status", "--json"});
    EXPECT_EQ(status.exit_status, 0) << status.err;
    const auto report = json::parse(status.out);
    EXPECT_EQ(report["running"], true);
    EXPECT_EQ(report["pin"], pin);
    EXPECT_EQ(report["routes"]["tailnet"]["origin"], origin);
    ASSERT_EQ(report["teams"].size(), 1u) << status.out;
    EXPECT_EQ(report["teams"][0]["id"], team_id);
    // `up --no-service` wrote no unit, hence false. The enabled state is a separate field that
    // reads "unknown" when there is no answer to report, not false.
    EXPECT_EQ(report["service"]["installed"], false);
    EXPECT_EQ(report["service"]["enabled"], "unknown");
    EXPECT_EQ(report["key"], json({{"source", "file"}, {"path", (data_ / "master.key").string()}}));
    EXPECT_FALSE(report.contains("teams_error"));

    // Doctor exits 0 although it prints a warning for the missing service below: a warning is not
    // a failed check, as the closing line of its output confirms.
    auto doctor = tovrel({"doctor"});
    EXPECT_EQ(doctor.exit_status, 0) << doctor.out;
    EXPECT_NE(
        doctor.out.find(fmt::format("[ok  ] port: Port {} is the node's ({}:{}).\n", port_, kTailnetAddress, port_)),
        std::string::npos)
        << doctor.out;
    EXPECT_NE(doctor.out.find(fmt::format("[ok  ] origin: The node origin is {}.\n", origin)), std::string::npos);
    EXPECT_NE(doctor.out.find("[warn] service: tovrel-node.service is not installed.\n       tovrel up\n"),
              std::string::npos);
    EXPECT_NE(doctor.out.find("[ok  ] linger: Linger is on"), std::string::npos);
    EXPECT_TRUE(doctor.out.ends_with("No check failed.\n")) << doctor.out;
    // This log is only searched, since other commands may have asked systemctl too. The loginctl
    // log is compared whole, which allows exactly one line in it up to this point.
    EXPECT_NE(read_file(dir_.path() / "systemctl.log").find("--user is-enabled tovrel-node.service"),
              std::string::npos);
    EXPECT_EQ(read_file(dir_.path() / "loginctl.log"), "show-user operator --property=Linger --value\n");

    auto pair = tovrel({"pair", "--minutes", "2", "--json"});
    ASSERT_EQ(pair.exit_status, 0) << pair.err;
    const auto pairing = json::parse(pair.out);
    const std::string link = pairing["link"];
    // The pairing code, pin and alternative name stand after the "#". A browser keeps that
    // fragment to itself and does not send it in the HTTP request.
    EXPECT_TRUE(link.starts_with(origin + "/pair#tovrel_tcd_")) << link;
    EXPECT_NE(link.find("&pin=" + pin + "&alt=node.example.ts.net&name="), std::string::npos) << link;
    // The clock is read after `pair` has returned, so the expiry cannot lie more than two minutes
    // ahead of it. A link made at 1000 expires at 1120; with the clock read at 1003, 1120 is
    // within 1123 and above 1063. The lower bound leaves nearly a minute for a slow machine.
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    EXPECT_LE(pairing["expires_at"].get<std::uint64_t>(), now + 120);
    EXPECT_GT(pairing["expires_at"].get<std::uint64_t>(), now + 60);

    // Without --json the same command prints for a person. The text check ends in U+2588, a full
    // block, which is the first character of the drawn code, so the drawing must follow the blank
    // line directly.
    auto shown = tovrel({"pair"});
    ASSERT_EQ(shown.exit_status, 0) << shown.err;
    EXPECT_TRUE(
        shown.out.starts_with("Pair a computer with this node: in Tovrel on the computer, choose \"Your own node\" and "
                              "scan this code or paste the link. It works once.\n\n\u2588"))
        << shown.out;
    EXPECT_NE(shown.out.find(fmt::format("\n\nNode:    {}\nPin:     {}\nExpires: ", origin, pin)), std::string::npos)
        << shown.out;
    auto text = tovrel({"status"});
    EXPECT_EQ(text.exit_status, 0);
    EXPECT_NE(text.out.find(fmt::format("Tailnet:  {}, listening on {}:{} (direct)\n", origin, kTailnetAddress, port_)),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find(fmt::format("Teams:    1\n  {} Research (", team_id)), std::string::npos) << text.out;

    // The stop command reports on stderr, while wait() collects the exit status of the serving
    // process itself. Waiting here also puts the file checks below after the node's own clean-up.
    auto stop = tovrel({"serve", "--stop"});
    EXPECT_EQ(stop.exit_status, 0);
    EXPECT_EQ(stop.err, "tovrel: the node stopped.\n");
    EXPECT_EQ(serve.wait(), 0) << serve.errors();
    EXPECT_NE(serve.errors().find("tovrel serve: stopped.\n"), std::string::npos) << serve.errors();
  }
  EXPECT_FALSE(fs::exists(data_ / "state.json"));
  EXPECT_FALSE(fs::exists(data_ / "serve.sock"));
  // A stopped node gives exit status 3, yet stdout still holds a whole JSON report, so a script
  // can read "running" as well as test the status.
  auto stopped = tovrel({"status", "--json"});
  EXPECT_EQ(stopped.exit_status, 3);
  EXPECT_EQ(json::parse(stopped.out)["running"], false);
  EXPECT_EQ(tovrel({"pair"}).exit_status, 3);
  EXPECT_EQ(tovrel({"serve", "--stop"}).err, "tovrel: the node is not running.\n");

  // The next start opens the same relay: the team is still there, under the same pin.
  ServeProcess again(data_);
  ASSERT_TRUE(started(again));
  ASSERT_EQ(ask_control(data_ / "serve.sock", "ping\n"), "running");
  auto status = tovrel({"status", "--json"});
  const auto report = json::parse(status.out);
  // The list must hold exactly one team: none would mean the relay's data was lost, and two would
  // mean the restart had made another.
  ASSERT_EQ(report["teams"].size(), 1u) << status.out;
  EXPECT_EQ(report["teams"][0]["id"], team_id);
  // A stop that did not reach the node fails here; the node is then killed, not waited for.
  const auto stop_again = tovrel({"serve", "--stop"});
  ASSERT_EQ(stop_again.err, "tovrel: the node stopped.\n");
  EXPECT_EQ(again.wait(), 0) << again.errors();
}

TEST_F(NodeServe, WaitsForTailscaleWithOneLineAndStopsBeforeTheNodeStarted) {
  // Replaced before the serve process starts, so that its first question to Tailscale already gets
  // NeedsLogin. No `up` has been run in this test.
  write_program(bin_ / "tailscale", "echo '{\"BackendState\":\"NeedsLogin\"}'\n");
  ServeProcess serve(data_);
  // The control socket answers while the node still waits for Tailscale, which is what lets `serve
  // --stop` reach it. The loop sleeps for at most 1200 times 50 ms, one minute, and the assertion
  // after it asks once more so that a node that never answered ends the test there.
  for (int i = 0; i < 1200 && ask_control(data_ / "serve.sock", "ping\n") != "running"; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(ask_control(data_ / "serve.sock", "ping\n"), "running");
  EXPECT_EQ(tovrel({"serve", "--stop"}).exit_status, 0);
  EXPECT_EQ(serve.wait(), 0);
  // The whole of stderr is compared, so the waiting line may appear only once, however often the
  // node asked Tailscale meanwhile.
  EXPECT_EQ(serve.errors(),
            "tovrel serve: waiting for Tailscale: Tailscale is not connected (NeedsLogin). Run `sudo tailscale up`.\n"
            "tovrel serve: stopped before the node started.\n");
  EXPECT_FALSE(fs::exists(data_ / "state.json"));
  EXPECT_FALSE(fs::exists(data_ / "serve.sock"));
}

TEST_F(NodeServe, InstallsTheUserServiceThatServesTheNodeAndRemovesItAgain) {
  write_program(bin_ / "systemctl", fmt::format("echo \"$*\" >> '{}/systemctl.log'\n", dir_.path().string()));
  auto up = tovrel({"up", "--no-pair", "--no-push"});
  ASSERT_EQ(up.exit_status, 0) << up.err;
  EXPECT_NE(up.out.find("Installed and started tovrel-node.service (key: file).\n"), std::string::npos) << up.out;
  EXPECT_NE(up.out.find("Back up " + (data_ / "master.key").string()), std::string::npos) << up.out;
  const auto unit = home_ / ".config/systemd/user/tovrel-node.service";
  // The unit names the program by its canonical path, with links and relative parts resolved, so
  // the expected text is built from the same form.
  const auto program = fs::canonical(kTovrel).string();
  const auto text = read_file(unit);
  // The newlines on both sides pin a complete line: extra arguments after the data directory, or
  // the words inside another line, would not match.
  EXPECT_NE(text.find(fmt::format("\nExecStart={} serve --data-dir {}\n", program, data_.string())), std::string::npos)
      << text;
  EXPECT_NE(text.find(fmt::format("\nExecStop={} serve --stop --data-dir {}\n", program, data_.string())),
            std::string::npos);
  // The order matters: systemd must reread its unit files before it can enable one that was just
  // written. With --now the same call also starts the service.
  EXPECT_EQ(read_file(dir_.path() / "systemctl.log"), "--user daemon-reload\n--user enable --now tovrel-node.service\n");
  auto status = tovrel({"status", "--json"});
  EXPECT_EQ(json::parse(status.out)["service"]["installed"], true) << status.out;

  auto removed = tovrel({"uninstall", "--json"});
  ASSERT_EQ(removed.exit_status, 0) << removed.err;
  // The default JSON object keeps its keys sorted, so building the expected object and dumping it
  // gives the exact text whatever order the keys are written in here.
  EXPECT_EQ(removed.out, json({{"data_dir", data_.string()}, {"ok", true}, {"service", nullptr}}).dump() + "\n");
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_TRUE(fs::exists(data_ / "master.key")) << "uninstall removed the node's files";
  // The log grows over the whole test. It opens with the two lines already checked after `up`,
  // then holds the two state queries, then the removal, where the service is disabled and stopped
  // before the manager reloads.
  EXPECT_EQ(read_file(dir_.path() / "systemctl.log"),
            "--user daemon-reload\n--user enable --now tovrel-node.service\n--user is-enabled tovrel-node.service\n"
            "--user is-active tovrel-node.service\n--user disable --now tovrel-node.service\n--user daemon-reload\n");
}

// A login without a user service manager (a container, `su`): `up` says why the service cannot
// be installed and what to run instead, and leaves no unit behind.
TEST_F(NodeServe, WithoutAUserServiceManagerUpSaysToRunTheNodeWithoutAService) {
  // Every call fails with exit status 1 and this line on stderr, which `up` must quote in its own
  // message.
  write_program(bin_ / "systemctl", fmt::format("echo \"$*\" >> '{}/systemctl.log'\n"
                                                "echo 'Failed to connect to bus: No medium found' >&2\nexit 1\n",
                                                dir_.path().string()));
  auto up = tovrel({"up", "--no-pair", "--no-push"});
  EXPECT_NE(up.exit_status, 0);
  EXPECT_NE(up.err.find("The systemd user manager is not running for this user (`systemctl --user daemon-reload`: "
                        "Failed to connect to bus: No medium found), so the node cannot run as a service. Set the "
                        "node up without one: `tovrel up --no-service`, then start it with `tovrel serve`."),
            std::string::npos)
      << up.err;
  EXPECT_FALSE(fs::exists(home_ / ".config/systemd/user/tovrel-node.service")) << "a unit no manager read stayed";
  // The first failure ends the attempt: no enable follows the failed reload, and no further
  // systemctl call is made to take the unit back.
  EXPECT_EQ(read_file(dir_.path() / "systemctl.log"), "--user daemon-reload\n");

  // The failing systemctl is still on PATH, so success here shows that --no-service does not
  // depend on the user manager.
  auto without = tovrel({"up", "--no-service", "--no-push"});
  EXPECT_EQ(without.exit_status, 0) << without.err;
}

TEST_F(NodeServe, PrintsTheUnitOfTheDataDirectoryAndWritesNothing) {
  const auto program = fs::canonical(kTovrel).string();
  // The port "abc" does not stop the command, because printing the unit does not use it: the
  // expected text holds no port. Compare the NodeEntry cases, where `up` without --print-unit
  // refuses port 0 with status 2.
  auto printed = run_process(kTovrel, {"up", "--print-unit", "--port", "abc", "--data-dir", "/srv/node"});
  ASSERT_EQ(printed.exit_status, 0) << printed.err;
  // The whole unit is fixed, so a change to a single setting must be made here too. With
  // Restart=on-failure systemd leaves the node down after a clean exit with status 0, as `serve
  // --stop` gives, and starts it again after a failure, ten seconds later.
  EXPECT_EQ(printed.out,
            fmt::format("[Unit]\n"
                        "Description=Tovrel node\n"
                        "Documentation=https://github.com/ostrun/tovrel/blob/main/docs/operations/linux-node.md\n"
                        "\n"
                        "[Service]\n"
                        "Type=simple\n"
                        "ExecStart={0} serve --data-dir /srv/node\n"
                        "ExecStop={0} serve --stop --data-dir /srv/node\n"
                        "Restart=on-failure\n"
                        "RestartSec=10\n"
                        "TimeoutStopSec=20\n"
                        "UMask=0077\n"
                        "NoNewPrivileges=yes\n"
                        "\n"
                        "[Install]\n"
                        "WantedBy=default.target\n",
                        program));
  EXPECT_FALSE(fs::exists("/srv/node"));
  // systemd splits ExecStart at spaces, so a path with a blank in it would become two arguments.
  // The command refuses it, and even in print mode that is an error with status 1.
  auto blank = run_process(kTovrel, {"up", "--print-unit", "--data-dir", "/srv/my node"});
  EXPECT_EQ(blank.exit_status, 1);
  EXPECT_EQ(blank.err,
            "tovrel: The systemd service path cannot contain spaces or special characters. Move the file to a simple "
            "absolute path.\n");
}

// `tovrel team` as a member runs it against the node: a HOME of its own, the device key in
// the settings folder, and the node's pin beside its URL (the variable, the saved team or
// the invite link), never the public roots that a self-signed certificate cannot pass.
TEST_F(NodeServe, TheTeamCommandLineReachesTheNodeByItsPinAndIsRefusedWithoutIt) {
  ASSERT_EQ(tovrel({"up", "--no-service", "--no-push", "--port", std::to_string(port_)}).exit_status, 0);
  ServeProcess serve(data_);
  auto state = started(serve);
  ASSERT_TRUE(state);
  const std::string pin = (*state)["pin"];
  const std::string origin = (*state)["origin"];
  auto code = tovrel_relay::server::operator_commands::send(data_ / "relay" / "admin.sock",
                                                            tovrel_relay::server::operator_commands::TeamCode{1});
  ASSERT_TRUE(code) << code.error().message;
  // One code serves the three create attempts below. The last one succeeds with it, which shows
  // that the two refused ones did not use it up.
  const std::string team_code = (*code)["code"];

  // These four lines settle the environment that the child processes inherit: device keys go to
  // files under HOME, and a relay URL, team or token set on the machine running the test cannot
  // stand in for what the commands must find themselves.
  tovrel::testing::ScopedEnv store("TOVREL_TEAM_KEY_STORE", "file");
  tovrel::testing::ScopedEnv no_url("TOVREL_RELAY_URL", std::nullopt);
  tovrel::testing::ScopedEnv no_team("TOVREL_TEAM", std::nullopt);
  tovrel::testing::ScopedEnv no_token("TOVREL_TEAM_TOKEN", std::nullopt);
  // Runs `tovrel team` as one user. HOME and the pin variable are set only while the call lasts,
  // so users and pins do not leak into the next call; nullopt stands for no pin variable. The
  // arguments are taken by value because "team" is inserted at the front, and the caller's
  // `create` list is used again.
  const auto team = [&](const std::string& user, std::optional<std::string> relay_pin,
                        std::vector<std::string> args, const std::string& input = {}) {
    fs::create_directories(dir_.path() / user);
    tovrel::testing::ScopedEnv home("HOME", (dir_.path() / user).string());
    tovrel::testing::ScopedEnv given("TOVREL_RELAY_PIN", std::move(relay_pin));
    args.insert(args.begin(), "team");
    return run_process(kTovrel, args, input, 60s);
  };
  const std::vector<std::string> create = {"create", "--relay", origin, "--team", "Research", "--name", "ada",
                                           "--device", "laptop"};

  // Another certificate's pin, or none, fails at the TLS handshake before the code is sent.
  for (const auto& [user, relay_pin] : {std::pair<std::string, std::optional<std::string>>{"mallory", tovrel::net::pin::Pin().text()},
                                        {"nopin", std::nullopt}}) {
    // The team code is given on stdin and not among the arguments.
    const auto refused = team(user, relay_pin, create, team_code + "\n");
    EXPECT_EQ(refused.exit_status, 4) << user << ": " << refused.err;
    EXPECT_NE(refused.err.find("Cannot reach the relay: the node's certificate does not match TOVREL_RELAY_PIN."),
              std::string::npos)
        << refused.err;
  }

  const auto created = team("ada", pin, create, team_code + "\n");
  ASSERT_EQ(created.exit_status, 0) << created.err;
  EXPECT_TRUE(created.out.starts_with("Created team Research (t_")) << created.out;
  // The saved settings lie under this user's own HOME. "current" holds the team's id, which is
  // also the key of its entry in "teams", and the pin saved there is what the later commands rely
  // on.
  const auto settings = json::parse(read_file(dir_.path() / "ada/.config/tovrel-team/settings.json"));
  const std::string team_id = settings["current"];
  EXPECT_EQ(settings["teams"][team_id]["pin"], pin);

  // Later commands sign in with the device key through the saved pin alone.
  const auto members = team("ada", std::nullopt, {"members"});
  ASSERT_EQ(members.exit_status, 0) << members.err;
  EXPECT_EQ(members.out, "ID  NAME  ROLE   STATE\n1   ada   owner  active\n");
  // A pin in the variable does not override the saved one. The conflict is reported as status 2,
  // unlike the status 4 of a relay that could not be reached.
  const auto mismatch = team("ada", tovrel::net::pin::Pin().text(), {"members"});
  EXPECT_EQ(mismatch.exit_status, 2);
  EXPECT_NE(mismatch.err.find("TOVREL_RELAY_PIN does not match the pin of the selected team."), std::string::npos);

  // The invite link hands the pin on: the joiner gives nothing else.
  const auto invited = team("ada", std::nullopt, {"invite"});
  ASSERT_EQ(invited.exit_status, 0) << invited.err;
  // The link is the first line of the output; what follows it is cut off, so that ends_with below
  // really tests the end of the link.
  const std::string link = invited.out.substr(0, invited.out.find('\n'));
  EXPECT_TRUE(link.starts_with(origin + "/join#tovrel_inv_" + team_id + "_")) << link;
  EXPECT_TRUE(link.ends_with("&pin=" + pin)) << link;
  // Bob starts with an empty HOME and no pin variable, so the link on stdin is his only source for
  // the pin. With --no-wait the command returns while his request is still open, and Ada's list of
  // joins then shows it.
  const auto asked = team("bob", std::nullopt, {"join", "--relay", origin, "--name", "bob", "--device", "desk",
                                                "--no-wait"},
                          link);
  ASSERT_EQ(asked.exit_status, 0) << asked.err;
  EXPECT_NE(asked.out.find("Team Research (" + team_id + "), from ada. Safety words: "), std::string::npos)
      << asked.out;
  const auto joins = team("ada", std::nullopt, {"--json", "joins"});
  ASSERT_EQ(joins.exit_status, 0) << joins.err;
  // With --json the list sits inside an envelope, under "result".
  const auto listed = json::parse(joins.out)["result"];
  ASSERT_EQ(listed.size(), 1u) << joins.out;
  EXPECT_EQ(listed[0]["device_name"], "desk");

  EXPECT_EQ(tovrel({"serve", "--stop"}).exit_status, 0);
  EXPECT_EQ(serve.wait(), 0) << serve.errors();
}

}  // namespace

namespace {

// A plain TEST without the fixture: these are errors in the command line itself, so neither a data
// directory nor a running node is needed.
TEST(NodeEntry, ReportsErrorsInOneShapeWithTheirExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string unknown(200, 'w');
  // With --json the error goes to stdout as JSON, with the exit status repeated inside, and to
  // stderr as text; without it stdout stays empty. The `pair` case shows that --json still counts
  // where the value of --minutes belongs. Errors of the team commands carry their own prefix,
  // "tovrel team:".
  const std::vector<Case> cases = {
      {{"serve", "--json"},
       2,
       R"({"error":{"code":"usage","message":"serve has no --json. Use `tovrel status --json`."},"exit_code":2,"ok":false})"
       "\n",
       "tovrel: serve has no --json. Use `tovrel status --json`.\n"},
      {{"pair", "--minutes", "--json"},
       2,
       R"({"error":{"code":"usage","message":"--minutes is a number from 1 to 10."},"exit_code":2,"ok":false})"
       "\n",
       "tovrel: --minutes is a number from 1 to 10.\n"},
      {{"serve", "--stop=now"}, 2, "", "tovrel: Option --stop takes no value.\n"},
      {{"up", "--no-service", "--port", "0", "--data-dir", "/srv/node", "--json"},
       2,
       R"({"error":{"code":"usage","message":"--port is a port from 1 to 65535."},"exit_code":2,"ok":false})"
       "\n",
       "tovrel: --port is a port from 1 to 65535.\n"},
      {{"team", "ls"}, 2, "", "tovrel team: Unknown command `ls`.\nRun `tovrel team help` for the commands.\n"},
  };
  for (const auto& c : cases) {
    const auto result = run_process(kTovrel, c.args);
    // The first argument is added to each failure message, as the loop gives no other sign of
    // which case failed.
    EXPECT_EQ(result.exit_status, c.status) << c.args.front();
    EXPECT_EQ(result.out, c.out) << c.args.front();
    EXPECT_EQ(result.err, c.err) << c.args.front();
  }
}

}  // namespace
