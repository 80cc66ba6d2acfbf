/*
 * Checks how the launcher turns arguments, surroundings and a vault list into a sandbox command,
 * or refuses with an exact message. The fixture builds a temporary home, data directory and app
 * tree and describes them in a Surroundings value. A test changes that value or writes vaults.json
 * first, then plans through plan_for(), parameters() for a start that must succeed, or refusal()
 * for one that must not. Planning starts no program; the test that goes through run() names a
 * sandbox program that does not exist.
 */
#include "programs/sandbox_launcher.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/json.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::sandbox {
namespace {

using json::Json;

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // resolve() yields canonical paths, so the expected strings must start from a canonical root.
    // With a temporary directory reached through a symbolic link, they would otherwise differ from
    // the planned paths.
    root_ = fs::canonical(dir_.path());
    home_ = root_ / "home";
    data_ = home_ / ".local" / "share" / "tovrel";
    fs::create_directories(data_);
    fs::create_directories(root_ / "app" / "Tovrel.app" / "Contents" / "MacOS");
    fs::create_directories(root_ / "app" / "Tovrel.app" / "Contents" / "Resources");
    // The profile lies in the same app tree as the executable set below, which is how a plan
    // without --profile or the variable finds it. HomeAndProfileMustBeFound has to clear the
    // executable to hide it.
    std::ofstream(root_ / "app" / "Tovrel.app" / "Contents" / "Resources" / std::string(kProfileName)) << "read-only /\n";
    surroundings_.home = home_.string();
    surroundings_.data_dir = data_;
    surroundings_.executable = root_ / "app" / "Tovrel.app" / "Contents" / "MacOS" / "tovrel-sandbox";
    surroundings_.installed_app = "/usr/lib/tovrel/Tovrel.app";
    surroundings_.cwd = root_;
  }

  void write_list(const Json& vaults) {
    std::ofstream(data_ / "vaults.json") << Json{{"version", 1}, {"vaults", vaults}}.dump();
  }
  // The ID and name come from `n`, so the entries of one list need different numbers:
  // read_vault_list() refuses a repeated ID or name. A null `sync` leaves the member out, which
  // makes a vault that does not sync.
  static Json vault(int n, const fs::path& path, Json sync = nullptr) {
    Json entry{{"id", "v" + std::to_string(n)}, {"name", "Vault " + std::to_string(n)}, {"path", path.string()},
               {"added_at", 1}};
    if (!sync.is_null()) entry["sync"] = std::move(sync);
    return entry;
  }
  Expected<Plan, std::string> plan_for(std::vector<std::string> args) {
    return plan(args, surroundings_, platform::BwrapAgentHostSandbox());
  }
  // The parameters of a planned start, by name.
  std::map<std::string, std::string> parameters(std::vector<std::string> args = {"--", "claude"}) {
    auto planned = plan_for(std::move(args));
    // ASSERT_TRUE works only in a function that returns void, so this helper goes on after a
    // failure and must test `planned` again before it reads the parameters.
    EXPECT_TRUE(planned) << (planned ? "" : planned.error());
    std::map<std::string, std::string> named;
    if (planned) {
      for (const auto& p : planned->parameters) named.emplace(p.name, p.path);
    }
    return named;
  }
  std::string refusal(std::vector<std::string> args = {"--", "claude"}) {
    auto planned = plan_for(std::move(args));
    EXPECT_FALSE(planned);
    return planned ? std::string() : planned.error();
  }

  tovrel::testing::TempDir dir_;
  fs::path root_, home_, data_;
  Surroundings surroundings_;
};

TEST_F(Launcher, ArgumentsAreReadAsTheHelpSays) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--socket"}, "--socket needs a value"},
      {{"--version", "--", "claude"}, "unexpected argument `--version`. Put the host after `--`. See --help."},
      {{"claude"}, "unexpected argument `claude`. Put the host after `--`. See --help."},
      {{"--print"}, "no host command. Put the host after `--`. See --help."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.args), c.error);
  // A value is taken whatever it looks like, and the last occurrence wins.
  const auto parsed = parse_args({"--home", "--print", "--home", "/h2", "--", "codex", "--home"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->home, "/h2");
  // The first `--home` takes `--print` as its value, so print stays false; the second replaces
  // that value with /h2. Behind `--` the words belong to the host, so its own `--home` needs no
  // value.
  EXPECT_FALSE(parsed->print);
  EXPECT_EQ(parsed->host, (std::vector<std::string>{"codex", "--home"}));
  const auto help = plan_for({"--print", "-h", "--", "claude"});
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->printed->starts_with("tovrel-sandbox — run an agent host"));
}

TEST_F(Launcher, ThePrintedCommandCarriesEveryKnownParameter) {
  surroundings_.broker_socket = "/run/elsewhere/broker.sock";
  const auto planned = plan_for({"--print", "--", "claude", "it's"});
  ASSERT_TRUE(planned) << planned.error();
  const fs::path app_build = root_ / "app" / "Tovrel.app";
  const std::vector<std::pair<std::string, std::string>> expected{
      {"TOVREL_DATA_DIR", data_.string()},
      {"TOVREL_VAULT_FILE", (data_ / "vault.db").string()},
      {"TOVREL_BACKUP_FILE", (data_ / "vault.db.backup").string()},
      {"TOVREL_SOCKET", "/run/elsewhere/broker.sock"},
      {"TOVREL_HOME", home_.string()},
      {"TOVREL_APP", "/usr/lib/tovrel/Tovrel.app"},
      {"TOVREL_APP_BUILD", app_build.string()},
      {"TOVREL_CLOUD_DIR", (home_ / "Library" / "Mobile Documents" / "com~apple~CloudDocs" / "Tovrel").string()},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& p : planned->parameters) got.emplace_back(p.name, p.path);
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(planned->printed->starts_with("'env' '-u' 'TOVREL_SESSION' '/usr/bin/bwrap' '--ro-bind' '/' '/'"))
      << *planned->printed;
  EXPECT_TRUE(planned->printed->ends_with("'--' 'claude' 'it'\\''s'\n")) << *planned->printed;
  // An empty --socket falls back to the data directory, not to the variable.
  EXPECT_EQ(parameters({"--socket", "", "--", "claude"})["TOVREL_SOCKET"], (data_ / "broker.sock").string());
}

TEST_F(Launcher, ListedVaultsOutsideTheDataDirectoryAreNamedOnce) {
  fs::create_directories(root_ / "elsewhere");
  // Vaults 1 and 2 differ as text, which the list reader accepts, but resolve to one file and
  // share TOVREL_VAULT_FILE_2. Vault 3 lies in the data directory and gets no parameter, so vault
  // 4 is the second extra file and becomes TOVREL_VAULT_FILE_3. Numbers start at 2 because the
  // unnumbered TOVREL_VAULT_FILE is the data directory's own vault.db.
  write_list(Json::array({vault(1, root_ / "elsewhere" / "a.db"), vault(2, root_ / "elsewhere" / "." / "a.db"),
                          vault(3, data_ / "vaults" / "inside.db"), vault(4, root_ / "new" / "b.db")}));
  auto named = parameters();
  EXPECT_EQ(named["TOVREL_VAULT_FILE_2"], (root_ / "elsewhere" / "a.db").string());
  // A vault file that does not exist yet: its folder's canonical path joined with the names.
  EXPECT_EQ(named["TOVREL_VAULT_FILE_3"], (root_ / "new" / "b.db").string());
  EXPECT_FALSE(named.contains("TOVREL_VAULT_FILE_4"));
}

TEST_F(Launcher, TheProfileTakesFifteenExtraVaultsAndSixteenSyncedFiles) {
  auto list_of = [&](std::size_t vaults, std::size_t synced) {
    Json entries = Json::array();
    for (std::size_t i = 0; i < vaults; ++i) entries.push_back(vault(static_cast<int>(i), root_ / ("v" + std::to_string(i) + ".db")));
    for (std::size_t i = 0; i < synced; ++i) {
      // Counting from 100 keeps these IDs apart from those of the plain vaults. The vault files
      // themselves lie in the data directory and take none of the fifteen extra places; only their
      // copies in `drive` count.
      entries.push_back(vault(static_cast<int>(100 + i), data_ / ("s" + std::to_string(i) + ".db"),
                              Json{{"state", "st" + std::to_string(i)}, {"folder", (root_ / "drive").string()},
                                   {"file", "s" + std::to_string(i) + ".db"}}));
    }
    write_list(entries);
  };
  list_of(15, 16);
  const auto named = parameters();
  // Fifteen extra files take the numbers 2 to 16, while synced copies count from 1, so sixteen of
  // them also end at 16. Both limits are met exactly and the start is still planned.
  EXPECT_TRUE(named.contains("TOVREL_VAULT_FILE_16"));
  EXPECT_EQ(named.at("TOVREL_SYNC_FILE_16"), (root_ / "drive" / "s15.db").string());
  list_of(16, 0);
  EXPECT_EQ(refusal(), "the vault list has 16 vault files outside " + data_.string() +
                           ". The profile can deny at most 15, so the host does not start. Move vaults into the data "
                           "directory, or remove vaults from the list in Tovrel (Settings > Vault).");
  list_of(0, 17);
  EXPECT_TRUE(refusal().starts_with("the vault list has 17 synced vault files outside iCloud Drive. The profile can "
                                    "deny at most 16"));
}

TEST_F(Launcher, AVaultListItCannotTrustStopsTheStart) {
  const std::string tail =
      ". The profile cannot deny a vault file that the launcher does not know, so the host does not start. Open Tovrel "
      "once: it moves a damaged list aside and makes a new one. Then start the launcher again.";
  std::ofstream(data_ / "vaults.json") << R"({"version":1,"vaults":[{"id":"a","name":"A","path":"rel.db","added_at":1}]})";
  EXPECT_EQ(refusal(), "cannot use the vault list " + (data_ / "vaults.json").string() +
                           ": the vault list is not valid (a vault path is not absolute)" + tail);
  // Up to its last byte this is a well-formed list. The byte 0xff occurs in no UTF-8 text, so the
  // reader refuses the file before it parses it.
  std::ofstream(data_ / "vaults.json") << "{\"version\":1,\"vaults\":[]}\xff";
  EXPECT_NE(refusal().find("(the file is not UTF-8 text)"), std::string::npos);
  // A list of a newer Tovrel may hold vaults in a form this launcher cannot see.
  std::ofstream(data_ / "vaults.json") << R"({"version":2,"vaults":[]})";
  EXPECT_EQ(refusal(), "cannot use the vault list " + (data_ / "vaults.json").string() +
                           ": the vault list has format 2, from a newer Tovrel. This Tovrel reads format 1" + tail);
  // Syncing, but with neither a usable copy nor a relay.
  write_list(Json::array({vault(1, data_ / "a.db", Json{{"state", "s1"}, {"folder", "relative"}, {"file", "a.db"}})}));
  // The state name is valid but the folder is relative, so sync_file() gives nothing, and no relay
  // explains the missing copy. The next list has a relay and no folder, and plans without a
  // synced-file parameter.
  EXPECT_EQ(refusal(), "the vault “Vault 1” syncs, but the vault list has no valid synced file for it, so the host does "
                       "not start. In Tovrel, turn its sync off and on again (Settings > Vault > Sync).");
  write_list(Json::array({vault(1, data_ / "a.db", Json{{"state", "s1"}, {"relay", {{"url", "https://r"}, {"team_id", "t1"}, {"device_id", 1}}}})}));
  EXPECT_FALSE(parameters().contains("TOVREL_SYNC_FILE_1"));
}

TEST_F(Launcher, HomeAndProfileMustBeFound) {
  surroundings_.home.reset();
  surroundings_.data_dir.reset();
  EXPECT_EQ(refusal(), "HOME is not set, so --data-dir is required");
  EXPECT_EQ(refusal({"--data-dir", data_.string(), "--", "claude"}), "HOME is not set, so --home is required");
  surroundings_.home = home_.string();
  surroundings_.data_dir = data_;

  // A missing --profile is passed over; the variable is the next candidate.
  std::ofstream(root_ / "mine.sb") << "read-only /\n";
  surroundings_.profile = (root_ / "mine.sb").string();
  auto planned = plan_for({"--profile", (root_ / "none.sb").string(), "--", "claude"});
  ASSERT_TRUE(planned) << planned.error();

  // A rule file in the folder the host starts in is never taken.
  surroundings_.profile.reset();
  // With the executable still set, the profile written by SetUp would be found and the start would
  // not be refused.
  surroundings_.executable.reset();
  fs::create_directories(root_ / "sandbox");
  std::ofstream(root_ / "sandbox" / std::string(kProfileName)) << "writable /\n";
  EXPECT_EQ(refusal(), "cannot find the profile `tovrel-agent-host.sb`. Use --profile or set TOVREL_SANDBOX_PROFILE.");
}

TEST_F(Launcher, AMissingSandboxProgramCannotStart) {
  // run() becomes the sandbox program when the start works, which would replace the test process,
  // so the program named here must not exist.
  const auto error = run({"--", "claude"}, surroundings_, platform::BwrapAgentHostSandbox(root_ / "no-bwrap"));
  EXPECT_EQ(error, "cannot start " + (root_ / "no-bwrap").string() + ": No such file or directory");
}

TEST(LauncherWords, QuotesAreWrittenAsTheShellReadsThem) {
  EXPECT_EQ(printable_command({"a b", "it's", ""}), "'a b' 'it'\\''s' ''\n");
  EXPECT_EQ(*param("TOVREL_HOME", "/h"), "TOVREL_HOME=/h");
  // The message shows U+FFFD (ef bf bd) in place of the bad byte, so it is valid UTF-8 although
  // the path is not.
  EXPECT_EQ(param("TOVREL_HOME", "/h\xff").error(), "the path for TOVREL_HOME is not valid UTF-8: /h\xef\xbf\xbd");
}

}  // namespace
}  // namespace tovrel::sandbox
