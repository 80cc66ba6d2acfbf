/*
 * Takes relay.json text through the parser, the conversion to relay settings and the two checks
 * that must pass before anything listens, then compares the resulting config or the refusal text.
 * The helper `checked` chains these steps for files given as plain text, so the path it passes
 * only names the file in messages. The tests of the edge secret and of file permissions need real
 * files, so they work in a temporary directory named after the process id and remove it at their
 * end. Some of their cases run only as root, because giving a file to another user needs root.
 */
#include "node/commands/hosted.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/text.hpp"
#include "node/tunnel_link/registration.hpp"

namespace tovrel_relay::node::hosted {
namespace {

// Runs the steps in the order the service needs and stops at the first that refuses. The relay's
// own errors are of another type, so their messages are wrapped as usage errors; the table of bad
// files can then expect exit code 2 whichever step said no.
CliResult<tovrel_relay::config::RelayConfig> checked(std::string_view file) {
  auto settings = HostedSettings::parse(file, "/srv/relay.json");
  if (!settings) return std::unexpected(settings.error());
  // No edge secret is passed, so every file that goes through here is held to loopback for its
  // `listen` address.
  auto config = relay_config("/srv/relay", *settings);
  if (!config) return std::unexpected(NodeCliError::usage(config.error().message));
  if (auto ok = config->check_listeners(); !ok) return std::unexpected(NodeCliError::usage(ok.error().message));
  if (auto ok = config->check_mode(); !ok) return std::unexpected(NodeCliError::usage(ok.error().message));
  // The config sits inside the expected, so returning `*config` without the move would copy it.
  return std::move(*config);
}

TEST(HostedSettings, AFileWithThePublicUrlAloneRunsInConnectModeWithTheAccountRoutes) {
  auto config = checked(R"({"public_url": "https://connect.example.com/"})");
  ASSERT_TRUE(config) << config.error().message;
  // The file wrote the URL with a slash at its end; the config keeps the bare origin.
  EXPECT_EQ(config->public_url, "https://connect.example.com");
  // The zone this build's Macs register in, so that their names are the service's.
  EXPECT_EQ(config->connect.node_zone, tovrel::node::tunnel::default_zone());
  EXPECT_TRUE(config->connect.connect_mode);
  EXPECT_TRUE(config->connect.account_routes);
  EXPECT_TRUE(config->master_key.empty());
  EXPECT_FALSE(config->push);
  EXPECT_FALSE(config->public_listener || config->tailnet_listener);
  EXPECT_TRUE(config->operator_socket);
  // The file has no "listen", so this is the IPv4 loopback address with `kDefaultPort`.
  EXPECT_EQ(config->listen.text(), "127.0.0.1:8445");
  EXPECT_EQ(config->accounts_per_day, 1000u);
  EXPECT_EQ(config->accounts_max, 100000u);
  // `HostedSettings` has no field for this limit or the two after it, so a relay.json cannot
  // change them. The first two equal the account limits above, 1000 and 100000.
  EXPECT_EQ(config->connect_per_day, 1000u);
  EXPECT_EQ(config->connect_teams_max, 100000u);
  EXPECT_EQ(config->connect_sync_bytes, 0u);
  EXPECT_FALSE(config->connect.tunnel);
}

TEST(HostedSettings, EveryMemberIsReadIntoTheRelaySettings) {
  auto config = checked(R"({"public_url": "https://connect.example.com", "listen": "[::1]:9000", "tunnel": true,
    "tunnel_ingress": "0.0.0.0:443", "tunnel_acme": "0.0.0.0:80", "node_zone": "node.example.com",
    "accounts_per_day": 5, "accounts_max": 50,
    "tunnel_limits": {"ping_interval_seconds": 20, "nodes_per_account": 3, "stream_window": 65536, "public_share": 40}})");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->listen.text(), "[::1]:9000");
  EXPECT_TRUE(config->connect.tunnel);
  EXPECT_EQ(config->connect.tunnel_ingress->text(), "0.0.0.0:443");
  EXPECT_EQ(config->connect.tunnel_acme->text(), "0.0.0.0:80");
  EXPECT_EQ(config->connect.node_zone, "node.example.com");
  EXPECT_EQ(config->accounts_per_day, 5u);
  EXPECT_EQ(config->accounts_max, 50u);
  // The file gives a bare number and the unit is in the member's name: 20 becomes 20 seconds.
  EXPECT_EQ(config->connect.tunnel_settings.ping_interval, std::chrono::seconds(20));
  EXPECT_EQ(config->connect.tunnel_settings.nodes_per_account, 3u);
  EXPECT_EQ(config->connect.tunnel_settings.stream_window, 65536u);
  EXPECT_EQ(config->connect.tunnel_settings.public_share, 40u);
  EXPECT_EQ(config->connect.tunnel_settings.link_idle, std::chrono::seconds(90));  // the default stays
}

// Each bad file is refused with a sentence that says what is wrong, in the operator's words
// (no type names of the program), before anything listens.
TEST(HostedSettings, BadFilesAreRefusedWithTheirReason) {
  // `said` is searched for inside the message, so a row may give a whole sentence or just its
  // start. Several numbers sit one step past a limit: port 65536 after 65535, and 4294967296 after
  // the highest 32-bit count. U+202E turns the direction of the text after it, so the message must
  // show it as an escape. The `public_origins` row is refused because its origin is not that of
  // `public_url`; the same origin loads with a note, as a later test shows. The last row names one
  // member twice.
  const struct {
    const char* file;
    const char* said;
  } cases[] = {
      {R"({})", "public_url is missing; it is the address the apps reach the service by."},
      {R"([])", "it is one JSON object, such as {\"public_url\": \"https://connect.example.com\"}."},
      {R"({"public_url": 7})", "public_url is a text in quotes, such as \"https://connect.example.com\"."},
      {R"({"public_url": "connect.example.com"})", "The public URL starts with https://"},
      {R"({"public_url": "https://connect.example.com/path"})", "The public URL is an origin"},
      {R"({"public_url": "https://c.example.com", "colour": 1})",
       "\"colour\" is not a member of relay.json; `tovrel help` lists them."},
      {"{\"public_url\": \"https://c.example.com\", \"a\\u202eb\": 1}", "\"a\\u{202e}b\" is not a member"},
      {R"({"public_url": "https://c.example.com", "listen": "0.0.0.0:8445"})",
       "A relay without the edge listens on loopback addresses only."},
      {R"({"public_url": "https://c.example.com", "listen": "localhost:8445"})",
       "listen is an address and port such as 127.0.0.1:8445 or [::1]:8445."},
      {R"({"public_url": "https://c.example.com", "listen": "127.0.0.1:65536"})", "listen is an address and port"},
      {R"({"public_url": "https://c.example.com", "tunnel": "yes"})", "tunnel is true or false."},
      {R"({"public_url": "https://c.example.com", "accounts_per_day": -1})",
       "accounts_per_day is a whole number from 0 to 18446744073709551615."},
      {R"({"public_url": "https://c.example.com", "accounts_max": 2.5})", "accounts_max is a whole number"},
      {R"({"public_url": "https://c.example.com", "tunnel_ingress": "0.0.0.0:443"})",
       "tunnel_ingress and tunnel_acme need \"tunnel\": true."},
      {R"({"public_url": "https://c.example.com", "public_origins": ["http://127.0.0.1:8445"]})",
       "public_origins is not a setting of the hosted service: it answers for its public_url alone."},
      {R"({"public_url": "https://c.example.com", "edge_secret_file": "edge.secret"})",
       "edge_secret_file must be an absolute path, such as /etc/tovrel/edge.secret."},
      {R"({"public_url": "https://c.example.com", "tunnel_limits": {"ping_interval_seconds": 0}})",
       "tunnel_limits.ping_interval_seconds is a whole number from 1 to 86400."},
      {R"({"public_url": "https://c.example.com", "tunnel_limits": {"public_share": 95}})",
       "tunnel_limits.public_share (a percentage) is a whole number from 0 to 90."},
      {R"({"public_url": "https://c.example.com", "tunnel_limits": {"nodes_per_account": 4294967296}})",
       "tunnel_limits.nodes_per_account is a whole number from 0 to 4294967295."},
      {R"({"public_url": "https://c.example.com", "tunnel_limits": {"pings": 1}})",
       "tunnel_limits.pings is not a tunnel limit; `tovrel help` lists them."},
      {R"({"public_url": "https://c.example.com", "public_url": "https://d.example.com"})", "/srv/relay.json"},
  };
  for (const auto& c : cases) {
    auto config = checked(c.file);
    // An assertion that ends the test, because `error()` may be read only when there is no value.
    ASSERT_FALSE(config) << c.file;
    const std::string& said = config.error().message;
    EXPECT_NE(said.find(c.said), std::string::npos) << c.file << ": " << said;
    EXPECT_EQ(config.error().exit_code, 2) << c.file;
    // Wording of a parser or a type that must not reach the operator. The ".." stands for a range
    // written as in code: limits are to read "from 1 to 86400" instead.
    for (const char* internal : {"struct", "u64", "u32", "..", "`x`", "invalid type"}) {
      EXPECT_EQ(said.find(internal), std::string::npos) << c.file << ": " << said;
    }
  }
}

// Members that an earlier file may hold and that nothing reads still load, each with a note.
TEST(HostedSettings, MembersThatDoNothingLoadWithANoteToRemoveThem) {
  // The origin in `public_origins` is the one in `public_url` but for its last slash, so it counts
  // as the same and is ignored, not refused.
  auto settings = HostedSettings::parse(R"({"public_url": "https://c.example.com", "connect_per_day": 2,
    "connect_teams_max": 9, "connect_sync_bytes": 1048576, "public_origins": ["https://c.example.com/"]})",
                                        "/srv/relay.json");
  ASSERT_TRUE(settings) << settings.error().message;
  // The whole list is compared, so its order counts too: it goes by member name, not by place in
  // the file. `connect_sync_bytes` is the third member written but its note comes second.
  EXPECT_EQ(settings->notes,
            (std::vector<std::string>{"connect_per_day does nothing in the hosted service and is ignored; remove it.",
                                      "connect_sync_bytes does nothing in the hosted service and is ignored; remove it.",
                                      "connect_teams_max does nothing in the hosted service and is ignored; remove it.",
                                      "public_origins does nothing in the hosted service and is ignored; remove it."}));
  // The notes are only for the operator; the settings still turn into a relay config.
  EXPECT_TRUE(relay_config("/srv/relay", *settings));
}

// What `tovrel help` says of relay.json: every member the file takes, each with its meaning.
TEST(HostedSettings, TheHelpNamesEveryMemberTheFileTakesAndNoneItIgnores) {
  const std::string help = settings_help();
  for (const char* member :
       {"public_url", "listen", "edge_secret_file", "accounts_per_day", "accounts_max", "tunnel", "tunnel_ingress",
        "tunnel_acme", "node_zone", "tunnel_limits", "ping_interval_seconds", "link_idle_seconds", "stream_idle_seconds",
        "answer_timeout_seconds", "own_streams_per_account", "nodes_per_account", "streams_per_grantee",
        "granted_streams_per_account", "public_streams_per_account", "stream_window", "max_streams", "public_share",
        "dials_per_minute", "public_opens_per_minute"}) {
    // A name stands alone on its line, so the line break keeps "tunnel" from matching
    // "tunnel_ingress". Top-level members are indented by four spaces and tunnel limits by six.
    // The six-space form contains the four-space one, so only the search for `nested` tells the
    // two apart, and the condition below depends on that.
    const std::string line = std::string("    ") + member + "\n";
    const std::string nested = std::string("      ") + member + "\n";
    EXPECT_TRUE(help.find(line) != std::string::npos || help.find(nested) != std::string::npos) << member;
    // Each member the help names is one the file takes.
    if (std::string_view(member) != "tunnel_limits" && help.find(nested) == std::string::npos) {
      // This counts on null being refused for each of these names, so that there is an error to
      // read; its wording then tells a known name with a bad value from an unknown one. For
      // `public_url` the member appears twice, which is refused as well. Tunnel limits are passed
      // over, as at the top level they would be unknown.
      EXPECT_TRUE(HostedSettings::parse(std::string(R"({"public_url": "https://c.example.com", ")") + member + "\": null}",
                                        "/r.json")
                      .error()
                      .message.find("is not a member") == std::string::npos)
          << member;
    }
  }
  // These still load with a note, but the help must not offer them, so the names may not appear
  // anywhere in it.
  for (const char* gone : {"connect_per_day", "connect_teams_max", "connect_sync_bytes", "public_origins"}) {
    EXPECT_EQ(help.find(gone), std::string::npos) << gone;
  }
  // `size()` counts bytes, so a character outside ASCII takes more than one of the 80.
  for (const auto line : tovrel::text::split_lines(help)) EXPECT_LE(line.size(), 80u) << line;
}

TEST(HostedSettings, SocketAddressesAreReadInTheirUsualForms) {
  EXPECT_EQ(socket_address("127.0.0.1:8445")->text(), "127.0.0.1:8445");
  // Port 0 is a valid form here; brackets go in and come back out.
  EXPECT_EQ(socket_address("[::1]:0")->text(), "[::1]:0");
  // In turn: IPv6 without brackets, where the port's start is unclear; brackets around IPv4; no
  // port; an empty port; a port with a leading zero; a host name, which is not looked up; and no
  // colon after the bracket.
  for (const char* bad : {"::1:80", "[127.0.0.1]:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:080", "host:80", "[::1]80"}) {
    EXPECT_FALSE(socket_address(bad)) << bad;
  }
}

}  // namespace
}  // namespace tovrel_relay::node::hosted

namespace tovrel_relay::node::hosted {
namespace {

// The first part tries files against the rules of `read_edge_secret`. The last part hands the
// accepted secret to `relay_config` and shows that it lifts the loopback rule.
TEST(HostedEdgeSecret, OnlyAPrivateFileOfSixtyFourHexCharactersIsTakenAndItOpensOtherListeners) {
  const auto dir = std::filesystem::temp_directory_path() / ("hosted-edge-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto write = [&](const char* name, std::string_view text, std::filesystem::perms mode) {
    const auto path = dir / name;
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file before its mode is set. Setting the mode afterwards also keeps the process's umask from
    // changing it.
    std::ofstream(path) << text;
    std::filesystem::permissions(path, mode);
    return path;
  };
  // Sixteen digits written four times, which makes the 64 characters.
  const std::string good = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const auto secret = write("good", good + "\n", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto read = read_edge_secret(secret);
  ASSERT_TRUE(read) << read.error().message;
  // The secret is kept as its 64 characters, not decoded to 32 bytes, and the line break written
  // after it is gone.
  EXPECT_EQ(read->size(), 64u);

  // The link leads to the accepted file, so only its being a link can be the reason for the
  // refusal.
  std::filesystem::create_symlink(secret, dir / "link");
  // Each row breaks one rule. The files with open modes hold the good secret, and those with bad
  // text have mode 0600, so the expected reason is the only one that applies. Mode 0620 lets the
  // group write but not read, and that alone is enough.
  const struct {
    std::filesystem::path file;
    std::string said;
  } refused[] = {
      {write("open", good, std::filesystem::perms(0644)), "other users can read or change it; run `chmod 600` on it"},
      {write("group-writable", good, std::filesystem::perms(0620)), "other users can read or change it"},
      {write("short", "abc", std::filesystem::perms(0600)), "not 64 lower-case hex characters"},
      {write("zeros", std::string(64, '0'), std::filesystem::perms(0600)),
       "is one digit repeated, which anyone can guess. Make one with `openssl rand -hex 32`."},
      {write("all-e", std::string(64, 'e'), std::filesystem::perms(0600)), "is one digit repeated"},
      {dir / "link", "not a plain file"},
      {dir / "missing", "cannot be read"},
  };
  for (const auto& c : refused) {
    auto taken = read_edge_secret(c.file);
    ASSERT_FALSE(taken) << c.file;
    EXPECT_NE(taken.error().message.find(c.said), std::string::npos) << c.file << ": " << taken.error().message;
    // The file of zeros is the one whose text would trip this if a message quoted it.
    EXPECT_EQ(taken.error().message.find("0000000000"), std::string::npos) << "the secret is never said";
  }
  // A private file of another user: root gives one away; others meet a system file.
  std::filesystem::path foreign = "/etc/hostname";
  // As root the test makes its own file with a good secret and mode 0600, leaving the owner as the
  // only thing wrong.
  if (::geteuid() == 0) {
    foreign = write("foreign", good, std::filesystem::perms(0600));
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  struct stat foreign_file {};
  // Skipped when the file does not exist or belongs to the user running the test, as neither would
  // show the rule.
  if (::stat(foreign.c_str(), &foreign_file) == 0 && foreign_file.st_uid != ::geteuid()) {
    EXPECT_NE(read_edge_secret(foreign).error().message.find("it belongs to another user; the secret file must belong "
                                                             "to the user that runs the service"),
              std::string::npos);
  }

  // The table of bad files refuses this same address. Parsing accepts it, because the loopback
  // rule is applied later, when it is known whether there is an edge secret.
  auto settings = HostedSettings::parse(R"({"public_url": "https://c.example.com", "listen": "0.0.0.0:8445"})", "/r.json");
  ASSERT_TRUE(settings);
  auto config = relay_config("/srv/relay", *settings, std::move(*read));
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->check_listeners());
  EXPECT_TRUE(config->check_mode());
  std::filesystem::remove_all(dir);
}

// relay.json chooses where the service listens and which secret it trusts: one that another
// user may change is refused.
TEST(HostedSettings, ASettingsFileThatOthersMayWriteIsRefused) {
  const auto dir = std::filesystem::temp_directory_path() / ("hosted-settings-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "relay.json";
  std::ofstream(file) << R"({"public_url": "http://127.0.0.1:8445"})";
  // Others may read this file, unlike the edge secret's: it names the path of the secret, not the
  // secret itself. What counts is the write bits for group and others, and 0644 has none.
  for (const auto mode : {0600, 0644, 0400}) {
    std::filesystem::permissions(file, std::filesystem::perms(mode));
    EXPECT_TRUE(HostedSettings::load(dir)) << std::oct << mode;
  }
  // One write bit is enough: 0620 gives it to the group, 0602 to everyone else, and 0666 to both.
  for (const auto mode : {0666, 0620, 0602}) {
    std::filesystem::permissions(file, std::filesystem::perms(mode));
    auto refused = HostedSettings::load(dir);
    ASSERT_FALSE(refused) << std::oct << mode;
    EXPECT_EQ(refused.error().message,
              file.string() + " can be changed by another user. Make it belong to the user that runs the service and "
                              "writable by that user alone (`chmod 600 " + file.string() + "`), then start the service "
                              "again.");
  }
  // Root can read the file whatever its owner, so a refusal here comes from the ownership rule and
  // not from a failed open.
  if (::geteuid() == 0) {
    std::filesystem::permissions(file, std::filesystem::perms(0600));
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(HostedSettings::load(dir)) << "a private file of another user";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tovrel_relay::node::hosted
