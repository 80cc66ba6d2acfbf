/*
 * Checks the settings record, the small-file helpers, the worker secret reader and the relay
 * settings against real files in temporary directories. The settings tests write "settings.json"
 * as raw text, load it, and compare the fields or a part of the refusal message; the saving tests
 * load again what they saved, so both directions must agree. The worker test follows one
 * configuration all the way: text in the file, loaded settings, secret read from its own file, and
 * the finished relay settings.
 */
#include "node/commands/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "common/x509.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::node::config {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// code under test sees all the bytes. The umask decides the mode of a new file, so a test that
// needs a private one sets the permissions itself.
void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// A missing file reads as an empty string, not as an error.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a link would report its own mode and not that of its target. The record starts as
// zeros, which makes a failed call show up as mode 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  // The mask drops the file type: a regular file's 0100600 becomes 0600.
  return st.st_mode & 0777;
}

// An absent push_gateway key and one set to null must stay apart: the first means the default
// gateway, the second means no push at all.
TEST(NodeSettingsFile, ReadsEachKeyAndTellsAMissingGatewayFromANullOne) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    std::uint16_t port;
    Route route;
    std::optional<std::string> gateway;
    std::optional<std::string> last_origin;
  };
  const Case cases[] = {
      {"no file", std::nullopt, 8444, Route::direct, default_gateway(), std::nullopt},
      {"empty object", "{}", 8444, Route::direct, default_gateway(), std::nullopt},
      {"push off", R"({"push_gateway": null})", 8444, Route::direct, std::nullopt, std::nullopt},
      {"all keys",
       R"({"port": 8442, "route": "serve-tcp", "push_gateway": "https://push.example.com", "last_origin": "https://100.64.0.7:8442"})",
       8442, Route::serve_tcp, "https://push.example.com", "https://100.64.0.7:8442"},
      {"port above Funnel's", R"({"port": 10001})", 10001, Route::direct, default_gateway(), std::nullopt},
  };
  for (const auto& c : cases) {
    tovrel::testing::TempDir dir;
    // Without text no file is made, and load must then succeed with the defaults instead of
    // reporting a missing file.
    if (c.text) write(dir / "settings.json", *c.text);
    auto settings = NodeSettings::load(dir.path());
    // An assertion and not an expectation, because the lines below dereference the result; a
    // failure ends the whole test, later cases included.
    ASSERT_TRUE(settings) << c.name << ": " << settings.error().message;
    EXPECT_EQ(settings->port, c.port) << c.name;
    EXPECT_EQ(settings->route, c.route) << c.name;
    EXPECT_EQ(settings->push_gateway, c.gateway) << c.name;
    EXPECT_EQ(settings->last_origin, c.last_origin) << c.name;
    EXPECT_EQ(fs::exists(dir / "settings.json"), c.text.has_value()) << c.name << ": loading wrote a file";
  }
}

// Covers ports that are barred by value, a number that does not fit 16 bits (70000), an unknown
// route word, an unknown key, a repeated key, a document that is no object, and a gateway without
// https.
TEST(NodeSettingsFile, RefusesFilesThatAreNotExactlyTheRecord) {
  struct Case {
    const char* text;
    std::string_view message_part;
    std::string_view code;
  };
  // In the case with two "port" keys both 1 and 2 would be allowed ports, so only the repetition
  // can cause the refusal.
  const Case cases[] = {
      {R"({"port": 8443})", "The node port cannot be 0, 443, 8443, or 10000", "usage"},
      {R"({"port": 0})", "The node port cannot be 0, 443, 8443, or 10000", "usage"},
      {R"({"port": 70000})", "Fix or remove it.", "usage"},
      {R"({"route": "funnel"})", "Fix or remove it.", "usage"},
      {R"({"ports": 1})", "Fix or remove it.", "usage"},
      {R"({"port": 1, "port": 2})", "Fix or remove it.", "usage"},
      {R"([1])", "struct NodeSettings", "usage"},
      {R"({"push_gateway": "http://push.example.com"})", "A push gateway is an origin", "usage"},
  };
  for (const auto& c : cases) {
    tovrel::testing::TempDir dir;
    write(dir / "settings.json", c.text);
    auto settings = NodeSettings::load(dir.path());
    ASSERT_FALSE(settings) << c.text;
    EXPECT_NE(settings.error().message.find(c.message_part), std::string::npos) << settings.error().message;
    EXPECT_EQ(settings.error().code, c.code);
  }
}

TEST(NodeSettingsFile, WritesTheRecordPrivatelyInItsOrderAndSurvivesAStaleTemporaryFile) {
  tovrel::testing::TempDir dir;
  // This is the temporary name that the private writer uses for settings.json, so the first save
  // below has to get past the leftover.
  write(dir / "settings.tmp", "left by an interrupted write");
  NodeSettings settings;
  // An unset gateway has to be written as null. If the key were left out, the next load would
  // bring the default gateway back and turn push on again.
  settings.push_gateway.reset();
  ASSERT_TRUE(NodeSettings::save(settings, dir.path()));
  // Compares the whole text, so key order and indentation are part of the contract, as is leaving
  // out the optional keys that are unset here, such as last_origin.
  EXPECT_EQ(read(dir / "settings.json"), "{\n  \"port\": 8444,\n  \"route\": \"direct\",\n  \"push_gateway\": null\n}");
  EXPECT_EQ(mode_of(dir / "settings.json"), 0600u);
  settings.last_origin = "https://100.64.0.7:8444";
  settings.route = Route::serve_tcp;
  ASSERT_TRUE(NodeSettings::save(settings, dir.path()));
  auto again = NodeSettings::load(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->last_origin, settings.last_origin);
  EXPECT_EQ(again->route, Route::serve_tcp);
  // 443 is a barred port. The check comes before the write, so the file must still hold 8444 from
  // the save above.
  settings.port = 443;
  EXPECT_FALSE(NodeSettings::save(settings, dir.path()));
  EXPECT_EQ(NodeSettings::load(dir.path())->port, 8444) << "a refused save changed the file";
}

TEST(NodeSmallFiles, ReadsUpToTheBoundAndRefusesLinksAndOtherFiles) {
  tovrel::testing::TempDir dir;
  // The braces take 2 bytes, so this file is exactly 65536 bytes long and the next one 65537: the
  // last length accepted and the first refused. White space after the object keeps it valid JSON,
  // which lets the same file be loaded as settings at the end.
  write(dir / "full.json", "{}" + std::string(kMaxSmallFile - 2, ' '));
  write(dir / "over.json", "{}" + std::string(kMaxSmallFile - 1, ' '));
  // The target is readable by itself, so the refusal below can only be due to the link.
  fs::create_symlink(dir / "full.json", dir / "link.json");
  EXPECT_EQ(read_small(dir / "full.json").value()->size(), kMaxSmallFile);
  // A missing file is a success without a value; callers rely on this to fall back to defaults.
  EXPECT_EQ(read_small(dir / "missing.json").value(), std::nullopt);
  EXPECT_EQ(read_small(dir / "over.json").error().message, (dir / "over.json").string() + ": is too long.");
  EXPECT_EQ(read_small(dir / "link.json").error().message, (dir / "link.json").string() + ": not a plain file.");
  EXPECT_EQ(read_small(dir.path()).error().message, dir.path().string() + ": not a plain file.");
  fs::rename(dir / "full.json", dir / "settings.json");
  EXPECT_TRUE(NodeSettings::load(dir.path()));
}

TEST(NodeDataDirectory, MakesItPrivateAndRefusesALinkToADirectory) {
  tovrel::testing::TempDir dir;
  const auto made = dir / "a/b/node";
  ASSERT_TRUE(ensure_private_dir(made));
  EXPECT_EQ(mode_of(made), 0700u);
  // A parent that had to be made gets the private mode too, not just the last directory.
  EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
  ::chmod(made.c_str(), 0755);
  // The directory now exists with mode 0755; the call must narrow it to 0700 rather than accept it
  // as found.
  ASSERT_TRUE(ensure_private_dir(made));
  EXPECT_EQ(mode_of(made), 0700u);
  fs::create_directory_symlink(made, dir / "link");
  EXPECT_EQ(ensure_private_dir(dir / "link").error().message, (dir / "link").string() + ": not a directory.");
}

// The swap proxy's extra roots: an absolute PEM file named in the settings, read in full;
// a relative name, an unreadable file or one without a certificate is refused.
TEST(NodeSettingsFile, TheUpstreamRootsSettingNamesAPemFileOfCertificates) {
  tovrel::testing::TempDir dir;
  auto key = tovrel::x509::KeyPair::generate_p256().value();
  const auto validity = tovrel::x509::validity_around_now(std::chrono::hours(1), std::chrono::hours(24));
  const auto one = tovrel::x509::self_signed_ca(key, {"Company CA", "Company", {}, validity}).value();
  const auto two = tovrel::x509::self_signed_ca(key, {"Company CA 2", "Company", {}, validity}).value();
  // Two PEM blocks in one file: the reader must go on after the first, and the comparison below
  // also fixes their order.
  write(dir / "roots.pem", one.pem() + two.pem());
  write(dir / "empty.pem", "no certificate here\n");

  NodeSettings settings;
  settings.upstream_roots = (dir / "roots.pem").string();
  ASSERT_TRUE(NodeSettings::save(settings, dir.path()));
  auto loaded = NodeSettings::load(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->upstream_roots, settings.upstream_roots);
  auto roots = upstream_roots(*loaded);
  ASSERT_TRUE(roots) << roots.error().message;
  EXPECT_EQ(*roots, (std::vector<std::vector<std::uint8_t>>{one.der, two.der}));
  // An unset option gives an empty list and no error.
  EXPECT_TRUE(upstream_roots(NodeSettings{})->empty());

  const struct {
    std::string path;
    std::string message;
  } refused[] = {
      {"roots.pem", "The upstream roots file must be an absolute path."},
      {(dir / "missing.pem").string(), "The upstream roots file " + (dir / "missing.pem").string() + " cannot be read."},
      {(dir / "empty.pem").string(),
       "The upstream roots file " + (dir / "empty.pem").string() + " holds no PEM certificate."},
  };
  for (const auto& r : refused) {
    NodeSettings bad;
    bad.upstream_roots = r.path;
    auto checked = NodeSettings::check(bad);
    // A relative path can be refused by the check alone, while a bad file may show only when it is
    // read. The message comes from the first stage that fails; if both pass it is empty and
    // matches no row.
    const std::string message = !checked ? checked.error().message
                                         : (upstream_roots(bad) ? std::string() : upstream_roots(bad).error().message);
    EXPECT_EQ(message, r.message) << r.path;
  }
}

TEST(NodeRelaySettings, HasTheNodeOriginTeamRoutesAndTheOperatorSocketWithoutOauthPages) {
  tovrel::testing::TempDir dir;
  EXPECT_EQ(node_origin(*tovrel::net::IpAddr::parse("100.64.0.7"), 8444), "https://100.64.0.7:8444");
  // The fields are filled by position, in the order of the struct: origin, gateway, no worker,
  // listen address, port, no extra roots, no certificate.
  const HeadlessOptions options{"https://100.64.0.7:8444", "https://push.example.com", std::nullopt,
                                tovrel::io::SocketAddr::loopback_v4(0), 8444, {}, std::nullopt};
  auto config = relay_config(dir.path(), tovrel::SecretText(std::string(64, 'a')), options);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->public_url, "https://100.64.0.7:8444");
  EXPECT_TRUE(config->team_routes);
  EXPECT_TRUE(config->operator_socket);
  EXPECT_FALSE(config->mcp_authorization);
  ASSERT_TRUE(config->push);
  // The single gateway of the options arrives as a list with one entry.
  EXPECT_EQ(config->push->gateways, std::vector<std::string>{"https://push.example.com"});
}

TEST(NodeSettingsFile, APushWorkerReplacesTheGatewayAndItsSecretComesOnlyFromAPrivateFile) {
  tovrel::testing::TempDir dir;
  // 48 characters lie within the accepted 32 to 256, and the run of one letter lets the checks
  // below find even a piece of the secret by searching for "sss".
  const std::string secret(48, 's');
  const fs::path secret_file = dir / "push-worker.secret";
  // The line end is not part of the secret; the reader must trim it, as the comparison with the
  // bare secret shows.
  write(secret_file, secret + "\n");
  fs::permissions(secret_file, fs::perms::owner_read | fs::perms::owner_write);
  // The extra text lands inside the push_worker object, right after request_seconds. Doubled
  // braces are literal ones for fmt.
  const auto settings_text = [&](std::string_view extra) {
    return fmt::format(R"({{"push_worker": {{"url": "https://push-worker.example.com/v1/push", "bundle_id": "com.example.tovrel", "secret_file": "{}", "request_seconds": 5{}}}}})",
                       secret_file.string(), extra);
  };
  write(dir / "settings.json", settings_text(""));
  auto settings = NodeSettings::load(dir.path());
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_FALSE(settings->push_gateway) << "a worker replaces the default gateway";
  ASSERT_TRUE(settings->push_worker);
  // The text names no retry_seconds, so the default of 1 stays.
  EXPECT_EQ(settings->push_worker->retry_seconds, 1u);
  auto setting = push_worker(*settings);
  ASSERT_TRUE(setting) << setting.error().message;
  // Three layers: the read succeeded, a worker is configured, and the push setting is in its
  // worker form.
  ASSERT_TRUE(*setting && (*setting)->worker);
  EXPECT_EQ((*setting)->worker->secret.view(), secret);
  EXPECT_EQ((*setting)->worker->bundle_id, "com.example.tovrel");
  EXPECT_EQ((*setting)->send_deadline, std::chrono::seconds(5));
  // Moves the push setting out, so the later cases read the secret again from the settings and do
  // not use this result.
  const HeadlessOptions options{"https://100.64.0.7:8444", std::nullopt, std::move(*setting),
                                tovrel::io::SocketAddr::loopback_v4(0), 8444, {}, std::nullopt};
  auto config = relay_config(dir / "relay", tovrel::SecretText(std::string(64, 'a')), options);
  ASSERT_TRUE(config) << config.error().message;
  ASSERT_TRUE(config->push && config->push->worker);
  EXPECT_EQ(config->push->worker->url, "https://push-worker.example.com/v1/push");

  // Saved as read; `up` rewrites the file with the worker kept.
  ASSERT_TRUE(NodeSettings::save(*settings, dir.path()));
  auto again = NodeSettings::load(dir.path());
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_TRUE(again->push_worker);
  EXPECT_EQ(again->push_worker->request_seconds, 5u);
  EXPECT_FALSE(again->push_gateway);

  // Files that cannot be taken: the secret is in no message.
  const std::pair<std::string, std::string_view> bad_settings[] = {
      {settings_text(R"(, "push_gateway": "https://push.example.com")"), "Fix or remove it."},
      {R"({"push_gateway": "https://push.example.com", "push_worker": {"url": "https://w.example.com", "bundle_id": "a", "secret_file": "/s"}})",
       "push_gateway and push_worker cannot both be set"},
      {R"({"push_worker": {"url": "https://w.example.com", "bundle_id": "a"}})", "secret_file are required"},
      {R"({"push_worker": {"url": "https://w.example.com", "bundle_id": "a", "secret_file": "s"}})", "absolute path"},
      {R"({"push_worker": {"url": "http://w.example.com", "bundle_id": "a", "secret_file": "/s"}})", "A push worker URL is"},
      {R"({"push_worker": {"url": "https://w.example.com", "bundle_id": "a", "secret_file": "/s", "secret": "x"}})",
       "Fix or remove it."},
  };
  // The first text puts push_gateway inside the worker object, where it is an unknown key; the
  // second has both side by side, which is the actual conflict. Only the file is overwritten: the
  // settings loaded earlier keep their good values for the secret cases below.
  for (const auto& [text, part] : bad_settings) {
    write(dir / "settings.json", text);
    auto refused = NodeSettings::load(dir.path());
    ASSERT_FALSE(refused) << text;
    EXPECT_NE(refused.error().message.find(part), std::string::npos) << refused.error().message;
  }
  // The settings stay the same while the file at the secret's path changes; push_worker opens it
  // anew on each call. A refusal must give the reason without quoting any of the contents.
  const auto refused_secret = [&](const std::function<void()>& prepare, std::string_view part) {
    prepare();
    auto read = push_worker(*settings);
    ASSERT_FALSE(read) << part;
    EXPECT_NE(read.error().message.find(part), std::string::npos) << read.error().message;
    EXPECT_EQ(read.error().message.find("sss"), std::string::npos) << read.error().message;
  };
  // Mode 0440: read access for the group is enough to refuse, though the contents are still good.
  refused_secret([&] { fs::permissions(secret_file, fs::perms::owner_read | fs::perms::group_read); },
                 "other users can read or change it");
  refused_secret(
      [&] {
        // The path must be free before the link can be made. The link's target holds a good secret
        // with mode 0400, so the link itself is the only reason to refuse.
        fs::remove(secret_file);
        write(dir / "elsewhere", secret);
        fs::permissions(dir / "elsewhere", fs::perms::owner_read);
        fs::create_symlink(dir / "elsewhere", secret_file);
      },
      "not a plain file");
  refused_secret(
      [&] {
        // Removes the link, not its target; otherwise the write would go through it into the other
        // file.
        fs::remove(secret_file);
        // 9 characters, below the least of 32, and starting with "sss" so that an error quoting
        // the contents would be caught.
        write(secret_file, "sss short");
        fs::permissions(secret_file, fs::perms::owner_read);
      },
      "The push worker secret is 32 to 256 visible ASCII characters.");
}

}  // namespace
}  // namespace tovrel_relay::node::config
