/*
 * Reads a credential kind from JSON, reporting every bad value as an `invalid_input` error, and
 * gives decisions their fixed names.
 */
#include "app/kinds.hpp"

namespace tovrel::contracts {

Result<CredentialKind> read_kind(const json::Json& value) {
  if (!value.is_string()) return fail("invalid_input", "invalid type: expected a credential kind string");
  // `get_ref` demands a stored string, so the type check above must come first.
  const auto& text = value.get_ref<const std::string&>();
  if (auto kind = vault::kind_from_str(text)) return *kind;
  return fail("invalid_input", fmt::format("unknown variant `{}`, expected one of `api_key`, `login`, `ssh_key`, "
                                           "`database`, `custom`",
                                           text));
}

std::string_view decision_name(Decision decision) {
  switch (decision) {
    case Decision::Allow: return "Allow";
    case Decision::RequireApproval: return "RequireApproval";
    case Decision::Deny: return "Deny";
  }
  // Only a value outside the enumerators gets here; it reads as a denial.
  return "Deny";
}

}  // namespace tovrel::contracts
