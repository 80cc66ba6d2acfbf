/*
 * Carries out the helper's commands: `handle` picks a method by the command name, and the method
 * answers with a JSON object or a HelperError. Methods check the request's fields first, then, for
 * keychain items, that there is an access group, and only then touch the store or the clipboard.
 * Commands that need Touch ID go through their checks and end in a refusal. The two settings and
 * the trust list are answered from a fresh read after a write, so reading and writing share one
 * check of what is stored.
 */
#include "helpers/tool/commands.hpp"

#include <sys/stat.h>

#include <cmath>

#include "common/codec.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "helpers/text_rules.hpp"

namespace tovrel::helpers {

namespace {

constexpr std::string_view kNoGroup =
    "The helper has no keychain access group. Build the app with a provisioning profile. Touch ID can confirm "
    "actions but cannot unlock the vault.";
constexpr std::string_view kNoTouchId = "Touch ID is not available on this computer.";

// The owner check of a helper without a fingerprint sensor: the app takes the passphrase.
std::unexpected<HelperError> touch_id_unavailable() { return refuse(ErrorCode::not_available, std::string(kNoTouchId)); }

// One setting kept as a small JSON record: where it is stored, the values it may take, the value
// reported while no record exists, and the messages for an unreadable record and for an unknown
// value.
struct PolicySetting {
  std::string_view service;
  std::string_view account;
  std::initializer_list<std::string_view> values;
  std::string_view fallback;
  std::string_view unverified;
  std::string_view unknown;
};

// The position is the key: `handle` passes 0 for the owner check and 1 for auto-lock, so
// reordering the entries would swap the two settings. A fallback is returned without going through
// `allowed`, so it has to be one of the listed values.
const PolicySetting kPolicies[] = {
    {"com.ostrun.tovrel.owner-policy", "frequency-v1", {"every_time", "1m", "5m", "15m", "1h", "until_lock"},
     "every_time", "The owner-check setting cannot be verified.", "Unknown owner-check frequency."},
    {"com.ostrun.tovrel.auto-lock", "inactivity-v1", {"never", "15m", "1h", "4h", "session"}, "never",
     "The auto-lock setting cannot be verified.", "Unknown auto-lock frequency."},
};
constexpr std::string_view kTrustService = "com.ostrun.tovrel.browser-trust";
constexpr std::string_view kTrustAccount = "profiles-v1";

bool allowed(const PolicySetting& setting, std::string_view value) {
  for (auto v : setting.values)
    if (v == value) return true;
  return false;
}

// Used before a write and again after a read, so both sides hold to the same limits. The size is
// tested before parsing, which bounds the parser's work. Entries need only be objects, their
// fields are not looked at, and an empty array passes.
bool is_trust_list(std::string_view text) {
  if (text.size() > kMaxTrustListBytes || !text::is_valid_utf8(text)) return false;
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_array() || parsed->size() > kMaxTrustProfiles) return false;
  for (const auto& entry : *parsed)
    if (!entry.is_object()) return false;
  return true;
}

}  // namespace

// `operation` is set into the middle of the sentence, so it must read as a noun: "lookup" with an
// empty detail gives "The keychain lookup failed with status N: unknown." The not-found text
// speaks of the unlock key, so the reads of other items deal with that status before they come
// here.
HelperError keychain_error(const StoreReply& reply, std::string_view operation) {
  const std::string status = std::to_string(reply.status);
  switch (reply.status) {
    case -34018:
      return {ErrorCode::keychain_unavailable, "The keychain refused the " + std::string(operation) +
                                                   ": missing entitlement (" + status +
                                                   "). Touch ID can confirm actions but cannot unlock the vault."};
    case -25308:
      return {ErrorCode::failed, "The keychain cannot show the Touch ID prompt now (" + status + ")."};
    case kStatusNotFound:
      return {ErrorCode::not_found, "No Tovrel unlock key is in the keychain."};
    case -25293:
      return {ErrorCode::failed, "Touch ID did not confirm the owner."};
    case kStatusNotAvailable:
      return {ErrorCode::keychain_unavailable, "The keychain is not available (" + status + ")."};
    case -128:
      return {ErrorCode::cancelled, "The owner or the system cancelled Touch ID."};
    default:
      return {ErrorCode::failed, "The keychain " + std::string(operation) + " failed with status " + status + ": " +
                                     (reply.detail.empty() ? std::string("unknown") : reply.detail) + "."};
  }
}

HelperResult<Json> HelperCommands::handle(const Request& request) {
  const std::string& cmd = request.cmd();
  if (cmd == "ping") return ping();
  if (cmd == "authenticate") return authenticate(request);
  if (cmd == "keychain_store") return keychain_store(request);
  if (cmd == "keychain_read") return keychain_read(request);
  if (cmd == "keychain_delete") return keychain_delete(request);
  if (cmd == "keychain_exists") return keychain_exists(request);
  if (cmd == "clipboard_write") return clipboard_write(request);
  if (cmd == "clipboard_clear") return clipboard_clear(request);
  if (cmd == "ubiquity_status") return ubiquity_status(request);
  if (cmd == "owner_session_active") return Json{{"active", session_.active()}};
  if (cmd == "owner_policy_read") return policy_read(0);
  if (cmd == "owner_policy_write") return policy_write(0, request);
  if (cmd == "auto_lock_read") return policy_read(1);
  if (cmd == "auto_lock_write") return policy_write(1, request);
  if (cmd == "browser_trust_read") return trust_read();
  if (cmd == "browser_trust_write") return trust_write(request);
  // These names get an error of their own, so a caller can tell a command sent to the wrong
  // program from a misspelt one.
  if (cmd == "notify" || cmd == "notify_status" || cmd == "notify_authorize")
    return refuse(ErrorCode::notifications_unavailable,
                  "Notifications run in Contents/Helpers/TovrelNotify.app, not in this helper.");
  return refuse(ErrorCode::invalid_request, "Unknown command.");
}

// Needs no access group: a missing one is reported as null instead of an error, so the app can
// learn of it before it tries a keychain command.
HelperResult<Json> HelperCommands::ping() {
  Json group = nullptr;
  if (auto g = store_.access_group()) group = *g;
  return Json{{"protocol", kProtocolVersion},
              {"helper_version", kHelperVersion},
              {"bundle_id", nullptr},
              {"keychain_access_group", group},
              {"biometry", wire_text(ErrorCode::not_available)}};
}

HelperResult<Json> HelperCommands::authenticate(const Request& request) {
  // The fields are checked although the answer is a refusal either way, so a malformed request
  // gets the error about its field and not the one about Touch ID.
  if (auto reason = request.text("reason", 1, 200); !reason) return std::unexpected(reason.error());
  if (auto title = request.authentication_title(); !title) return std::unexpected(title.error());
  return touch_id_unavailable();
}

// The callers here use only success or failure and pass the error on; the group's name is not
// handed to the store.
HelperResult<std::string> HelperCommands::require_access_group() {
  auto group = store_.access_group();
  if (!group) return refuse(ErrorCode::keychain_unavailable, std::string(kNoGroup));
  return *group;
}

HelperResult<Json> HelperCommands::keychain_store(const Request& request) {
  if (auto account = request.identifier("account"); !account) return std::unexpected(account.error());
  auto text = request.string("secret_b64");
  if (!text) return std::unexpected(text.error());
  auto decoded = codec::base64_decode(*text);
  // The verdict is taken before the wipes, so both the decoded bytes and the base64 text are
  // cleared whether the request is accepted or refused. Any return placed between decoding and
  // wiping would leave the secret in memory.
  const bool fits = decoded && !decoded->empty() && decoded->size() <= kMaxSecretBytes;
  if (decoded) wipe(decoded->data(), decoded->size());
  wipe(text->data(), text->size());
  if (!fits)
    return refuse(ErrorCode::invalid_request, "The field " + quoted("secret_b64") + " must be standard base64 of 1 to " +
                                                  std::to_string(kMaxSecretBytes) + " bytes.");
  if (auto group = require_access_group(); !group) return std::unexpected(group.error());
  // An item that only Touch ID may open is never stored while Touch ID cannot be used.
  return touch_id_unavailable();
}

HelperResult<Json> HelperCommands::keychain_read(const Request& request) {
  auto account = request.identifier("account");
  if (!account) return std::unexpected(account.error());
  // The second account is optional and only its form is checked; it is not looked up.
  if (request.has("also_account"))
    if (auto also = request.identifier("also_account"); !also) return std::unexpected(also.error());
  if (auto reason = request.text("reason", 1, 200); !reason) return std::unexpected(reason.error());
  if (auto title = request.authentication_title(); !title) return std::unexpected(title.error());
  if (auto group = require_access_group(); !group) return std::unexpected(group.error());
  // The lookup comes before the Touch ID refusal so that the app can tell a missing key
  // (not_found) from one that exists but cannot be opened here (not_available). Only the status is
  // used, and no secret is put in the answer.
  StoreReply found = store_.find(platform::kKeychainService, *account);
  if (found.status == kStatusNotFound) return refuse(ErrorCode::not_found, "No Tovrel unlock key is in the keychain.");
  if (found.status != kStatusOk) return std::unexpected(keychain_error(found, "lookup"));
  return touch_id_unavailable();
}

HelperResult<Json> HelperCommands::keychain_delete(const Request& request) {
  auto account = request.identifier("account");
  if (!account) return std::unexpected(account.error());
  if (auto group = require_access_group(); !group) return std::unexpected(group.error());
  StoreReply removed = store_.remove(platform::kKeychainService, *account);
  if (removed.status == kStatusOk) return Json{{"deleted", true}};
  // A missing item is an answer and not a failure, so deleting twice gives true and then false.
  if (removed.status == kStatusNotFound) return Json{{"deleted", false}};
  return std::unexpected(keychain_error(removed, "delete"));
}

HelperResult<Json> HelperCommands::keychain_exists(const Request& request) {
  auto account = request.identifier("account");
  if (!account) return std::unexpected(account.error());
  if (auto group = require_access_group(); !group) return std::unexpected(group.error());
  StoreReply found = store_.find(platform::kKeychainService, *account);
  // Found and not found are both proper answers. Any other status must be an error, or a keychain
  // that failed would look like one without the item.
  if (found.status != kStatusOk && found.status != kStatusNotFound)
    return std::unexpected(keychain_error(found, "lookup"));
  // No fingerprint set is ever bound to an item here, so it cannot have changed.
  return Json{{"exists", found.status == kStatusOk}, {"biometry_changed", false}};
}

HelperResult<Json> HelperCommands::clipboard_write(const Request& request) {
  auto text = request.string("secret_b64");
  if (!text) return std::unexpected(text.error());
  // An empty text stands for an empty copy and skips the decoder, so an empty value is allowed
  // here, unlike in keychain_store.
  std::optional<codec::Bytes> decoded = text->empty() ? std::optional<codec::Bytes>(codec::Bytes{})
                                                      : codec::base64_decode(*text);
  wipe(text->data(), text->size());
  SecretBytes value;
  bool valid = false;
  if (decoded) {
    // The bytes move into a SecretBytes before the plain buffer is wiped; the other order would
    // copy cleared memory. The size and UTF-8 checks then run on that copy.
    value = SecretBytes(std::span<const std::uint8_t>(decoded->data(), decoded->size()));
    wipe(decoded->data(), decoded->size());
    valid = value.size() <= kMaxClipboardBytes && text::is_valid_utf8(value.view());
  }
  if (!valid) return refuse(ErrorCode::invalid_request, "The clipboard value is invalid.");
  auto owner = request.identifier("owner");
  if (!owner) return std::unexpected(owner.error());
  auto count = clipboard_.write(std::move(value), *owner);
  if (!count) return refuse(ErrorCode::failed, "The clipboard write failed.");
  // Reads the clipboard back, since another program may have taken it right after the write. Both
  // values are compared because the count alone does not say whose copy it is. No owner at all
  // also differs from `*owner` and is refused.
  if (clipboard_.change_count() != *count || clipboard_.owner() != *owner)
    return refuse(ErrorCode::failed, "The clipboard changed during the write.");
  return Json{{"change_count", *count}, {"owner", *owner}};
}

// Clears only a copy that still belongs to `owner` and, when a change count is given, is still
// that very copy. A clipboard that has moved on is no error: the answer is the same empty object,
// so the caller cannot tell from it whether anything was cleared.
HelperResult<Json> HelperCommands::clipboard_clear(const Request& request) {
  auto owner = request.identifier("owner");
  if (!owner) return std::unexpected(owner.error());
  std::optional<std::uint64_t> expected;
  if (const Json* count = request.find("change_count")) {
    // `ok` stays false for a string, null or any other type that is not a number, so a present but
    // unusable count is refused and never treated as absent.
    bool ok = false;
    if (count->is_number_unsigned()) {
      expected = count->get<std::uint64_t>();
      ok = *expected < (std::uint64_t{1} << 63);
    } else if (count->is_number_integer()) {
      ok = false;  // negative
    } else if (count->is_number_float()) {
      const double v = count->get<double>();
      // A whole number written as a float is accepted: 5.0 becomes 5, while 5.5, -1.0 and infinity
      // are refused. The upper bound is 2^63 and must be tested before the cast, because
      // converting a double that does not fit the integer type is undefined.
      ok = std::isfinite(v) && v >= 0 && v < 9.2233720368547758e18 && std::floor(v) == v;
      if (ok) expected = static_cast<std::uint64_t>(v);
    }
    if (!ok) return refuse(ErrorCode::invalid_request, "The clipboard identity is invalid.");
  }
  const std::uint64_t now = clipboard_.change_count();
  if (expected && *expected != now) return Json::object();
  if (clipboard_.owner() != *owner) return Json::object();
  // The count is read again because asking for the owner takes time. If it was 700 at first and
  // another program took the clipboard at 705 meanwhile, the counts differ and the new copy stays.
  if (clipboard_.change_count() == now) clipboard_.clear();
  return Json::object();
}

HelperResult<Json> HelperCommands::ubiquity_status(const Request& request) {
  auto path = request.string("path");
  // The parts run from left to right, so the path is used only once it is known to exist. A
  // missing field gets the same message as a bad path, not the error from `request.string`.
  const bool valid = path && path->starts_with("/") && path->size() <= kMaxPathBytes && !has_control_or_format(*path);
  if (!valid)
    return refuse(ErrorCode::invalid_request, "The field " + quoted("path") + " must be an absolute path of at most " +
                                                  std::to_string(kMaxPathBytes) + " bytes without control characters.");
  // Only the type is checked; true and false lead to the same answer.
  if (const Json* download = request.find("download"); download != nullptr && !download->is_boolean())
    return refuse(ErrorCode::invalid_request, "The field " + quoted("download") + " must be true or false.");
  struct stat st{};
  // `stat` follows symbolic links, so a link whose target is gone is reported as not found, and so
  // is a path this process may not reach.
  if (::stat(path->c_str(), &st) != 0)
    return refuse(ErrorCode::not_found, "The file is not there, or its iCloud status cannot be read.");
  // No file on this system is an iCloud Drive item.
  return Json{{"ubiquitous", false}};
}

// Only a missing record gives the fallback. A damaged or unknown one is refused, because falling
// back would hide the damage: for auto-lock it would quietly turn the setting to "never".
HelperResult<Json> HelperCommands::policy_read(int which) {
  const PolicySetting& setting = kPolicies[which];
  if (auto group = require_access_group(); !group) return std::unexpected(group.error());
  StoreReply reply = store_.read(setting.service, setting.account);
  if (reply.status == kStatusNotFound) return Json{{"policy", setting.fallback}};
  if (reply.status != kStatusOk) return std::unexpected(keychain_error(reply, "read owner policy"));
  // A good status without data becomes a placeholder error, so it takes the same way out as a
  // failed parse; its text is not shown, as only success is tested.
  auto parsed = reply.data ? json::parse_strict(reply.data->view()) : Result<json::Json>(fail("x", "x"));
  if (parsed && parsed->is_object()) {
    auto version = parsed->find("version");
    auto policy = parsed->find("policy");
    // The tests depend on their order: each field is found before its type is checked, and its
    // type before its value is read. A version other than 1 is refused even when its policy is a
    // known value.
    if (version != parsed->end() && version->is_number_unsigned() && version->get<std::uint64_t>() == 1 &&
        policy != parsed->end() && policy->is_string() && allowed(setting, policy->get_ref<const std::string&>()))
      return Json{{"policy", policy->get<std::string>()}};
  }
  return refuse(ErrorCode::failed, std::string(setting.unverified));
}

HelperResult<Json> HelperCommands::policy_write(int which, const Request& request) {
  const PolicySetting& setting = kPolicies[which];
  auto value = request.string("policy");
  if (!value) return std::unexpected(value.error());
  // Checked before anything is stored, since policy_read would refuse a record with a value
  // outside the list.
  if (!allowed(setting, *value)) return refuse(ErrorCode::invalid_request, std::string(setting.unknown));
  const std::string record = Json{{"version", 1}, {"policy", *value}}.dump();
  if (auto group = require_access_group(); !group) return std::unexpected(group.error());
  StoreReply written = store_.write(setting.service, setting.account, SecretBytes(record));
  if (written.status != kStatusOk) return std::unexpected(keychain_error(written, "save owner policy"));
  // The answer is what the store now holds, not an echo of the request, so a record that did not
  // arrive intact shows up at once.
  return policy_read(which);
}

HelperResult<Json> HelperCommands::trust_read() {
  if (auto group = require_access_group(); !group) return std::unexpected(group.error());
  StoreReply reply = store_.read(kTrustService, kTrustAccount);
  // The list travels as JSON text inside the answer, so "no profiles" is the string "[]" and not
  // an array.
  if (reply.status == kStatusNotFound) return Json{{"profiles", "[]"}};
  if (reply.status != kStatusOk) return std::unexpected(keychain_error(reply, "read browser trust"));
  // The stored text is checked again and not trusted for having passed on the way in; a list that
  // fails is refused, not replaced by an empty one.
  if (!reply.data || !is_trust_list(reply.data->view()))
    return refuse(ErrorCode::failed, "The browser trust setting cannot be verified.");
  return Json{{"profiles", std::string(reply.data->view())}};
}

HelperResult<Json> HelperCommands::trust_write(const Request& request) {
  auto profiles = request.string("profiles");
  if (!profiles) return std::unexpected(profiles.error());
  if (!is_trust_list(*profiles)) return refuse(ErrorCode::invalid_request, "Invalid browser trust list.");
  if (auto group = require_access_group(); !group) return std::unexpected(group.error());
  // The text is stored as it was received, not written out again from the parsed form, so its
  // spacing and key order are kept.
  StoreReply written = store_.write(kTrustService, kTrustAccount, SecretBytes(*profiles));
  if (written.status != kStatusOk) return std::unexpected(keychain_error(written, "save browser trust"));
  return trust_read();
}

}  // namespace tovrel::helpers
