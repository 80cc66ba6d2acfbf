// Reading everything an allowed run's child needs from the vault, all or nothing: the
// value (or placeholder) of every process variable of the run's items. Values live in wiped buffers and
// are dropped (and so wiped) on every failure.
//
// Called with the vault slot's lock held.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "broker/exec/exec.hpp"
#include "broker/proxy_per_run/events.hpp"
#include "broker/run/check.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::run {

struct RunSecrets {
  std::vector<exec::SecretEnv> environment;
  std::vector<exec::SecretEnv> masks;   // real values behind placeholders, only masked
  std::vector<proxy::ProxySecret> proxy;  // what the run proxy swaps back in, and where
  std::vector<exec::CodeEnv> codes;
};

[[nodiscard]] std::expected<RunSecrets, Refusal> read_secrets(vault::Vault& vault, const std::vector<std::uint64_t>& items,
                                                              const std::vector<std::uint64_t>& codes);

}  // namespace tovrel::broker::run
