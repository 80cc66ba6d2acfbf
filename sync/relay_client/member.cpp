/*
 * Turns a membership record of the vault into a signed-in session with a relay team and runs the
 * questions client's requests through it. The address is built first, with its pin and other ways;
 * then the team id, device number and key are checked and a Session is made from them. call_until
 * sends through that session and turns what goes wrong into a MemberFailure. Apart from that path,
 * membership_url reads the stored trust onto an address and keep_membership_trust writes it back,
 * so both must agree on the pin's text form.
 */
#include "sync/relay_client/member.hpp"

#include "common/pin.hpp"
#include "sync/relay_client/request.hpp"
#include "sync/relay_crypto/team_id.hpp"

namespace tovrel::sync::relay::member {
namespace {

using questions::client::MemberFailure;
using vault::VaultErrorKind;

// Methods are checked header tokens made from literals; the questions client uses these.
std::optional<relay_http::Method> method_of(std::string_view text) {
  // The match is exact, so "get" or "PATCH" yields nothing, and call_until then fails as Local
  // without sending.
  if (text == "GET") return relay_http::Method("GET");
  if (text == "POST") return relay_http::Method("POST");
  if (text == "PUT") return relay_http::Method("PUT");
  if (text == "DELETE") return relay_http::Method("DELETE");
  return std::nullopt;
}

// An answer from the relay keeps its status and code. Among local errors the ones the client can
// act on are picked out first, and the rest become Local with their debug text. The flag in
// Untrusted is true for a pin mismatch alone.
MemberFailure failure_of(const ApiError& error) {
  if (const auto* relay = error.relay()) return {MemberFailure::Status{relay->status, relay->code}};
  if (const auto* local = error.sync()) {
    if (*local == SyncError::vault(VaultErrorKind::Locked)) return {MemberFailure::Locked{}};
    if (*local == SyncError(SyncErrorKind::RemovedFromRelay)) return {MemberFailure::Removed{}};
    if (local->kind() == SyncErrorKind::RelayUntrusted) return {MemberFailure::Untrusted{false}};
    if (local->kind() == SyncErrorKind::PinMismatch) return {MemberFailure::Untrusted{true}};
    return {MemberFailure::Local{local->debug()}};
  }
  return {MemberFailure::Unreachable{}};
}

}  // namespace

SyncResult<RelayUrl> membership_relay_url(const vault::trusted_device::RelayMembership& membership) {
  auto url = RelayUrl::parse(membership.relay_url);
  if (!url) return fail(url.error());
  if (membership.pin) {
    auto pin = net::pin::parse(*membership.pin);
    // The pin is refused, not dropped, when the address may not carry one: without it the
    // certificate would be checked by weaker rules than the record asks for.
    if (!pin || !url->may_carry_pin()) return fail(SyncErrorKind::InvalidRelayAddress);
    url->pin = pin->digest();
  }
  if (membership.alt.empty()) return url;
  return std::move(*url).with_alternatives(membership.alt);
}

SyncResult<RelayUrl> membership_url(vault::Vault& vault, RelayUrl url, std::string_view team_id) {
  auto membership = mapped(vault.relay_membership(team_id));
  if (!membership) return fail(membership.error());
  if (!*membership || !(*membership)->pin) return url;
  auto pin = net::pin::parse(*(*membership)->pin);
  if (!pin) return fail(SyncErrorKind::InvalidRelayAddress);
  if (url.pin) {
    // A pin that differs from the vault's came from somewhere the vault does not vouch for.
    if (*url.pin != pin->digest()) return fail(SyncErrorKind::WrongVault);
    // With equal pins the address keeps its own other ways; the stored ones are not merged in.
    return url;
  }
  if (!url.may_carry_pin()) return fail(SyncErrorKind::InvalidRelayAddress);
  url.pin = pin->digest();
  if ((*membership)->alt.empty()) return url;
  return std::move(url).with_alternatives((*membership)->alt);
}

SyncStatus keep_membership_trust(vault::Vault& vault, const RelayUrl& url, std::string_view team_id) {
  // Without a pin the relay's certificate is checked as any web site's; nothing to keep.
  if (!url.pin) return {};
  return mapped(vault.set_membership_trust(team_id, net::pin::Pin(*url.pin).text(), url.other_origins()));
}

SyncResult<std::shared_ptr<Member>> Member::from_membership(const vault::trusted_device::RelayMembership& membership) {
  auto url = membership_relay_url(membership);
  if (!url) return fail(url.error());
  // The stored number is signed, and a plain cast would turn -1 into a huge valid-looking id. Here
  // it becomes 0, which with_url refuses as Damaged.
  const auto device = membership.device_id > 0 ? static_cast<std::uint64_t>(membership.device_id) : 0;
  return with_url(std::move(*url), membership.team_id, device, membership.key_pkcs8.clone());
}

SyncResult<std::shared_ptr<Member>> Member::with_url(RelayUrl url, std::string_view team_id, std::uint64_t device_id,
                                                     SecretBytes key_pkcs8) {
  if (!relay_crypto::valid_team_id(team_id) || device_id == 0) return fail(SyncErrorKind::Damaged);
  auto key = relay_crypto::DeviceKey::from_pkcs8(std::move(key_pkcs8));
  if (!key) return fail(key.error());
  return std::make_shared<Member>(
      std::make_shared<Session>(std::move(url), std::string(team_id), std::move(*key), device_id));
}

std::expected<json::Json, MemberFailure> Member::call_until(std::string_view method_text, std::string_view path,
                                                            const std::optional<json::Json>& body,
                                                            std::chrono::seconds wait, const std::atomic<bool>* stop) {
  // Asked again after a failure, not after a success: a result that has arrived is returned even
  // if `stop` was set meanwhile.
  const auto stopped = [&] {
    return session_->closed() || (stop != nullptr && stop->load()) || (cancel_ && cancel_->closed());
  };
  const auto method = method_of(method_text);
  if (!method) return std::unexpected(MemberFailure{MemberFailure::Local{"the request method is not supported"}});
  const auto limit = std::min(wait, questions::client::kMaxWait);
  auto result = session_->authed<json::Json>([&](const SecretText& token) -> ApiResult<json::Json> {
    // Checked inside the callback, because signing in can take time and a stop set during it must
    // still keep the request from going out.
    if ((stop != nullptr && stop->load()) || (cancel_ && cancel_->closed())) return std::unexpected(ApiError{ApiError::Sync{SyncError::vault(VaultErrorKind::Locked)}});
    relay_http::Request request;
    if (body) {
      auto made = json_request(*method, path, &token, *body);
      if (!made) return std::unexpected(ApiError{ApiError::Sync{SyncError::relay(RelayRefusal::InvalidRequest)}});
      request = std::move(*made);
    } else {
      request.method = *method;
      request.path = std::string(path);
      // The request holds a pointer, so it must not outlive this callback's `token`.
      request.token = &token;
    }
    request.wait = limit;
    // A member made by cut_by runs its calls under its own cancel, so closing that one leaves the
    // session's other calls running.
    request.cancel = cancel_ ? cancel_ : session_->cancel();
    return call<json::Json>(session_->url(), request, session_->kept());
  });
  if (result) return std::move(*result);
  // This comes before failure_of, since a call cut short would otherwise be named after whatever
  // error it came back with.
  if (stopped()) return std::unexpected(MemberFailure{MemberFailure::Locked{}});
  return std::unexpected(failure_of(result.error()));
}

}  // namespace tovrel::sync::relay::member
