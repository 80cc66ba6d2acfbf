/*
 * Drives whole update passes and checks the result or exact error text, the outside calls made and
 * the names left in the update folder. Tests on the fake system build a Pass, alter the fake
 * before the run, then read back what it recorded. Its defaults describe a correctly signed 1.4.0
 * offered to a running 1.3.0, so a test spells out only how it deviates from that. The last test
 * swaps the fake for real commands and a loopback HTTPS server, and carries the staged app on
 * through the installer script.
 */
#include "app/update/pipeline.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/update/test_fake_system.hpp"
#include "app/update/test_update_trees.hpp"
#include "app/update/install.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop::update::pipeline {
namespace {

using system::Outcome;
using update::testing::FakeSystem;
using update::testing::kBody;
using update::testing::kTeam;
using update::testing::manifest_json;
using update::testing::read_all;
using update::testing::write_text;

// One pass in its own temporary folder. The "update" folder below it is not created here, so a
// test that needs files there beforehand puts them there itself.
struct Pass {
  tovrel::testing::TempDir dir;
  // Inputs holds the same object as a pointer to const. This non-const handle lets a test set up
  // failures before the pass and read the calls after it.
  std::shared_ptr<FakeSystem> fake = std::make_shared<FakeSystem>();
  std::vector<Phase> phases;
  // What the phase callback returns; false plays an updater that is stopping.
  bool answer = true;

  Inputs inputs(bool download = true, std::optional<store::Staged> staged = std::nullopt) {
    return Inputs{fake, manifest::BuildIdentity::from("1.3.0", "", ""), dir / "update",
                  "https://updates.test/latest.json", "https://updates.test/download", std::move(staged), download};
  }
  // Stores each reported phase before answering, so a phase answered with false is recorded too.
  // The callback captures this Pass, which has to stay alive for the whole run.
  Outcome<pipeline::Outcome> run(bool download = true, std::optional<store::Staged> staged = std::nullopt) {
    return pipeline::run(inputs(download, std::move(staged)), [this](const Phase& p) {
      phases.push_back(p);
      return answer;
    });
  }
  // Sorted because directory iteration has no fixed order. The error code turns a missing update
  // folder into an empty list instead of an exception, so a pass that creates no folder and one
  // that empties it look the same here.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir / "update", ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A success gives an empty string, so comparing with an expected message fails the test plainly
// instead of asking a successful result for its error.
std::string failure_of(const Outcome<pipeline::Outcome>& result) { return result ? "" : result.error(); }

TEST(Pipeline, ASignedWritableCopyDownloadsChecksAndStagesTheAppInOrder) {
  Pass pass;
  auto result = pass.run();
  ASSERT_TRUE(result) << result.error();
  const auto& ready = std::get<outcome::Ready>(*result);
  EXPECT_EQ(ready.staged, (store::Staged{"1.4.0", "54e004d", std::string(update::testing::kTestCommit),
                                         store::StagedKind::App, kTeam}));
  // The order matters. The running copy's location and key are looked up before the download,
  // identity and signature are checked before the copy, and the signature is checked once more
  // after copy_app, before the archive is detached.
  const std::vector<std::string> expected = {"fetch", "macos_version", "location", "running_team",
                                             "download https://updates.test/download/Tovrel-1.4.0.tar.gz", "attach",
                                             "bundle_info", "signing_team", "verify_signature", "assess", "copy_app",
                                             "verify_signature", "detach"};
  EXPECT_EQ(pass.fake->calls, expected);
  EXPECT_EQ(pass.entries(), std::vector<std::string>{"Tovrel.app"});
  EXPECT_TRUE(staged_present(pass.dir / "update", ready.staged));
  // Four is the least that shows progress: Checking, a Downloading at 0 of 19 bytes, at least one
  // more report, and Verifying. Ready is not among the phases, because run hands it back as its
  // outcome.
  ASSERT_GE(pass.phases.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<phase::Checking>(pass.phases[0]));
  const auto& first = std::get<phase::Downloading>(pass.phases[1]);
  EXPECT_EQ(first.done, 0u);
  EXPECT_EQ(first.total, kBody.size());
  EXPECT_TRUE(std::holds_alternative<phase::Verifying>(pass.phases.back()));
}

// Both passes end after the fetch and the version query: one because the manifest offers the
// version already running, the other because the staged record matches the manifest and its file
// is in place.
TEST(Pipeline, NoNewerVersionOrOneAlreadyStagedAsksNothingMore) {
  Pass pass;
  pass.fake->manifest = manifest_json("1.3.0").dump();
  EXPECT_TRUE(std::holds_alternative<outcome::UpToDate>(*pass.run()));
  EXPECT_EQ(pass.fake->calls, (std::vector<std::string>{"fetch", "macos_version"}));

  Pass staged;
  store::Staged record{"1.4.0", "54e004d", std::string(update::testing::kTestCommit), store::StagedKind::Image, kTeam};
  // The record alone is not enough; without this file the pass would count the update as absent
  // and download it again.
  write_text(staged.dir / "update" / "Tovrel-1.4.0.tar.gz", kBody);
  auto result = staged.run(true, record);
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<outcome::Ready>(*result).staged, record);
  EXPECT_EQ(staged.fake->calls, (std::vector<std::string>{"fetch", "macos_version"}));
}

// The link points at a real directory, so a presence check that followed links would accept it.
// The record is otherwise the one the manifest asks for, which leaves the link as the only reason
// for the new download.
TEST(Pipeline, AStagedAppReplacedByALinkCountsAsAbsent) {
  Pass pass;
  fs::create_directories(pass.dir / "elsewhere");
  fs::create_directories(pass.dir / "update");
  fs::create_directory_symlink(pass.dir / "elsewhere", pass.dir / "update" / "Tovrel.app");
  store::Staged record{"1.4.0", "54e004d", std::string(update::testing::kTestCommit), store::StagedKind::App, kTeam};
  EXPECT_FALSE(staged_present(pass.dir / "update", record));
  ASSERT_TRUE(pass.run(true, record));
  // Reaching attach proves that the pass downloaded the archive again rather than returning the
  // old record.
  EXPECT_NE(std::find(pass.fake->calls.begin(), pass.fake->calls.end(), "attach"), pass.fake->calls.end());
}

// A missing bundle or key does not fail a check without download: the pass still reports 1.4.0 as
// available and puts the reason in the note. With both present the note is empty.
TEST(Pipeline, ChecksWithoutDownloadSayWhyACopyCannotInstall) {
  struct Case {
    bool located;
    bool keyed;
    std::optional<std::string> note;
  } cases[] = {{false, true, std::string(kNoBundleNote)}, {true, false, std::string(kNoKeyNote)}, {true, true, std::nullopt}};
  for (const auto& c : cases) {
    Pass pass;
    if (!c.located) pass.fake->where.reset();
    if (!c.keyed) pass.fake->team.reset();
    auto result = pass.run(/*download=*/false);
    ASSERT_TRUE(result);
    const auto& available = std::get<outcome::Available>(*result);
    EXPECT_EQ(available.manifest.version, "1.4.0");
    EXPECT_EQ(available.note, c.note);
    for (const auto& call : pass.fake->calls) EXPECT_FALSE(call.starts_with("download")) << call;
  }
}

// Each case breaks one thing and expects both its own message and an empty update folder. The
// first body has 28 bytes against the published 19, so it stops at the size. The second keeps 19
// bytes and can fail only on the hash. The eight leading f characters of the wrong commit are
// shown as seven.
TEST(Pipeline, FailedChecksLeaveNothingBehind) {
  struct Case {
    std::function<void(FakeSystem&)> setup;
    std::string failure;
  } cases[] = {
      {[](FakeSystem& f) { f.body = "other bytes of the same size"; }, "The download has 28 bytes, but the update information says 19. Tovrel deleted it."},
      {[](FakeSystem& f) { f.body = std::string(kBody.size(), 'x'); },
       "The SHA-256 of the download does not match the update information. Tovrel deleted it."},
      {[](FakeSystem& f) { f.fail_at = "attach"; }, "attach failed"},
      {[](FakeSystem& f) { f.bundle.identifier = "com.example.other"; },
       "The app in the update archive has the bundle ID com.example.other, not com.ostrun.tovrel."},
      {[](FakeSystem& f) { f.bundle.version = "1.4.1"; },
       "The app in the update archive has version 1.4.1, but the update information says 1.4.0."},
      {[](FakeSystem& f) { f.bundle.commit = "ffffffff" + std::string(32, '0'); },
       "The app in the update archive is build fffffff, but the update information says 54e004d."},
      {[](FakeSystem& f) { f.signer.reset(); }, "The new version names no update key."},
      {[](FakeSystem& f) { f.signer = "ZZZZZZZZZZ"; },
       "The new version is signed by key ZZZZZZZZZZ, not by key ABCDEFGHIJ of this copy. Tovrel does not install it."},
      {[](FakeSystem& f) { f.fail_at = "verify_signature"; }, "verify_signature failed"},
      {[](FakeSystem& f) { f.fail_at = "assess"; }, "assess failed"},
  };
  for (const auto& c : cases) {
    Pass pass;
    c.setup(*pass.fake);
    auto result = pass.run();
    EXPECT_EQ(failure_of(result), c.failure);
    EXPECT_EQ(pass.entries(), std::vector<std::string>{}) << c.failure;
  }
}

// A bundle that names no commit passes, as does one with the same commit. Changing only the last
// character must still fail, although the message then shows 54e004d on both sides, since the
// difference lies beyond the seven characters shown.
TEST(Pipeline, CheckBuildComparesTheWholeCommitAndShowsSevenCharacters) {
  auto m = *manifest::Manifest::parse(manifest_json().dump(), "12");
  EXPECT_TRUE(check_build(m, {"com.ostrun.tovrel", "1.4.0", std::nullopt}));
  EXPECT_TRUE(check_build(m, {"com.ostrun.tovrel", "1.4.0", m.commit}));
  std::string other = m.commit;
  // Picks a digit that surely differs: a final 0 becomes 1, anything else becomes 0.
  other.back() = other.back() == '0' ? '1' : '0';
  auto failed = check_build(m, {"com.ostrun.tovrel", "1.4.0", other});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The app in the update archive is build 54e004d, but the update information says 54e004d.");
}

// When the app cannot be replaced in place, the pass keeps the archive under its final name and
// leaves no unpacked app beside it.
TEST(Pipeline, AReadOnlyInstallStagesTheArchive) {
  Pass pass;
  pass.fake->where->writable = false;
  auto result = pass.run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(std::get<outcome::Ready>(*result).staged.kind, store::StagedKind::Image);
  EXPECT_EQ(pass.entries(), std::vector<std::string>{"Tovrel-1.4.0.tar.gz"});
}

TEST(Pipeline, AFailedUnpackCleanupLeavesTheStagingFolderForTheNextClean) {
  Pass pass;
  pass.fake->fail_at = "detach";
  EXPECT_EQ(failure_of(pass.run()), "detach failed");
  // The app kept before detaching failed stays too, as the next clean's work.
  auto left = pass.entries();
  // The archive itself is already gone. The sorted list puts "Tovrel.app" first because capitals
  // come before small letters; the rest of the staging folder's name is random, so only its prefix
  // is compared.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], "Tovrel.app");
  EXPECT_TRUE(left[1].starts_with("unpack-"));
  write_text(pass.dir / "update" / "install.log", "result: ok\n");
  // A name the updater does not use, to show that clean removes its own leftovers and does not
  // empty the folder.
  write_text(pass.dir / "update" / "notes.txt", "kept");
  clean(pass.dir / "update");
  EXPECT_EQ(pass.entries(), (std::vector<std::string>{"install.log", "notes.txt"}));
}

// The callback answers false from the first phase on, and the pass must end before any download
// call reaches the system.
TEST(Pipeline, AStopBeforeTheDownloadEndsThePass) {
  Pass pass;
  pass.answer = false;
  EXPECT_EQ(failure_of(pass.run()), "The download stopped.");
  for (const auto& call : pass.fake->calls) EXPECT_FALSE(call.starts_with("download")) << call;
}

// The real tools against an update server on 127.0.0.1: curl fetches the manifest and the
// archive, and only the archive signed with this copy's key is unpacked and staged.
struct RealSystem : system::UpdateSystem {
  system::Commands real;
  system::Location where;
  RealSystem(system::CommandsConfig config, system::Location location) : real(std::move(config)), where(std::move(location)) {}
  Outcome<std::vector<std::uint8_t>> fetch(std::string_view url) const override { return real.fetch(url); }
  Outcome<void> download(std::string_view u, const fs::path& d, std::uint64_t s, const system::Progress& p) const override {
    return real.download(u, d, s, p);
  }
  Outcome<std::string> macos_version() const override { return real.macos_version(); }
  Outcome<std::optional<std::string>> running_team() const override { return real.running_team(); }
  // The only answer not taken from the real commands: the test program stands in for an app
  // installed in the temporary folder, so the location is given by the test.
  std::optional<system::Location> location() const override { return where; }
  Outcome<void> attach(const fs::path& i, const fs::path& m, std::string_view s) const override { return real.attach(i, m, s); }
  Outcome<void> detach(const fs::path& m) const override { return real.detach(m); }
  Outcome<system::BundleInfo> bundle_info(const fs::path& a) const override { return real.bundle_info(a); }
  Outcome<std::optional<std::string>> signing_team(const fs::path& a) const override { return real.signing_team(a); }
  Outcome<void> verify_signature(const fs::path& a, std::string_view t) const override { return real.verify_signature(a, t); }
  Outcome<void> assess(const fs::path& a) const override { return real.assess(a); }
  Outcome<void> copy_app(const fs::path& f, const fs::path& t) const override { return real.copy_app(f, t); }
};

TEST(PipelineOverHttps, OnlyTheArchiveSignedWithThisCopysKeyIsStagedAndInstalled) {
  tovrel::testing::TempDir dir;
  update::testing::TestKey key, other;
  update::testing::make_tree(dir / "build", {.key_id = key.id()});
  update::testing::make_archive(dir / "build", dir / "Tovrel-1.4.0.tar.gz");
  const std::string archive = read_all(dir / "Tovrel-1.4.0.tar.gz");
  const std::string sha = update::testing::sha256_hex_of(dir / "Tovrel-1.4.0.tar.gz");
  // Both manifests describe the same archive with the same hash and differ only in who signed that
  // hash. A refusal of the forged one can therefore come only from the signature.
  const std::string good = update::testing::manifest_for(dir / "Tovrel-1.4.0.tar.gz", "1.4.0", key.sign(sha)).dump();
  const std::string forged = update::testing::manifest_for(dir / "Tovrel-1.4.0.tar.gz", "1.4.0", other.sign(sha)).dump();
  // The server reads through this pointer at each request, so moving it switches the manifest
  // between passes without a restart.
  const std::string* served = &forged;

  auto pki = tovrel::testing::TestPki::make("127.0.0.1");
  write_text(dir / "ca.pem", pki.ca.pem());
  tovrel::testing::LoopbackServer server(
      [&](tovrel::testing::Exchange& ex) {
        // The space after each path makes it match whole. Any other request gets an empty body,
        // which becomes a 404.
        const std::string body = ex.request.starts_with("GET /latest.json ") ? *served
                                 : ex.request.starts_with("GET /download/Tovrel-1.4.0.tar.gz ") ? archive
                                                                                               : std::string();
        ex.answer = "HTTP/1.1 " + std::string(body.empty() ? "404" : "200") +
                    " X\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      },
      pki.server);
  const std::string origin = "https://127.0.0.1:" + std::to_string(server.port());
  // The test's own CA goes in here so that the loopback server's certificate is accepted over real
  // HTTPS.
  auto sys = std::make_shared<RealSystem>(system::CommandsConfig{key.public_key(), dir / "ca.pem", "/etc/os-release"},
                                          system::Location{dir / "installed" / "Tovrel.app", true});
  Inputs in{sys, manifest::BuildIdentity::from("1.3.0", "", ""), dir / "update", origin + "/latest.json",
            origin + "/download", std::nullopt, true};
  auto any = [](const Phase&) { return true; };

  auto refused = run(in, any);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The update archive is not signed with the update key of this copy. Tovrel did not unpack it.");
  std::error_code ec;
  // With an error code, is_empty gives false for a missing folder, so this also shows that the
  // folder exists.
  EXPECT_TRUE(fs::is_empty(dir / "update", ec));

  served = &good;
  auto staged = run(in, any);
  ASSERT_TRUE(staged) << staged.error();
  const auto& record = std::get<outcome::Ready>(*staged).staged;
  EXPECT_EQ(record.team, key.id());
  EXPECT_EQ(record.kind, store::StagedKind::App);
  EXPECT_EQ(read_all(dir / "update" / "Tovrel.app" / "Contents" / "MacOS" / "tovrel"), "#!/bin/sh\necho new\n");
  // A single entry means that the archive and the private staging folder were both removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "update"), fs::directory_iterator()), 1);

  // The installer swaps the staged app in for the installed one.
  update::testing::make_tree(dir / "installed", {.version = "1.3.0", .key_id = key.id(), .marker = "old"});
  // Gives the installer job the ID of a process that has already ended. The child leaves through
  // _exit, which skips the exit handlers and buffers inherited from the test, and waitpid reaps it
  // so that no zombie keeps the ID alive.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  int status = 0;
  ::waitpid(ended, &status, 0);
  install::Job job{dir / "update" / "Tovrel.app", dir / "installed" / "Tovrel.app", record.team,
                   dir / "update" / "install.log", static_cast<std::uint32_t>(ended), false};
  auto args = install::shell_arguments(job, std::string(install::definitions()) + std::string(install::steps()));
  // The first argument is dropped because run_process gets the program path separately.
  args.erase(args.begin());
  EXPECT_EQ(tovrel::testing::run_process("/bin/sh", args).exit_status, 0) << read_all(job.log);
  EXPECT_EQ(read_all(job.installed / "Contents" / "MacOS" / "tovrel"), "#!/bin/sh\necho new\n");
  EXPECT_NE(read_all(job.log).find("result: ok"), std::string::npos);
}

}  // namespace
}  // namespace tovrel::desktop::update::pipeline
