#include "app/kinds.hpp"

#include <array>

namespace tovrel::contracts {

Result<CredentialKind> read_kind(const json::Json& value) {
  if (!value.is_string()) return fail("invalid_input", "invalid type: expected a credential kind string");
  const auto& text = value.get_ref<const std::string&>();
  if (auto kind = vault::kind_from_str(text)) return *kind;
  return fail("invalid_input", fmt::format("unknown variant `{}`, expected one of `api_key`, `login`, `ssh_key`, "
                                           "`database`, `custom`",
                                           text));
}

json::Json kind_json(CredentialKind kind) { return std::string(vault::kind_text(kind)); }

std::string_view decision_name(Decision decision) {
  switch (decision) {
    case Decision::Allow: return "Allow";
    case Decision::RequireApproval: return "RequireApproval";
    case Decision::Deny: return "Deny";
  }
  return "Deny";
}

}  // namespace tovrel::contracts

namespace tovrel::desktop::inbox {

namespace {

// Denials the owner caused, or that came from the app stopping or the vault closing.
constexpr std::array<std::string_view, 8> kQuietDenials = {
    "The vault was locked while Tovrel checked this request.",
    "The owner denied this run.",
    "The owner did not decide in",
    "Tovrel stopped before the owner decided. The run did not start.",
    "The vault was locked, or Tovrel stopped, before the run started.",
    "The owner locked the vault before a decision. The run did not start.",
    "The owner switched to another vault before a decision. The run did not start.",
    "Ended by restart: Tovrel stopped, or the vault was locked, before the owner decided. The run did not start.",
};

}  // namespace

std::string EventKey::notification_id() const {
  switch (kind) {
    case Kind::Run: return fmt::format("run-{}", n);
    case Kind::Request: return fmt::format("request-{}", n);
    case Kind::Correction: return fmt::format("correction-{}", n);
    case Kind::Activity: return fmt::format("activity-{}", n);
  }
  return fmt::format("activity-{}", n);
}

bool needs_notification(std::string_view decision, std::string_view reason) {
  if (decision != "deny") return false;
  for (std::string_view quiet : kQuietDenials) {
    if (reason.starts_with(quiet)) return false;
  }
  return true;
}

}  // namespace tovrel::desktop::inbox
