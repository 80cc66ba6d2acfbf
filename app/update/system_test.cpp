/*
 * Runs the real `Commands` and its free helper functions against live programs instead of a fake:
 * /bin/sh for the tool runner, curl against an HTTPS server on loopback, and tar for archives.
 * Files live in temporary folders that belong to a single test, and keys and certificates are made
 * on the spot, so the tests share no state. Many expectations compare the owner's sentences word
 * for word, so a reworded message in the implementation has to be changed here too. Where a
 * sentence ends in a tool's or the system's own text, just its beginning is compared.
 */
#include "app/update/system.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/update/test_update_trees.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop::update::system {
namespace {

using namespace std::chrono_literals;
using update::testing::make_archive;
using update::testing::make_tree;
using update::testing::read_all;
using update::testing::TestKey;
using update::testing::write_text;

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The script's exit status decides: zero gives its standard output, anything else gives `message`
// with the detail in brackets.
Outcome<std::vector<std::uint8_t>> shell_ok(const std::string& script, std::string_view message = "It failed") {
  return run_ok(tool("/bin/sh", {"-c", script}), 10s, message);
}

TEST(Tools, RunWithAnEmptiedEnvironmentInTheRootFolder) {
  ::setenv("TOVREL_UPDATE_TEST_SECRET", "x", 1);
  // The variable set above lives in this process, so a child that inherited the environment would
  // print it.
  auto out = shell_ok("env; pwd");
  ::unsetenv("TOVREL_UPDATE_TEST_SECRET");
  ASSERT_TRUE(out) << out.error();
  // The comparison is exact, so one extra variable fails it. PWD is not passed in: the shell sets
  // it for itself at its start, and the last line is the output of `pwd`.
  EXPECT_EQ(text_of(*out), "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nPWD=/\n/\n");
}

// The bracketed detail is the last line of the trimmed error output, so "first" is dropped in
// favour of "second" and the carriage return of "line" disappears. Too much output has a sentence
// of its own and does not use `message`.
TEST(Tools, FailureTextsOfRunOk) {
  struct Case {
    std::string script;
    std::string failure;
  } cases[] = {
      {"exit 1", "It failed (no details)"},
      {"echo first >&2; echo second >&2; exit 3", "It failed (second)"},
      {"printf 'line\\r\\n' >&2; exit 3", "It failed (line)"},
      {"head -c 65537 /dev/zero", "/bin/sh wrote more than 65536 bytes"},
  };
  for (const auto& c : cases) {
    auto out = shell_ok(c.script);
    ASSERT_FALSE(out) << c.script;
    EXPECT_EQ(out.error(), c.failure);
  }
  // The bound is inclusive: 65536 bytes pass, while the table's 65537 fail.
  EXPECT_TRUE(shell_ok("head -c 65536 /dev/zero"));
  // A program that cannot be started is told apart from one that ran and failed, so the message
  // "x" does not appear.
  auto missing = run_ok(tool("/nonexistent/tool", {}), 10s, "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("/nonexistent/tool did not start: ")) << missing.error();
}

TEST(Tools, AToolOverItsTimeLimitIsKilled) {
  // `run` treats a timeout as a failure, unlike a bad exit status, which it hands back in
  // `success`. The sleep is far longer than the limit, so the script cannot end by itself first.
  auto out = run(tool("/bin/sh", {"-c", "sleep 30"}), 1s, kStdoutLimit);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "/bin/sh did not finish in time");
}

TEST(Tools, TeamIdsAndOsReleaseAndLocation) {
  EXPECT_TRUE(is_team_id("ABCDE12345"));
  // In turn: nine characters, a lower-case letter, eleven characters, and nothing at all.
  for (const char* bad : {"ABCDE1234", "ABCDe12345", "ABCDE123456", ""}) EXPECT_FALSE(is_team_id(bad)) << bad;
  EXPECT_EQ(version_id("NAME=\"Debian\"\nVERSION_ID=\"12\"\n"), "12");
  // The value may stand without quotes and without a newline at the end of the text.
  EXPECT_EQ(version_id("VERSION_ID=12.4"), "12.4");
  EXPECT_FALSE(version_id("NAME=sid\n"));

  tovrel::testing::TempDir dir;
  const auto app = make_tree(dir.path(), {});
  auto location = location_of(app / "Contents" / "MacOS" / "tovrel");
  ASSERT_TRUE(location);
  // The expected path is made canonical because the temporary folder itself may be reached through
  // a symbolic link.
  EXPECT_EQ(location->app, fs::canonical(app));
  EXPECT_TRUE(location->writable);
  // Finding out whether the app can be replaced must leave nothing behind beside it.
  for (auto& entry : fs::directory_iterator(dir.path())) EXPECT_EQ(entry.path().filename(), "Tovrel.app");
  // A program that exists but lies outside the bundle layout has no location, and neither has a
  // path that does not exist.
  write_text(dir / "bin" / "tovrel", "x", 0755);
  EXPECT_FALSE(location_of(dir / "bin" / "tovrel"));
  EXPECT_FALSE(location_of(dir / "missing"));
}

TEST(Tools, HttpsOnly) {
  Commands commands;
  for (const char* url : {"http://127.0.0.1/latest.json", "HTTPS://127.0.0.1/latest.json"}) {
    auto fetched = commands.fetch(url);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "Tovrel downloads updates over HTTPS only.");
    auto downloaded = commands.download(url, "/nonexistent", 1, [](std::uint64_t) { return true; });
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error(), "Tovrel downloads updates over HTTPS only.");
  }
}

// An HTTPS server on 127.0.0.1 with a test CA that curl is told to trust.
struct Server {
  // The order of the members matters. `server` is built last because it takes its certificate from
  // `pki`, and it is destroyed first, while `answer`, which its handler calls, still exists.
  tovrel::testing::TempDir dir;
  tovrel::testing::TestPki pki = tovrel::testing::TestPki::make("127.0.0.1");
  // A test must set this before its first request, since calling an empty std::function throws.
  std::function<std::string(const std::string& request)> answer;
  tovrel::testing::LoopbackServer server{[this](tovrel::testing::Exchange& ex) { ex.answer = answer(ex.request); },
                                         pki.server};
  Server() { write_text(dir / "ca.pem", pki.ca.pem()); }
  // The key may be left out because fetching and downloading do not check an archive's signature.
  Commands commands(std::optional<signing::PublicKey> key = std::nullopt) const {
    return Commands(CommandsConfig{key, dir / "ca.pem", "/etc/os-release"});
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(server.port()) + path; }
};

// Content-Length is taken from the body, so the client knows where the answer ends: the body
// {"v":1} announces 7 bytes.
std::string http(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(Curl, FetchAnswersAndServerErrors) {
  Server s;
  s.answer = [](const std::string& request) {
    if (request.starts_with("GET /latest.json ")) return http(200, "{\"v\":1}");
    // One byte more than kFetchLimit, which is 16384.
    if (request.starts_with("GET /big ")) return http(200, std::string(16385, 'x'));
    if (request.starts_with("GET /fail ")) return http(500, "");
    return http(404, "");
  };
  auto fetched = s.commands().fetch(s.url("/latest.json"));
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(text_of(*fetched), "{\"v\":1}");
  const auto request = s.server.requests().front();
  EXPECT_NE(request.find("User-Agent: Tovrel/" TOVREL_VERSION), std::string::npos) << request;
  EXPECT_NE(request.find("Cache-Control: no-cache"), std::string::npos);

  // A 404 means that nothing is published yet and has its own sentence. Other error statuses end
  // in curl's exit code 22, as the 500 below shows.
  auto missing = s.commands().fetch(s.url("/nothing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The update server has no published version yet.");
  auto failed = s.commands().fetch(s.url("/fail"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Tovrel cannot reach the update server (curl: (22)")) << failed.error();
  auto big = s.commands().fetch(s.url("/big"));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().starts_with("Tovrel cannot reach the update server (")) << big.error();
  // Without the test CA the server is not trusted.
  auto untrusted = Commands(CommandsConfig{std::nullopt, std::nullopt, "/etc/os-release"}).fetch(s.url("/latest.json"));
  ASSERT_FALSE(untrusted);
}

TEST(Curl, DownloadReportsProgressAndCanBeStopped) {
  Server s;
  const std::string body(200000, 'z');
  s.answer = [&](const std::string&) { return http(200, body); };
  std::uint64_t last = 0;
  auto done = s.commands().download(s.url("/download/x"), s.dir / "x.part", body.size(), [&](std::uint64_t n) {
    last = n;
    return true;
  });
  ASSERT_TRUE(done) << done.error();
  // The last report must carry the full 200000 bytes, even if the transfer ends between two polls.
  EXPECT_EQ(last, body.size());
  EXPECT_EQ(read_all(s.dir / "x.part"), body);

  auto stopped = s.commands().download(s.url("/download/y"), s.dir / "y.part", body.size(),
                                       [](std::uint64_t) { return false; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "The download stopped.");

  // The server sends 200000 bytes where 10 were promised. Either curl stops by itself with its
  // exit code 63 or the size check of `download` does, and both endings are accepted.
  auto too_small = s.commands().download(s.url("/download/z"), s.dir / "z.part", 10, [](std::uint64_t) { return true; });
  ASSERT_FALSE(too_small);
  EXPECT_TRUE(too_small.error().starts_with("The download failed (curl: (63)") ||
              too_small.error() == "The download is larger than the update information says.")
      << too_small.error();
}

TEST(Archive, OnlyASignedArchiveIsUnpacked) {
  tovrel::testing::TempDir dir;
  TestKey key, other;
  make_tree(dir / "build", {.key_id = key.id()});
  make_archive(dir / "build", dir / "Tovrel-1.4.0.tar.gz");
  const auto sha = update::testing::sha256_hex_of(dir / "Tovrel-1.4.0.tar.gz");
  Commands commands(CommandsConfig{key.public_key(), std::nullopt, "/etc/os-release"});

  fs::create_directory(dir / "mount-a");
  // The archive and its digest are right and the signer alone is wrong, so the refusal can come
  // from nothing but the key.
  auto refused = commands.attach(dir / "Tovrel-1.4.0.tar.gz", dir / "mount-a", other.sign(sha));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The update archive is not signed with the update key of this copy. Tovrel did not unpack it.");
  // The check comes before the unpacking, so a refused archive leaves no files.
  EXPECT_TRUE(fs::is_empty(dir / "mount-a"));

  auto attached = commands.attach(dir / "Tovrel-1.4.0.tar.gz", dir / "mount-a", key.sign(sha));
  ASSERT_TRUE(attached) << attached.error();
  const auto app = dir / "mount-a" / "Tovrel.app";
  auto info = commands.bundle_info(app);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->identifier, "com.ostrun.tovrel");
  EXPECT_EQ(info->version, "1.4.0");
  EXPECT_EQ(info->commit, update::testing::kTestCommit);
  EXPECT_EQ(commands.signing_team(app).value(), key.id());
  EXPECT_TRUE(commands.verify_signature(app, key.id())) << commands.verify_signature(app, key.id()).error();
  EXPECT_TRUE(commands.assess(app)) << commands.assess(app).error();

  // The copy has another folder name, which shows that the check does not depend on "Tovrel.app".
  ASSERT_TRUE(commands.copy_app(app, dir / "copy.app"));
  EXPECT_TRUE(commands.verify_signature(dir / "copy.app", key.id()));
  ASSERT_TRUE(commands.detach(dir / "mount-a"));
  EXPECT_TRUE(fs::is_directory(dir / "mount-a"));
  EXPECT_TRUE(fs::is_empty(dir / "mount-a"));
}

TEST(Archive, TreeChecks) {
  tovrel::testing::TempDir dir;
  TestKey key;
  Commands commands(CommandsConfig{key.public_key(), std::nullopt, "/etc/os-release"});
  const auto app = make_tree(dir.path(), {.key_id = key.id()});
  auto verify = [&](std::string_view team) {
    auto v = commands.verify_signature(app, team);
    return v ? std::string("ok") : v.error();
  };
  // The form of the id is checked first: nine letters and lower-case letters fail there, while a
  // well-formed foreign id gets as far as the comparison with the key.
  EXPECT_EQ(verify("ABCDEFGHI"), "The team ID is not valid.");
  EXPECT_EQ(verify("abcdefghij"), "The team ID is not valid.");
  EXPECT_EQ(verify("ABCDEFGHIJ"), "The signature of the new version is not valid (it is not signed with the update key of this copy)");
  EXPECT_EQ(verify(key.id()), "ok");
  // A link could lead out of the tree, so its mere presence refuses the whole app.
  fs::create_symlink("/etc", app / "Contents" / "link");
  EXPECT_EQ(verify(key.id()), "The signature of the new version is not valid (Tovrel.app/Contents/link is neither a file nor a folder)");
  fs::remove(app / "Contents" / "link");

  ::chmod((app / "Contents" / "Info.json").c_str(), 0666);
  // Mode 0666 lets other users write the file, which is enough for a refusal although its content
  // is unchanged.
  auto assessed = commands.assess(app);
  ASSERT_FALSE(assessed);
  EXPECT_EQ(assessed.error(), "Tovrel does not accept the new version (Tovrel.app/Contents/Info.json may be changed by other users)");

  fs::remove(app / "Contents" / "Info.json");
  EXPECT_TRUE(commands.bundle_info(app).error().starts_with("The app has no Info.json ("));
  // Without Info.json there is no id to read, which is an empty answer here and a failure in
  // `bundle_info`.
  EXPECT_EQ(commands.signing_team(app).value(), std::nullopt);
  EXPECT_EQ(Commands(CommandsConfig{std::nullopt, std::nullopt, "/etc/os-release"}).running_team().value(), std::nullopt);
  // The running team comes from the configured key, so it is still known after the tree has lost
  // its Info.json.
  EXPECT_EQ(commands.running_team().value(), key.id());
}

TEST(Archive, SystemVersion) {
  tovrel::testing::TempDir dir;
  write_text(dir / "os-release", "ID=debian\nVERSION_ID=\"12\"\n");
  EXPECT_EQ(Commands(CommandsConfig{std::nullopt, std::nullopt, dir / "os-release"}).macos_version().value(), "12");
  write_text(dir / "os-release", "ID=debian\n");
  // A system without VERSION_ID is a failure, not an empty version.
  EXPECT_FALSE(Commands(CommandsConfig{std::nullopt, std::nullopt, dir / "os-release"}).macos_version());
}

}  // namespace
}  // namespace tovrel::desktop::update::system
