/*
 * Turns a running server's state into an invitation link and, later, an owner's proof into a
 * stored device. open() checks the stop flag and the vault's epoch, picks a host, builds the link
 * around a fresh secret and moves that secret into the shared window. confirm() rebuilds the
 * candidate from the action inside the proof and has the window complete it, passing a consent
 * that tests the same proof against the request about to be stored. Both directions rely on
 * pair_action() for how a candidate becomes an owner action.
 */
#include "desktop/companion_server/controller.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/random.hpp"

namespace tovrel::companion::control {
namespace {

namespace act = broker::approvals::owner_auth::act;
using broker::approvals::owner_auth::ProofRefusal;
using pairing::ConfirmError;
using pairing::OpenPairingError;
using vault::companion::ConsentRefusal;

inline constexpr std::size_t kSecretLength = 32;

// The consent that the vault checks before it stores a pairing: the owner's proof must be
// for pairing exactly this iPhone in the vault's current unlocked period.
vault::companion::PairingConsent consent_of(const broker::approvals::owner_auth::OwnerProof& proof) {
  // The lambda holds the proof by reference, so the proof must outlive every use of the returned
  // consent.
  return vault::companion::PairingConsent(
      [&proof](const vault::companion::PairingRequest& request,
               const std::array<std::uint8_t, 32>& epoch) -> std::expected<void, ConsentRefusal> {
        // The last field stays empty because pair_action() reads only the id, the name and the two
        // keys.
        const pairing::PairCandidate candidate{request.device_id, request.name, request.request_key,
                                               request.approval_key, {}};
        auto checked = proof.check(pair_action(candidate), epoch);
        if (checked) return {};
        switch (checked.error()) {
          case ProofRefusal::OtherAction: return std::unexpected(ConsentRefusal::OtherAction);
          case ProofRefusal::OtherSession: return std::unexpected(ConsentRefusal::SessionChanged);
          case ProofRefusal::Stale: return std::unexpected(ConsentRefusal::TooOld);
        }
        // An error value outside the three cases still ends in a refusal, never in consent.
        return std::unexpected(ConsentRefusal::OtherAction);
      });
}

std::optional<std::vector<std::uint8_t>> key_of(std::string_view text) {
  auto key = codec::base64url_decode_strict(text);
  // Text can be valid base64url and still have the wrong length for a key, so the decoded size is
  // checked too.
  if (!key || key->size() != vault::companion::kDeviceKeyBytes) return std::nullopt;
  return key;
}

}  // namespace

broker::approvals::owner_auth::OwnerAction pair_action(const pairing::PairCandidate& candidate) {
  return act::PairIphone{candidate.device_id, candidate.device_name, codec::base64url_encode(candidate.request_key),
                         codec::base64url_encode(candidate.approval_key)};
}

std::optional<std::string> network_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  // A match ends the loop through its condition instead of a return, so the list is freed on every
  // path after getifaddrs succeeds. Entries may carry no address at all, hence the null test
  // first.
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = std::string(text);
  }
  ::freeifaddrs(list);
  return found;
}

PairingController::PairingController(std::string mac_name, std::string fingerprint, std::uint16_t port,
                                     std::shared_ptr<pairing::Pairing> window, vault::SharedVaultSlot slot,
                                     const std::array<std::uint8_t, 32>& epoch,
                                     std::shared_ptr<std::atomic<bool>> stopped, bool allow_local_peers,
                                     std::optional<std::string> bound_address)
    : mac_name_(std::move(mac_name)),
      fingerprint_(std::move(fingerprint)),
      port_(port),
      window_(std::move(window)),
      slot_(std::move(slot)),
      epoch_(epoch),
      stopped_(std::move(stopped)),
      allow_local_peers_(allow_local_peers),
      bound_address_(std::move(bound_address)) {}

std::expected<Invitation, OpenPairingError> PairingController::open() {
  if (stopped_->load()) return std::unexpected(OpenPairingError::NotRunning);
  {
    // The slot's lock ends with this block. Holding it until window_->open() would reverse the
    // lock order, which is window first, slot second.
    std::lock_guard lock(slot_->mutex);
    vault::Vault* open = slot_->usable();
    if (open == nullptr || open->epoch() != epoch_) return std::unexpected(OpenPairingError::VaultLocked);
  }
  // A listener on one address is reached there; one on every address by the Mac's own.
  auto host = bound_address_ ? bound_address_ : network_address();
  // A test's phone on this machine reaches the listener over loopback.
  if (!host && allow_local_peers_) host = "127.0.0.1";
  if (!host) return std::unexpected(OpenPairingError::NoAddress);
  auto secret = random_secret(kSecretLength);
  if (!secret) return std::unexpected(OpenPairingError::NoRandom);

  std::string secret_text = codec::base64url_encode(secret->bytes());
  SecretBytes link = SecretBytes::with_capacity(256);
  // The Mac name may contain spaces or "&", which would break the query, so it travels as
  // base64url. The secret is kept out of this ordinary string and appended to the link separately.
  const std::string head = fmt::format("tovrel-companion://pair?h={}&p={}&f={}&n={}&s=", *host, port_, fingerprint_,
                                       codec::base64url_encode(codec::as_bytes(mac_name_)));
  link.append(codec::as_bytes(head));
  link.append(codec::as_bytes(secret_text));
  // Wiped before the window opens, so the copy is gone even when open() returns an error below.
  wipe(secret_text.data(), secret_text.size());

  auto expires = window_->open(std::move(*secret), kPairingWindow, mac_name_);
  if (!expires) return std::unexpected(expires.error());
  return Invitation{SecretText(std::move(link)), *expires};
}

std::expected<vault::companion::CompanionDevice, ConfirmError> PairingController::confirm(
    const broker::approvals::owner_auth::OwnerProof& proof) {
  const auto* asked = proof.action.get<act::PairIphone>();
  if (asked == nullptr) return std::unexpected(ConfirmError{ConfirmError::Kind::WrongAction, std::nullopt});
  auto request_key = key_of(asked->signing_key);
  auto approval_key = key_of(asked->answer_key);
  // A key that does not decode to the right length is reported like a proof for another action,
  // before the window is touched.
  if (!request_key || !approval_key) return std::unexpected(ConfirmError{ConfirmError::Kind::WrongAction, std::nullopt});
  const pairing::PairCandidate expected{asked->device_id, asked->name, std::move(*request_key),
                                        std::move(*approval_key), {}};
  return window_->complete(expected, slot_, consent_of(proof));
}

}  // namespace tovrel::companion::control
