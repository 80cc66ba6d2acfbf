// An agent's run against the installed app, as the tests of the owner's phone start it: the
// app tree of the build, a vault that the app finds at start with the agent "claude" and
// one API key, and tovrel-mcp of that tree started as Claude Code starts it, asking for a
// run that prints the key it was given.
//
// Thread-safety: the test's thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/xvfb_window.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/vault.hpp"

namespace tovrel::testing {

// The programs of the build as an install lays them out; hard links keep each program's
// canonical path inside the tree. The folder of the tree's programs.
inline std::filesystem::path app_tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const fs::path macos = root / "Tovrel.app" / "Contents" / "MacOS";
  fs::create_directories(macos);
  for (const auto& entry : fs::directory_iterator(fs::path(TOVREL_APP_MACOS_DIR))) {
    if (entry.is_regular_file()) fs::create_hard_link(entry.path(), macos / entry.path().filename());
  }
  if (!fs::exists(macos / "tovrel")) fs::create_hard_link(TOVREL_EXE, macos / "tovrel");
  return macos;
}

// The vault "e2e.db" in the app's vault folder under `data`, unlocked for the test to fill
// further: the agent "claude", which sees every item, and the API key `secret`.
struct AgentVault {
  vault::Vault vault;
  std::string token;
  std::uint64_t item = 0;
};

inline std::optional<AgentVault> agent_vault(const std::filesystem::path& data, std::string_view secret) {
  namespace fs = std::filesystem;
  const fs::path folder = data / "vaults";
  fs::create_directories(folder);
  fs::permissions(data, fs::perms::owner_all);
  fs::permissions(folder, fs::perms::owner_all);
  auto v = vault::Vault::create(folder / "e2e.db", XvfbWindow::kPassphrase);
  if (!v || !v->unlock(XvfbWindow::kPassphrase)) return std::nullopt;
  auto agent = v->register_agent("claude");
  if (!agent || !v->set_agent_sees_all(static_cast<std::int64_t>(agent->agent.id), true)) return std::nullopt;
  vault::ItemDraft draft;
  draft.title = "Stripe key";
  draft.kind = vault::CredentialKind::ApiKey;
  draft.fields.push_back(vault::Field{"token", vault::SecretValue(secret), true});
  auto item = v->add(std::move(draft));
  if (!item) return std::nullopt;
  vault::agents::Declaration declaration;
  declaration.project = "shop";
  if (!v->set_declaration(item->id, declaration)) return std::nullopt;
  std::string token(agent->token.view());
  return AgentVault{std::move(*v), std::move(token), static_cast<std::uint64_t>(item->id)};
}

// tovrel-mcp of the tree in `macos`, speaking for the agent with `token`.
class McpAgent {
 public:
  McpAgent(const std::filesystem::path& macos, const std::filesystem::path& home, const std::string& token)
      : mcp_(macos / "tovrel-mcp", {},
             std::map<std::string, std::optional<std::string>>{
                 {"TOVREL_AGENT_TOKEN", token}, {"CLAUDE_CODE_SESSION_ID", "session-phone"}, {"HOME", home.string()}}) {}

  // The protocol's handshake, as the host opens it.
  void handshake() {
    using namespace std::chrono_literals;
    ASSERT_TRUE(mcp_.write(request(1, "initialize", {{"protocolVersion", "2025-06-18"},
                                                     {"capabilities", json::Json::object()},
                                                     {"clientInfo", {{"name", "claude-code"}, {"version", "1"}}}})));
    ASSERT_EQ(answer(30s)["result"]["serverInfo"]["name"], "tovrel");
    ASSERT_TRUE(mcp_.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"));
  }

  // Asks for a run in `cwd` that prints the key of `item`; its answer comes with `answer`.
  bool ask_run(std::uint64_t item, const std::filesystem::path& cwd) {
    return ask_command(2, item, cwd, {"/bin/sh", "-c", fmt::format("printf 'key=%s\\n' \"$TOVREL_ITEM_{}\"", item)});
  }
  // Asks, as call `id`, for a run of `command` in `cwd` with the key of `item`.
  bool ask_command(int id, std::uint64_t item, const std::filesystem::path& cwd, const std::vector<std::string>& command) {
    return mcp_.write(request(id, "tools/call",
                              {{"name", "tovrel_run_with_secrets"},
                               {"arguments",
                                {{"items", {item}},
                                 {"command", command},
                                 {"cwd", std::filesystem::canonical(cwd).string()},
                                 {"purpose", "check the payments"},
                                 {"user_request", "check that payments work"}}}}));
  }

  // The next message that answers a request, within `limit`; notifications are passed over.
  json::Json answer(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return json::Json();
      const auto line = mcp_.read_line(left);
      if (!line) return json::Json();
      json::Json message = json::Json::parse(*line, nullptr, false);
      if (message.is_object() && message.contains("id")) return message;
    }
  }

  // The host ends the session; tovrel-mcp's exit status.
  int end() {
    mcp_.close_input();
    return mcp_.wait();
  }
  std::string error_output() { return mcp_.error_output(); }

 private:
  static std::string request(int id, std::string_view method, json::Json params) {
    return json::Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump() + "\n";
  }

  ChildProcess mcp_;
};

// Checks the run's answer: it went on, exited 0 and the agent saw its key masked only.
inline void expect_masked_run(const json::Json& reply, std::uint64_t item, std::string_view secret) {
  ASSERT_EQ(reply["result"]["isError"], false) << reply.dump();
  const json::Json& result = reply["result"]["structuredContent"]["result"];
  EXPECT_EQ(result["exit_code"], 0) << reply.dump();
  EXPECT_EQ(result["stdout"], fmt::format("key=[tovrel:TOVREL_ITEM_{}]\n", item));
  EXPECT_EQ(reply.dump().find(secret), std::string::npos) << "the secret reached the agent";
}

}  // namespace tovrel::testing
