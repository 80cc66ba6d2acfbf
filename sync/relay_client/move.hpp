// Moving a vault that syncs through a team relay into a store of the owner's hosted account:
// the records of the move file that says how far a move got, so that a move cut off by a
// failure or a crash is resumed by starting it again, or undone while the team relay still
// holds its copy. The move itself is a method of the source `RelaySync`.
//
// Thread-safety: plain values and functions; the move file is written whole through a
// temporary file, so a reader sees the old record or the new one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sync/relay_client/account_store.hpp"

namespace tovrel::sync::relay::connect {

// How far a move got: the account store holds the copy (the team relay still holds its
// own), or the team relay's copy is deleted.
enum class MoveStep : std::uint8_t { Pushed, OldDeleted };

struct MoveRecord {
  MoveStep step = MoveStep::Pushed;
  std::string vault_id;
  std::string connect_url;  // the account's Tovrel Connect
  std::string team_id;      // the account store that took the copy
  std::string old_url;      // the team relay
  std::string old_team_id;
  friend bool operator==(const MoveRecord&, const MoveRecord&) = default;
};

// A move that stopped: its error and the step it had reached (none: nothing moved).
struct MoveFailure {
  StoreError error;
  std::optional<MoveStep> step;
};

template <class T>
using MoveResult = std::expected<T, MoveFailure>;

// The move file beside a vault's sync state: "V.json" gives "V.move.json".
std::filesystem::path move_path(const std::filesystem::path& state_path);
// The file's text: one object, two-space indented, no newline after it.
std::string move_text(const MoveRecord& record);
// The record of a move file's text; none when a field is missing, unknown or not text.
std::optional<MoveRecord> parse_move(std::string_view text);

}  // namespace tovrel::sync::relay::connect
