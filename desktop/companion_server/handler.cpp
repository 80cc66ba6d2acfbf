/*
 * Answers a phone's HTTP request: handle() matches method and target to a route, then takes one of
 * two paths. The two pairing routes need no signature and are limited by peer address. The others
 * first pass authenticate(), which checks the signed headers against keys read from the vault and
 * yields the device id that the route functions work with. Those functions reach the vault through
 * with_vault(), which locks the slot for one step at a time, so state may change between steps and
 * is checked again. Failures travel as an ErrorKind and become a Response at the end.
 */
#include "desktop/companion_server/handler.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "common/codec.hpp"
#include "companion/crypto.hpp"
#include "questions/approval_records/digest.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/device_records/companion_records.hpp"
#include "vault/vault.hpp"

namespace tovrel::companion::handler {
namespace {

namespace act = broker::approvals::owner_auth::act;
using broker::approvals::ApproveError;
using broker::approvals::owner_auth::CheckMethod;
using broker::approvals::owner_auth::OwnerAuthError;
using broker::approvals::owner_auth::OwnerCheck;
using http::Request;
using http::Response;
using wire::ErrorKind;

template <class T>
using Outcome = std::expected<T, ErrorKind>;

namespace route {
// Routes without parameters are empty types. The ids in the others are raw text from the target,
// which the route functions still have to validate.
struct Pair {};
struct PairStatus {
  std::string device_id;
};
struct Status {};
struct Inbox {};
struct Device {};
struct ApproveRun {
  std::string id;
};
struct DenyRun {
  std::string id;
};
struct DenyAccess {
  std::string id;
};
}  // namespace route

using Route = std::variant<route::Pair, route::PairStatus, route::Status, route::Inbox, route::Device,
                           route::ApproveRun, route::DenyRun, route::DenyAccess>;

// "<prefix><id>/<action>" with an id free of "/".
std::optional<std::string> id_before(std::string_view target, std::string_view prefix, std::string_view action) {
  if (!target.starts_with(prefix)) return std::nullopt;
  const auto rest = target.substr(prefix.size());
  // The first slash ends the id: for "/v1/runs/7/approve" the rest is "7/approve", so the result
  // is "7". "7/x/approve" fails because "x/approve" is not the action. An empty id passes here and
  // is left to the route's own parsing.
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || rest.substr(slash + 1) != action) return std::nullopt;
  return std::string(rest.substr(0, slash));
}

// Method and target compared exactly: no query part, no trailing slash, upper-case method.
std::optional<Route> match(std::string_view method, std::string_view target) {
  if (method == "POST" && target == "/v1/pair") return route::Pair{};
  // A target that ends right after the prefix gives an empty device id, which pair_status() puts
  // through its id check.
  if (method == "GET" && target.starts_with("/v1/pair/")) {
    const auto id = target.substr(std::string_view("/v1/pair/").size());
    if (id.find('/') != std::string_view::npos) return std::nullopt;
    return route::PairStatus{std::string(id)};
  }
  if (method == "GET" && target == "/v1/status") return route::Status{};
  if (method == "GET" && target == "/v1/inbox") return route::Inbox{};
  if (method == "DELETE" && target == "/v1/device") return route::Device{};
  if (method != "POST") return std::nullopt;
  if (auto id = id_before(target, "/v1/runs/", "approve")) return route::ApproveRun{std::move(*id)};
  if (auto id = id_before(target, "/v1/runs/", "deny")) return route::DenyRun{std::move(*id)};
  if (auto id = id_before(target, "/v1/access-requests/", "deny")) return route::DenyAccess{std::move(*id)};
  return std::nullopt;
}

// Only a locked vault is told to the phone as such; other vault errors are reported as Internal
// without detail.
ErrorKind of_vault_error(const vault::VaultError& error) {
  return error.kind() == vault::VaultErrorKind::Locked ? ErrorKind::VaultLocked : ErrorKind::Internal;
}

// Runs `body` on the vault that was open when the server started, still unlocked.
template <class Body>
auto with_vault(Shared& shared, Body&& body) -> decltype(body(std::declval<vault::Vault&>())) {
  std::lock_guard lock(shared.slot->mutex);
  vault::Vault* open = shared.slot->usable();
  // The epoch test refuses a vault that was locked and unlocked again since the server started,
  // even though it is usable. The lock is held until the body returns, so the body must not let
  // the vault reference escape.
  if (open == nullptr || open->epoch() != shared.epoch) return std::unexpected(ErrorKind::VaultLocked);
  return body(*open);
}

// Uses the pairing window's clock, so request times and the window are judged by the same time
// source.
std::uint64_t now_seconds(const Shared& shared) { return shared.pairing->clock().unix_seconds(); }

Response answer(const Outcome<std::string>& outcome) {
  return outcome ? Response::json(*outcome) : Response::error(outcome.error());
}

// ---- authentication ----

struct SignedHeaders {
  std::string device_id;
  std::uint64_t time = 0;
  limits::Nonce nonce{};
  std::vector<std::uint8_t> signature;
};

// A missing header and a malformed one both give nullopt, so the caller cannot tell them apart and
// answers Unauthorized for either.
std::optional<SignedHeaders> signed_headers(const Request& request) {
  const auto device = request.header("x-tovrel-device");
  const auto time = request.header("x-tovrel-time");
  const auto nonce = request.header("x-tovrel-nonce");
  const auto signature = request.header("x-tovrel-signature");
  if (!device || !time || !nonce || !signature) return std::nullopt;
  if (!wire::valid_device_id(*device)) return std::nullopt;
  // Twelve digits reach at most 999999999999, which fits in 64 bits, so stoull below cannot throw.
  // Checking for digits also refuses the signs and leading spaces that stoull would accept.
  if (time->empty() || time->size() > 12 || !std::ranges::all_of(*time, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  SignedHeaders out;
  out.device_id = std::string(*device);
  out.time = std::stoull(std::string(*time));
  // Unpadded base64url of 22 characters carries 16 bytes. The decoded size is still compared with
  // the array, because the copy below has no bound of its own.
  if (nonce->size() != 22) return std::nullopt;
  auto nonce_bytes = codec::base64url_decode_strict(*nonce);
  if (!nonce_bytes || nonce_bytes->size() != out.nonce.size()) return std::nullopt;
  std::ranges::copy(*nonce_bytes, out.nonce.begin());
  auto decoded = wire::decode_signature(*signature);
  if (!decoded) return std::nullopt;
  out.signature = std::move(*decoded);
  return out;
}

// Clamps to the largest signed value, so the cast never turns negative and the difference of two
// capped times cannot overflow.
std::int64_t capped(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// The authenticated device id, or the answer to send (already counted where it must be).
std::expected<std::string, Response> authenticate(Shared& shared, const net::IpAddr& peer, const Request& request) {
  // Refusals sent through here are charged to the peer's address. Once that allowance is used up,
  // the peer gets TooManyRequests instead of the prepared answer.
  auto refuse = [&](Response response) { return std::unexpected(shared.unsigned_answer(peer, std::move(response))); };
  auto headers = signed_headers(request);
  if (!headers) return refuse(Response::error(ErrorKind::Unauthorized));
  // The text to verify is built from the method, target, device id, time, nonce and body, so a
  // signature made for one request does not fit another that differs in one of them.
  const auto text = crypto::request_string(request.method, request.target, headers->device_id, headers->time,
                                           headers->nonce, request.body);
  if (!text) return refuse(Response::error(ErrorKind::BadRequest));

  // Authentication stays tied to the vault: every signed request, a deny included, is checked
  // against the vault's trusted devices, so it is refused while the vault is locked.
  auto keys = with_vault(shared, [&](vault::Vault& v) -> Outcome<vault::companion::DeviceKeys> {
    auto read = v.companion_device_keys(headers->device_id);
    if (!read) return std::unexpected(of_vault_error(read.error()));
    if (!*read) return std::unexpected(ErrorKind::Unpaired);
    return std::move(**read);
  });
  if (!keys) return refuse(Response::error(keys.error()));

  const std::uint64_t now = now_seconds(shared);
  // Positive when the phone's clock is ahead: phone 1000 and Mac 940 give 60. The signed value
  // goes into the clock skew answer.
  const std::int64_t difference = capped(headers->time) - capped(now);
  if (difference > static_cast<std::int64_t>(kMaxSkewSeconds) || difference < -static_cast<std::int64_t>(kMaxSkewSeconds)) {
    return refuse(Response::error(wire::ErrorBody::clock_skew(difference), wire::status(ErrorKind::ClockSkew)));
  }
  // This only looks the nonce up, which spares verifying a repeated request. It is recorded
  // further down, after the signature holds, so a forged request cannot use up a nonce of the real
  // device.
  if (shared.nonces.seen(headers->device_id, headers->nonce)) return refuse(Response::error(ErrorKind::Unauthorized));
  if (!crypto::verify_ecdsa(keys->request_key, *text, headers->signature)) {
    return refuse(Response::error(ErrorKind::Unauthorized));
  }
  // Counted after the signature, so nobody else can spend a device's allowance by naming its id.
  // This answer bypasses refuse(), so the peer's address is not charged for a correctly signed
  // request.
  if (!shared.per_device->admit(headers->device_id)) {
    return std::unexpected(Response::error(ErrorKind::TooManyRequests));
  }
  // The same nonce may have been recorded by another request since the lookup above, so the result
  // of the insertion decides.
  if (!shared.nonces.insert(headers->device_id, headers->nonce)) {
    return refuse(Response::error(ErrorKind::Unauthorized));
  }
  // The vault was unlocked in between, so the device may have been removed or the vault locked
  // since its keys were read. Both end the request here, before a route runs.
  auto touched = with_vault(shared, [&](vault::Vault& v) -> Outcome<bool> {
    auto done = v.touch_companion_device(headers->device_id, now);
    if (!done) return std::unexpected(of_vault_error(done.error()));
    return *done;
  });
  if (!touched) return refuse(Response::error(touched.error()));
  if (!*touched) return refuse(Response::error(ErrorKind::Unpaired));
  return std::move(headers->device_id);
}

// ---- signed routes ----

Response status(Shared& shared, const std::string& device_id, const Request& request) {
  if (!request.body.empty()) return Response::error(ErrorKind::BadRequest);
  return answer(with_vault(shared, [&](vault::Vault& v) -> Outcome<std::string> {
    // The record is read anew because authentication passed on only the id; a device removed
    // meanwhile gives Unpaired.
    auto device = v.companion_device(device_id);
    if (!device) return std::unexpected(of_vault_error(device.error()));
    if (!*device) return std::unexpected(ErrorKind::Unpaired);
    return wire::StatusResponse{shared.mac_name, shared.app_version,
                                static_cast<std::uint64_t>(shared.approval_timeout.count()),
                                {(*device)->device_id, (*device)->name, (*device)->paired_at}}
        .to_json();
  }));
}

Response inbox(Shared& shared, const Request& request) {
  if (!request.body.empty()) return Response::error(ErrorKind::BadRequest);
  wire::InboxResponse out;
  // Requests and activity are read under one lock, each limited to kInboxRows. The response is
  // filled only after both reads succeed, and the lock is gone before the queue is asked for its
  // runs.
  auto read = with_vault(shared, [&](vault::Vault& v) -> Outcome<void> {
    auto requests = v.query_requests(std::nullopt, true, kInboxRows);
    if (!requests) return std::unexpected(of_vault_error(requests.error()));
    auto conn = v.connection();
    if (!conn) return std::unexpected(of_vault_error(conn.error()));
    const std::array<std::int64_t, 1> limit = {kInboxRows};
    auto activity = vault::agents::query_activity(**conn, vault::agents::kAllActivity, limit);
    if (!activity) return std::unexpected(of_vault_error(activity.error()));
    for (const auto& r : *requests) out.access_requests.push_back(wire::InboxAccessRequest::from_request(r));
    for (const auto& a : *activity) out.activity.push_back(wire::InboxActivity::from_record(a));
    return {};
  });
  if (!read) return Response::error(read.error());
  for (const auto& [run, age] : shared.queue->pending_with_age()) {
    // Whole seconds, rounded towards zero: 2.9 s becomes 2. A negative age is raised to 0, since
    // the cast to unsigned would otherwise make it huge.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
    out.runs.push_back(wire::InboxRun::from_pending(run, static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0))));
  }
  return Response::json(out.to_json());
}

Response unpair(Shared& shared, const std::string& device_id, const Request& request) {
  if (!request.body.empty()) return Response::error(ErrorKind::BadRequest);
  auto removed = with_vault(shared, [&](vault::Vault& v) -> Outcome<bool> {
    auto done = v.remove_companion_device(device_id);
    if (!done) return std::unexpected(of_vault_error(done.error()));
    return *done;
  });
  if (!removed) return Response::error(removed.error());
  // False means the device was no longer there to remove, for instance after a second unpair
  // request that ran at the same time.
  if (!*removed) return Response::error(ErrorKind::Unpaired);
  return Response::json(wire::OutcomeBody::unpaired().to_json());
}

// Needs no vault access of its own, because authenticate() has already required the open vault. A
// run that the queue can no longer deny is answered with NotWaiting.
Response deny_run(Shared& shared, std::string_view id_text, const Request& request) {
  const auto id = wire::parse_id(id_text);
  if (!id || !wire::is_empty_object(request.body_text())) return Response::error(ErrorKind::BadRequest);
  if (!shared.queue->deny(*id)) return Response::error(ErrorKind::NotWaiting);
  return Response::json(wire::OutcomeBody::denied().to_json());
}

Response deny_access(Shared& shared, std::string_view id_text, const Request& request) {
  const auto id = wire::parse_id(id_text);
  // The vault takes signed ids, so anything above 9223372036854775807 is refused here; the cast
  // below would make it negative.
  if (!id || *id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      !wire::is_empty_object(request.body_text())) {
    return Response::error(ErrorKind::BadRequest);
  }
  auto denied = with_vault(shared, [&](vault::Vault& v) -> Outcome<void> {
    auto done = v.deny_access_request(static_cast<std::int64_t>(*id));
    if (done) return {};
    // Handled before of_vault_error(), which would report a request that is no longer there as
    // Internal.
    if (done.error().kind() == vault::VaultErrorKind::NotFound) return std::unexpected(ErrorKind::NotWaiting);
    return std::unexpected(of_vault_error(done.error()));
  });
  if (!denied) return Response::error(denied.error());
  return Response::json(wire::OutcomeBody::denied().to_json());
}

// A changed session is reported as a locked vault, the same answer with_vault() gives for a
// different epoch.
ErrorKind of_gate_error(const OwnerAuthError& error) {
  using Kind = OwnerAuthError::Kind;
  switch (error.kind) {
    case Kind::Locked:
    case Kind::SessionChanged: return ErrorKind::VaultLocked;
    case Kind::PhoneStale: return ErrorKind::Stale;
    case Kind::PhoneUnknown: return ErrorKind::OwnerCheckFailed;
    default: return ErrorKind::Internal;
  }
}

ErrorKind of_approve_error(ApproveError error) {
  // Asked first, so every error that counts as too late becomes NotWaiting and the switch sees
  // only the rest.
  if (broker::approvals::too_late(error)) return ErrorKind::NotWaiting;
  switch (error) {
    case ApproveError::StaleCheck: return ErrorKind::Stale;
    case ApproveError::Changed: return ErrorKind::Changed;
    case ApproveError::NoPattern: return ErrorKind::NothingToRemember;
    default: return ErrorKind::Internal;
  }
}

// Checks run from cheap to binding: the body's form, the open vault, the waiting run and its
// digest, then the owner gate, and last the queue. Nothing is approved until the final call
// succeeds, and each earlier failure returns with the run untouched by this function.
Response approve_run(Shared& shared, const std::string& device_id, std::string_view id_text, const Request& request) {
  const auto id = wire::parse_id(id_text);
  auto body = wire::ApproveRequest::parse_body(request.body_text());
  auto approval = body ? body->validate() : std::nullopt;
  if (!id || !approval) return Response::error(ErrorKind::BadRequest);
  // The empty body makes this a pure check that the vault is open. It holds only for this moment,
  // as the lock is released at once; the gate can still report a locked vault later.
  if (auto open = with_vault(shared, [](vault::Vault&) -> Outcome<void> { return {}; }); !open) {
    return Response::error(open.error());
  }
  // A local copy of the list: the iterator found below points into it, so it must live until the
  // action has been built.
  const auto pending = shared.queue->pending();
  const auto run = std::ranges::find_if(pending, [&](const auto& r) { return r.id == *id; });
  if (run == pending.end()) return Response::error(ErrorKind::NotWaiting);
  // The phone's digest must equal that of the run as it waits now, so an approval given for
  // different contents is answered with Changed.
  if (approval->digest != digest::run_digest_hex(*run)) return Response::error(ErrorKind::Changed);
  if (approval->remember && !run->remember) return Response::error(ErrorKind::NothingToRemember);

  // Remembering is a different action from approving once, so a proof is requested for exactly the
  // one the phone chose.
  const broker::approvals::owner_auth::OwnerAction action =
      approval->remember ? broker::approvals::owner_auth::OwnerAction(act::RememberRun{*run})
                         : broker::approvals::owner_auth::OwnerAction(act::ApproveRun{*run});
  const auto outcome = approval->remember ? wire::OutcomeBody::approved_and_remembered() : wire::OutcomeBody::approved();
  // The device id is the authenticated one, never one from the body. The approval signature is
  // separate from the signature on the request and is checked through the gate.
  OwnerCheck check{OwnerCheck::PhoneApproval{device_id, std::move(approval->approval_signature), approval->time}};
  auto proof = shared.owner_gate->authorize_with(action, std::move(check), nullptr);
  if (!proof) return Response::error(of_gate_error(proof.error()));
  auto record = broker::approvals::owner_auth::approval_proof(*proof, shared.slot, shared.queue->request_digest(*id),
                                                              code(CheckMethod::PhoneApproval));
  // The run may have ended or changed while the gate was working, so the queue can still refuse
  // here.
  if (auto done = shared.queue->approve(std::move(record)); !done) return Response::error(of_approve_error(done.error()));
  return Response::json(outcome.to_json());
}

// ---- unsigned routes ----

Response pair(Shared& shared, const net::IpAddr& peer, const Request& request) {
  // Each attempt is charged up front, whether it succeeds or not. The errors below are therefore
  // returned directly; unsigned_answer() would charge the address a second time.
  if (!shared.per_address->admit(peer)) return Response::error(ErrorKind::TooManyRequests);
  auto body = wire::PairRequest::parse_body(request.body_text());
  auto valid = body ? body->validate() : std::nullopt;
  auto text = valid ? crypto::pair_string(valid->device_id, valid->device_name, valid->request_key, valid->approval_key)
                    : std::nullopt;
  if (!valid || !text) return Response::error(ErrorKind::BadRequest);
  // The callback returns the error to refuse with, or nullopt to let the offer through. It takes
  // the slot's lock, which fits the order of window first, slot second.
  auto offered = shared.pairing->offer(*valid, *text, [&]() -> std::optional<ErrorKind> {
    auto known = with_vault(shared, [&](vault::Vault& v) -> Outcome<bool> {
      auto device = v.companion_device(valid->device_id);
      if (!device) return std::unexpected(of_vault_error(device.error()));
      // The outer value says that the read worked; this asks the inner optional whether a device
      // with that id exists.
      return device->has_value();
    });
    if (!known) return known.error();
    if (*known) return ErrorKind::AlreadyPaired;
    return std::nullopt;
  });
  if (!offered) return Response::error(offered.error());
  return Response::json(wire::PairAccepted{*offered}.to_json());
}

// A phone can poll this without being charged while its proof is accepted; only refused polls
// count against its address.
Response pair_status(Shared& shared, const net::IpAddr& peer, const std::string& device_id, const Request& request) {
  const auto proof = request.header("x-tovrel-pair-proof");
  if (!proof || !wire::valid_device_id(device_id) || !wire::decode_fixed32(*proof) || !request.body.empty()) {
    return shared.unsigned_answer(peer, Response::error(ErrorKind::BadRequest));
  }
  auto status = shared.pairing->status(device_id, *proof);
  // The answer is the same whatever the reason for having no status, so it does not reveal whether
  // the device id or the proof was wrong.
  if (!status) return shared.unsigned_answer(peer, Response::error(ErrorKind::NotFound));
  return Response::json(status->to_json());
}

}  // namespace

// Both limiters start with their default limits. The Mac name, app version and approval timeout
// that status() reports are not among the parameters.
Shared::Shared(vault::SharedVaultSlot slot_in, std::shared_ptr<broker::approvals::ApprovalQueue> queue_in,
               std::shared_ptr<const broker::approvals::owner_auth::OwnerGate> gate,
               std::shared_ptr<pairing::Pairing> pairing_in, const std::array<std::uint8_t, 32>& epoch_in)
    : owner_gate(std::move(gate)),
      slot(std::move(slot_in)),
      queue(std::move(queue_in)),
      pairing(std::move(pairing_in)),
      epoch(epoch_in),
      per_address(std::make_unique<net::limits::IpRateLimiter>(kDefaultAddressLimit)),
      per_device(std::make_unique<net::limits::TextRateLimiter>(kDefaultDeviceLimit)) {}

// Spends one unit of the peer's allowance; when none is left, the prepared answer is dropped.
Response Shared::unsigned_answer(const net::IpAddr& peer, Response prepared) {
  if (!per_address->admit(peer)) return Response::error(ErrorKind::TooManyRequests);
  return prepared;
}

Response handle(Shared& shared, const net::IpAddr& peer, const Request& request) {
  auto found = match(request.method, request.target);
  if (!found) return shared.unsigned_answer(peer, Response::error(ErrorKind::NotFound));
  if (std::holds_alternative<route::Pair>(*found)) return pair(shared, peer, request);
  if (const auto* poll = std::get_if<route::PairStatus>(&*found)) return pair_status(shared, peer, poll->device_id, request);

  // Asks without charging, so an address that has used up its allowance is turned away before any
  // vault or signature work. The charge itself comes in authenticate() when a check fails.
  if (!shared.per_address->would_admit(peer)) return Response::error(ErrorKind::TooManyRequests);
  auto device = authenticate(shared, peer, request);
  if (!device) return std::move(device.error());
  return std::visit(
      [&](const auto& r) -> Response {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, route::Status>) return status(shared, *device, request);
        if constexpr (std::is_same_v<R, route::Inbox>) return inbox(shared, request);
        if constexpr (std::is_same_v<R, route::Device>) return unpair(shared, *device, request);
        if constexpr (std::is_same_v<R, route::ApproveRun>) return approve_run(shared, *device, r.id, request);
        if constexpr (std::is_same_v<R, route::DenyRun>) return deny_run(shared, r.id, request);
        if constexpr (std::is_same_v<R, route::DenyAccess>) return deny_access(shared, r.id, request);
        // The two pairing routes have returned above, so this serves only to give the visitor a
        // result for their types, which std::visit still has to compile.
        return Response::error(ErrorKind::NotFound);
      },
      *found);
}

}  // namespace tovrel::companion::handler
