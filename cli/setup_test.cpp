#include "cli/setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.hpp"

namespace tovrel::cli {
namespace {

namespace fs = std::filesystem;

const std::string kToken = "tovrel_agt_" + std::string(64, 'a');

// A missing file also reads as an empty string, so a comparison with "" does not show that the
// file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SetupCommand : public ::testing::Test {
 protected:
  // The two variables would lead `setup` away from the temporary home to the developer's own
  // settings, so they are unset first.
  SetupCommand() {
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("CODEX_HOME");
    fs::create_directories(dir.path() / "app");
    fs::create_directories(dir.path() / "home");
    for (const char* tool : {"tovrel", "tovrel-mcp", "tovrel-hook"}) {
      std::ofstream(dir.path() / "app" / tool) << "#!/bin/sh\n";
      // `setup` looks for the execute bit on the MCP and hook tools; the scripts themselves are
      // not run.
      fs::permissions(dir.path() / "app" / tool, fs::perms::owner_all);
    }
    status = dir.path() / "status";
    // Mode 0600, empty and owned by this user: what `open_status` asks for.
    const int fd = ::open(status.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ::close(fd);
  }
  int run(const std::string& host, const std::string& token, const fs::path& file) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The token is short enough for the pipe's buffer, so this write returns although nobody reads
    // yet. Closing the write end then gives `read_token` its end of input.
    EXPECT_EQ(::write(fds[1], token.data(), token.size()), static_cast<ssize_t>(token.size()));
    ::close(fds[1]);
    const int rc = setup({"setup", host, "--token-stdin", "--write", "--desktop-status", file.string()},
                         SetupPlaces{dir.path() / "app" / "tovrel", home().string(), fds[0], std::nullopt});
    ::close(fds[0]);
    return rc;
  }
  fs::path home() const { return dir.path() / "home"; }
  // An empty name gives the folder itself, which the permission check uses.
  fs::path tovrel(const std::string& name) const { return home() / ".config" / "tovrel" / name; }

  testing::TempDir dir;
  fs::path status;
};

TEST_F(SetupCommand, ClaudeGetsItsServerHookAndWrappersKeepingOtherKeys) {
  // An existing key and a foreign server, to show that the merge keeps both; as the file exists
  // beforehand, a backup must appear too.
  std::ofstream(home() / ".claude.json") << R"({"theme":"dark","mcpServers":{"other":{"command":"x"}}})";
  EXPECT_EQ(run("claude", kToken, status), 0);
  EXPECT_EQ(read(status), "ok");
  const auto config = nlohmann::json::parse(read(home() / ".claude.json"));
  EXPECT_EQ(config["theme"], "dark");
  EXPECT_EQ(config["mcpServers"]["other"]["command"], "x");
  EXPECT_EQ(config["mcpServers"]["tovrel"]["command"], tovrel("tovrel-mcp-claude.sh").string());
  EXPECT_TRUE(fs::exists(home() / ".claude.json.tovrel-backup"));
  const auto settings = nlohmann::json::parse(read(home() / ".claude" / "settings.json"));
  EXPECT_EQ(settings["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"],
            "'" + tovrel("tovrel-hook-claude.sh").string() + "'");
  struct stat st {};
  ASSERT_EQ(::stat(tovrel("tovrel-mcp-claude.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(tovrel("").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(read(tovrel("tovrel-mcp-claude.sh")).find(kToken), std::string::npos);
  EXPECT_EQ(read(home() / ".claude.json").find(kToken), std::string::npos);  // the token lives only in the wrappers
  EXPECT_EQ(nlohmann::json::parse(read(tovrel("connection-claude.json")))["version"], TOVREL_VERSION);

  // Once more: the same settings, no second hook entry.
  const int again = ::open(status.c_str(), O_TRUNC | O_WRONLY);
  ::close(again);
  // The server entry now holds the wrapper's own path, so it is replaced and not reported as a
  // conflict.
  EXPECT_EQ(run("claude", kToken, status), 0);
  EXPECT_EQ(nlohmann::json::parse(read(home() / ".claude" / "settings.json"))["hooks"]["UserPromptSubmit"].size(), 1u);
}

TEST_F(SetupCommand, CodexKeepsItsOtherTablesAndStopsAtDisabledHooks) {
  fs::create_directories(home() / ".codex");
  std::ofstream(home() / ".codex" / "config.toml") << "model = \"o3\"\n";
  std::ofstream(home() / ".codex" / "hooks.json") << R"({"disableAllHooks":true})";
  // The server entry is written before the hooks are looked at, so config.toml has changed
  // although the run fails.
  EXPECT_EQ(run("codex", kToken, status), 1);
  EXPECT_EQ(read(status), "hooks_disabled");
  const auto config = read(home() / ".codex" / "config.toml");
  EXPECT_NE(config.find("model = 'o3'"), std::string::npos);  // written back as a literal string
  EXPECT_NE(config.find(tovrel("tovrel-mcp-codex.sh").string()), std::string::npos);
}

TEST_F(SetupCommand, TheStatusFileMustBeAnEmptyPrivateFileAndTheTokenValid) {
  // Mode 0640: the group's read bit alone is enough for a refusal, and the file stays empty.
  fs::permissions(status, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(run("claude", kToken, status), 1);
  EXPECT_EQ(read(status), "");
  fs::permissions(status, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(status, dir.path() / "link");
  // The link points at an acceptable file, so only the link itself can be the reason for refusal.
  // Nothing is written, which leaves the file usable for the next run.
  EXPECT_EQ(run("claude", kToken, dir.path() / "link"), 1);
  EXPECT_EQ(run("claude", "tovrel_agt_short", status), 1);
  EXPECT_EQ(read(status), "token_invalid");
  // The token is checked before the first write, so no wrapper was made.
  EXPECT_FALSE(fs::exists(tovrel("tovrel-mcp-claude.sh")));
  EXPECT_EQ(setup({"setup", "claude"}), 2);
}

// An unusable id is not an error: each run succeeds and the record just lacks the key.
TEST_F(SetupCommand, TheConnectionRecordNamesTheAgentTheWindowGaveOnlyWhenItIsAnId) {
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> recorded;
  };
  // The second and third values are the largest 64-bit number and one more, on either side of the
  // overflow test. A sign or a trailing space fails the digit test.
  const Case cases[] = {
      {"42", "42"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", std::nullopt},  // past 64 bits
      {"0", std::nullopt},
      {"+7", std::nullopt},
      {"7 ", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv id{"TOVREL_SETUP_AGENT_ID", c.variable};
    // Empties the code left by the case before; on the first pass the file is already empty.
    const int truncate = ::open(status.c_str(), O_TRUNC | O_WRONLY);
    ::close(truncate);
    ASSERT_EQ(run("claude", kToken, status), 0) << c.variable.value_or("(unset)");
    const auto record = nlohmann::json::parse(read(tovrel("connection-claude.json")));
    if (c.recorded) {
      EXPECT_EQ(record["agent_id"], *c.recorded);
    } else {
      EXPECT_FALSE(record.contains("agent_id")) << c.variable.value_or("(unset)");
    }
    EXPECT_EQ(record["version"], TOVREL_VERSION);
  }
}

TEST_F(SetupCommand, TypedInTerminalItRunsWithoutAStatusFile) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], kToken.data(), kToken.size()), static_cast<ssize_t>(kToken.size()));
  ::close(fds[1]);
  // Four arguments and no status file, so the exit status is the only outcome checked. The home
  // has no .codex folder yet, which `setup` has to create.
  EXPECT_EQ(setup({"setup", "codex", "--token-stdin", "--write"},
                  SetupPlaces{dir.path() / "app" / "tovrel", home().string(), fds[0], std::nullopt}),
            0);
  ::close(fds[0]);
  EXPECT_TRUE(fs::exists(tovrel("tovrel-hook-codex.sh")));
  EXPECT_FALSE(nlohmann::json::parse(read(tovrel("connection-codex.json"))).contains("agent_id"));
  // Five arguments: refused before any input is read, so the default descriptor 0 is not touched.
  EXPECT_EQ(setup({"setup", "codex", "--token-stdin", "--write", "--desktop-status"}), 2);
}

}  // namespace
}  // namespace tovrel::cli
