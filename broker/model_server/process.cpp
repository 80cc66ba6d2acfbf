#include "broker/model_server/process.hpp"

#include <signal.h>

#include <thread>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/thread.hpp"

namespace tovrel::broker::model_server {

namespace {

// The group of the child: it leads its own, so the negative id names all of it.
void signal_group(const exec::Child& child, int signal) {
  if (child.pid() > 0) ::kill(-child.pid(), signal);
}

}  // namespace

void terminate(exec::Child child, std::chrono::milliseconds grace) {
  if (child.pid() <= 0) return;
  if (!child.wait_for(0)) {
    signal_group(child, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!child.wait_for(static_cast<int>(kStopPoll.count())) && std::chrono::steady_clock::now() < deadline) {
    }
  }
  // What the child left behind in its group, and anything that left the group.
  signal_group(child, SIGKILL);
  child.end_tree();
}

void stop_in_background(exec::Child child) {
  try {
    std::thread([child = std::move(child)]() mutable {
      set_thread_name("tovrel-model-stop");
      terminate(std::move(child));
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child is ended here rather than left running.
  }
}

std::string exit_text(const exec::Child& child) {
  if (child.exit_code()) return fmt::format("exit status {}", *child.exit_code());
  return "killed by a signal";
}

Conflict conflict(const LaunchAgent& agent, StartMode mode) {
  if (agent.base_model) {
    std::error_code ec;
    if (!std::filesystem::exists(*agent.base_model, ec)) return *agent.base_model;
  }
  if (mode == StartMode::WithTovrel || mode == StartMode::WhenNeeded) return mode;
  return std::monostate{};
}

std::string shell_word(std::string_view text) {
  constexpr std::string_view kPlain = "._-/+:@%,=";
  bool plain = !text.empty();
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    plain = plain && (alnum || kPlain.find(c) != std::string_view::npos);
  }
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string remove_commands(const LaunchAgent& agent) {
  return fmt::format("launchctl bootout gui/$(id -u)/{}\nrm {}", shell_word(agent.label),
                     shell_word(text::to_valid_utf8(agent.path.string())));
}

}  // namespace tovrel::broker::model_server
