#include "connect/error.hpp"

#include <fmt/format.h>

namespace tovrel::connect {

ConnectError ConnectError::wait(std::uint64_t seconds) {
  ConnectError e(ConnectErrorKind::Wait);
  e.seconds_ = seconds;
  return e;
}

ConnectError ConnectError::refused(std::uint16_t status, std::string code) {
  ConnectError e(ConnectErrorKind::Refused);
  e.status_ = status;
  e.code_ = std::move(code);
  return e;
}

std::string ConnectError::text() const {
  switch (kind_) {
    case ConnectErrorKind::Unreachable:
      return "Tovrel Connect could not be reached. Check the internet connection and try again.";
    case ConnectErrorKind::Interrupted:
      return "The connection to Tovrel Connect broke. The step may have happened; check before you try again.";
    case ConnectErrorKind::SignInRefused: return "Tovrel Connect did not accept this Mac's sign-in.";
    case ConnectErrorKind::DeviceRemoved:
      return "Tovrel Connect says this device was removed from its account. To use the account here again, forget "
             "it on this device, then add the device from another device of the account.";
    case ConnectErrorKind::JoinPending: return "The other device has not confirmed yet.";
    case ConnectErrorKind::JoinRefused:
      return "The other device refused, or the link expired. Make a new link on the other device.";
    case ConnectErrorKind::AccountRequired: return "This needs a device of an Tovrel Connect account.";
    case ConnectErrorKind::AccountLimit: return "This account has reached a limit of Tovrel Connect.";
    case ConnectErrorKind::NotInGroup: return "That device belongs to an account outside your family or team.";
    case ConnectErrorKind::Forbidden: return "Tovrel Connect refused this step.";
    case ConnectErrorKind::NotFound: return "Tovrel Connect does not know it, or this relay has no Connect accounts.";
    case ConnectErrorKind::Conflict: return "Tovrel Connect has a different state for this. Reload and try again.";
    case ConnectErrorKind::AccountIdTaken:
      return "Tovrel Connect holds that account id already. Tovrel makes a new one; try again.";
    case ConnectErrorKind::Wait: return fmt::format("Tovrel Connect asks to wait {} seconds.", seconds_);
    case ConnectErrorKind::Refused: return fmt::format("Tovrel Connect refused this step ({} {}).", status_, code_);
    case ConnectErrorKind::InvalidValue: return "That value is not valid.";
    case ConnectErrorKind::Local: return "Tovrel could not complete this step on this Mac.";
  }
  return "Tovrel could not complete this step on this Mac.";
}

}  // namespace tovrel::connect
