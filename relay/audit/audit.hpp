// The audit writer of one store: writes one row to the store's `audit` table inside the
// caller's transaction, with every secret the writer knows masked out of the detail.
// Not thread-safe for registering secrets; writing only reads them (callers hold the
// store's mutex while they write).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/secret.hpp"
#include "common/sqlite.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/ids/ids.hpp"

namespace tovrel_relay::server::audit {

class Audit {
 public:
  Audit() = default;
  Audit(const Audit&) = delete;
  Audit& operator=(const Audit&) = delete;
  Audit(Audit&&) = default;
  Audit& operator=(Audit&&) = default;

  // A secret that must never reach an audit row; it is masked wherever it appears.
  void add_secret(std::string_view secret);

  // Inserts one row; the detail is written as compact JSON with its keys sorted.
  error::RelayResult<ids::AuditId> write_on(tovrel::sql::Connection& conn, std::uint64_t at, std::string_view actor,
                                            std::string_view action, std::optional<ids::RunId> run,
                                            const tovrel::json::Json& detail) const;

 private:
  std::vector<tovrel::SecretText> secrets_;
};

}  // namespace tovrel_relay::server::audit
