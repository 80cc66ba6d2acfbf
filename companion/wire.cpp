/*
 * Turns request bodies into checked values and builds the JSON bodies of the answers. Requests
 * pass two stages: parse_body accepts only an object with the exact members and JSON types, and
 * validate then checks lengths, alphabets and encodings and decodes keys, signatures and proofs to
 * bytes. Answers are built as ordered JSON, so their members keep the order in which they are
 * assigned, and text that cannot be written as JSON yields an error body instead of an exception.
 * One table, indexed by the error kind, supplies the code, HTTP status and message of each error.
 */
#include "companion/wire.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "common/codec.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "questions/approval_records/digest.hpp"
#include "vault/device_records/companion_records.hpp"

namespace tovrel::companion::wire {
namespace {

using json::Json;
using json::OrderedJson;

// The four characters that JSON itself allows as white space; std::isspace would accept more and
// depends on the locale.
constexpr bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The body as one JSON object: the first non-space byte must open it, and the strict
// parser refuses repeated members and anything after the object.
std::optional<Json> one_object(std::string_view body) {
  const auto start = std::ranges::find_if_not(body, json_space);
  // An empty body or one made only of spaces ends here too, before the parser runs.
  if (start == body.end() || *start != '{') return std::nullopt;
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Exactly the listed members, no more and no fewer.
bool has_exactly(const Json& object, std::initializer_list<std::string_view> names) {
  // The equal count rules out extra members and the search rules out missing ones. For the names a
  // and b, an object with a and c has the right count but fails the search. The names in the list
  // must be distinct for this to hold.
  if (object.size() != names.size()) return false;
  return std::ranges::all_of(names, [&](std::string_view name) { return object.contains(name); });
}

// Uses at(), which throws when the member is missing, so has_exactly must have passed before this
// is called. A value of another type gives nullopt and is not converted.
std::optional<std::string> string_member(const Json& object, std::string_view name) {
  const auto& value = object.at(name);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view name) {
  const auto& value = object.at(name);
  // Negative numbers and numbers with a fraction are refused, so -1 or 1.0 is no valid value here,
  // and neither is the string "1".
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

std::optional<Bytes> decode_key(std::string_view text) {
  auto key = codec::base64url_decode_strict(text);
  // 0x04 is the first byte of an uncompressed elliptic curve point. Only the length and this byte
  // are checked here; whether the key fits its signature is decided later, in the pairing window's
  // offer. The length test must come before the byte is read.
  if (!key || key->size() != kKeyLength || (*key)[0] != 0x04) return std::nullopt;
  return key;
}

// Capitals are refused, so a value has one spelling only and can be compared as plain text.
bool lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The first `limit` Unicode scalar values of `text`.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < limit; ++count) {
    // Moves on by whole characters, so the cut never falls inside a multi-byte one. For "aéb" and
    // a limit of 2, pos goes from 0 to 1 and then to 3, and the result is the three bytes of "aé".
    pos += text::decode_utf8(text, pos).length;
  }
  return std::string(text.substr(0, pos));
}

// Compact text of a document; empty when it holds a string that is not UTF-8.
std::optional<std::string> dump(const OrderedJson& value) {
  try {
    // The JSON library throws from dump when a string is not valid UTF-8, and this is the one
    // place where that is caught.
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Gives the text of the internal error when the document cannot be written. That body is made of
// fixed texts from kKinds, so it does not depend on the data that failed.
std::string dump_or_internal(const OrderedJson& value) {
  auto text = dump(value);
  return text ? std::move(*text) : ErrorBody::of(ErrorKind::Internal).to_json();
}

// An absent value becomes null and not a missing member, so the reader finds the same members in
// each row.
OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

OrderedJson run_json(const InboxRun& inbox) {
  const auto& run = inbox.run;
  OrderedJson out = OrderedJson::object();
  // The id goes out as a string because many JSON readers hold numbers as doubles, which are exact
  // only up to 2^53; 9007199254740993 would otherwise be read as 9007199254740992.
  out["id"] = std::to_string(run.id);
  out["agent"] = run.agent;
  out["command"] = run.command;
  out["cwd"] = run.cwd;
  out["env_names"] = run.env_names;
  out["purpose"] = run.purpose;
  out["risk"] = run.risk;
  out["user_request"] = run.user_request;
  out["request_source"] = run.request_source;
  out["agent_request"] = run.agent_request;
  if (run.remember) {
    OrderedJson remember = OrderedJson::object();
    remember["pattern"] = run.remember->pattern;
    remember["approvals"] = run.remember->approvals;
    remember["needed"] = run.remember->needed;
    out["remember"] = std::move(remember);
  } else {
    out["remember"] = nullptr;
  }
  out["digest"] = inbox.digest;
  // Tests whether a value is present, not whether it is zero: a run that has waited 0 seconds
  // gives 0, an unknown wait gives null.
  out["waiting_seconds"] = inbox.waiting_seconds ? OrderedJson(*inbox.waiting_seconds) : OrderedJson(nullptr);
  return out;
}

}  // namespace

bool valid_device_id(std::string_view text) { return lower_hex(text, kDeviceIdLength); }

bool valid_device_name(std::string_view text) { return vault::companion::valid_device_name(text); }

std::optional<std::uint64_t> parse_id(std::string_view text) {
  // The largest 64-bit value has 20 digits, so longer text cannot fit. Refusing a leading zero
  // gives each id one spelling, and also refuses 0 itself.
  if (text.empty() || text.size() > 20 || text[0] == '0') return std::nullopt;
  if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Twenty digits can still overflow: 18446744073709551615 is accepted, 18446744073709551616 makes
  // from_chars report an error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Bytes> decode_signature(std::string_view text) {
  auto bytes = codec::base64url_decode_strict(text);
  // A range and not one length, because a DER signature varies in size with the numbers in it.
  if (!bytes || bytes->size() < kMinSignatureLength || bytes->size() > kMaxSignatureLength) return std::nullopt;
  return bytes;
}

std::optional<std::array<std::uint8_t, 32>> decode_fixed32(std::string_view text) {
  auto bytes = codec::base64url_decode_strict(text);
  // The length must be checked before the copy, which writes into an array of exactly 32 bytes.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::ranges::copy(*bytes, out.begin());
  return out;
}

// True for "{}" with or without spaces around it; an empty body, "[]" and "null" are refused by
// one_object and give false.
bool is_empty_object(std::string_view body) {
  auto object = one_object(body);
  return object && object->empty();
}

std::optional<PairRequest> PairRequest::parse_body(std::string_view body) {
  auto object = one_object(body);
  // Must run before the members are read, since the readers below throw on a missing one.
  if (!object || !has_exactly(*object, {"v", "device_id", "device_name", "request_key", "approval_key",
                                        "request_key_signature", "approval_key_signature", "proof"})) {
    return std::nullopt;
  }
  auto v = unsigned_member(*object, "v");
  auto device_id = string_member(*object, "device_id");
  auto device_name = string_member(*object, "device_name");
  auto request_key = string_member(*object, "request_key");
  auto approval_key = string_member(*object, "approval_key");
  auto request_signature = string_member(*object, "request_key_signature");
  auto approval_signature = string_member(*object, "approval_key_signature");
  auto proof = string_member(*object, "proof");
  // Here the version need only fit in 32 bits; validate then insists on 1. So 2 parses but does
  // not validate, while 4294967296 does not even parse.
  if (!v || *v > UINT32_MAX || !device_id || !device_name || !request_key || !approval_key || !request_signature ||
      !approval_signature || !proof) {
    return std::nullopt;
  }
  // Seven of the eight values are strings given by position, so two in the wrong order would still
  // compile.
  return PairRequest{*v, std::move(*device_id), std::move(*device_name), std::move(*request_key),
                     std::move(*approval_key), std::move(*request_signature), std::move(*approval_signature),
                     std::move(*proof)};
}

// Takes the parsed strings to their checked form. The first failure of any part refuses the whole
// request without saying which part it was. The object is const, so the id and name are copied
// while the freshly decoded bytes are moved.
std::optional<ValidPairRequest> PairRequest::validate() const {
  if (v != 1 || !valid_device_id(device_id) || !valid_device_name(device_name)) return std::nullopt;
  auto request = decode_key(request_key);
  auto approval = decode_key(approval_key);
  auto request_signature = decode_signature(request_key_signature);
  auto approval_signature = decode_signature(approval_key_signature);
  auto tag = decode_fixed32(proof);
  if (!request || !approval || !request_signature || !approval_signature || !tag) return std::nullopt;
  return ValidPairRequest{device_id,
                          device_name,
                          std::move(*request),
                          std::move(*approval),
                          std::move(*request_signature),
                          std::move(*approval_signature),
                          *tag};
}

std::optional<ApproveRequest> ApproveRequest::parse_body(std::string_view body) {
  auto object = one_object(body);
  if (!object || !has_exactly(*object, {"digest", "remember", "time", "approval_signature"})) return std::nullopt;
  auto digest = string_member(*object, "digest");
  auto time = unsigned_member(*object, "time");
  auto signature = string_member(*object, "approval_signature");
  // A reference into the parsed object, which stays alive until the function returns.
  const auto& remember = object->at("remember");
  if (!digest || !time || !signature || !remember.is_boolean()) return std::nullopt;
  return ApproveRequest{std::move(*digest), remember.get<bool>(), *time, std::move(*signature)};
}

std::optional<ValidApproveRequest> ApproveRequest::validate() const {
  // 64 hex digits are the text of a 32-byte digest. It stays text, and the time is passed on as
  // given; neither is compared with a run or a clock here.
  if (!lower_hex(digest, 64)) return std::nullopt;
  auto signature = decode_signature(approval_signature);
  if (!signature) return std::nullopt;
  return ValidApproveRequest{digest, std::move(*signature), time, remember};
}

std::string PairAccepted::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["expires_at"] = expires_at;
  return dump_or_internal(out);
}

std::string PairStatus::to_json() const {
  // Indexed by the numeric value of state, so the names must stand in the order of the State
  // enumerators. A new state needs its name at the same place.
  static constexpr std::array<std::string_view, 4> kNames = {"waiting", "paired", "denied", "expired"};
  OrderedJson out = OrderedJson::object();
  out["state"] = kNames[static_cast<std::size_t>(state)];
  // The computer's name is sent only to a phone that has been paired; in the other states the
  // member is left out.
  if (state == State::Paired) out["mac_name"] = mac_name;
  return dump_or_internal(out);
}

std::string StatusResponse::to_json() const {
  OrderedJson device_json = OrderedJson::object();
  device_json["id"] = device.id;
  device_json["name"] = device.name;
  device_json["paired_at"] = device.paired_at;
  OrderedJson out = OrderedJson::object();
  out["v"] = 1;
  out["mac_name"] = mac_name;
  out["app_version"] = app_version;
  out["approval_timeout_seconds"] = approval_timeout_seconds;
  out["device"] = std::move(device_json);
  return dump_or_internal(out);
}

InboxRun InboxRun::from_pending(const broker::approvals::PendingRun& run,
                                std::optional<std::uint64_t> waiting_seconds) {
  // The digest is computed from the same run that is stored beside it, so the fields shown and the
  // digest belong together.
  return InboxRun{run, digest::run_digest_hex(run), waiting_seconds};
}

InboxAccessRequest InboxAccessRequest::from_request(const vault::access::AccessRequest& request) {
  InboxAccessRequest out;
  out.id = std::to_string(request.id);
  out.agent = request.agent_name;
  out.item_name = request.item_title;
  out.reason = request.reason;
  // An empty directory stays unset, which to_json later writes as null and not as an empty string.
  if (!request.cwd.empty()) out.cwd = request.cwd;
  out.requested_at = request.created_at;
  return out;
}

InboxActivity InboxActivity::from_record(const vault::agents::ActivityRecord& record) {
  InboxActivity out;
  out.id = std::to_string(record.id);
  out.at = record.at;
  out.agent = record.agent_name;
  out.decision = std::string(vault::agents::as_str(record.decision));
  // Operation and reason are cut separately, each to the same limit counted in characters, not
  // bytes.
  out.summary = first_chars(record.operation, kActivityTextChars);
  out.reason = first_chars(record.reason, kActivityTextChars);
  return out;
}

std::string InboxResponse::to_json() const {
  OrderedJson out = OrderedJson::object();
  // Each list is created as an array before its loop, so an empty list is written as [] and the
  // member is still there.
  out["runs"] = OrderedJson::array();
  for (const auto& run : runs) out["runs"].push_back(run_json(run));
  out["access_requests"] = OrderedJson::array();
  for (const auto& request : access_requests) {
    OrderedJson row = OrderedJson::object();
    row["id"] = request.id;
    row["agent"] = request.agent;
    row["item_name"] = request.item_name;
    row["reason"] = request.reason;
    row["cwd"] = optional_text(request.cwd);
    row["requested_at"] = request.requested_at;
    out["access_requests"].push_back(std::move(row));
  }
  out["activity"] = OrderedJson::array();
  for (const auto& entry : activity) {
    OrderedJson row = OrderedJson::object();
    row["id"] = entry.id;
    row["at"] = entry.at;
    row["agent"] = entry.agent;
    row["decision"] = entry.decision;
    row["summary"] = entry.summary;
    row["reason"] = entry.reason;
    out["activity"].push_back(std::move(row));
  }
  // One string that is not valid UTF-8, in any row, replaces the whole inbox with the internal
  // error body.
  return dump_or_internal(out);
}

std::string OutcomeBody::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["outcome"] = outcome;
  return dump_or_internal(out);
}

namespace {

struct KindText {
  std::string_view code;
  std::uint16_t status;
  std::string_view message;
};

// The position in this table is the numeric value of ErrorKind, so rows and enumerators must keep
// the same order and number. Several kinds share a status, such as the three with 401, so a client
// has to tell them apart by the code.
constexpr std::array<KindText, 15> kKinds = {{
    {"bad_request", 400, "The request is not valid. Nothing was changed."},
    {"unauthorized", 401, "The computer did not accept this request. Nothing was changed."},
    {"clock_skew", 401, "The clock of the iPhone and the clock of the computer differ. Nothing was changed."},
    {"unpaired", 401, "This iPhone is not paired with the computer. Pair it again."},
    {"owner_check_failed", 403, "The Face ID confirmation did not match this iPhone. Nothing was approved."},
    {"stale", 403, "The confirmation is too old. Confirm again. Nothing was approved."},
    {"not_waiting", 404, "The run no longer waits. Nothing was approved."},
    {"not_found", 404, "Not found. Nothing was changed."},
    {"changed", 409, "The request changed after you saw it. Nothing was approved. Review the request again."},
    {"nothing_to_remember", 409, "This run cannot teach a pattern. Nothing was approved. Use \"Approve once\"."},
    {"already_paired", 409, "This iPhone is already paired with the computer. Nothing was changed."},
    {"too_large", 413, "The request is too large. Nothing was changed."},
    {"vault_locked", 423, "The vault is locked. Unlock it on the computer. Nothing was approved."},
    {"too_many_requests", 429, "Too many requests. Wait a moment and try again."},
    {"internal", 500, "The computer could not do this. Nothing was approved."},
}};

}  // namespace

// The index is not checked, so the kind must be one of the enumerators that have a row in the
// table. The same holds for the two functions below.
std::string_view code(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)].code; }
std::uint16_t status(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)].status; }
std::string_view message(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)].message; }

ErrorBody ErrorBody::of(ErrorKind kind) { return {{std::string(code(kind)), std::string(message(kind))}}; }

ErrorBody ErrorBody::clock_skew(std::int64_t difference) {
  const std::uint64_t magnitude =
      difference < 0 ? static_cast<std::uint64_t>(-(difference + 1)) + 1 : static_cast<std::uint64_t>(difference);
  return {{std::string(code(ErrorKind::ClockSkew)),
           "The clock of the iPhone differs from the clock of the computer by " + std::to_string(magnitude) +
               " seconds. Set the time automatically on both devices. Nothing was changed."}};
}

std::string ErrorBody::to_json() const {
  OrderedJson detail = OrderedJson::object();
  detail["code"] = error.code;
  detail["message"] = error.message;
  OrderedJson out = OrderedJson::object();
  out["error"] = std::move(detail);
  // Calls dump directly and not dump_or_internal, which itself ends in this method: an internal
  // error that could not be written would then call itself without end. The fixed fallback text
  // closes the chain.
  auto text = dump(out);
  return text ? std::move(*text) : std::string(kFallbackError);
}

}  // namespace tovrel::companion::wire
