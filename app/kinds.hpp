// Small value types that several parts of the app share: the credential kind with its wire
// names and the texts of contracts. The key of an inbox event lives with the notifications
// (native/inbox_event.hpp), the decision outcome with the owner model
// (owner/model/decision.hpp). Plain values; thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/json.hpp"
#include "native/inbox_event.hpp"
#include "owner/model/decision.hpp"
#include "vault/types.hpp"

namespace tovrel::contracts {

// "api_key", "login", "ssh_key", "database", "custom": the vault's own kind.
using CredentialKind = vault::CredentialKind;

// The kind named exactly by a JSON string; any other value is an error naming it.
Result<CredentialKind> read_kind(const json::Json& value);

// A text of a contract, shown as it is.
template <class Tag>
struct ContractText {
  std::string text;
  friend bool operator==(const ContractText&, const ContractText&) = default;
};
using ClauseText = ContractText<struct ClauseTag>;
using DiagnosticText = ContractText<struct DiagnosticTag>;
using EntityId = ContractText<struct EntityIdTag>;
using ItemLabel = ContractText<struct ItemLabelTag>;
using NoteText = ContractText<struct NoteTag>;
using ParameterText = ContractText<struct ParameterTag>;
using RuleText = ContractText<struct RuleTag>;
using TimeZoneId = ContractText<struct TimeZoneTag>;

// "Allow", "RequireApproval" or "Deny".
std::string_view decision_name(Decision decision);

}  // namespace tovrel::contracts

template <class Tag>
struct fmt::formatter<tovrel::contracts::ContractText<Tag>> : fmt::formatter<std::string_view> {
  auto format(const tovrel::contracts::ContractText<Tag>& t, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.text, ctx);
  }
};
