#include "vault/bouncer_host.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "common/text.hpp"

namespace tovrel::vault::bouncer_host {
namespace {

constexpr std::string_view kScheme = "https://";
constexpr std::size_t kBearerRandomBytes = 32;

bool printable(char c) { return c >= 33 && c <= 126; }
bool all_printable(std::string_view text) { return std::all_of(text.begin(), text.end(), printable); }

}  // namespace

std::string_view role_text(BouncerHostRole role) { return role == BouncerHostRole::Hosting ? "hosting" : "training"; }

std::optional<std::string_view> kind_text(BouncerHostKind kind) {
  switch (kind) {
    case BouncerHostKind::OwnServer: return "own_server";
    case BouncerHostKind::Connect: return "connect";
    case BouncerHostKind::ThisMac: break;
  }
  return std::nullopt;
}

std::string normalize_url(std::string_view url) {
  std::string_view trimmed = tovrel::text::trim_white_space(url);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  return std::string(trimmed);
}

bool valid_host_url(std::string_view url) {
  if (!url.starts_with(kScheme) || url.size() > kMaxUrlBytes || !all_printable(url)) return false;
  std::string_view authority = url.substr(kScheme.size());
  if (authority.ends_with('/')) authority.remove_suffix(1);
  if (authority.find_first_of("/?#@\\") != std::string_view::npos) return false;
  const std::size_t colon = authority.rfind(':');
  const std::string_view host = colon == std::string_view::npos ? authority : authority.substr(0, colon);
  return !host.empty();
}

// This Mac: no address, no consent, no bearer. Own server: consent, a valid address and a
// bearer of 16 to 512 printable bytes. Hosted service: consent, a valid address, no bearer.
Status check_change(const BouncerHostChange& change) {
  const std::string url = change.normalized_url();
  bool ok = false;
  switch (change.kind) {
    case BouncerHostKind::ThisMac:
      ok = url.empty() && change.consent_version == 0 && !change.bearer;
      break;
    case BouncerHostKind::OwnServer:
      ok = change.consent_version == kConsentVersion && valid_host_url(url) && change.bearer &&
           change.bearer->size() >= kMinBearerBytes && change.bearer->size() <= kMaxBearerBytes &&
           all_printable(change.bearer->view());
      break;
    case BouncerHostKind::Connect:
      ok = change.consent_version == kConsentVersion && valid_host_url(url) && !change.bearer;
      break;
  }
  if (!ok) return fail(VaultErrorKind::InvalidInput);
  return {};
}

std::pair<std::string, std::string> activity_text(BouncerHostRole role, const BouncerHostChange& change) {
  std::string operation =
      role == BouncerHostRole::Hosting ? "change bouncer brain host" : "change bouncer brain trainer";
  const std::string url = change.normalized_url();
  std::string reason;
  switch (change.kind) {
    case BouncerHostKind::ThisMac: reason = "This Mac."; break;
    case BouncerHostKind::OwnServer: reason = "My server at " + url + "."; break;
    case BouncerHostKind::Connect: reason = "Tovrel Connect at " + url + "."; break;
  }
  return {std::move(operation), std::string(tovrel::text::cut_to(reason, kMaxReasonBytes))};
}

Result<SecretText> generate_bearer() {
  std::array<std::uint8_t, kBearerRandomBytes> bytes{};
  if (::getentropy(bytes.data(), bytes.size()) != 0) return fail(VaultErrorKind::Io);
  static constexpr char kHex[] = "0123456789abcdef";
  SecretText token;
  token.bytes().reserve(2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    const char pair[2] = {kHex[b >> 4], kHex[b & 0x0f]};
    token.append(std::string_view(pair, 2));
  }
  wipe(bytes.data(), bytes.size());
  return token;
}

}  // namespace tovrel::vault::bouncer_host
