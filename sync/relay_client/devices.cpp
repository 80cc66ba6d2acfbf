/*
 * Carries out the device operations of a relay session: making and listing links, confirming or
 * refusing requests, removing devices and deleting the relay's copy. Most go through send, which
 * builds the request around the session's token and turns a failure into a SyncError. The code
 * from create_link goes back into pending_links, which derives the safety words that confirm_link
 * sends. After a confirmation or a removal the session's kept device list is dropped.
 */
#include "sync/relay_client/devices.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "sync/relay_client/errors.hpp"
#include "sync/relay_client/link/paired_link.hpp"
#include "sync/relay_client/request.hpp"
#include "sync/relay_crypto/head.hpp"
#include "sync/work_files.hpp"

namespace tovrel::sync::relay::devices {
namespace {

using vault::VaultErrorKind;

// Written as {}, for POST routes that take no input. It also fills the Body parameter of send
// where the body is null.
struct Empty {
  static constexpr std::string_view kName = "Empty";
  static constexpr auto fields() { return std::tuple{}; }
};

struct SafetyBody {
  std::string safety;
  static constexpr std::string_view kName = "SafetyBody";
  static constexpr auto fields() { return std::tuple{json::fields::field("safety", &SafetyBody::safety)}; }
};

// A clock before 1970 gives a negative time, which the cast would turn into a huge one, so it is
// raised to 0 first.
std::uint64_t now() { return static_cast<std::uint64_t>(std::max<std::int64_t>(unix_now(), 0)); }

// The failure of a call; a closed session reads as a locked vault whatever it was.
SyncError failed(const Session& session, const ApiError& error) {
  if (session.closed()) return SyncError::vault(VaultErrorKind::Locked);
  return sync_error(error);
}

// A null body sends none at all, and the caller must then name Body because nullptr cannot tell
// it.
template <class T, class Body>
SyncResult<T> send(Session& session, relay_http::Method method, const std::string& path, const Body* body,
                   std::optional<std::string> if_match = std::nullopt) {
  // The request is built inside the callback because it keeps a pointer to the token passed in.
  auto result = session.authed<T>([&](const SecretText& token) -> ApiResult<T> {
    relay_http::Request request;
    if (body != nullptr) {
      auto made = json_request(method, path, &token, *body);
      if (!made) return std::unexpected(ApiError{ApiError::Unreachable{}});
      request = std::move(*made);
    } else {
      request.method = method;
      request.path = path;
      request.token = &token;
    }
    // The value goes out as given, so the caller adds the quotes an entity tag needs.
    if (if_match) request.headers.emplace_back(relay_http::HeaderName("If-Match"), *if_match);
    request.cancel = session.cancel();
    return call<T>(session.url(), request, session.kept());
  });
  if (!result) return fail(failed(session, result.error()));
  return std::move(*result);
}

// Capital letters fail, and empty text passes because the length is not looked at here.
bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

SyncResult<std::string> link_text(const RelayUrl& url, std::string_view code, std::optional<std::string_view> name,
                                  std::string_view account_origin) {
  // Without a pin the link is a plain web address, and name and account_origin go unused. The code
  // follows the #, a part that browsers do not send to the server.
  if (!url.pin) return fmt::format("{}/link#{}", url.origin, code);
  auto made = link::PairedLink::format_with(false, url, code, name, url.tunnel, account_origin);
  if (!made) return fail(link::link_error(made.error()));
  return std::string(made->view());
}

}  // namespace

// The code is cloned and the expiry kept, so this is a second text for the same link and gives it
// no new lifetime.
SyncResult<LinkCode> LinkCode::for_origin(const RelayUrl& url, std::optional<std::string_view> name,
                                          std::string_view account_origin) const {
  auto text = link_text(url, code.view(), name, account_origin);
  if (!text) return fail(text.error());
  return LinkCode{code.clone(), std::move(*text), expires_at};
}

SyncResult<LinkCode> create_link(Session& session, std::string_view account_origin) {
  const Empty empty;
  auto created = send<Created>(session, "POST", "/v1/devices/links", &empty);
  if (!created) return fail(created.error());
  // This view looks into created->secret, so its last use must come before the secret is moved out
  // below.
  const auto code = created->secret.view();
  // A code for another team, or of another form, is no code of this relay's.
  if (relay_crypto::link_code_team(code) != session.team_id() || !lower_hex(code.substr(24))) {
    return fail(SyncErrorKind::RelayUnreachable);
  }
  auto text = link_text(session.url(), code, std::nullopt, account_origin);
  if (!text) return fail(text.error());
  const std::uint64_t start = now();
  // The sum stops at the largest value instead of wrapping round. With a start of 1000 the cap is
  // 1600, so an answer of 4600 is cut to 1600 while 1030 stays.
  const std::uint64_t cap = start > UINT64_MAX - kLinkLifetime ? UINT64_MAX : start + kLinkLifetime;
  return LinkCode{std::move(created->secret), std::move(*text), std::min(created->expires_at, cap)};
}

SyncResult<std::vector<PendingLink>> pending_links(Session& session, const LinkCode* code) {
  auto listed = send<std::vector<LinkView>, Empty>(session, "GET", "/v1/devices/links", nullptr);
  if (!listed) return fail(listed.error());
  std::vector<PendingLink> out;
  for (auto& view : *listed) {
    auto key = codec::base64url_decode_strict(view.public_key);
    // Only an uncompressed point is taken. An entry with another key is skipped, and the rest of
    // the list still comes through.
    if (!key || key->size() != 65 || key->front() != 0x04) continue;
    std::optional<std::string> safety;
    // Words only for a request made while this computer's code was live.
    const std::uint64_t issued = code != nullptr && code->expires_at > kLinkLifetime ? code->expires_at - kLinkLifetime : 0;
    // The issue time is counted back from the expiry: 10000 gives 9400, so a request made at 9400
    // gets words and one at 9399 does not. An expiry of 600 or less counts from 0.
    if (code != nullptr && view.created_at >= issued) {
      safety = relay_crypto::safety_words(session.team_id(), codec::as_bytes(code->code.view()), *key);
    }
    out.push_back(PendingLink{view.id, std::move(view.device_name), std::move(*key), std::move(safety),
                              view.created_at, view.expires_at});
  }
  return out;
}

SyncResult<DeviceView> confirm_link(Session& session, const PendingLink& link) {
  // Without words there is nothing to confirm, so this fails before the relay is asked.
  if (!link.safety) return fail(SyncError::relay(RelayRefusal::Conflict));
  const SafetyBody body{*link.safety};
  const std::string path = fmt::format("/v1/devices/links/{}/confirm", link.id);
  // This calls the session itself because the 409 below must be seen before the error is mapped.
  auto result = session.authed<DeviceView>([&](const SecretText& token) -> ApiResult<DeviceView> {
    auto request = json_request("POST", path, &token, body);
    if (!request) return std::unexpected(ApiError{ApiError::Unreachable{}});
    request->cancel = session.cancel();
    return call<DeviceView>(session.url(), *request, session.kept());
  });
  if (!result) {
    const auto* relay = result.error().relay();
    if (relay != nullptr && relay->status == 409) {
      // The words the relay stored differ: that request is someone else's, so it goes.
      (void)refuse_link(session, link.id);
      return fail(SyncError::relay(RelayRefusal::Conflict));
    }
    return fail(failed(session, result.error()));
  }
  // The team has just gained a device, so the kept list is out of date.
  session.drop_device_list();
  return std::move(*result);
}

SyncStatus refuse_link(Session& session, std::uint64_t id) {
  const Empty empty;
  auto done = send<NoValue>(session, "POST", fmt::format("/v1/devices/links/{}/refuse", id), &empty);
  if (!done) return fail(done.error());
  return {};
}

SyncStatus remove_device(Session& session, std::uint64_t device_id) {
  session.ask_again();
  auto done = send<NoValue, Empty>(session, "DELETE", fmt::format("/v1/devices/{}", device_id), nullptr);
  if (!done) return fail(done.error());
  // Reached only when the relay agreed, so a failed removal leaves the kept list alone.
  session.drop_device_list();
  return {};
}

SyncResult<std::vector<DeviceView>> device_list(Session& session) {
  auto listed = session.devices(true);
  // This call does not pass through send, so the check for a closed session is made here.
  if (!listed) return fail(failed(session, listed.error()));
  return std::move(*listed);
}

SyncResult<std::uint64_t> delete_copy(Session& session, std::uint64_t version) {
  // Version 7 goes out as If-Match: "7", and a relay that holds another version answers 412.
  auto deleted = send<Deleted, Empty>(session, "DELETE", "/v1/sync", nullptr, fmt::format("\"{}\"", version));
  if (!deleted) return fail(deleted.error());
  return deleted->last_version;
}

}  // namespace tovrel::sync::relay::devices
