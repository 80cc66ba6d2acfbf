// A phone's action on this computer's feed: the opened plaintext (ActionBody), its validated form
// (RemovalAction), and the exact text that the phone signed for it. The owner gate verifies
// the phone's signature over RemovalAction::string before it lets the removal stand in for
// an owner check; names_hold ties the action to the names this computer's vault holds.
//
// Readers give a value or nothing, never a reason. Pure and thread-safe except
// names_hold, which reads the vault under the caller's hold.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/secret.hpp"
#include "questions/client.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/device_records/question_keys.hpp"
#include "vault/device_records/trusted_device.hpp"

namespace tovrel::vault {
class Vault;
}  // namespace tovrel::vault

namespace tovrel::questions::feed {

using vault::exceptions::ExceptionKind;

// An opened action longer than this is not read.
inline constexpr std::size_t kMaxActionBody = 4096;
// Feed sequence numbers stay within JSON's exact integers.
inline constexpr std::uint64_t kMaxFeedSeq = (std::uint64_t{1} << 53) - 1;

struct ActionException {
  std::string kind;
  std::uint64_t created_at = 0;
  friend bool operator==(const ActionException&, const ActionException&) = default;
};

struct RemovalAction {
  std::string by;    // the answering phone's uuid
  std::string to;    // this computer's trusted-device uuid
  std::string team;  // the questions membership's team id, from this computer's side
  std::string action_id;
  std::string item;  // the item uuid
  std::optional<std::string> names;
  std::uint64_t agent = 0;
  std::uint64_t created_at = 0;  // the exception's creation time
  std::uint64_t feed_seq = 0;
  std::uint64_t signed_at = 0;  // the action's time
  ExceptionKind kind = ExceptionKind::Never;

  // The signed text: "tovrel-feed-action-v1" and seven lines, or "tovrel-feed-action-v2",
  // the same seven lines and "names:<digest>". None when an id is empty or holds ":" or a
  // control character, or when the names are not a 64-digit lower-case hex digest.
  std::optional<std::string> string() const;
  friend bool operator==(const RemovalAction&, const RemovalAction&) = default;
};

// The opened plaintext, as read; its field rules are checked by removal().
struct ActionBody {
  std::uint32_t v = 1;
  std::string action_id;
  std::string by;  // the phone's trusted-device uuid
  std::string to;  // the uuid of the Mac the action is for
  std::string kind;
  std::string agent;  // the agent number in canonical decimal
  std::string item;   // the item uuid
  ActionException exception;
  std::uint64_t feed_seq = 0;
  std::uint64_t time = 0;
  std::optional<std::string> names;  // present exactly in version 2
  std::string signature;             // unpadded base64url

  // Strict reading: every key but "names" required, no other or repeated key, "v" 1
  // without names or 2 with a 64-digit lower-case hex names digest, kind
  // "remove_exception", at most 4,096 bytes.
  static std::optional<ActionBody> parse(std::span<const std::uint8_t> bytes);
  // The validated action for the feed of relay team `team_id`; none when a field rule fails.
  std::optional<RemovalAction> removal(std::string_view team_id) const;
  friend bool operator==(const ActionBody&, const ActionBody&) = default;
};

// The Mac whose feed the action is on: its questions team, its own trusted-device record
// (phones put its uuid in "to") and its device id in the team.
struct FeedIdentity {
  std::string team_id;
  vault::TrustedDevice device;
  std::uint64_t device_id = 0;
};

// An action that passed every check needing no further vault access: the phone's signature
// over action.string() with a key of `device` is the caller's to verify.
struct AcceptedAction {
  RemovalAction action;
  std::vector<std::uint8_t> signature;  // 1 to 72 bytes
  vault::TrustedDevice device;
};

// Why an action was refused, in the words of the settle record's reason.
struct ActionRefusal {
  std::string_view reason;
};

inline constexpr std::string_view kUnreadable = "it could not be read";
inline constexpr std::string_view kBadForm = "it has a bad form";
inline constexpr std::string_view kOtherMac = "it is for another computer";
inline constexpr std::string_view kNotAnIphone = "the device is not an iPhone of this vault";
inline constexpr std::string_view kTooOld = "too old";

// An action more than this many seconds from this computer's clock is too old.
inline constexpr std::uint64_t kActionWindow = 60;

// Opens the sealed action under the action label addressed to this computer, reads and checks it,
// and finds the sending iPhone among `devices` (the vault's live trusted devices). The
// opened plaintext is wiped whatever the outcome.
std::variant<AcceptedAction, ActionRefusal> open_action(const client::FeedActionRecord& record,
                                                        const FeedIdentity& identity,
                                                        const vault::questions::QuestionKey* key,
                                                        std::span<const vault::TrustedDevice> devices,
                                                        std::uint64_t now);

// This computer's reply to one action.
struct SettleBody {
  std::uint32_t v = 1;
  std::string action_id;
  std::string outcome;  // "applied", "refused", "stale"
  std::string reason;   // cleaned by the caller to at most 200 bytes
  std::optional<std::uint64_t> feed_seq;  // written as null when absent
  std::uint64_t at = 0;

  // Compact JSON in a wiped buffer; none above 1,024 bytes.
  std::optional<SecretBytes> to_plaintext() const;
};
inline constexpr std::size_t kMaxFeedSettle = 1024;

// A wait stretched by a random quarter at most: d + (d / 4) * r / 255 for one random byte r.
std::chrono::nanoseconds jitter(std::chrono::nanoseconds wait);

// Whether the action names what this vault holds: without a names digest only an "only"
// exception may go; with one, it must be among names_in_vault's digests for the agent, the
// item and this computer's device. A vault failure counts as a mismatch.
bool names_hold(vault::Vault& vault, const RemovalAction& action, std::uint64_t agent_id, std::uint64_t item_id,
                std::string_view device_uuid);

}  // namespace tovrel::questions::feed
