/*
 * Gathers what a run's child gets from the vault: real values, placeholders with their masks and
 * proxy entries, and callbacks that compute one-time codes. It works in three passes: a check of
 * each item's extra bindings, then the codes, then the items again, this time revealing their
 * values. Results collect in one local RunSecrets, so a refusal at any point returns just a code
 * and a message and drops what was read so far.
 */
#include "broker/run/secrets.hpp"

#include <fmt/format.h>

#include <memory>

#include "broker/proxy_per_run/swap.hpp"
#include "broker/run/codes.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/agent_records/run_bindings.hpp"
#include "vault/declarations/policy.hpp"
#include "vault/records_usage/stored_action_kind.hpp"
#include "vault/records_usage/usage.hpp"
#include "vault/records_usage/usage_text.hpp"
#include "vault/items_store/totp.hpp"

namespace tovrel::broker::run {

namespace {

std::unexpected<Refusal> missing(std::string message) { return std::unexpected(Refusal{"missing_secret", std::move(message)}); }

}  // namespace

std::expected<RunSecrets, Refusal> read_secrets(vault::Vault& vault, const std::vector<std::uint64_t>& items,
                                                const std::vector<std::uint64_t>& codes) {
  // This pass reveals no value and settles the refusal code: a short-lived item gives
  // lease_failed, an unusable binding needs_field, anything else broker_error. The same call
  // further down reports its failures as missing_secret, so without this pass the caller could not
  // tell these cases apart.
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
  for (const auto id : codes) {
    const auto sid = static_cast<std::int64_t>(id);
    auto field = vault.code_field(sid);
    // The outer result fails when the lookup does; the inner one is empty when the item has no
    // such field. Both must be tested before the double dereference below.
    if (!field) return missing("The one-time password detail is ambiguous.");
    if (!*field) return missing("This item has no one-time password detail.");
    auto value = vault.reveal(sid, **field);
    if (!value) return missing("The one-time password setting is invalid.");
    auto totp = vault::otp::Totp::parse(value->view());
    if (!totp) return missing("The one-time password setting is invalid.");
    const auto period = totp->period;
    // The callback outlives this function, so it owns the parsed setting through a shared pointer.
    // The period is read beforehand because totp is moved from here.
    auto shared = std::make_shared<const vault::otp::Totp>(std::move(*totp));
    out.codes.push_back(exec::CodeEnv{code_variable(id), period, [shared](std::uint64_t t) {
                                        return std::optional<SecretText>(code_at(*shared, t));
                                      }});
  }
  for (const auto id : items) {
    const auto sid = static_cast<std::int64_t>(id);
    auto conn = vault.connection();
    // Ids are unsigned here but signed in the vault calls: 2^63 or more turns negative in the
    // cast, so this test refuses it along with 0.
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
      // A value binding puts the real value straight into the environment and adds no mask or
      // proxy entry.
      if (b.delivery.is_value()) {
        out.environment.push_back(exec::SecretEnv{b.env_name, value->into_zeroizing()});
        continue;
      }
      auto placeholder = proxy::swap::mint_placeholder(value->view());
      if (!placeholder) {
        return missing(fmt::format(
            "The value of item {} is too short for a placeholder. The owner can use the real value mode for {}.", id,
            b.env_name));
      }
      std::vector<proxy::HostRule> rules;
      for (const auto& text : *b.delivery.hosts()) {
        const auto host = vault::agents::parse_placeholder_host(text);
        if (!host) return missing(fmt::format("Item {} has a host that is not valid.", id));
        rules.push_back(proxy::HostRule{host->host, host->port});
      }
      // For this binding the child's environment holds just the placeholder. The real value goes
      // to masks and proxy under the same variable name, and the proxy entry needs the identical
      // placeholder to know what to replace.
      SecretText real = value->into_zeroizing();
      out.environment.push_back(exec::SecretEnv{b.env_name, SecretText(std::string_view(*placeholder))});
      out.masks.push_back(exec::SecretEnv{b.env_name, real.clone()});
      out.proxy.push_back(proxy::ProxySecret{b.env_name, *placeholder, SecretBytes(real.view()), std::move(rules)});
    }
  }
  return out;
}

}  // namespace tovrel::broker::run
