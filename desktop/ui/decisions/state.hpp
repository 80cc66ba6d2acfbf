// What the Decisions place remembers between frames, and the identity of one waiting item.
// The window keeps one `State` for its lifetime; nothing of it is written to disk. The
// typed paste text lives in one fixed, wiped buffer so that editing never leaves a copy
// of a secret in freed memory.
//
// Thread-safety: GUI thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/secret.hpp"
#include "questions/approval_records/records.hpp"

namespace tovrel::desktop::ui::decisions {

// The paste field's buffer is this size from the first edit on, never grown.
inline constexpr std::size_t kPasteCapacity = 262144;
// Presses in the floating prompt count only once it has shown its run this long, so that
// a click meant for another window cannot approve a run that just popped up under it.
inline constexpr double kFloatingHoldSeconds = 0.5;

// One waiting item: its kind and its id (equal when both are).
struct Key {
  enum class Kind : std::uint8_t { Request = 0, Access = 1, Run = 2, Credential = 3, Suggestion = 4, Remote = 5, Connect = 6 };
  Kind kind = Kind::Run;
  std::uint64_t id = 0;

  static Key run(std::uint64_t id) { return {Kind::Run, id}; }
  friend bool operator==(const Key&, const Key&) = default;
};

// The credential request the paste text belongs to, and the folder a save goes to.
struct PasteTarget {
  std::int64_t request = 0;
  std::optional<std::string> folder;
  friend bool operator==(const PasteTarget&, const PasteTarget&) = default;
};

// What detection found in the paste text, without any value: detection reruns only when
// the text changes (its keyed digest moves).
struct PasteSummary {
  std::array<std::uint8_t, 32> digest{};
  std::size_t count = 0;
  std::string provider;      // the provider's name or the kind word
  std::string kind_word;     // "API key", "Login", ...
  std::optional<std::string> variable;
  std::optional<std::string> host;
  std::string environment;   // "Development", "Staging", "Production" or "Production by default"
  bool production_tone = false;
  std::uint8_t kind = 4;
};

struct VaultReads;  // model.cpp

struct State {
  std::optional<std::uint64_t> floated;          // last run the floating fallback routed here
  std::optional<std::uint64_t> history_selected;  // the opened past decision
  std::optional<Key> selected;
  std::optional<std::pair<Key, std::string>> disconnect;  // the disconnect sheet's target and agent
  SecretBytes paste;                              // the credential request's paste text
  std::optional<std::pair<broker::approvals::EvaluationOffer, std::uint64_t>> offer;
  std::optional<PasteTarget> paste_target;
  std::optional<PasteSummary> detected;  // of the current paste text
  std::size_t position = 0;
  bool pinned = false;  // chosen by a clicked notification
  // The history's filters: the outcome segment and the agent (none: all agents).
  std::uint8_t history_filter = 0;
  std::optional<std::string> history_agent;
  // The run the floating prompt shows and the frame-clock second it first showed it.
  std::optional<std::pair<std::uint64_t, double>> float_shown;
  // The vault's notes and scoped records as last read, with the vault state they hold for.
  std::shared_ptr<const VaultReads> reads;

  // Overwrites the paste text with zeros; the buffer keeps its size.
  void wipe_paste();
  // Back to the state of a new window, the paste text wiped.
  void reset();
};

}  // namespace tovrel::desktop::ui::decisions
