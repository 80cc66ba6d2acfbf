// The other Macs' questions that this Mac may answer, as the list loop finds and opens
// them. Guarded by the worker's `remote` mutex; plain values.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tovrel::questions::worker {

// The binding that cached questions belong to.
struct RemoteSession {
  std::filesystem::path vault_path;
  std::string team_id;
  std::array<std::uint8_t, 32> vault_id{};
  friend bool operator==(const RemoteSession&, const RemoteSession&) = default;
};

// An opened question of another Mac. The listing and answering loops give it its fields.
struct RemoteQuestion {
  std::uint64_t number = 0;  // never given twice while the app runs
  std::string qid;
  friend bool operator==(const RemoteQuestion&, const RemoteQuestion&) = default;
};

// A listed question that is not opened yet.
struct PendingRemote {
  std::string qid;
  friend bool operator==(const PendingRemote&, const PendingRemote&) = default;
};

struct Remote {
  std::optional<RemoteSession> session;
  std::map<std::string, RemoteQuestion> questions;
  std::map<std::string, PendingRemote> pending;
  std::optional<std::string> problem;
  std::uint64_t generation = 0;
  std::uint64_t after = 0;
  std::uint64_t next_number = 0;
};

}  // namespace tovrel::questions::worker
