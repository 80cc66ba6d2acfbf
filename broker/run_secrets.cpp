#include "broker/run_secrets.hpp"

#include <fmt/format.h>

namespace tovrel::broker::run {

namespace {

std::unexpected<Refusal> missing(std::string message) { return std::unexpected(Refusal{"missing_secret", std::move(message)}); }

}  // namespace

std::expected<RunSecrets, Refusal> read_secrets(vault::Vault& vault, const std::vector<std::uint64_t>& items,
                                                const std::vector<std::uint64_t>& codes) {
  for (const auto id : items) {
    auto extra = vault.run_extra_bindings(static_cast<std::int64_t>(id));
    if (!extra) {
      const auto& kind = extra.error().kind;
      const auto message = extra.error().message(id);
      if (std::holds_alternative<vault::run_bindings::RunBindingError::ShortLivedEnabled>(kind)) {
        return std::unexpected(Refusal{"lease_failed", message});
      }
      if (std::holds_alternative<vault::run_bindings::RunBindingError::Unusable>(kind)) {
        return std::unexpected(Refusal{"needs_field", message});
      }
      return std::unexpected(Refusal{"broker_error", message});
    }
  }
  RunSecrets out;
  if (!codes.empty()) {
    // The codes are computed from the item's TOTP setting at the start; that computation
    // is not part of this build, so a code run is refused rather than run without it.
    return missing("One-time codes cannot be given to runs by this version of Tovrel. Nothing ran.");
  }
  for (const auto id : items) {
    const auto sid = static_cast<std::int64_t>(id);
    auto conn = vault.connection();
    if (!conn || sid <= 0) return missing(fmt::format("The broker cannot read the process field of item {}.", id));
    auto binding = vault::agents::process_binding_in(**conn, sid);
    if (!binding) return missing(fmt::format("The broker cannot read the process field of item {}.", id));
    if (!*binding || (*binding)->field.empty()) {
      return missing(fmt::format("The owner must select one secret field for item {} in Tovrel.", id));
    }
    auto extra = vault.run_extra_bindings(sid);
    if (!extra) return missing(extra.error().message(id));
    std::vector<vault::agents::EnvBinding> all{**binding};
    all.insert(all.end(), extra->begin(), extra->end());
    for (const auto& b : all) {
      auto value = vault.reveal(sid, b.field);
      if (!value) return missing(fmt::format("Item {} has no value in field {}.", id, b.field));
      if (!b.delivery.is_value()) {
        // Placeholders need the run proxy, which swaps in the real value only for the
        // item's hosts; without it the real value is not handed out instead.
        return std::unexpected(Refusal{"proxy_failed", "The run proxy did not start. The command did not run."});
      }
      out.environment.push_back(exec::SecretEnv{b.env_name, value->into_zeroizing()});
    }
  }
  return out;
}

}  // namespace tovrel::broker::run
