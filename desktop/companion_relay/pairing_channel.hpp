// The one-shot sealed channel through which this computer hands a newly linked device (a phone,
// a watch or another computer) the vault's question key and the owner's trusted devices. The
// relay carries the sealed hand-off but cannot read it: the shared key comes from the
// channel's own P-256 key and the new device's key, salted with a secret that travels only
// inside the link shown to the owner. Both screens show six safety words over the same
// inputs, which the owner compares before the hand-off is sealed.
//
// Also here: the tunnel route under which a phone reaches this computer's node through the
// hosted service.
//
// Plain values and pure functions apart from the random draws; thread-safe. `seal` needs
// its caller to hold the open vault; `send` blocks its thread on the relay.
// Caller: the desktop controller's flows that add a device, the phone's pairing among them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret.hpp"
#include "node/tunnel_link/service.hpp"
#include "questions/client.hpp"
#include "questions/envelope.hpp"
#include "sync/relay_client/join.hpp"
#include "sync/relay_crypto/head.hpp"
#include "sync/relay_http/url.hpp"
#include "vault/types.hpp"

namespace tovrel::vault {
class Vault;
}  // namespace tovrel::vault

namespace tovrel::relay::pairing {

using questions::envelope::Sealed;

inline constexpr std::string_view kEcdhLabel = "tovrel-connect-ecdh-v2";
// Used with its terminating zero byte.
inline constexpr std::string_view kSafetyLabel = "tovrel-connect-safety-v2";
inline constexpr std::string_view kHandoffLabel = "tovrel-connect-handoff-v2";
// The key id of every sealed hand-off, never the fingerprint of the key that sealed it.
inline constexpr std::string_view kHandoffKeyId = "c011ec7000000001";
inline constexpr std::string_view kHandoffMark = "&handoff=";
inline constexpr std::string_view kHandoffVersion = "2";
inline constexpr std::size_t kMaxHandoffBytes = 32'768;
inline constexpr std::size_t kLinkSecretBytes = 32;
inline constexpr std::size_t kQidBytes = 16;
// The addressee of a hand-off question on the relay.
inline constexpr std::string_view kHandoffAddressee = "member";

class PairingChannel {
 public:
  // A channel for a "/link" device link without a hand-off part, exactly as given; none on
  // any failure.
  static std::optional<PairingChannel> generate(std::string_view link_text);
  // The base link (borrowed from `text`) and the channel a pairing link carries; none
  // unless the text is a "/link" link with a well-formed hand-off.
  static std::optional<std::pair<std::string_view, PairingChannel>> parse(std::string_view text);

  PairingChannel clone() const;

  // The base link with the hand-off part appended.
  SecretText link(std::string_view base_text) const;
  // HKDF over the P-256 agreement of the private key with the peer (SEC1, either form).
  std::optional<SecretBytes> shared_key(const SecretBytes& private_pkcs8, std::span<const std::uint8_t> peer) const;
  // The words this computer shows; none without the channel's private key.
  std::optional<std::string> mac_safety(std::string_view team_id, std::span<const std::uint8_t> recipient,
                                        std::string_view device_name) const;
  // The words the joining device shows, from its own key.
  std::optional<std::string> phone_safety(std::string_view team_id, const sync::relay_crypto::DeviceKey& own,
                                          std::string_view device_name) const;
  std::string words(const SecretBytes& shared, std::string_view team_id, std::span<const std::uint8_t> recipient,
                    std::string_view device_name) const;
  SecretBytes aad(std::string_view team_id, std::span<const std::uint8_t> recipient,
                  std::string_view device_name) const;

  // The hand-off for the trusted device whose sign key is `recipient`.
  Expected<Sealed, vault::VaultError> seal(vault::Vault& vault, std::string_view team_id,
                                           std::span<const std::uint8_t> recipient) const;
  // Posts the sealed hand-off as a question to the team's members; one already posted counts.
  questions::client::Result<void> send(const questions::client::QuestionsClient& client, std::uint64_t expires_at,
                                       const Sealed& sealed) const;

  const std::string& qid() const { return qid_; }
  const std::vector<std::uint8_t>& public_key() const { return public_key_; }
  std::string_view link_text() const { return link_text_.view(); }

 private:
  PairingChannel() = default;

  std::string qid_;
  std::vector<std::uint8_t> public_key_;
  SecretText link_text_;
  std::optional<SecretBytes> private_key_;
  SecretBytes link_secret_;
};

// For a join request with a pasted link: the joining side's words of the channel that the
// link hands over; empty when it hands over none.
sync::relay::HandoffWords handoff_words(std::string_view link_text);

// What the pairing route needs of the node's connect status.
struct NodeConnectStatus {
  std::optional<std::string> public_name;
  std::optional<node::tunnel::TunnelState::Kind> tunnel;  // none without a tunnel status
  bool hosted = false;         // a hosted connection is set up
  bool connect_route = false;  // the connect route is on
  bool running = false;
};

// The tunnel route to this computer's node through the relay, when the node can be reached so.
std::optional<sync::relay_http::TunnelRoute> pairing_route(const NodeConnectStatus& status,
                                                           std::string_view relay_origin);
// "node_" and the first label of the public name, when that is a valid node id.
std::optional<std::string> node_id_of_public_name(std::string_view public_name);

}  // namespace tovrel::relay::pairing
