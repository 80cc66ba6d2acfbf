/*
 * Exercises the settings file, the discovery of files, the cache check, the logs and the launch
 * agent parser. Each test works in its own temporary folder, apart from the launch agent one,
 * which passes JSON straight to parse_launch_agent and so needs neither a file nor the
 * property-list converter. Within a test the steps build on each other: files are added or
 * replaced between calls, so their order matters.
 */
#include "broker/model_server/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace tovrel::broker::model_server {
namespace {

using ::testing::ElementsAre;

// Creates missing folders and replaces existing content. The stream is a temporary that closes at
// the end of the statement, so the bytes are written out before the caller checks them.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(BouncerSettingsFile, ReadingFillsDefaultsAndRefusesWhatItCannotTrust) {
  tovrel::testing::TempDir dir;
  const auto file = dir / "bouncer.json";
  struct Case {
    const char* what;
    std::string text;
    BouncerSettings expected;
  };
  const BouncerSettings defaults;
  // The cases differ in how much is lost: an unknown mode also discards the valid idle time of 10,
  // while a refused URL leaves the start mode in force. The last text has 70000 characters of
  // padding, beyond the limit of 65536 bytes.
  const Case cases[] = {
      {"only the start mode", R"({"start":"off"})", {StartMode::Off, 30, std::nullopt}},
      {"an idle time that is not offered", R"({"idle_minutes":45})", defaults},
      {"an idle time that is offered", R"({"idle_minutes":10,"other":1})", {StartMode::WhenNeeded, 10, std::nullopt}},
      {"a blank URL", R"({"url":"   "})", defaults},
      {"a URL", R"({"start":"external","url":"http://127.0.0.1:9999/"})",
       {StartMode::External, 30, std::string("http://127.0.0.1:9999")}},
      {"a URL the client refuses", R"({"start":"external","url":"ftp://x"})", {StartMode::External, 30, std::nullopt}},
      {"an unknown mode", R"({"start":"sometimes","idle_minutes":10})", defaults},
      {"a repeated key", R"({"start":"off","start":"external"})", defaults},
      {"a wrong type", R"({"idle_minutes":"10"})", defaults},
      {"not JSON", "start=off", defaults},
      {"too large", R"({"start":"off","pad":")" + std::string(70000, 'x') + "\"}", defaults},
  };
  for (const auto& c : cases) {
    write(file, c.text);
    EXPECT_EQ(BouncerSettings::load(file), c.expected) << c.what;
  }
  EXPECT_EQ(BouncerSettings::load(dir / "missing.json"), defaults);
}

TEST(BouncerSettingsFile, SavingWritesTheWholeFilePrivately) {
  tovrel::testing::TempDir dir;
  // The data folder does not exist yet, so save has to create it.
  const auto file = dir / "data" / "bouncer.json";
  ASSERT_TRUE(BouncerSettings::save({StartMode::WithTovrel, 60, std::nullopt}, file));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\n  \"start\": \"with_tovrel\",\n  \"idle_minutes\": 60\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // This save replaces an existing file. The URL is already in normal form, otherwise the loaded
  // value would differ.
  const BouncerSettings external{StartMode::External, 10, std::string("http://127.0.0.1:8771")};
  ASSERT_TRUE(BouncerSettings::save(external, file));
  EXPECT_EQ(BouncerSettings::load(file), external);
}

TEST(ModelServerLayout, FoldersAndFilesAreFoundWhereTheyShip) {
  tovrel::testing::TempDir dir;
  write(dir / "Tovrel.app/Contents/Resources" / std::string(kScriptPath), "#!/bin/bash\n");
  EXPECT_EQ(find_script(dir / "Tovrel.app/Contents/MacOS/tovrel"),
            dir / "Tovrel.app/Contents/Resources" / std::string(kScriptPath));
  write(dir / "src" / std::string(kScriptPath), "#!/bin/bash\n");
  EXPECT_EQ(find_script(dir / "src/target/debug/tovrel"), dir / "src" / std::string(kScriptPath));
  EXPECT_FALSE(find_script(dir / "elsewhere/tovrel"));

  // bin is dropped as relative, /usr/local/bin is already among the fixed folders, and the
  // repeated /opt/uv/bin is kept once.
  EXPECT_THAT(uv_dirs(fs::path("/home/u"), std::string("bin:/usr/local/bin:/opt/uv/bin:/opt/uv/bin")),
              ElementsAre("/opt/homebrew/bin", "/usr/local/bin", "/home/u/.local/bin", "/home/u/.cargo/bin", "/opt/uv/bin"));
  EXPECT_EQ(hf_hub_cache(fs::path("/h"), std::string("/c"), std::string("/hf")), fs::path("/c"));
  EXPECT_EQ(hf_hub_cache(fs::path("/h"), std::nullopt, std::string("/hf")), fs::path("/hf/hub"));
  EXPECT_EQ(hf_hub_cache(fs::path("/h"), std::nullopt, std::nullopt), fs::path("/h/.cache/huggingface/hub"));
  EXPECT_FALSE(hf_hub_cache(std::nullopt, std::nullopt, std::nullopt));

  write(dir / "bin/uv", "");
  // The stream creates the file without an execute bit, so it counts only after the mode change
  // below.
  EXPECT_FALSE(find_uv({dir / "bin"})) << "not executable";
  ::chmod((dir / "bin/uv").c_str(), 0700);
  EXPECT_EQ(find_uv({dir / "none", dir / "bin"}), dir / "bin/uv");

  tovrel::testing::ScopedEnv quelm("TOVREL_QUELM_DIR", "");
  EXPECT_EQ(Layout::discover().quelm_dir.filename(), "quelm");
}

TEST(ModelServerLayout, PreflightNamesTheFirstMissingPiece) {
  tovrel::testing::TempDir dir;
  Layout layout;
  layout.quelm_dir = dir / "quelm";
  layout.checkpoints = {dir / "base.safetensors"};
  EXPECT_TRUE(std::get<Problem>(preflight(layout)).is<Problem::NoScript>());
  // The start script is never written, as preflight asks only whether its path is set.
  layout.script = dir / "start.sh";
  EXPECT_EQ(std::get<Problem>(preflight(layout)).text(),
            "The Quelm environment is missing: " + layout.python().string() + " does not exist.");
  write(layout.python(), "");
  EXPECT_EQ(std::get<Problem>(preflight(layout)).text(),
            "The Quelm environment is missing: " + layout.quelm_serve().string() + " does not exist.");
  // The checkpoint removes the need for quelm-serve, which is still missing when the result turns
  // to Ready.
  write(dir / "base.safetensors", "");
  EXPECT_EQ(std::get<Ready>(preflight(layout)), (Ready{dir / "start.sh", dir / "quelm", dir / "base.safetensors"}));
}

TEST(ModelServerLayout, WeightsCountAsCachedOnlyWhenARevisionIsComplete) {
  tovrel::testing::TempDir dir;
  // Builds the folder name separately from the tested code. The repository id must hold a slash,
  // or replace would throw.
  std::string folder = "models--" + std::string(kHubRepository);
  folder.replace(folder.find('/'), 1, "--");
  const auto model = dir / folder;
  const auto complete = [&](std::string_view revision) {
    write(model / "snapshots" / std::string(revision) / "model.safetensors", "w");
    write(model / "snapshots" / std::string(revision) / "rl_agent_config.json", "{}");
  };
  EXPECT_FALSE(weights_cached(dir.path(), true));
  complete("abc123");
  // The snapshot is complete by now, but the reference holds dots and a slash and is refused.
  write(model / "refs/main", "../abc123\n");
  EXPECT_FALSE(weights_cached(dir.path(), true));
  write(model / "refs/main", "abc123\n");
  EXPECT_TRUE(weights_cached(dir.path(), true));
  // The same cache fails without also_main, since the pinned revision has not been written yet.
  EXPECT_FALSE(weights_cached(dir.path(), false));
  complete(kHubRevision);
  EXPECT_TRUE(weights_cached(dir.path(), false));
}

TEST(ModelServerLogs, AnOversizedLogIsCutAndTheTailSkipsBlankLines) {
  tovrel::testing::TempDir dir;
  const auto log = dir / "Logs/Tovrel/bouncer.log";
  write(log, std::string(2 * 1024 * 1024, 'x'));
  ASSERT_TRUE(open_log(log));
  EXPECT_EQ(fs::file_size(log), 0u);
  write(log, "one\r\ntwo\n\n   \nthree\nfour\n");
  // Four lines have content, and the limit of 3 drops the oldest. The empty line and the one of
  // spaces do not count.
  EXPECT_THAT(log_tail(log, 3), ElementsAre("two", "three", "four"));
  EXPECT_TRUE(log_tail(dir / "missing.log", 6).empty());
}

TEST(LaunchAgents, AnAgentRunsTheStartScriptAndIsNamedByItsLabelOrFile) {
  const fs::path file = "/u/Library/LaunchAgents/com.example.bouncer.plist";
  // No Label is given, so the name comes from the file. The script is the second argument, behind
  // the shell.
  const auto agent = parse_launch_agent(
      file, json::Json::parse(R"({"ProgramArguments":["/bin/bash","/x/tools/basemodel/start.sh"],
                                  "EnvironmentVariables":{"TOVREL_BASE_MODEL":"/m/base.safetensors"}})"));
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->label, "com.example.bouncer");
  EXPECT_EQ(agent->base_model, "/m/base.safetensors");
  // There is no ProgramArguments here, so Program is searched.
  EXPECT_EQ(parse_launch_agent(file, json::Json::parse(R"({"Program":"/x/tools/basemodel/start.sh","Label":"a.b"})"))->label,
            "a.b");
  EXPECT_FALSE(parse_launch_agent(file, json::Json::parse(R"({"Program":"/usr/bin/other"})")));
}

}  // namespace
}  // namespace tovrel::broker::model_server
