/*
 * Turns the app's error codes into failure kinds, and kinds into short names. Codes are compared
 * exactly, and one that is not listed becomes `failed` with a message to show.
 */
#include "helpers/autofill/failure.hpp"

#include "helpers/text_rules.hpp"

namespace tovrel::helpers::autofill {

ProviderFailure provider_failure(std::string_view code, std::string_view message) {
  auto is = [&](std::initializer_list<std::string_view> codes) {
    for (auto c : codes)
      if (c == code) return true;
    return false;
  };
  if (is({"not_running"})) return ProviderFailure::make(K::not_running);
  if (is({"locked", "no_vault", "vault_locked", "none_open"})) return ProviderFailure::make(K::locked);
  if (is({"cancelled", "owner_cancelled", "owner_check_failed", "denied"})) return ProviderFailure::make(K::cancelled);
  if (is({"excluded"})) return ProviderFailure::make(K::excluded);
  if (is({"not_found", "no_match"})) return ProviderFailure::make(K::not_found);
  if (is({"unsupported", "unsupported_algorithm", "unsupported_extension"}))
    return ProviderFailure::make(K::unsupported);
  if (is({"timeout"})) return ProviderFailure::make(K::timeout);
  // Only this path uses the message; a listed code such as "locked" drops it. When visible_text
  // leaves nothing, a fixed sentence takes its place, so a failure made here has text.
  std::string shown = visible_text(message, 240);
  if (shown.empty()) shown = "Tovrel could not do this.";
  return ProviderFailure::failed_with(std::move(shown));
}

std::string describe(const ProviderFailure& failure) {
  // Without a default label, a compiler that checks enum switches can report a kind added without
  // a name. The return after the switch serves a value outside the enum.
  switch (failure.kind) {
    case K::failed: return "failed(\"" + failure.message + "\")";
    case K::not_running: return "notRunning";
    case K::locked: return "locked";
    case K::cancelled: return "cancelled";
    case K::excluded: return "excluded";
    case K::not_found: return "notFound";
    case K::unsupported: return "unsupported";
    case K::timeout: return "timeout";
    case K::bridge_refused: return "bridgeRefused";
  }
  return "failed";
}

}  // namespace tovrel::helpers::autofill
