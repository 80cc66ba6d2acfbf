#include <fmt/format.h>

#include "owner/flows/owner_flows.hpp"

namespace tovrel::desktop::owner_check {

std::optional<std::string> OwnerFlows::touch_id_note() const {
  using Kind = TouchIdHelper::Kind;
  switch (touch_id_helper.kind) {
    case Kind::Works: return std::nullopt;
    // Without Touch ID on the computer the passphrase is the one way, so the note names only it.
    case Kind::NoHelper: return "Type the passphrase to confirm.";
    case Kind::Checking: return "Tovrel is checking Touch ID.";
    case Kind::Unavailable:
      return fmt::format("Touch ID is not available: {} Type the passphrase to confirm.", touch_id_helper.detail);
    case Kind::NoAnswer:
      return fmt::format("Touch ID is not available: the helper did not answer ({}). Type the passphrase to confirm.",
                         touch_id_helper.detail);
  }
  return std::nullopt;
}

}  // namespace tovrel::desktop::owner_check
