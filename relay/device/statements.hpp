// The exact bytes every device statement is made of. A statement is a versioned label and
// its fields, joined with one 0x00 byte between consecutive parts; the first field is the
// relay's origin without trailing "/". Numbers are decimal, an absent field is "-". Keys
// are passed as the text the client sent, never re-encoded. The clients build the same
// bytes, so each layout here is a wire format.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/device/keys.hpp"

namespace tovrel_relay::device {

// The 0x00 join of the parts, built in one allocation.
Bytes joined_bytes(std::span<const ByteView> parts);
Bytes joined(std::initializer_list<std::string_view> parts);
// The origin with every trailing "/" removed.
std::string_view trimmed_origin(std::string_view origin);

// The entry of a device list or a share list in the order its statement signs it.
struct ListStatement {
  std::string_view account_id;
  std::uint64_t version = 0;
  std::optional<std::string_view> previous_hash;
  std::string_view operation;
  std::string_view entry_key_b64;
  std::optional<std::string_view> link_hash;
  std::optional<std::string_view> device_name;
  std::string_view signer_key_b64;
};

struct ShareStatement {
  std::string_view account_id;
  std::uint64_t version = 0;
  std::string_view previous_hash;
  std::string_view operation;
  std::optional<std::string_view> peer_account;
  std::optional<std::string_view> peer_root_b64;
  std::optional<std::string_view> team_id;
  std::string_view signer_key_b64;
};

Bytes sign_in_message(std::string_view origin, std::string_view team_id, std::string_view device_key,
                      std::string_view nonce);
Bytes connect_message(std::string_view origin, std::string_view device_key);
Bytes connect_recovery_message(std::string_view origin, std::string_view device_key, std::string_view challenge);
Bytes account_message(std::string_view origin, std::string_view device_key, std::string_view recovery_key);
Bytes account_sign_in_message(std::string_view origin, std::string_view account_id, std::string_view device_key,
                              std::string_view nonce);
Bytes account_recover_message(std::string_view origin, std::string_view account_id, std::string_view new_device_key,
                              std::string_view new_recovery_key);
Bytes account_join_message(std::string_view origin, std::string_view account_id, std::string_view link_hash,
                           std::string_view device_key, std::string_view device_name);
Bytes account_join_cancel_message(std::string_view origin, std::string_view account_id, std::string_view link_hash,
                                  std::string_view device_key);
Bytes account_recovery_rotate_message(std::string_view origin, std::string_view account_id,
                                      std::string_view signer_key_b64, std::string_view previous_recovery_key,
                                      std::string_view new_recovery_key);
Bytes account_list_message(std::string_view origin, const ListStatement& entry);
Bytes share_list_message(std::string_view origin, const ShareStatement& entry);
Bytes peer_join_message(std::string_view origin, std::string_view joined_account, std::string_view link_hash,
                        std::string_view joining_account, std::string_view joining_root_b64,
                        std::string_view signer_key_b64);

// A device or account name without its outer whitespace when it is 1 to 64 bytes, not "-",
// and free of control characters; none otherwise.
std::optional<std::string> canonical_name(std::string_view name);
// Whether the text holds a character below U+0020, or one from U+007F to U+009F.
bool has_control(std::string_view text);
// The sentence callers give for a name `canonical_name` refuses ("name", "device name").
std::string name_format_sentence(std::string_view what);

}  // namespace tovrel_relay::device
