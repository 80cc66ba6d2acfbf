/*
 * Obtains a relay team for this computer in two phases. prepare_connect_for finds or makes the
 * connection key and stores it in the vault; create_connect_for later signs with that key, asks
 * the relay for a team and turns the answer into a membership for its caller to store. Each
 * request goes through post, which sorts what went wrong into Offline, Wait or Refused, and
 * failure maps that to the owner's error. When the relay reports the key as used, create hands
 * over to recover, which signs a challenge from the relay instead of making a new key.
 */
#include "desktop/companion_relay/connect.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "common/ascii.hpp"
#include "common/codec.hpp"
#include "common/json_fields.hpp"
#include "companion/membership.hpp"
#include "desktop/companion_relay/questions_team.hpp"
#include "relay/records_api/enrolment.hpp"
#include "relay/records_api/envelope.hpp"
#include "relay/records_api/team_creation.hpp"
#include "sync/relay_client/names.hpp"
#include "sync/relay_crypto/head.hpp"
#include "sync/relay_crypto/team_id.hpp"
#include "sync/relay_http/exchange.hpp"
#include "vault/vault.hpp"

namespace tovrel::relay::connect {

namespace {

using sync::SyncErrorKind;
using sync::relay_crypto::DeviceKey;
using sync::relay_http::RelayUrl;

constexpr std::size_t kNonceBytes = 32;
// Part of the signed bytes: the relay must build the same text, so a changed label makes the
// signatures fail to verify.
constexpr std::string_view kConnectLabel = "tovrel-relay connect v1";
// Compared in two places: create starts the recovery on it, and failure turns it into KeyUsed when
// it comes back during recovery.
constexpr std::string_view kKeyUsed = "connect_key_used";
constexpr std::string_view kConnectKind = "connect";

// Lets a function return an error kind or a SyncError directly, whatever its result type, since
// std::unexpected converts to each ConnectResult.
template <class T>
std::unexpected<ConnectError> fail(T error) {
  return std::unexpected(ConnectError(error));
}

ConnectError from_vault(vault::VaultError error) { return ConnectError(sync::from_vault(error)); }

// The relay's answer envelope, with the result kept as a document for `post_for`.
using AnswerEnvelope = tovrel_relay::api::Envelope<json::Json>;

// The answer of POST "/v1/connect", by the relay's own record.
using Created = tovrel_relay::api::TeamCreated;

// The challenge of POST "/v1/connect/challenge", by the relay's own record.
using Challenge = tovrel_relay::api::Challenge;

// A retry-after value: decimal digits after at most one "+", within 64 bits.
std::optional<std::uint64_t> retry_after(const sync::relay_http::Answer& answer) {
  // The comparison is with the lower-case name, so it relies on header names arriving in lower
  // case. The first such header decides; a value that is no number, such as "soon", gives nullopt
  // like a missing header.
  for (const auto& [name, value] : answer.headers) {
    if (name == "retry-after") return ascii::parse_decimal(value, std::numeric_limits<std::uint64_t>::max());
  }
  return std::nullopt;
}

// The bytes signed for a creation: label, NUL, relay origin, NUL, public key in base64url. The
// NULs keep one field from running into the next, and the origin ties the signature to one relay.
std::vector<std::uint8_t> creation_text(const RelayUrl& relay, const DeviceKey& key) {
  std::vector<std::uint8_t> out(kConnectLabel.begin(), kConnectLabel.end());
  out.push_back(0);
  out.insert(out.end(), relay.origin.begin(), relay.origin.end());
  out.push_back(0);
  const std::string public_key = key.public_key_b64();
  out.insert(out.end(), public_key.begin(), public_key.end());
  return out;
}

// The relay verifies the challenge's nonce as the text it sent, not its decoded bytes.
std::vector<std::uint8_t> recovery_text(const RelayUrl& relay, const DeviceKey& key, std::string_view nonce) {
  // Extends the creation text by NUL, "recovery", NUL and the nonce, so a signature for a plain
  // creation cannot stand in for a recovery, nor one challenge's signature for another's.
  auto out = creation_text(relay, key);
  constexpr std::string_view kRecovery = "recovery";
  out.push_back(0);
  out.insert(out.end(), kRecovery.begin(), kRecovery.end());
  out.push_back(0);
  out.insert(out.end(), nonce.begin(), nonce.end());
  return out;
}

// Shared by the creation and the recovery, which go to the same route. Without a nonce the field
// is left out of the JSON, and its presence marks the recovery.
tovrel_relay::api::ConnectCreate create_body(const DeviceKey& key, std::span<const std::uint8_t> signature,
                                             const std::optional<std::string>& recovery_nonce) {
  // The relay names the team and device itself; the labels stay in the vault.
  return tovrel_relay::api::ConnectCreate{1, "Vault", "Mac", key.public_key_b64(), codec::base64url_encode(signature),
                                          recovery_nonce};
}

template <class T, class Body>
Expected<T, Failure> post_for(const RelayUrl& relay, std::string_view route, const Body& body) {
  auto result = post(relay, route, json::fields::to_text<SecretBytes, false, false>(body));
  if (!result) return std::unexpected(result.error());
  auto record = json::fields::read_document<T>(*result);
  // A result that does not fit T counts as Offline too, so create sends its request a second time
  // in that case.
  if (!record) return std::unexpected(Failure(Offline{}));
  return std::move(*record);
}

std::uint64_t unix_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would give a negative count, which the cast would turn into a huge
  // time; it is raised to 0 first.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count()));
}

// The challenge names this relay, expires soon enough and carries a 32-byte nonce.
bool checked(const Challenge& challenge, const RelayUrl& relay) {
  std::string_view origin = challenge.origin;
  while (origin.ends_with('/')) origin.remove_suffix(1);
  if (origin != relay.origin) return false;
  const std::uint64_t now = unix_now();
  // The expiry must lie after now and at most 120 s ahead by this computer's clock: 60 s ahead
  // passes, 121 s is refused. A clock that is far off therefore makes recovery fail as Incomplete.
  if (challenge.expires_at <= now || challenge.expires_at > now + kMaxChallengeAhead) return false;
  // The decoding only checks the form and size; the signature later covers the nonce's text as
  // received.
  auto nonce = codec::base64url_decode_strict(challenge.nonce);
  return nonce && nonce->size() == kNonceBytes;
}

// Two requests, each sent once: fetch a challenge for the key, then repeat the creation with a
// signature over that challenge's nonce. The challenge is checked before the key signs anything
// derived from it.
ConnectResult<Created> recover(const RelayUrl& relay, const DeviceKey& key) {
  auto challenge =
      post_for<Challenge>(relay, "/v1/connect/challenge", tovrel_relay::api::ConnectChallenge{key.public_key_b64()});
  if (!challenge) {
    const auto* refused = std::get_if<Refused>(&challenge.error());
    // A relay without the challenge route cannot recover the connection, so the owner hears that
    // the key is used. Passing a 404 on to failure would wrongly say that the relay does not
    // support Connect, although it has just answered the creation request.
    if (refused != nullptr && (refused->status == 404 || refused->status == 405)) return fail(ConnectErrorKind::KeyUsed);
    return std::unexpected(failure(challenge.error()));
  }
  if (!checked(*challenge, relay)) return fail(ConnectErrorKind::Incomplete);
  auto signature = key.sign(recovery_text(relay, key, challenge->nonce));
  if (!signature) return fail(signature.error());
  auto created = post_for<Created>(relay, "/v1/connect", create_body(key, *signature, challenge->nonce));
  if (!created) return std::unexpected(failure(created.error()));
  return std::move(*created);
}

// The body is built once, so the second attempt carries the same key and signature. If the first
// request did reach the relay and only its answer was lost, the second may be answered with 409
// connect_key_used, and recover then fetches the connection already made. Waits and refusals are
// not retried here.
ConnectResult<Created> create(const RelayUrl& relay, const DeviceKey& key) {
  auto signature = key.sign(creation_text(relay, key));
  if (!signature) return fail(signature.error());
  const auto body = create_body(key, *signature, std::nullopt);
  auto created = post_for<Created>(relay, "/v1/connect", body);
  // No answer at all: the same request once more, then the owner hears of it.
  if (!created && std::holds_alternative<Offline>(created.error())) created = post_for<Created>(relay, "/v1/connect", body);
  if (created) return std::move(*created);
  const auto* refused = std::get_if<Refused>(&created.error());
  // Both the status and the code must match; another 409 ends as Incomplete.
  if (refused != nullptr && refused->status == 409 && refused->code == kKeyUsed) return recover(relay, key);
  return std::unexpected(failure(created.error()));
}

}  // namespace

std::string ConnectError::to_string() const {
  switch (kind_) {
    // The sync error has its own sentence; the other kinds are worded here. Several of them
    // promise that the saved key will be reused, which holds because prepare_connect_for stores it
    // before any request.
    case ConnectErrorKind::Sync: return sync_.text();
    case ConnectErrorKind::Unreachable:
      return "Tovrel could not reach the relay. Check your internet connection and try again. Your connection key "
             "is saved; retrying uses the same key.";
    case ConnectErrorKind::KeyUsed:
      return "The relay has already used this connection key, but could not recover the connection. This relay may "
             "not support recovery yet, or the connection was removed. Your key is saved. Try again after the relay "
             "is updated, or contact relay support. Tovrel will not create another connection with a new key.";
    case ConnectErrorKind::DailyLimit:
      return "Connect has reached the relay's daily creation limit (normally 50 connections per 24 hours), or new "
             "connections are temporarily off. Try again in an hour. Your saved key will be reused.";
    case ConnectErrorKind::NoRoom:
      return "Connect has no room for a new connection (normally 100 connections in total). Try again later or "
             "contact relay support. Your saved key will be reused.";
    case ConnectErrorKind::NetworkLimit:
      return "This network has reached Connect's creation limit (up to 5 connections per day). Wait until tomorrow "
             "and try again. Your saved key will be reused.";
    case ConnectErrorKind::Wait:
      return fmt::format(
          "Connect asks you to wait {} seconds before trying again. Your connection key is saved and will be reused.",
          seconds_);
    case ConnectErrorKind::Unsupported: return "This relay does not support Connect. Update the relay, then try again.";
    case ConnectErrorKind::Incomplete:
      return "The relay could not complete Connect. Nothing was enabled. Your connection key is saved; try again "
             "later.";
    case ConnectErrorKind::OtherAddress:
      return "A connection is already waiting at another relay address. Retry with that address so Tovrel can reuse "
             "its saved key.";
    case ConnectErrorKind::ConnectedElsewhere:
      return "This vault already has a relay connection on another computer. On that computer, turn on relay sync for this "
             "vault, then select \u201cJoin from another computer\u201d here.";
  }
  // Reached only by a value outside the enumeration, since each kind returns above.
  return {};
}

std::string label(std::string_view name, std::string_view fallback) {
  return sync::relay::clean_name(name, fallback);
}

// The order of the checks matters: a usable wait and a missing route are settled from status and
// headers alone, before the body has to be a readable envelope. Whatever cannot be read as an
// envelope, or lacks the part its status calls for, becomes Offline.
Expected<json::Json, Failure> post(const RelayUrl& relay, std::string_view route, SecretBytes body) {
  sync::relay_http::Request request;
  request.method = "POST";
  request.path = std::string(route);
  request.body = sync::relay_http::JsonBody{std::move(body)};
  // The deadline is a point in time set anew for each call. create_connect_for makes up to four
  // calls: the creation, its repeat, the challenge and the recovery.
  request.deadline = sync::relay_http::Clock::now() + kDeadline;
  auto answer = sync::relay_http::exchange(relay, request);
  if (!answer) return std::unexpected(Failure(Offline{}));
  if (answer->status == 429) {
    // A wait of 0 becomes 1 s and 100000 becomes 86400. Without a usable header the answer goes on
    // as a refusal with status 429, which failure reads as the network's limit.
    if (auto seconds = retry_after(*answer)) return std::unexpected(Failure(Wait{std::clamp<std::uint64_t>(*seconds, 1, kMaxWaitSeconds)}));
  }
  // Such answers often come from a server that does not know the route and may hold no JSON, so
  // the body is not read and a code is filled in.
  if (answer->status == 404 || answer->status == 405) return std::unexpected(Failure(Refused{"not_found", "", answer->status}));
  auto envelope = json::fields::read_text<AnswerEnvelope>(answer->body.view());
  if (!envelope) return std::unexpected(Failure(Offline{}));
  // Both the status and the envelope must report success. A 200 with ok false and an error becomes
  // a Refused with status 200, which ends as Incomplete.
  if (answer->status >= 200 && answer->status <= 299 && envelope->ok) {
    if (!envelope->result) return std::unexpected(Failure(Offline{}));
    return std::move(*envelope->result);
  }
  if (!envelope->error) return std::unexpected(Failure(Offline{}));
  return std::unexpected(Failure(Refused{envelope->error->code, envelope->error->message, answer->status}));
}

ConnectError failure(const Failure& outcome) {
  if (std::holds_alternative<Offline>(outcome)) return ConnectErrorKind::Unreachable;
  if (const auto* wait = std::get_if<Wait>(&outcome)) return ConnectError::wait(wait->seconds);
  // Offline and Wait have returned by now, so Refused is the one alternative left. A new
  // alternative in Failure needs its own branch above, or std::get throws.
  const auto& refused = std::get<Refused>(outcome);
  switch (refused.status) {
    case 404: return ConnectErrorKind::Unsupported;
    case 409:
      if (refused.code == kKeyUsed) return ConnectErrorKind::KeyUsed;
      break;
    case 410:
      if (refused.code == "hosted_retired") return SyncError::relay(sync::RelayRefusal::HostedRetired);
      break;
    case 429: return ConnectErrorKind::NetworkLimit;
    case 503:
      // Two conditions share status 503 and are told apart only by the words "no room" in the
      // relay's message, so the match depends on that wording and its lower case.
      return refused.message.find("no room") != std::string::npos ? ConnectErrorKind::NoRoom
                                                                    : ConnectErrorKind::DailyLimit;
    default: break;
  }
  return ConnectErrorKind::Incomplete;
}

ConnectResult<PendingConnect> prepare_connect_for(vault::Vault& vault, std::string_view relay_url,
                                                  std::string_view team_name, std::string_view device_name,
                                                  MembershipPurpose purpose) {
  auto relay = RelayUrl::parse(relay_url);
  if (!relay) return fail(relay.error());
  auto pending = vault.pending_connect();
  if (!pending) return std::unexpected(from_vault(pending.error()));
  // A stored connection is looked at before the purpose and the names: it is returned as it was
  // saved, and the new names are ignored. At another address it is refused rather than replaced,
  // since the relay there may already have used its key.
  if (*pending) {
    if ((*pending)->relay_url == relay->origin) return std::move(**pending);
    return fail(ConnectErrorKind::OtherAddress);
  }
  // For sync, an existing questions team means that the vault is connected from elsewhere. For
  // questions, a membership or a team means that they are already on. Another purpose cannot start
  // a connection.
  if (purpose == MembershipPurpose::Sync) {
    auto team = membership::existing_questions_team(vault);
    if (!team) return std::unexpected(from_vault(team.error()));
    if (*team) return fail(ConnectErrorKind::ConnectedElsewhere);
  } else if (purpose == MembershipPurpose::Questions) {
    auto existing = membership::questions_membership(vault);
    if (!existing) return std::unexpected(from_vault(existing.error()));
    auto team = membership::existing_questions_team(vault);
    if (!team) return std::unexpected(from_vault(team.error()));
    if (*existing || *team) return fail(SyncError(SyncErrorKind::AlreadyEnabled));
  } else {
    return fail(ConnectErrorKind::Incomplete);
  }
  auto key = DeviceKey::generate();
  if (!key) return fail(key.error());
  // create_connect_for rebuilds the key from these bytes, so a key that cannot be exported would
  // be useless for a retry.
  if (key->pkcs8().empty()) return fail(ConnectErrorKind::Incomplete);
  PendingConnect made{relay->origin, label(team_name, "Vault"), label(device_name, "Computer"), key->pkcs8().clone(),
                      std::nullopt};
  // Storing comes before returning: if it fails, the caller gets no key, and no request can go out
  // with one that a restart would lose.
  if (auto ok = vault.keep_pending_connect(made); !ok) return fail(SyncError::vault(ok.error().kind()));
  return made;
}

ConnectResult<RelayMembership> create_connect_for(const PendingConnect& pending, MembershipPurpose purpose) {
  auto relay = RelayUrl::parse(pending.relay_url);
  if (!relay) return fail(relay.error());
  auto key = DeviceKey::from_pkcs8(pending.key_pkcs8.clone());
  if (!key) return fail(key.error());
  Created created;
  // An answer saved with the pending connection is used without asking the relay again. It holds
  // just the team and device, so the kind is filled in to pass the same check as a fresh answer.
  if (pending.answer) {
    created.team_id = pending.answer->first;
    created.device_id = tovrel_relay::ids::DeviceId(pending.answer->second);
    created.kind = std::string(kConnectKind);
  } else {
    auto answer = create(*relay, *key);
    if (!answer) return std::unexpected(answer.error());
    created = std::move(*answer);
  }
  // The relay's answer becomes a stored seat: only a well-formed one is taken.
  const std::uint64_t device_id = created.device_id ? created.device_id->value : 0;
  if (!sync::relay_crypto::valid_team_id(created.team_id) || device_id == 0 ||
      device_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) || created.kind != kConnectKind) {
    return fail(ConnectErrorKind::Incomplete);
  }
  RelayMembership m;
  m.team_id = std::move(created.team_id);
  m.relay_url = pending.relay_url;
  m.device_id = static_cast<std::int64_t>(device_id);
  m.public_key.assign(key->public_key().begin(), key->public_key().end());
  m.key_pkcs8 = key->pkcs8().clone();
  // The seat serves only the purpose asked for now; the pending connection does not record one.
  m.purposes = {purpose};
  return m;
}

}  // namespace tovrel::relay::connect
