/*
 * Turns account operations into HTTP requests to the client's origin, and their outcomes into
 * typed answers or a `ConnectError`. An operation first checks an account, device or team id that
 * it is about to use, then hands method, path, token and body to `with_body` or `without_body`;
 * these end in `run`, which sets the deadline and makes the call. `token` goes round `run`,
 * because it must ask only once and look at the refusal before it is translated. `connect_error`
 * translates failed calls, by error kind first, then by the service's code, then by status. The
 * one state shared between calls is the last origin noted in the log, held under a mutex.
 */
#include "connect/client/client.hpp"

#include <cstdlib>
#include <mutex>

#include "common/text.hpp"
#include "common/trace.hpp"
#include "connect/words.hpp"
#include "sync/relay_crypto/team_id.hpp"

#ifndef TOVREL_CONNECT_ORIGIN
#error "TOVREL_CONNECT_ORIGIN names the hosted service's origin (a build setting)"
#endif

namespace tovrel::connect::client {
namespace {

// The test's subscriber picks out this client's events by this exact text, so a change here has to
// be made there too.
constexpr std::string_view kTarget = "tovrel::connect::client";

// A redirected origin receives every bearer token of the account: it is said once per value.
void note_redirect(const std::string& origin) {
  static std::mutex mutex;
  static std::string noted;
  std::lock_guard lock(mutex);
  // Only the last value is remembered: repeated calls with one origin log once, but going from A
  // to B and back to A logs three times.
  if (noted == origin) return;
  noted = origin;
  // The origin has to stay the first field, since the test reads `fields[0]` of the event.
  trace::info(kTarget, "account service origin set by TOVREL_CONNECT_URL", {{"origin", origin}});
}

// Codes are compared exactly, so "Forbidden" with a capital is not `Forbidden` but a general 403
// refusal that carries the code. "device_removed" also takes that way out here; only `token` gives
// it a kind of its own.
ConnectError forbidden(std::string code) {
  if (code == "forbidden") return ConnectErrorKind::Forbidden;
  if (code == "join_pending") return ConnectErrorKind::JoinPending;
  if (code == "join_refused") return ConnectErrorKind::JoinRefused;
  if (code == "not_in_group") return ConnectErrorKind::NotInGroup;
  if (code == "account_limit") return ConnectErrorKind::AccountLimit;
  if (code == "account_required") return ConnectErrorKind::AccountRequired;
  return ConnectError::refused_with_code(403, std::move(code));
}

// The code "device_live" does not get this far, although it can come with a 409: `connect_error`
// picks it out before it looks at the status.
ConnectError conflict(std::string code) {
  if (code == "conflict") return ConnectErrorKind::Conflict;
  if (code == "account_id_taken") return ConnectErrorKind::AccountIdTaken;
  return ConnectError::refused_with_code(409, std::move(code));
}

}  // namespace

std::string_view build_origin() { return TOVREL_CONNECT_ORIGIN; }

std::string configured_origin() {
  // `getenv` needs a terminated string, which a `string_view` does not promise, hence the copy
  // into a `std::string`.
  if (const char* value = std::getenv(std::string(kOriginVariable).c_str())) {
    std::string_view text(value);
    // An empty value finds no character either, so it counts as blank just like "  \t" and leaves
    // the build's origin in force.
    bool blank = text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
    if (!blank && text::is_valid_utf8(text)) {
      // The value is noted before anyone parses it, so a value that `configured` then refuses
      // appears in the log as well. Text that is not UTF-8 is neither logged nor used.
      note_redirect(std::string(text));
      return std::string(text);
    }
  }
  return TOVREL_CONNECT_ORIGIN;
}

ConnectError connect_error(ApiError error, std::string_view origin) {
  if (error.is_unreachable()) return ConnectErrorKind::Unreachable;
  if (error.is_interrupted()) return ConnectErrorKind::ConnectionBroke;
  if (const auto* sync = error.sync()) {
    // Only an unreachable relay is reported as a network failure; other sync errors, such as a pin
    // mismatch, become `LocalFailure`.
    return *sync == sync::SyncErrorKind::RelayUnreachable ? ConnectErrorKind::Unreachable : ConnectErrorKind::LocalFailure;
  }
  // The branches above must have dealt with every other alternative, because `std::get` throws on
  // a mismatch. A new kind of `ApiError` needs its own branch before this line.
  auto& relay = std::get<ApiError::Relay>(error.value);
  // These two codes are tested before the status, so that they win whatever status they come with
  // and keep the service's own sentence. In the switch, a 409 "device_live" would end as a plain
  // refusal without its message.
  if (relay.code == "other_origin") {
    return ConnectError::said(ConnectErrorKind::OtherOrigin, relay.message, std::string(origin));
  }
  if (relay.code == "device_live") return ConnectError::said(ConnectErrorKind::DeviceStillLive, relay.message);
  switch (relay.status) {
    case 401: return ConnectErrorKind::SignInRefused;
    case 403: return forbidden(std::move(relay.code));
    case 404:
    case 405: return ConnectErrorKind::NotKnown;
    case 409: return conflict(std::move(relay.code));
    // Without a given wait the answer is 60 seconds, and a wait of 0 is raised to 1; 42 stays 42.
    // The template argument is spelled out because the two operands differ in type.
    case 429: return ConnectError::rate_limited(std::max<std::uint64_t>(relay.retry_after.value_or(60), 1));
    default: return ConnectError::refused_with_code(relay.status, std::move(relay.code));
  }
}

// The environment is read at this moment only: a client already made keeps its origin when the
// variable changes later. A value that does not parse is an error and does not fall back to the
// build's origin.
ConnectResult<ConnectClient> ConnectClient::configured() {
  auto url = RelayUrl::parse(configured_origin());
  if (!url) return invalid();
  return ConnectClient(std::move(*url));
}

// The shared guard for account ids that become part of a path, here and in the header's
// `peer_view`. It wants the prefix "acc_"; the tests show capitals and a nine-character tail being
// refused.
bool ConnectClient::valid_account(std::string_view id) { return words::valid_id(id, "acc_"); }

// Runs with busy retries, so one call may put the request on the wire more than once.
ConnectResult<JoinId> ConnectClient::send(Request request) const { return run<JoinId>(std::move(request), Form::Call, {}); }

ConnectResult<AccountCreated> ConnectClient::create_account(const CreateAccount& body) const {
  return with_body<AccountCreated>("POST", "/v1/account", nullptr, body);
}

// The request holds a pointer to `token`, not a copy; that works because the call blocks until the
// answer is in.
ConnectResult<AccountView> ConnectClient::account(const SecretText& token) const {
  return without_body<AccountView>("GET", "/v1/account", token);
}

// Goes through `with_body` so that the DELETE carries the empty object `{}`, unlike
// `remove_member`, whose DELETE has no body.
ConnectResult<AccountDeleted> ConnectClient::delete_account(const SecretText& token) const {
  return with_body<AccountDeleted>("DELETE", "/v1/account", &token, share::Empty{});
}

ConnectResult<Challenge> ConnectClient::challenge(const ChallengeRequest& body) const {
  return with_body<Challenge>("POST", "/v1/account/challenge", nullptr, body);
}

ConnectResult<api::AccountToken> ConnectClient::token(const TokenRequest& body) const {
  auto request = sync::relay::json_request("POST", "/v1/account/token", nullptr, body);
  if (!request) return std::unexpected(ConnectError(ConnectErrorKind::LocalFailure));
  // `run` is not used here, so the deadline has to be set by hand.
  request->deadline = sync::relay_http::Clock::now() + kOperationDeadline;
  auto answer = sync::relay::call_without_busy_retries<api::AccountToken>(origin_, *request);
  if (answer) return std::move(*answer);
  const auto* relay = answer.error().relay();
  // Must come before `connect_error`, which would turn this pair into a general 403 refusal and
  // hide from the caller that the device was removed.
  if (relay != nullptr && relay->status == 403 && relay->code == "device_removed") {
    return std::unexpected(ConnectError(ConnectErrorKind::DeviceRemoved));
  }
  // The origin goes along because an "other_origin" refusal names the address this client used.
  return std::unexpected(connect_error(std::move(answer.error()), origin_.origin));
}

ConnectResult<RecoverAnswer> ConnectClient::recover(const RecoverBody& body) const {
  return with_body<RecoverAnswer>("POST", "/v1/account/recover", nullptr, body);
}

ConnectResult<api::AccountRecoveryRotated> ConnectClient::rotate_recovery(const SecretText& token, const RecoveryRotate& body) const {
  return with_body<api::AccountRecoveryRotated>("POST", "/v1/account/recovery", &token, body);
}

ConnectResult<JoinAnswer> ConnectClient::join(const JoinBody& body) const {
  return with_body<JoinAnswer>("POST", "/v1/account/devices/join", nullptr, body);
}

ConnectResult<LinkAnswer> ConnectClient::link(const SecretText& token, std::string_view link_hash) const {
  return with_body<LinkAnswer>("POST", "/v1/account/devices/link", &token, LinkRequest{std::string(link_hash)});
}

ConnectResult<std::vector<api::AccountPendingJoin>> ConnectClient::pending(const SecretText& token) const {
  return without_body<std::vector<api::AccountPendingJoin>>("GET", "/v1/account/devices/pending", token);
}

// The pending id goes into the path and the rest into the body, so id 7 posts to
// "/v1/account/devices/pending/7/confirm". The values in the braces follow the record's declared
// order: key, version, statement.
ConnectResult<DeviceView> ConnectClient::confirm(const SecretText& token, std::uint64_t pending_id,
                                                 std::string_view public_key, std::uint64_t version,
                                                 std::string_view statement) const {
  return with_body<DeviceView>("POST", "/v1/account/devices/pending/" + std::to_string(pending_id) + "/confirm", &token,
                               ConfirmRequest{std::string(public_key), version, std::string(statement)});
}

ConnectResult<JoinId> ConnectClient::refuse(const SecretText& token, std::uint64_t pending_id) const {
  auto request = sync::relay::json_request(
      "POST", "/v1/account/devices/pending/" + std::to_string(pending_id) + "/refuse", &token, share::Empty{});
  if (!request) return std::unexpected(ConnectError(ConnectErrorKind::LocalFailure));
  // `send` already returns a `JoinId` and sets the deadline, so the prepared request takes the
  // same way as a join cancel.
  return send(std::move(*request));
}

ConnectResult<RevokeAnswer> ConnectClient::revoke(const SecretText& token, std::string_view device_id,
                                                  std::uint64_t version, std::string_view statement) const {
  // The id becomes a path segment, so one of another form, such as an "acc_" id, is refused before
  // a request is built.
  if (!words::valid_id(device_id, "dev_")) return invalid();
  return with_body<RevokeAnswer>("DELETE", "/v1/account/devices/" + std::string(device_id), &token,
                                 RevokeRequest{version, std::string(statement)});
}

ConnectResult<GroupDetail> ConnectClient::group(const SecretText& token) const {
  return without_body<GroupDetail>("GET", "/v1/account/group", token);
}

ConnectResult<InviteAnswer> ConnectClient::invite(const SecretText& token, std::string_view role) const {
  return with_body<InviteAnswer>("POST", "/v1/account/group/invites", &token, InviteRequest{std::string(role)});
}

ConnectResult<GroupJoined> ConnectClient::join_group(const SecretText& token, std::string_view code) const {
  return with_body<GroupJoined>("POST", "/v1/account/group/join", &token, GroupJoinRequest{SecretText(code)});
}

ConnectResult<MemberRemoved> ConnectClient::remove_member(const SecretText& token, std::string_view account_id) const {
  if (!valid_account(account_id)) return invalid();
  return without_body<MemberRemoved>("DELETE", "/v1/account/group/members/" + std::string(account_id), token);
}

ConnectResult<GroupMember> ConnectClient::confirm_member(const SecretText& token, std::string_view account_id) const {
  if (!valid_account(account_id)) return invalid();
  return with_body<GroupMember>("POST", "/v1/account/group/members/" + std::string(account_id) + "/confirm", &token,
                                share::Empty{});
}

ConnectResult<std::vector<VaultStoreView>> ConnectClient::vault_stores(const SecretText& token) const {
  return without_body<std::vector<VaultStoreView>>("GET", "/v1/account/vaults", token);
}

ConnectResult<VaultStoreView> ConnectClient::create_vault_store(const SecretText& token, const VaultCreate& body) const {
  return with_body<VaultStoreView>("POST", "/v1/account/vaults", &token, body);
}

ConnectResult<api::VaultStoreDeleted> ConnectClient::delete_vault_store(const SecretText& token, std::string_view team_id) const {
  if (!sync::relay_crypto::valid_team_id(team_id)) return invalid();
  return without_body<api::VaultStoreDeleted>("DELETE", "/v1/account/vaults/" + std::string(team_id), token);
}

ConnectResult<StoreDevice> ConnectClient::add_store_device(const SecretText& token, std::string_view team_id,
                                                           std::string_view device_id,
                                                           std::string_view public_key) const {
  // Both ids are tested, though only the team id goes into the path; the device id travels in the
  // body. Either one failing gives `InvalidValue` with nothing sent.
  if (!sync::relay_crypto::valid_team_id(team_id) || !words::valid_id(device_id, "dev_")) return invalid();
  return with_body<StoreDevice>("POST", "/v1/account/vaults/" + std::string(team_id) + "/devices", &token,
                                StoreDeviceRequest{std::string(device_id), std::string(public_key)});
}

ConnectResult<TunnelNodeView> ConnectClient::register_node(const SecretText& token, std::string_view name,
                                                           std::string_view pin) const {
  return with_body<TunnelNodeView>("POST", "/v1/tunnel/nodes", &token, RegisterNode{std::string(name), std::string(pin)});
}

}  // namespace tovrel::connect::client
