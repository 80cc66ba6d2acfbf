// The other computers' questions that this computer may answer, as the list loop finds and opens
// them. Guarded by the worker's `remote` mutex; plain values.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "questions/answer.hpp"
#include "questions/client.hpp"
#include "vault/device_records/question_keys.hpp"
#include "vault/device_records/trusted_device.hpp"

namespace tovrel::questions::worker {

// The binding that cached questions belong to.
struct RemoteSession {
  std::filesystem::path vault_path;
  std::string team_id;
  std::array<std::uint8_t, 32> vault_id{};
  friend bool operator==(const RemoteSession&, const RemoteSession&) = default;
};

// An opened question of another computer.
struct RemoteQuestion {
  answer::OpenedQuestion question;
  std::optional<std::string> status;  // shown under the question; survives re-openings
  std::uint64_t number = 0;           // never given twice while the app runs

  // Field by field over what the window shows: the record, the card, the asker, the status.
  friend bool operator==(const RemoteQuestion& a, const RemoteQuestion& b);
};

// Why a listed record is not opened yet.
enum class PendingReason : std::uint8_t {
  NoKey = 0,        // no question key of this vault has its key id
  NotAQuestion = 1, // the sealed body is no owner question card
  NotOpened = 2,    // not tried yet, or it did not read
  TooLate = 3,      // too late to answer
};

// A listed question that is not opened yet.
struct PendingRemote {
  client::QuestionRecord record;
  PendingReason reason = PendingReason::NotOpened;
};

struct Remote {
  std::optional<RemoteSession> session;
  std::map<std::string, RemoteQuestion> questions;
  std::map<std::string, PendingRemote> pending;
  std::optional<std::string> problem;
  std::uint64_t generation = 0;
  std::uint64_t after = 0;
  std::uint64_t next_number = 0;

  // Drops what expired and tries to open every pending record; a connect card or a question
  // too late to answer leaves, any other failure stays pending with its reason.
  void retry_pending(std::string_view team_id, std::span<const vault::questions::QuestionKey> keys,
                     std::span<const vault::TrustedDevice> devices, std::uint64_t now);
};

}  // namespace tovrel::questions::worker
