/*
 * Builds the byte strings that devices sign for sign-in, connect, account, sharing and peer
 * statements. Each builder passes a label, the trimmed origin and its fields to joined, which puts
 * a zero byte between parts. The label comes first, so a signature for one kind of statement does
 * not fit another. Signer and checker must agree on every byte, so changing a label, the order or
 * the text of a field makes existing signatures fail. The name helpers at the end keep names fit
 * to be such fields.
 */
#include "relay/device/statements.hpp"

#include <array>

#include "common/codec.hpp"

namespace tovrel_relay::device {
namespace {

// Stands in for a missing field. canonical_name refuses this text as a name, so a name that passed
// it cannot be taken for an absent one.
constexpr std::string_view kAbsent = "-";
constexpr std::size_t kMaxNameBytes = 64;

// A field that is present but empty stays empty and does not become "-", so the two cases give
// different bytes.
std::string_view or_absent(const std::optional<std::string_view>& field) { return field ? *field : kAbsent; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Bytes joined_bytes(std::span<const ByteView> parts) {
  // One separator fewer than parts: sizes 2, 3 and 1 need 6 + 2 = 8 bytes. The empty case is split
  // off because 0 - 1 would wrap to a huge unsigned size.
  std::size_t size = parts.empty() ? 0 : parts.size() - 1;
  for (ByteView part : parts) size += part.size();
  Bytes out;
  out.reserve(size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(0);
    out.insert(out.end(), parts[i].begin(), parts[i].end());
  }
  return out;
}

Bytes joined(std::initializer_list<std::string_view> parts) {
  std::vector<ByteView> views;
  // The views only point at the callers' text, which must live until joined_bytes has copied it.
  views.reserve(parts.size());
  for (std::string_view part : parts) views.push_back(tovrel::codec::as_bytes(part));
  return joined_bytes(views);
}

// Lets "relay//" and "relay" give the same statement. An origin of slashes alone becomes empty.
std::string_view trimmed_origin(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return origin;
}

Bytes sign_in_message(std::string_view origin, std::string_view team_id, std::string_view device_key,
                      std::string_view nonce) {
  return joined({"tovrel-relay sign-in v1", trimmed_origin(origin), team_id, device_key, nonce});
}

Bytes connect_message(std::string_view origin, std::string_view device_key) {
  return joined({"tovrel-relay connect v1", trimmed_origin(origin), device_key});
}

// Has the label of the connect statement but five parts in place of three, so neither signature
// serves for the other.
Bytes connect_recovery_message(std::string_view origin, std::string_view device_key, std::string_view challenge) {
  return joined({"tovrel-relay connect v1", trimmed_origin(origin), device_key, "recovery", challenge});
}

Bytes account_message(std::string_view origin, std::string_view device_key, std::string_view recovery_key) {
  return joined({"tovrel-connect account v1", trimmed_origin(origin), device_key, recovery_key});
}

Bytes account_sign_in_message(std::string_view origin, std::string_view account_id, std::string_view device_key,
                              std::string_view nonce) {
  return joined({"tovrel-connect sign-in v1", trimmed_origin(origin), account_id, device_key, nonce});
}

Bytes account_recover_message(std::string_view origin, std::string_view account_id, std::string_view new_device_key,
                              std::string_view new_recovery_key) {
  return joined({"tovrel-connect recover v1", trimmed_origin(origin), account_id, new_device_key, new_recovery_key});
}

Bytes account_join_message(std::string_view origin, std::string_view account_id, std::string_view link_hash,
                           std::string_view device_key, std::string_view device_name) {
  // The device name goes in as given. A zero byte in it would read as a separator; a name from
  // canonical_name has none.
  return joined({"tovrel-connect join v1", trimmed_origin(origin), account_id, link_hash, device_key, device_name});
}

Bytes account_join_cancel_message(std::string_view origin, std::string_view account_id, std::string_view link_hash,
                                  std::string_view device_key) {
  return joined({"tovrel-connect join-cancel v1", trimmed_origin(origin), account_id, link_hash, device_key});
}

Bytes account_recovery_rotate_message(std::string_view origin, std::string_view account_id,
                                      std::string_view signer_key_b64, std::string_view previous_recovery_key,
                                      std::string_view new_recovery_key) {
  // The old key stands before the new one, so swapping them gives a different statement.
  return joined({"tovrel-connect recovery-rotate v1", trimmed_origin(origin), account_id, signer_key_b64,
                 previous_recovery_key, new_recovery_key});
}

Bytes account_list_message(std::string_view origin, const ListStatement& e) {
  // The version is signed as decimal text: 12 becomes the two bytes "12".
  const std::string version = std::to_string(e.version);
  // Absent optional fields still take their place, so the statement has ten parts whichever
  // operation it describes and no field can slide into its neighbour's position.
  return joined({"tovrel-connect device-list v1", trimmed_origin(origin), e.account_id, version,
                 or_absent(e.previous_hash), e.operation, e.entry_key_b64, or_absent(e.link_hash),
                 or_absent(e.device_name), e.signer_key_b64});
}

Bytes share_list_message(std::string_view origin, const ShareStatement& e) {
  const std::string version = std::to_string(e.version);
  // The previous hash is required here, unlike in the device list, so it is used without the
  // absent mark.
  return joined({"tovrel-connect share-list v1", trimmed_origin(origin), e.account_id, version, e.previous_hash,
                 e.operation, or_absent(e.peer_account), or_absent(e.peer_root_b64), or_absent(e.team_id),
                 e.signer_key_b64});
}

Bytes peer_join_message(std::string_view origin, std::string_view joined_account, std::string_view link_hash,
                        std::string_view joining_account, std::string_view joining_root_b64,
                        std::string_view signer_key_b64) {
  return joined({"tovrel-connect peer-join v1", trimmed_origin(origin), joined_account, link_hash, joining_account,
                 joining_root_b64, signer_key_b64});
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up are negative and would all pass as below 0x20,
    // making every non-ASCII name look like a control.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // The C1 controls U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::optional<std::string> canonical_name(std::string_view name) {
  while (!name.empty() && is_blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
  // Runs after trimming, so a tab at either end is dropped while one inside refuses the name. The
  // limit counts bytes: 32 two-byte letters fill it.
  if (name.empty() || name.size() > kMaxNameBytes || name == kAbsent || has_control(name)) return std::nullopt;
  return std::string(name);
}

std::string name_format_sentence(std::string_view what) {
  // The 64 here is plain text, so it must be changed together with kMaxNameBytes.
  return "The " + std::string(what) + " is 1 to 64 bytes with no control character, and not \u201c-\u201d.";
}

}  // namespace tovrel_relay::device
