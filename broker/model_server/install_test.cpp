/*
 * Checks which install steps are chosen for a given directory, and what environment a started
 * server really sees. The first test moves one temporary directory through the stages that
 * venv_args tells apart. The second runs a real script through spawn_server and reads the result
 * back from the log.
 */
#include "broker/model_server/install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/support/temp_dir.hpp"

namespace tovrel::broker::model_server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(InstallSteps, OnlyTheStepsThatApplyInTheirOrder) {
  tovrel::testing::TempDir dir;
  const auto q = dir / "quelm";
  const fs::path uv = "/opt/homebrew/bin/uv";
  const auto python = q / ".venv/bin/python";
  auto steps = install_steps(uv, q, dir / "requirements.txt", dir / "fetch_weights.py", python);
  // Both optional files are given and no .venv exists, so all four steps appear.
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].line(), "/opt/homebrew/bin/uv venv --python 3.12 .venv");
  EXPECT_EQ(steps[1].line(), "/opt/homebrew/bin/uv pip install --python .venv/bin/python quelm[serve]==0.3.20");
  EXPECT_EQ(steps[2].label, "Install the base-model packages");
  EXPECT_EQ(steps[3].line(), python.string() + " -B " + (dir / "fetch_weights.py").string());

  fs::create_directories(q / ".venv/bin");
  EXPECT_EQ(venv_args(q), (std::vector<std::string>{"venv", "--clear", "--python", "3.12", ".venv"}));
  // An empty file is enough: venv_args looks for a regular file and does not run it.
  std::ofstream(python) << "";
  EXPECT_FALSE(venv_args(q));
  steps = install_steps(uv, q, std::nullopt, std::nullopt, python);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].label, "Install Quelm");
}

TEST(ServerCommand, TheServerGetsItsAddressAndKeyButNoProxy) {
  tovrel::testing::TempDir dir;
  // One variable outside the server's lists, one matching the HF_ prefix, and one that no rule
  // covers.
  tovrel::testing::ScopedEnv proxy("HTTPS_PROXY", "http://proxy.example:3128");
  tovrel::testing::ScopedEnv hf("HF_TOKEN_PATH", "/tmp/hf");
  tovrel::testing::ScopedEnv other("TOVREL_TEST_LEAK", "no");
  const auto script = dir / "start.sh";
  // The script prints its own environment, so the log shows what the child received rather than
  // what was requested.
  std::ofstream(script) << "env | sort\n";
  const Ready ready{script, dir.path(), dir / "base.safetensors"};
  const SecretText key("k3y-for-this-start");
  const auto log = dir / "logs/bouncer.log";
  auto child = spawn_server(ready, 8771, &key, log);
  ASSERT_TRUE(child.has_value()) << child.error();
  // Polls for at most 200 × 10 ms, about two seconds, so that the log is complete before it is
  // read.
  for (int i = 0; i < 200 && !child->wait_for(10); ++i) {
  }
  std::ifstream in(log);
  const std::string env((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(env, HasSubstr("QUELM_HOST=127.0.0.1\n"));
  EXPECT_THAT(env, HasSubstr("QUELM_PORT=8771\n"));
  EXPECT_THAT(env, HasSubstr("QUELM_API_KEY=k3y-for-this-start\n"));
  EXPECT_THAT(env, HasSubstr("TOVREL_BASE_MODEL=" + (dir / "base.safetensors").string() + "\n"));
  EXPECT_THAT(env, HasSubstr("HF_TOKEN_PATH=/tmp/hf\n"));
  EXPECT_THAT(env, Not(HasSubstr("HTTPS_PROXY")));
  EXPECT_THAT(env, Not(HasSubstr("TOVREL_TEST_LEAK")));
}

}  // namespace
}  // namespace tovrel::broker::model_server
