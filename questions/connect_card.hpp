// The connect card: the plaintext of a sealed question through which an iPhone of the vault
// lets a remote agent program connect to this computer as a new agent. The program names itself
// (unverified), the browser page shows a short code, and the result returns to the
// program's redirect host. The iPhone answers "allow_connect" or "deny" and signs the answer
// text; the connect digest binds the card to the asking Mac and every field of the request.
//
// The questions worker reaches these; the owner prompts, which are not built yet, will too.
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "questions/card.hpp"

namespace tovrel::questions::envelope {

inline constexpr std::string_view kAllowConnect = "allow_connect";

// The connect request the card carries.
struct CardConnect {
  std::string id;           // 1 to 64 bytes of letters, digits, "-" and "_"
  std::string client_name;  // visible text, 1 to 64 bytes
  std::string mac_name;     // visible text, 1 to 64 bytes
  std::string code;         // visible text, 1 to 16 bytes
  std::uint64_t expires_at = 0;
  std::optional<std::string> redirect_host;  // 1 to 255 bytes of printable ASCII without space

  bool valid() const;
  friend bool operator==(const CardConnect&, const CardConnect&) = default;
};

enum class ConnectChoice : std::uint8_t { AllowConnect, Deny };

struct ConnectCard {
  std::uint32_t v = 2;
  std::string kind = "connect";
  std::string qid;
  CardAsker asker;
  std::uint64_t created_at = 0;
  CardConnect connect;
  std::string digest;

  // The card of the request, its digest made from the asker's device id and the request.
  static ConnectCard make(std::string qid, std::string asker_device, std::string asker_name,
                          std::uint64_t created_at, CardConnect request);
  // Compact JSON in a wiped buffer; none for an invalid request, an asker name outside 1 to
  // 64 bytes, or a text over 32,768 bytes.
  std::optional<SecretBytes> to_plaintext() const;
};

// SHA-256 over the length-prefixed label, asker device id and request fields, the expiry,
// and the redirect host when there is one; 64 lower-case hex digits.
std::string connect_digest_hex(std::string_view asker_device, const CardConnect& request);

// The seven-line answer text of a connect question; none when a field is empty or holds a
// control character.
std::optional<std::string> connect_answer_string(std::string_view device, std::string_view team_id,
                                                 std::string_view qid, ConnectChoice choice, std::string_view digest,
                                                 std::uint64_t time);

// Whether an opened plaintext is a JSON object with "v" the integer 2 and "kind" "connect".
bool is_connect_card(std::span<const std::uint8_t> plaintext);

// The owner's sentence for where the answer returns; `redirect_host` empty when none.
std::string connect_returns_to(std::string_view redirect_host);

}  // namespace tovrel::questions::envelope
