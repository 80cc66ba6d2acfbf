#include "broker/access_once/answers.hpp"

#include "common/text.hpp"

namespace tovrel::broker::access_once {

namespace owner_auth = approvals::owner_auth;
using vault::access_request::Choice;
using vault::access_request::DeviceKind;
using vault::access_request::Outcome;
using vault::access_request::Receipt;
using vault::access_request::ReceiptChoice;

std::string short_text(std::string_view text, std::size_t limit) {
  const std::string shown = vault::access_request::display_text(text);
  return std::string(text::cut_to(shown, limit));
}

Receipt receipt(const vault::access_once::AccessRecord& request, bool allow, std::string_view device_uuid,
                std::string_view device_name, DeviceKind kind) {
  Receipt r = vault::access_once::terminal_receipt(request, allow ? Outcome::AllowedOnce : Outcome::Denied);
  r.answered_by = std::string(device_uuid);
  r.device_name = short_text(device_name, 64);
  r.device_kind = kind;
  r.kind = allow ? ReceiptChoice::AllowOnce : ReceiptChoice::Deny;
  return r;
}

std::optional<std::string> local_answer(vault::Vault& vault, std::uint64_t request_id, bool allow,
                                        const std::optional<owner_auth::OwnerProof>& proof) {
  auto found = vault.query_scoped_access(request_id);
  if (!found || found->empty()) return "The request is unavailable.";
  const auto& request = found->front();

  if (allow) {
    if (!proof) return "A fresh owner check is required.";
    const owner_auth::OwnerAction mine = owner_auth::act::AllowScopedAttempt{request.digest, request_id};
    if (!(proof->action == mine)) return "The owner check was for another action. Tovrel did nothing.";
    if (proof->session != vault.epoch()) {
      return "The vault was locked after the owner check. Confirm again. Tovrel did nothing.";
    }
    if (!proof->fresh()) return "The owner check is too old. Confirm again. Tovrel did nothing.";
  }

  const Receipt r = receipt(request, allow, request.card.asker.device, request.card.asker.name, DeviceKind::Mac);
  if (!vault.commit_access_answer(request_id, allow ? Choice::AllowOnce : Choice::Deny, r, std::nullopt)) {
    return "The request was answered, expired or changed.";
  }
  return std::nullopt;
}

}  // namespace tovrel::broker::access_once
