// A device's handle at a push gateway: registered and removed only while this relay pushes
// through gateways, and only for a gateway its push setting names.
#include <algorithm>

#include "common/codec.hpp"
#include "relay/front/bodies.hpp"
#include "relay/front/services.hpp"
#include "relay/front/sync_requests.hpp"
#include "relay/push/push.hpp"

namespace tovrel_relay::server::http {
namespace {

using error::RelayResult;
using E = Endpoint;

error::RelayError not_gateway() {
  return {"push_unavailable", "This relay does not push through a push gateway."};
}

// Checks run from the body to the caller, the relay's mode, the version, the gateway, the handle
// and the secret. All come before the transaction, so a refused request never opens one.
RelayResult<Json> put_handle(const ServiceCall& call) {
  auto record = parse_body<push::PushHandlePut>(call.body);
  if (!record) return tovrel::fail(record.error());
  auto caller = sync_caller(call.principal);
  if (!caller) return tovrel::fail(auth::unauthenticated());
  const auto pusher = push::Push::of(call.core.config());
  if (pusher->mode() != push::Mode::gateway) return tovrel::fail(not_gateway());
  if (record->v != 1) return tovrel::fail("invalid_request", "This relay speaks push handles of v 1.");
  auto origin = config::checked_gateway(record->gateway);
  if (!origin) return std::unexpected(origin.error());
  // A gateway that checked_gateway would write differently is refused instead of being stored in a
  // form the device did not send.
  if (*origin != record->gateway) {
    return tovrel::fail("invalid_request",
                        "The gateway is an origin without spaces, such as https://push.example.com.");
  }
  const auto& allowed = pusher->gateways();
  // The match is on the exact origin text, so the setting must list it in the same form.
  if (std::find(allowed.begin(), allowed.end(), *origin) == allowed.end()) {
    return tovrel::fail("push_gateway_refused", "This node does not push through that gateway.");
  }
  // Overlong text is not decoded at all; it becomes an empty result and gets the same answer as
  // bad base64url.
  auto handle = record->handle.size() <= push::kMaxHandleText ? tovrel::codec::base64url_decode_strict(record->handle)
                                                               : std::nullopt;
  if (!handle || handle->size() < push::kMinHandleBytes || handle->size() > push::kMaxHandleBytes) {
    return tovrel::fail("invalid_request", "The handle is base64url of 16 to 1024 bytes.");
  }
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
  auto secret = record->secret.view().size() == 43 ? tovrel::codec::base64url_decode_strict(record->secret.view())
                                                    : std::nullopt;
  if (!secret || secret->size() != push::kSecretBytes) {
    return tovrel::fail("invalid_request", "The secret is base64url of 32 bytes.");
  }
  // The bytes go into held first, then the plain decoded buffer is zeroed; the other way round,
  // zeros would be stored.
  const tovrel::SecretBytes held{std::span<const std::uint8_t>(*secret)};
  std::fill(secret->begin(), secret->end(), std::uint8_t{0});
  return call.core.store()->tx([&](tovrel::sql::Connection& conn) {
    return push::handle_put(conn, call.core.audit(), *caller, call.now, *origin, *handle,
                            tovrel::codec::as_bytes(held.view()));
  });
}

// No body is read here, so a caller who cannot sync is turned away first, before learning whether
// this relay uses gateways.
RelayResult<Json> delete_handle(const ServiceCall& call) {
  auto caller = sync_caller(call.principal);
  if (!caller) return tovrel::fail(auth::unauthenticated());
  if (push::Push::of(call.core.config())->mode() != push::Mode::gateway) return tovrel::fail(not_gateway());
  return call.core.store()->tx([&](tovrel::sql::Connection& conn) {
    return push::handle_delete(conn, call.core.audit(), *caller, call.now);
  });
}

// Only handlers listed here are handed out by push_handlers.
constexpr ServiceHandler kPush[] = {
    {E::PutPushHandle, put_handle},
    {E::DeletePushHandle, delete_handle},
};

}  // namespace

std::span<const ServiceHandler> push_handlers() { return kPush; }

}  // namespace tovrel_relay::server::http
