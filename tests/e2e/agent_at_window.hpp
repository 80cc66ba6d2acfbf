// The agent's side of the window tests that run an agent against the real app: a vault that
// the app finds at start, with an agent that sees every item; the agent's requests on the
// broker socket, each answered on a thread of its own; and the owner's Allow in the floating
// prompt, pressed as a hand does, with the passphrase typed into the owner check it opens.
//
// Thread-safety: the test's thread only, apart from the requests' own threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "broker/testing/server_fixture.hpp"
#include "common/json.hpp"
#include "tests/support/xvfb_window.hpp"
#include "vault/vault.hpp"

namespace tovrel::testing {

// The vault "e2e.db" in the app's vault folder under `data`, unlocked for the test to fill,
// with the agent `name`, which sees every item; its token goes into `token`.
inline std::optional<vault::Vault> vault_with_agent(const std::filesystem::path& data, const std::string& name,
                                                    std::string& token) {
  namespace fs = std::filesystem;
  const fs::path folder = data / "vaults";
  fs::create_directories(folder);
  fs::permissions(data, fs::perms::owner_all);
  fs::permissions(folder, fs::perms::owner_all);
  auto v = vault::Vault::create(folder / "e2e.db", XvfbWindow::kPassphrase);
  if (!v || !v->unlock(XvfbWindow::kPassphrase)) return std::nullopt;
  auto agent = v->register_agent(name);
  if (!agent || !v->set_agent_sees_all(static_cast<std::int64_t>(agent->agent.id), true)) return std::nullopt;
  token = std::string(agent->token.view());
  return std::move(*v);
}

// One request of the agent with `token` on the broker socket of `data`, answered on a thread
// of its own.
inline std::future<json::Json> ask_broker(const std::filesystem::path& data, const std::string& token,
                                          agent::wire::Action action) {
  const std::string line =
      std::string(agent::wire::write_request(broker::testing::request_of(token, std::move(action))).view()) + "\n";
  return std::async(std::launch::async, [socket = data / "broker.sock", line] {
    broker::testing::LineClient client(socket);
    client.send_raw(line);
    const auto answer = client.read_line();
    return answer ? json::Json::parse(*answer, nullptr, false) : json::Json();
  });
}

// The answer once it came within `limit`; an empty object otherwise, or when it is no object.
inline json::Json answer_of(std::future<json::Json>& pending, std::chrono::seconds limit = std::chrono::seconds(60)) {
  if (pending.wait_for(limit) != std::future_status::ready) return json::Json::object();
  json::Json answer = pending.get();
  return answer.is_object() ? answer : json::Json::object();
}

// The owner types the passphrase into the owner check that just opened.
inline void type_passphrase(const XvfbWindow& w, const std::string& screen) {
  using namespace std::chrono_literals;
  std::this_thread::sleep_for(1500ms);
  w.keep_screen(screen);
  ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "40", std::string(XvfbWindow::kPassphrase)}), 0);
  ASSERT_EQ(XvfbWindow::xdotool({"key", "--delay", "150", "Return"}), 0);
}

// The owner presses Allow at (x, y) of the floating prompt once it shows, then passes the
// owner check it opens.
inline void allow_in_prompt(const XvfbWindow& w, int x, int y, const std::string& name) {
  using namespace std::chrono_literals;
  std::string prompt;
  ASSERT_TRUE(eventually([&] {
    const auto windows = XvfbWindow::app_windows();
    if (windows.size() == 2) prompt = windows.back();
    return !prompt.empty();
  }, 30s)) << "no prompt for the " << name;
  std::this_thread::sleep_for(1500ms);  // presses in its first half second are held back
  w.keep_screen(name + "-prompt");
  ASSERT_TRUE(hand_click({x, y, prompt}));
  ASSERT_NO_FATAL_FAILURE(type_passphrase(w, name + "-check"));
}

}  // namespace tovrel::testing
