// The notifier's records, and the notifier commands of the helper client.
#include "native/notify.hpp"

#include <array>

#include "native/native_helper.hpp"

namespace tovrel::native {
namespace {

// Turns notification records into requests for the notifier program, and its answers into typed
// values. Ids, names and routes are checked before a request is built, so bad input comes back as
// an error without a helper call. A command then runs through call_with under the timeout picked
// for it, and a failed call is passed on to the caller as it is. Enum values and their texts are
// matched by position in the tables below. No state is kept between calls.
constexpr std::array<std::string_view, 5> kEvents = {"update_ready", "approval_waiting", "suggestion", "request_blocked",
                                                     "sync_stuck"};
// The position in a table is the enum value, so the order must stay that of the enum in
// notify.hpp. A swap still builds but sends the wrong text.
constexpr std::array<std::string_view, 4> kReasons = {"waiting_for_icloud", "needs_passphrase", "damaged", "error"};
// This table and the two after it are also read back by parse_or_unknown, so "unknown" must stay
// last.
constexpr std::array<std::string_view, 5> kAuthorizations = {"not_determined", "denied", "authorized", "provisional",
                                                             "unknown"};
constexpr std::array<std::string_view, 4> kStyles = {"none", "banner", "alert", "unknown"};
constexpr std::array<std::string_view, 4> kSettings = {"not_supported", "disabled", "enabled", "unknown"};

// Casts the position of the text to the enum. The loop leaves out the last entry because that is
// the fallback: with kSettings (N = 4) "enabled" gives 2, while "unknown" and an unfamiliar word
// both end at 3, Unknown. A new word from the system is therefore not an error.
template <class E, std::size_t N>
E parse_or_unknown(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i + 1 < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return static_cast<E>(N - 1);
}

constexpr std::string_view kEventIdRule = "the event id must have 1 to 64 characters from A-Z, a-z, 0-9, '.', '_', '-'";
constexpr std::string_view kRouteRule = "a notification route must be 64 lowercase hex digits";
constexpr std::size_t kMaxIds = 512;
// An answer with 128 routes is accepted; one with 129 is refused whole.
constexpr std::size_t kMaxActivations = 128;

// check_account decides; its error is replaced by one that speaks of event ids.
NativeResult<void> check_event_id(std::string_view id) {
  if (!check_account(id)) return std::unexpected(NativeError::invalid_argument(std::string(kEventIdRule)));
  return {};
}

NativeResult<NotifyStatus> status_of(NativeResult<Answer> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return parse_status(*answer);
}

}  // namespace

// The value is used directly as an index, so it must be a declared enumerator: SyncStuck is 4 and
// gives "sync_stuck". The view points at static text and stays valid.
std::string_view wire_text(NotificationEvent event) { return kEvents[static_cast<std::size_t>(event)]; }
std::string_view wire_text(SyncStuckReason reason) { return kReasons[static_cast<std::size_t>(reason)]; }
std::string_view wire_text(NotifyAuthorization a) { return kAuthorizations[static_cast<std::size_t>(a)]; }
std::string_view wire_text(AlertStyle style) { return kStyles[static_cast<std::size_t>(style)]; }
std::string_view wire_text(NotifySetting setting) { return kSettings[static_cast<std::size_t>(setting)]; }
NotifySetting parse_setting(std::string_view text) { return parse_or_unknown<NotifySetting>(kSettings, text); }

// Provisional permission counts as allowed, and an Unknown setting counts as off. Lock screen and
// sound have no say: with only those enabled the result is false.
bool NotifyStatus::can_deliver() const {
  const bool allowed = authorization == NotifyAuthorization::Authorized || authorization == NotifyAuthorization::Provisional;
  return allowed && (alert == NotifySetting::Enabled || notification_center == NotifySetting::Enabled);
}

bool is_route(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    // Uppercase digits are refused, so a token has one spelling and can be compared as plain text.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

NativeResult<Notification> Notification::make(std::string id, std::string agent, NotificationEvent event) {
  if (auto ok = check_event_id(id); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_preview_name(agent); !ok) return std::unexpected(std::move(ok.error()));
  // This factory has no reason to store, and notify_routed would then send a sync event without
  // its "reason".
  if (event == NotificationEvent::SyncStuck) {
    return std::unexpected(
        NativeError::invalid_argument("a sync notification has a reason: use Notification::sync_stuck"));
  }
  return Notification{std::move(id), std::move(agent), event, std::nullopt};
}

NativeResult<Notification> Notification::sync_stuck(std::string id, std::string vault_name, SyncStuckReason reason) {
  if (auto ok = check_event_id(id); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_preview_name(vault_name); !ok) return std::unexpected(std::move(ok.error()));
  return Notification{std::move(id), std::move(vault_name), NotificationEvent::SyncStuck, reason};
}

// A field that cannot be read fails the whole status, but an unfamiliar word in a field only
// becomes Unknown.
NativeResult<NotifyStatus> parse_status(const Answer& answer) {
  NotifyStatus status;
  auto authorization = str_field(answer, "authorization");
  if (!authorization) return std::unexpected(std::move(authorization.error()));
  status.authorization = parse_or_unknown<NotifyAuthorization>(kAuthorizations, *authorization);
  auto style = str_field(answer, "alert_style");
  if (!style) return std::unexpected(std::move(style.error()));
  status.alert_style = parse_or_unknown<AlertStyle>(kStyles, *style);
  // The pairs hold pointers into status, so writing through the copied slot still fills the
  // record.
  for (auto [name, slot] : {std::pair{"alert", &status.alert}, std::pair{"notification_center", &status.notification_center},
                            std::pair{"lock_screen", &status.lock_screen}, std::pair{"sound", &status.sound}}) {
    auto text = str_field(answer, name);
    if (!text) return std::unexpected(std::move(text.error()));
    *slot = parse_setting(*text);
  }
  return status;
}

NativeResult<std::pair<bool, NotifyStatus>> NativeHelper::notify_routed(const Notification& notification,
                                                                        std::optional<std::string_view> route,
                                                                        std::optional<std::string_view> waiting_key) const {
  if ((route && !is_route(*route)) || (waiting_key && !is_route(*waiting_key))) {
    return std::unexpected(NativeError::invalid_argument(std::string(kRouteRule)));
  }
  auto r = request("notify");
  // An absent route or key is left out of the request, not sent as null.
  if (route) r["route"] = std::string(*route);
  if (waiting_key) r["waiting_key"] = std::string(*waiting_key);
  r["id"] = notification.id;
  r["event"] = std::string(wire_text(notification.event));
  r["agent"] = notification.agent;
  if (notification.reason) r["reason"] = std::string(wire_text(*notification.reason));
  auto answer = call_with(notifier, std::move(r), notify_timeout, nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto delivered = bool_field(*answer, "delivered");
  if (!delivered) return std::unexpected(std::move(delivered.error()));
  auto status = parse_status(*answer);
  if (!status) return std::unexpected(std::move(status.error()));
  // A false "delivered" is still a successful result: the notifier answered, and the settings
  // beside it can tell why nothing was shown.
  return std::pair(*delivered, *status);
}

NativeResult<NotifyStatus> NativeHelper::notify_status() const {
  return status_of(call_with(notifier, request("notify_status"), quick_timeout, nullptr));
}

// Gets the long timeout because the answer can depend on the owner replying to the macOS question.
NativeResult<NotifyStatus> NativeHelper::notify_authorize() const {
  return status_of(call_with(notifier, request("notify_authorize"), long_timeout, nullptr));
}

NativeResult<void> NativeHelper::notify_remove(const std::vector<std::string>& ids) const {
  if (ids.size() > kMaxIds) return std::unexpected(NativeError::invalid_argument("too many notification identifiers"));
  // One bad id stops the command before the notifier runs, so no part of the list is removed. A
  // route also passes as an id: its 64 characters are just the upper limit.
  for (const auto& id : ids) {
    if (auto ok = check_event_id(id); !ok) return ok;
  }
  auto r = request("notify_remove");
  r["ids"] = ids;
  auto answer = call_with(notifier, std::move(r), quick_timeout, nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

NativeResult<void> NativeHelper::notify_reconcile(const std::vector<std::string>& keys) const {
  if (keys.size() > kMaxIds) return std::unexpected(NativeError::invalid_argument("too many waiting notification keys"));
  for (const auto& key : keys) {
    if (!is_route(key)) return std::unexpected(NativeError::invalid_argument(std::string(kRouteRule)));
  }
  auto r = request("notify_reconcile");
  // Set before the loop so that an empty list goes out as [], which says that nothing waits;
  // without it the field would be null.
  r["waiting_keys"] = json::Json::array();
  for (const auto& key : keys) r["waiting_keys"].push_back(key);
  auto answer = call_with(notifier, std::move(r), quick_timeout, nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

NativeResult<std::vector<std::string>> NativeHelper::notify_activations() const {
  auto answer = call_with(notifier, request("notify_activations"), quick_timeout, nullptr);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const auto routes = answer->find("routes");
  // The end test must come first, since the later ones read through the iterator.
  if (routes == answer->end() || !routes->is_array() || routes->size() > kMaxActivations) {
    return std::unexpected(NativeError::protocol("invalid notification activations"));
  }
  std::vector<std::string> out;
  for (const auto& route : *routes) {
    // The type test guards get_ref, which throws on a value that is not a string. One bad route
    // rejects the whole answer, so callers get only well-formed routes.
    if (!route.is_string() || !is_route(route.get_ref<const std::string&>())) {
      return std::unexpected(NativeError::protocol("invalid activation token"));
    }
    out.push_back(route.get<std::string>());
  }
  return out;
}

}  // namespace tovrel::native
