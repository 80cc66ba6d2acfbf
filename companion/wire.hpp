// The records that cross the companion's HTTPS API in both directions, the checks that
// turn a received body into a validated record, the field checks of paths and headers,
// and the fifteen error kinds with their codes, statuses and sentences. Answers are
// compact JSON with every listed field present, in the listed order. No state, no I/O:
// the server hands bodies in as bytes and writes what comes out. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "questions/approval_records/records.hpp"
#include "vault/access/access.hpp"
#include "vault/agent_records/activity.hpp"

namespace tovrel::companion::wire {

inline constexpr std::size_t kDeviceIdLength = 32;
inline constexpr std::size_t kKeyLength = 65;
inline constexpr std::size_t kProofLength = 32;
inline constexpr std::size_t kMinSignatureLength = 8;
inline constexpr std::size_t kMaxSignatureLength = 72;
inline constexpr std::size_t kMaxDeviceNameChars = 40;
// Activity summaries and reasons travel cut to this many characters.
inline constexpr std::size_t kActivityTextChars = 300;

using Bytes = std::vector<std::uint8_t>;

// Exactly 32 characters, each 0-9 or a-f (lower case only).
bool valid_device_id(std::string_view text);
// 1 to 40 characters, no control character, no white space at either end.
bool valid_device_name(std::string_view text);
// 1 to 20 ASCII digits, no leading 0, fits 64 bits.
std::optional<std::uint64_t> parse_id(std::string_view text);
// Base64url of 8 to 72 bytes.
std::optional<Bytes> decode_signature(std::string_view text);
// Base64url of exactly 32 bytes.
std::optional<std::array<std::uint8_t, 32>> decode_fixed32(std::string_view text);
// One JSON object with no members, whitespace around it allowed.
bool is_empty_object(std::string_view body);

// ---- what the iPhone sends ----

struct ValidPairRequest {
  std::string device_id;
  std::string device_name;
  Bytes request_key;
  Bytes approval_key;
  Bytes request_key_signature;
  Bytes approval_key_signature;
  std::array<std::uint8_t, 32> proof{};
};

struct PairRequest {
  std::uint64_t v = 0;
  std::string device_id;
  std::string device_name;
  std::string request_key;
  std::string approval_key;
  std::string request_key_signature;
  std::string approval_key_signature;
  std::string proof;

  // Exactly one object with these eight members and no other; empty otherwise.
  static std::optional<PairRequest> parse_body(std::string_view body);
  std::optional<ValidPairRequest> validate() const;
};

struct ValidApproveRequest {
  std::string digest;
  Bytes approval_signature;
  std::uint64_t time = 0;
  bool remember = false;
};

struct ApproveRequest {
  std::string digest;
  bool remember = false;
  std::uint64_t time = 0;
  std::string approval_signature;

  static std::optional<ApproveRequest> parse_body(std::string_view body);
  std::optional<ValidApproveRequest> validate() const;
};

// ---- what the Mac answers ----

struct PairAccepted {
  std::uint64_t expires_at = 0;
  std::string to_json() const;
};

struct PairStatus {
  enum class State : std::uint8_t { Waiting, Paired, Denied, Expired };
  State state = State::Waiting;
  std::string mac_name;  // written only for Paired
  std::string to_json() const;
  friend bool operator==(const PairStatus&, const PairStatus&) = default;
};

struct DeviceInfo {
  std::string id;
  std::string name;
  std::uint64_t paired_at = 0;
};

struct StatusResponse {
  std::string mac_name;
  std::string app_version;
  std::uint64_t approval_timeout_seconds = 0;
  DeviceInfo device;
  std::string to_json() const;
};

// A waiting run as the inbox lists it: the run's own fields, its digest and how long it
// has waited.
struct InboxRun {
  broker::approvals::PendingRun run;
  std::string digest;
  std::optional<std::uint64_t> waiting_seconds;

  static InboxRun from_pending(const broker::approvals::PendingRun& run, std::optional<std::uint64_t> waiting_seconds);
};

struct InboxAccessRequest {
  std::string id;
  std::string agent;
  std::string item_name;
  std::string reason;
  std::optional<std::string> cwd;  // none when the request named no folder
  std::int64_t requested_at = 0;

  static InboxAccessRequest from_request(const vault::access::AccessRequest& request);
};

struct InboxActivity {
  std::string id;
  std::int64_t at = 0;
  std::string agent;
  std::string decision;
  std::string summary;
  std::string reason;

  static InboxActivity from_record(const vault::agents::ActivityRecord& record);
};

struct InboxResponse {
  std::vector<InboxRun> runs;
  std::vector<InboxAccessRequest> access_requests;
  std::vector<InboxActivity> activity;
  std::string to_json() const;
};

struct OutcomeBody {
  std::string_view outcome;
  static OutcomeBody approved() { return {"approved"}; }
  static OutcomeBody approved_and_remembered() { return {"approved_and_remembered"}; }
  static OutcomeBody denied() { return {"denied"}; }
  static OutcomeBody unpaired() { return {"unpaired"}; }
  std::string to_json() const;
};

enum class ErrorKind : std::uint8_t {
  BadRequest = 0,
  Unauthorized = 1,
  ClockSkew = 2,
  Unpaired = 3,
  OwnerCheckFailed = 4,
  Stale = 5,
  NotWaiting = 6,
  NotFound = 7,
  Changed = 8,
  NothingToRemember = 9,
  AlreadyPaired = 10,
  TooLarge = 11,
  VaultLocked = 12,
  TooManyRequests = 13,
  Internal = 14,
};

std::string_view code(ErrorKind kind);
std::uint16_t status(ErrorKind kind);
std::string_view message(ErrorKind kind);

struct ErrorDetail {
  std::string code;
  std::string message;
};

struct ErrorBody {
  ErrorDetail error;
  static ErrorBody of(ErrorKind kind);
  // The clock-skew error that says by how many seconds the clocks differ.
  static ErrorBody clock_skew(std::int64_t difference);
  std::string to_json() const;
};

// Written when an error body itself cannot be written.
inline constexpr std::string_view kFallbackError = R"({"error":{"code":"internal","message":"The computer could not do this."}})";

}  // namespace tovrel::companion::wire
