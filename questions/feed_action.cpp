/*
 * Opens a sealed request to remove an exception and decides whether it may go on, and writes the
 * body that reports its outcome. open_action leads: it decrypts the record, has ActionBody::parse
 * read the JSON and ActionBody::removal turn it into checked values, then compares receiver,
 * sender and time. It checks the signature's form only and returns it beside the action, whose
 * string() rebuilds the signed text. names_hold is a separate step, since it needs the vault.
 */
#include "questions/feed_action.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/json_writer.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "questions/feed.hpp"
#include "questions/envelope.hpp"
#include "questions/feed_names.hpp"
#include "questions/bounded_json.hpp"
#include "vault/access/access_request_card.hpp"
#include "vault/records_usage/overview.hpp"

namespace tovrel::questions::feed {

namespace {

using json::Json;

// Both the one kind that parse accepts and a word in the signed text, so changing it also changes
// what a signature covers.
constexpr std::string_view kRemoveException = "remove_exception";

// Upper case is refused so that a digest has one spelling; names_hold compares digests as plain
// text.
bool lower_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<ActionException> read_exception(const Json* value) {
  static constexpr std::array<std::string_view, 2> kKeys{"kind", "created_at"};
  if (!value) return std::nullopt;
  json::RecordReader m(*value, "exception", kKeys);
  ActionException out;
  out.kind = m.text("kind");
  out.created_at = m.u64("created_at");
  if (!m.ok()) return std::nullopt;
  return out;
}

// A field of the signed text: it must not be empty, split a line or look like a separator.
bool text_field(std::string_view text) {
  // A colon inside a field would shift the fields behind it: item "a:b" would read as two fields
  // of the signed line.
  return !text.empty() && text.find(':') == std::string_view::npos && !text::has_control(text);
}

}  // namespace

std::optional<ActionBody> ActionBody::parse(std::span<const std::uint8_t> bytes) {
  const auto parsed = parse_bounded(bytes, kMaxActionBody);
  if (!parsed) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kKeys{"v",     "action_id", "by",       "to",   "kind",  "agent",
                                                          "item",  "exception", "feed_seq", "time", "names", "signature"};
  json::RecordReader m(*parsed, "action", kKeys);
  ActionBody body;
  body.v = m.u32("v");
  body.action_id = m.text("action_id");
  body.by = m.text("by");
  body.to = m.text("to");
  body.kind = m.text("kind");
  body.agent = m.text("agent");
  body.item = m.text("item");
  const auto exception = read_exception(m.object("exception"));
  // The note makes ok() fail below, so the optional is dereferenced only when it holds a value.
  if (!exception) m.note("action.exception is not an exception");
  body.feed_seq = m.u64("feed_seq");
  body.time = m.u64("time");
  body.names = m.optional_text("names");
  body.signature = m.text("signature");
  if (!m.ok()) return std::nullopt;
  body.exception = *exception;

  // Version and names have to agree: version 1 must not carry names, version 2 must carry a
  // digest. Any other version is refused.
  const bool version_fits = (body.v == 1 && !body.names) || (body.v == 2 && body.names && lower_hex_digest(*body.names));
  if (!version_fits || body.kind != kRemoveException) return std::nullopt;
  return body;
}

std::optional<RemovalAction> ActionBody::removal(std::string_view team_id) const {
  const auto agent_id = envelope::parse_decimal(agent);
  const auto exception_kind = vault::exceptions::parse_exception_kind(exception.kind);
  if (!agent_id || !exception_kind) return std::nullopt;
  if (!vault::access_request::uuid(by) || !vault::access_request::uuid(to)) return std::nullopt;
  if (!vault::overview::valid_item_uuid(item) || !envelope::valid_qid(action_id)) return std::nullopt;
  if (feed_seq < 1 || feed_seq > kMaxFeedSeq) return std::nullopt;
  RemovalAction out;
  out.by = by;
  out.to = to;
  // The team comes from the caller, not from the body, so the rebuilt text names the receiver's
  // team whatever the sender had in mind.
  out.team = std::string(team_id);
  out.action_id = action_id;
  out.item = item;
  out.names = names;
  out.agent = *agent_id;
  out.created_at = exception.created_at;
  out.feed_seq = feed_seq;
  out.signed_at = time;
  out.kind = *exception_kind;
  return out;
}

std::optional<std::string> RemovalAction::string() const {
  if (!text_field(by) || !text_field(to) || !text_field(team) || !text_field(action_id) || !text_field(item)) {
    return std::nullopt;
  }
  const std::string core = fmt::format("{}\n{}\n{}\n{}\n{}:{}:{}:{}:{}\n{}\n{}", by, to, team, action_id,
                                       kRemoveException, agent, item, vault::exceptions::as_str(kind), created_at,
                                       feed_seq, signed_at);
  if (!names) return "tovrel-feed-action-v1\n" + core;
  // names does not pass through text_field, so its form is checked here before it joins the text.
  if (!lower_hex_digest(*names)) return std::nullopt;
  return "tovrel-feed-action-v2\n" + core + "\nnames:" + *names;
}

namespace {

using vault::TrustedDevice;

// The relay's device id is compared only when the device has an entry for this team; without one,
// uuid and kind decide.
bool iphone_of(const TrustedDevice& device, const RemovalAction& action, const FeedIdentity& identity,
               std::uint64_t from_device_id) {
  if (device.uuid != action.by || device.kind != vault::trusted_device::TrustedDeviceKind::Iphone) return false;
  const auto it = device.relay_devices.find(identity.team_id);
  return it == device.relay_devices.end() || it->second == from_device_id;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// The order of the checks fixes which refusal is given: unreadable, then bad form, then wrong
// receiver, unknown sender and time.
std::variant<AcceptedAction, ActionRefusal> open_action(const client::FeedActionRecord& record,
                                                        const FeedIdentity& identity,
                                                        const vault::questions::QuestionKey* key,
                                                        std::span<const TrustedDevice> devices, std::uint64_t now) {
  if (key == nullptr) return ActionRefusal{kUnreadable};
  // Built from the record's ids and the receiver's own, so the envelope opens only if it was
  // sealed with the same ones.
  const std::string label =
      action_aad(identity.team_id, record.action_id, record.key_id, record.from_device_id, identity.device_id);
  const auto plain = record.sealed().open(key->bytes(), label);  // wiped when it goes
  if (!plain) return ActionRefusal{kUnreadable};
  const auto body = ActionBody::parse(plain->bytes());
  // The id inside the envelope has to match the one the record was listed under.
  if (!body || body->action_id != record.action_id) return ActionRefusal{kBadForm};
  auto action = body->removal(identity.team_id);
  if (!action) return ActionRefusal{kBadForm};
  auto signature = codec::base64url_decode_strict(body->signature);
  if (!signature || signature->empty() || signature->size() > 72) return ActionRefusal{kBadForm};
  if (action->to != identity.device.uuid) return ActionRefusal{kOtherMac};
  const auto device = std::find_if(devices.begin(), devices.end(), [&](const TrustedDevice& d) {
    return iphone_of(d, *action, identity, record.from_device_id);
  });
  if (device == devices.end()) return ActionRefusal{kNotAnIphone};
  const std::uint64_t t = action->signed_at;
  // The window reaches both ways and includes its ends, so a time too far ahead is refused under
  // the same reason. Adding on each side avoids a difference that would wrap below zero, and the
  // saturation covers the top end.
  if (saturating_add(now, kActionWindow) < t || saturating_add(t, kActionWindow) < now) return ActionRefusal{kTooOld};
  return AcceptedAction{std::move(*action), std::move(*signature), *device};
}

// feed_seq is written as null when absent. A body over kMaxFeedSettle gives none instead of a
// shortened text.
std::optional<SecretBytes> SettleBody::to_plaintext() const {
  json::SecretWriter out(256);
  {
    json::Object o(out);
    o.u64("v", v).text("action_id", action_id).text("outcome", outcome).text("reason", reason);
    auto& seq = o.key("feed_seq");
    if (feed_seq) {
      seq.number(*feed_seq);
    } else {
      seq.null();
    }
    o.u64("at", at);
  }
  SecretBytes text = out.take();
  if (text.size() > kMaxFeedSettle) return std::nullopt;
  return text;
}

std::chrono::nanoseconds jitter(std::chrono::nanoseconds wait) {
  std::uint8_t r = 0;
  if (!fill_random(std::span(&r, 1))) r = 0;
  return wait + (wait / 4) * r / 255;
}

// An action without names passes only for the kind Only. With names, its digest has to be among
// those names_in_vault gives, and a failed lookup or an empty answer counts as no match.
bool names_hold(vault::Vault& vault, const RemovalAction& action, std::uint64_t agent_id, std::uint64_t item_id,
                std::string_view device_uuid) {
  if (!action.names) return action.kind == ExceptionKind::Only;
  const auto names = names_in_vault(vault, agent_id, item_id, device_uuid);
  if (!names || !*names) return false;
  const auto& list = **names;
  return std::find(list.begin(), list.end(), *action.names) != list.end();
}

}  // namespace tovrel::questions::feed
