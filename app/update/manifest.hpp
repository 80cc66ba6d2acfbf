// The update manifest "latest.json" that the update server publishes for the newest build,
// its checks in a fixed order with one sentence per failure, the UTC time format, and the
// identity of the running build with its label. Pure computation on text; thread-safe.
//
// On this platform the manifest names a signed ".tar.gz" of the install tree: `file` is
// "Tovrel.tar.gz" or "Tovrel-{version}.tar.gz", `arch` is Debian's architecture name,
// `minimum_macos` is the lowest Debian release (VERSION_ID), and `signature` is the
// archive's Ed25519 signature in base64 (see archive_signature.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"

namespace tovrel::desktop::update::manifest {

inline constexpr std::size_t kMaxManifestBytes = 16384;
inline constexpr std::uint64_t kMaxArchiveBytes = 1073741824;  // 1 GiB

struct TooLarge {};
struct Malformed {};
struct Invalid {
  std::string key;
};
struct NotNotarized {};
struct MacosUnknown {};
struct NeedsMacos {
  std::string minimum;
};
struct ManifestError {
  std::variant<TooLarge, Malformed, Invalid, NotNotarized, MacosUnknown, NeedsMacos> kind;
  // The sentence shown to the owner.
  std::string sentence() const;
};

struct BuildIdentity;

struct Manifest {
  std::string version;
  std::string build;
  std::string commit;
  std::string date;
  std::string file;
  std::string sha256;
  std::string minimum_macos;
  std::string signature;  // base64, 64 bytes once decoded
  std::int64_t published_at = 0;
  std::uint64_t size = 0;

  // `system_version` is the operating system's version text (surrounding white space allowed).
  static Expected<Manifest, ManifestError> parse(std::span<const std::uint8_t> bytes, std::string_view system_version);
  static Expected<Manifest, ManifestError> parse(std::string_view text, std::string_view system_version);
};

// True exactly when the manifest's version is newer than the build's; false when either
// does not parse.
bool is_newer(const Manifest& manifest, const BuildIdentity& build);

// "YYYY-MM-DDTHH:MM:SSZ" to seconds since 1970 (negative before), or nothing.
std::optional<std::int64_t> parse_utc(std::string_view text);

// 40 lower-case hexadecimal digits.
bool is_commit(std::string_view text);

struct BuildIdentity {
  std::string version;
  std::optional<std::string> commit;
  std::int64_t date = -1;  // meaningful only with a commit; negative: no date

  static BuildIdentity current();
  // From the build's own values; an unusable commit or time gives a development build.
  static BuildIdentity from(std::string_view version, std::string_view commit, std::string_view time);
  // "0.5.20 (development build)" or "0.5.20 (build 54e004d, 2026-11-12)".
  std::string label() const;
};

}  // namespace tovrel::desktop::update::manifest
