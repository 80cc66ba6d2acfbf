// The names under which the owner's phones and watches are known on the relay. A linked
// device name carries the device's P-256 public key after a mark, so that a Mac can take the
// key back out of the relay's device lists without another channel:
//   phone: "<display part> ~<44 characters: base64url of the 33-byte compressed key>"
//   watch: "<display part> ~W<the same>"
// Both forms are at most 64 bytes. Point decompression uses this module's own field
// arithmetic; its inputs are public keys only, so it need not run in constant time.
//
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrel::questions::device_link {

inline constexpr std::size_t kPhoneNameBytes = 18;
inline constexpr std::size_t kWatchNameBytes = 17;
inline constexpr std::string_view kPhoneFallback = "iPhone";
inline constexpr std::string_view kWatchFallback = "Apple Watch";

// An unsigned 256-bit number, least significant limb first.
using Field = std::array<std::uint64_t, 4>;

// The phone form; none unless the key is 65 bytes beginning with 4 (uncompressed).
std::optional<std::string> link_device_name(std::string_view display_name, std::span<const std::uint8_t> public_key);
// The watch form, under the same condition.
std::optional<std::string> watch_link_device_name(std::string_view display_name,
                                                  std::span<const std::uint8_t> public_key);

struct SplitName {
  std::string name;
  bool watch = false;  // meaningful only with a key
  std::optional<std::vector<std::uint8_t>> key;  // the 65-byte uncompressed point
};

// The display name, the watch flag and the key of a linked name; a plain name comes back
// trimmed and without a key. Only the last mark counts, and the phone form is tried first.
SplitName split_linked_device_name(std::string_view text);
// The display name alone.
std::string shown_link_name(std::string_view text);
// The name itself when it already says "apple watch" (in any case), else the name and
// " (Apple Watch)".
std::string watch_label(std::string_view display_name);

// The trimmed text before the last mark and the decompressed key after it, or none.
std::optional<std::pair<std::string, std::vector<std::uint8_t>>> key_after_mark(std::string_view text, bool watch);
// The name trimmed, without control characters, cut before the first character that would
// pass `limit` bytes and trimmed again; `fallback` when nothing is left.
std::string cut_name(std::string_view name, std::size_t limit, std::string_view fallback);

// The uncompressed point of a 33-byte compressed P-256 point, or none when the prefix is not
// 2 or 3, X is not below the field prime, or X is not on the curve.
std::optional<std::vector<std::uint8_t>> decompress_point(std::span<const std::uint8_t> compressed);
// a * b modulo the P-256 field prime; both inputs below the prime.
Field mul_mod(const Field& a, const Field& b);

}  // namespace tovrel::questions::device_link
