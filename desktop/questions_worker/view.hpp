// What the window shows of the questions worker: a plain value that the worker keeps under
// its `view` mutex and the desktop app copies once per frame.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/questions_worker/remote.hpp"

namespace tovrel::questions::worker {

// Each list of recent answers keeps this many; the oldest goes first.
inline constexpr std::size_t kMaxRecentAnswers = 20;

struct RemoteAnswered {
  std::string agent_name;
  std::string device_name;
  std::string kind;
  std::uint64_t run_id = 0;
  std::uint64_t answered_at = 0;
  std::string device_kind;  // "mac", "iphone" or "watch"
  friend bool operator==(const RemoteAnswered&, const RemoteAnswered&) = default;
};

struct RemoteRefused {
  std::string who;
  std::string why;
  std::uint64_t run_id = 0;
  std::uint64_t refused_at = 0;
  friend bool operator==(const RemoteRefused&, const RemoteRefused&) = default;
};

struct QuestionsView {
  std::optional<std::string> team;
  std::map<std::uint64_t, std::string> posted_runs;  // run id -> question id
  std::map<std::uint64_t, std::string> local_runs;   // run id -> why it stays on this computer
  std::map<std::uint64_t, std::string> access_runs;
  std::deque<RemoteAnswered> remote_answered;
  std::deque<RemoteRefused> remote_refused;
  std::optional<std::string> relay_problem;
  std::optional<std::string> remote_problem;
  std::vector<RemoteQuestion> remote_questions;
  std::optional<std::string> feed_problem;
  std::map<std::string, std::string> connect_cards;
  std::map<std::string, std::string> connect_answers;
  std::optional<std::pair<std::string, std::uint64_t>> last_remote_answer;  // team id, Unix time
  std::optional<std::uint64_t> feed_landed;
  bool linked = false;
  bool device_removed = false;
  bool unsupported = false;
  bool ended = false;

  friend bool operator==(const QuestionsView&, const QuestionsView&) = default;
};

// Appends to a list of recent answers, dropping the oldest beyond the bound.
template <class T>
void push_recent(std::deque<T>& list, T entry) {
  while (list.size() >= kMaxRecentAnswers) list.pop_front();
  list.push_back(std::move(entry));
}

}  // namespace tovrel::questions::worker
