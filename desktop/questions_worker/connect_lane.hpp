// The connect lane: remote-agent connect requests that wait on this computer's node, offered to
// the owner's iPhone as sealed connect cards. The desktop app posts each waiting request
// (`post`) and reports how it ended (`end`); the worker's "tovrel-connect-cards" thread
// makes one card at a time, reads the signed answers, judges them against the vault's
// trusted devices and hands an accepted one to the app's connect-answer callback.
//
// Plain values and pure functions; the worker guards a `ConnectLane` with its `connect`
// mutex. The callback is called without that mutex held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/boot_clock.hpp"
#include "questions/choice.hpp"
#include "questions/client.hpp"
#include "questions/connect_card.hpp"
#include "vault/device_records/question_keys.hpp"
#include "vault/device_records/trusted_device.hpp"

namespace tovrel::questions::connect {

using vault::TrustedDevice;
using vault::questions::QuestionKey;

// The role word of the relay member that the lane signs in as.
inline constexpr std::string_view kMember = "member";

// A card with less left than this would die before a phone could answer it.
inline constexpr std::uint64_t kLeastLife = 10;
// An answer further than this from this computer's clock does not count.
inline constexpr std::uint64_t kAnswerWindow = 60;
// An opened answer longer than this is not read.
inline constexpr std::size_t kMaxAnswer = 8192;

// One request that waits on the node, as the desktop app posts it.
struct PendingConnectCard {
  std::string id;
  std::string client_name;
  std::string mac_name;
  std::string code;
  std::optional<std::string> redirect_host;
  std::uint64_t expires_at = 0;

  envelope::CardConnect wire() const;
};

// How a request ended: 0 allowed on this computer, 1 denied on this computer, 2 expired, 3 withdrawn
// (any larger number is withdrawn too).
using ConnectEnd = std::uint32_t;
inline constexpr ConnectEnd kAllowedHere = 0;
inline constexpr ConnectEnd kDeniedHere = 1;
inline constexpr ConnectEnd kExpired = 2;
inline constexpr ConnectEnd kWithdrawn = 3;

struct Wanted {
  PendingConnectCard card;
  std::optional<ConnectEnd> end;
};

// What the app's callback is given for an answer that counts.
struct ConnectAnswer {
  std::string request_id;
  std::string device_uuid;
  std::optional<std::string> device_name;
  bool denied = false;
};

// Gives true when the node call failed, so the answer was not taken.
using ConnectCallback = std::function<bool(const ConnectAnswer&)>;

// What `post` says of a request.
enum class Posted : std::uint8_t { Invalid = 0, TooLate = 1, Queued = 2 };

struct ConnectLane {
  std::shared_ptr<const ConnectCallback> on_answer;
  std::map<std::string, Wanted> wanted;

  // Queues a valid request with more than 10 s left; a request already queued stays as it is.
  Posted post(PendingConnectCard card, std::uint64_t unix_now);
  // The first end reported for a queued request wins.
  void end(std::string_view id, ConnectEnd how);
  // Without a binding: forgets requests that ended or whose time passed.
  void drop_finished(std::uint64_t unix_now);
};

// One card made for a request.
struct Attempt {
  std::string qid;
  envelope::Sealed card;
  std::string digest;
  std::optional<QuestionKey> key;  // the key that sealed the card, for its settle
  std::uint64_t tries = 0;
  BootClock::time_point next_post{};
  BootClock::time_point next_read{};
  std::uint64_t answers_after = 0;
  std::uint64_t expires_at = 0;
  bool posted = false;
  bool given_up = false;
  bool answered = false;
  bool callback_failed = false;
};

// Texts the lane keeps for a request whose card cannot go out.
inline constexpr std::string_view kAnotherOnPhone =
    "Another connect request is on your iPhone. Answer this one on this computer.";
inline constexpr std::string_view kNoKey = "This vault has no question key yet. Answer the connect request on this computer.";
inline constexpr std::string_view kTooSoon = "The connect request ends too soon for your other devices.";
inline constexpr std::string_view kNotSent =
    "This connect request could not be sent to your other devices. Answer it on this computer.";
inline constexpr std::string_view kNoQuestions = "The relay does not support questions yet — update the relay.";

// The card for `request`, asked by this computer, sealed for the team's members; none when the
// request cannot be written or sealed.
std::optional<Attempt> make_attempt(std::string_view team_id, const TrustedDevice& asker, const QuestionKey& key,
                                    const envelope::CardConnect& request, std::uint64_t unix_now,
                                    BootClock::time_point now);

struct Judged {
  TrustedDevice device;
  bool denied = false;
  std::uint64_t time = 0;
};
struct Refused {
  std::string answerer;  // the device's name, or "device N" for an unknown sender
  std::string_view reason;
};

inline constexpr std::string_view kUnreadable = "it could not be read";
inline constexpr std::string_view kBadForm = "it has a bad form";
inline constexpr std::string_view kNotAnIphone = "only an iPhone of this vault answers a connect request";
inline constexpr std::string_view kChanged = "the request changed";
inline constexpr std::string_view kTooOld = "the answer is too old";
inline constexpr std::string_view kBadSignature = "its signature does not verify";

// Whether an answer counts: it opens, reads, comes from an iPhone of the vault that holds
// this relay id, names the card's digest, is fresh and carries a valid signature (the
// answer key for an allow, the signing key for a deny).
std::variant<Judged, Refused> judge_answer(std::string_view team_id, std::string_view qid, const QuestionKey& key,
                                           std::string_view card_digest, const client::AnswerRecord& answer,
                                           std::span<const TrustedDevice> devices, std::uint64_t unix_now);

// Who settled a request, for its settle body.
struct Answerer {
  std::string uuid;
  std::string name;
  std::string device_kind;  // "mac", "iphone", "watch"
  std::string kind;         // "allow_connect" or "deny"
};

envelope::SettleBody settle_body(std::string_view qid, std::string_view outcome, const std::optional<Answerer>& by,
                                 std::uint64_t unix_now);

// The settle outcome for a request that ended before an answer from the phone was taken.
std::string_view outcome_of(ConnectEnd how, bool callback_failed);

// Whether a relay question is a connect card that one of the vault's keys opens. The list of
// other computers' questions tells connect cards apart with it.
bool is_connect_record(const client::QuestionRecord& record, std::string_view team_id,
                       std::span<const QuestionKey> keys);

}  // namespace tovrel::questions::connect
