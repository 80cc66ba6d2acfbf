/*
 * Tests what doctor::collect reports for a data directory, with a scripted probe in place of
 * Tailscale, the clock, the push gateway and the unit directory. Each test prepares files, the
 * environment or probe fields, calls run() and looks checks up by id to compare their status,
 * detail or hint. Since run() collects afresh, a test can change one thing and run again. The
 * order of steps within a test matters, because files and probe values stay from one step to the
 * next.
 */
#include "node/commands/doctor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "node/commands/probe_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::node::doctor {
namespace {

namespace fs = std::filesystem;

// Returns a reference into `report`, so a check found in a temporary, as in find(run(), "clock"),
// has to be copied or used within the same statement. An unknown id throws, which fails the test.
const Check& find(const Report& report, std::string_view id) {
  for (const auto& check : report.checks) {
    if (check.id == id) return check;
  }
  throw std::runtime_error("no check " + std::string(id));
}

class Doctor : public ::testing::Test {
 protected:
  void SetUp() override {
    // The chmod makes the mode independent of the umask; with group bits left on, the data_dir
    // check would fail in every test.
    fs::create_directory(data_);
    ::chmod(data_.c_str(), 0700);
  }
  void settings(std::string_view json) { std::ofstream(data_ / "settings.json") << json; }
  // A failed collect is recorded and gives an empty Report, so a later find() throws instead of
  // reading a value that is not there.
  Report run() {
    auto report = doctor::collect(data_, probe_);
    EXPECT_TRUE(report) << report.error().message;
    return report.value_or(Report{});
  }

  tovrel::testing::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  fs::path data_ = dir_ / "node";
  tovrel::testing::TempHome home_;
  status::testing::ScriptedProbe probe_;
};

TEST_F(Doctor, RunsEveryCheckWithoutTailscaleAndFailsOnlyForIt) {
  const auto report = run();
  // ASSERT ends the test on a wrong count, so the loop below cannot index past the end of
  // `checks`.
  ASSERT_EQ(report.checks.size(), 13u);
  const char* order[] = {"tailscale_installed",
                         "tailscale_running",
                         "tailscale_address",
                         "origin",
                         "port",
                         "data_dir",
                         "key",
                         "service",
                         "linger",
                         "clock",
                         "old_host_service",
                         "serve_peer_addresses",
                         "coding_agents"};
  for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(report.checks[i].id, order[i]);
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(find(report, "tailscale_installed").status, CheckStatus::fail);
  EXPECT_EQ(find(report, "tailscale_installed").hint, "curl -fsSL https://tailscale.com/install.sh | sh");
  // Checks that build on Tailscale are skipped when it is not installed, so one cause gives one
  // failure.
  EXPECT_EQ(find(report, "tailscale_running").status, CheckStatus::skip);
  EXPECT_EQ(find(report, "tailscale_address").status, CheckStatus::skip);
  EXPECT_EQ(find(report, "origin").detail, "The node has not started yet.");
  EXPECT_EQ(find(report, "port").detail, "No tailnet address to check the port on.");
  EXPECT_EQ(find(report, "key").detail, "No key yet: the first start makes it.");
  EXPECT_EQ(find(report, "coding_agents").status, CheckStatus::pass);

  // On this route the port is tried on loopback, so the check has a result even without a tailnet
  // address.
  settings(R"({"route": "serve-tcp"})");
  const auto serve_tcp = run();
  EXPECT_EQ(find(serve_tcp, "port").detail, "Port 8444 is free on 127.0.0.1.");
  EXPECT_EQ(probe_.bound_on, "127.0.0.1");
  const auto json = serve_tcp.to_json();
  // "checks" sorts before "ok", so this holds only while the object keeps insertion order. Index 3
  // below is "origin" in the list above, a check without a hint here.
  EXPECT_EQ(json.begin().key(), "ok");
  EXPECT_FALSE(json["checks"][3].contains("hint"));
}

TEST_F(Doctor, JudgesTheClockAgainstThePushGatewayEitherWay) {
  struct Case {
    std::int64_t skew;
    CheckStatus status;
    std::string detail;
  };
  // The limits ignore the sign: 59 passes, 60 to 239 warns and 240 fails. So -239 warns and is
  // shown as 239.
  const Case cases[] = {
      {59, CheckStatus::pass, "The clock is within 60 s of the push gateway's."},
      {-59, CheckStatus::pass, "The clock is within 60 s of the push gateway's."},
      {60, CheckStatus::warn, "The clock is 60 s off."},
      {-239, CheckStatus::warn, "The clock is 239 s off."},
      {240, CheckStatus::fail, "The clock is 240 s off the push gateway's: pushes are refused."},
  };
  for (const auto& c : cases) {
    // The sum is done signed because the skew can be negative, then cast back to the probe's
    // unsigned time.
    probe_.gateway = static_cast<std::uint64_t>(static_cast<std::int64_t>(probe_.clock) + c.skew);
    const auto check = find(run(), "clock");
    EXPECT_EQ(check.status, c.status) << c.skew;
    EXPECT_EQ(check.detail, c.detail);
  }
  probe_.gateway.reset();
  EXPECT_EQ(find(run(), "clock").status, CheckStatus::warn);
  settings(R"({"push_gateway": null})");
  EXPECT_EQ(find(run(), "clock").detail, "Push is off: no gateway to compare with.");

  // A data directory with no node in it: the gateway is not asked, and the owner is told why.
  fs::remove_all(data_);
  // The gateway has a matching time ready, so the skip below cannot come from a missing answer.
  // The flag is cleared because the runs above may have set it.
  probe_.gateway = probe_.clock;
  probe_.asked_gateway = false;
  const auto elsewhere = find(run(), "clock");
  EXPECT_EQ(elsewhere.status, CheckStatus::skip);
  EXPECT_EQ(elsewhere.detail,
            "No node in " + data_.string() + ": the push gateway was not asked. Give the node's --data-dir.");
  EXPECT_FALSE(probe_.asked_gateway);
}

TEST_F(Doctor, ChecksTheModesOfTheDataDirectoryAndTheKey) {
  ::chmod(data_.c_str(), 0750);
  auto check = find(run(), "data_dir");
  EXPECT_EQ(check.status, CheckStatus::fail);
  EXPECT_EQ(check.detail, data_.string() + " has mode 750, not 0700.");
  EXPECT_EQ(check.hint, "chmod 700 " + data_.string());
  ::chmod(data_.c_str(), 0700);

  std::ofstream(data_ / "master.key") << std::string(64, 'a') << "\n";
  // Read permission for the group is enough to fail; modes for the owner alone pass, read-only
  // 0400 included.
  for (const auto& [mode, status] :
       {std::pair{0640, CheckStatus::fail}, {0600, CheckStatus::pass}, {0400, CheckStatus::pass}}) {
    ::chmod((data_ / "master.key").c_str(), static_cast<mode_t>(mode));
    EXPECT_EQ(find(run(), "key").status, status) << std::oct << mode;
  }
  // Both key files now lie side by side, which warns, with a hint to remove master.key.
  std::ofstream(data_ / "master.key.cred") << "sealed";
  check = find(run(), "key");
  EXPECT_EQ(check.status, CheckStatus::warn);
  EXPECT_EQ(check.hint, "Check that the node runs (`tovrel status`), then remove " + (data_ / "master.key").string());

  const tovrel::testing::TempDir missing_parent;
  data_ = missing_parent / "not-yet";
  check = find(run(), "data_dir");
  EXPECT_EQ(check.status, CheckStatus::warn);
  EXPECT_EQ(check.hint, "tovrel up");
}

TEST_F(Doctor, NamesTheTeamHostUnitsThatStillRunTheOldProgram) {
  const auto units = dir_ / "units";
  fs::create_directory(units);
  probe_.units = units;
  const auto unit = [&](const char* name, const char* text) { std::ofstream(units / name) << text; };
  // t_b is written before t_a, yet the detail lists t_a first. The CRLF line ends of t_a are
  // accepted. t_c, whose first ExecStart is `tovrel team host`, and t_d, a .timer, are not named.
  unit("tovrel-team-host-t_b.service", "[Service]\nExecStart=/usr/local/bin/tovrel-team host --team t_b\n");
  unit("tovrel-team-host-t_a.service", "[Service]\r\nExecStart=/usr/local/bin/tovrel-team host\r\n");
  unit("tovrel-team-host-t_c.service",
       "ExecStart=/usr/bin/tovrel team host\nExecStart=/usr/local/bin/tovrel-team host\n");
  unit("tovrel-team-host-t_d.timer", "ExecStart=/usr/local/bin/tovrel-team host\n");
  const auto check = find(run(), "old_host_service");
  EXPECT_EQ(check.status, CheckStatus::warn);
  EXPECT_EQ(check.detail,
            "tovrel-team-host-t_a.service, tovrel-team-host-t_b.service runs tovrel-team, which goes in the next "
            "version.");
}

TEST_F(Doctor, WarnsWhenACodingAgentLivesUnderTheSameUser) {
  fs::create_directory(fs::path(std::getenv("HOME")) / ".codex");
  EXPECT_EQ(find(run(), "coding_agents").status, CheckStatus::warn);
  // With HOME unset there is no home to look in, so the check is skipped rather than passed.
  const tovrel::testing::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(find(run(), "coding_agents").status, CheckStatus::skip);
}

TEST_F(Doctor, TellsATailnetAddressThatNoInterfaceCarries) {
  probe_.tailscale_status(R"({"BackendState":"Running","Self":{"TailscaleIPs":["100.127.255.1"]}})");
  // This address differs from the one Tailscale reports, so the origin check warns too.
  settings(R"({"last_origin": "https://100.64.0.9:8444"})");
  const auto report = run();
  EXPECT_EQ(find(report, "tailscale_running").status, CheckStatus::pass);
  const auto& address = find(report, "tailscale_address");
  EXPECT_EQ(address.status, CheckStatus::fail);
  EXPECT_EQ(address.detail, "No interface of this machine has 100.127.255.1 (userspace networking?).");
  EXPECT_EQ(find(report, "origin").status, CheckStatus::warn);
  probe_.tailscale_status(R"({"BackendState":"NeedsLogin"})");
  EXPECT_EQ(find(run(), "tailscale_running").detail, "Tailscale is not connected (NeedsLogin).");
}

}  // namespace
}  // namespace tovrel_relay::node::doctor
