/*
 * Builds the refusals whose text carries a value known only at run time. Apart from
 * invalid_params, the functions put their detail into a fixed sentence with fmt and hand it, with
 * a literal code, to WireResponse::failure. No state is kept and no argument is checked: numbers
 * are printed as given, so the caller must pass the right unit and a sensible range.
 */
#include "agent/wire_errors.hpp"

#include <fmt/format.h>

namespace tovrel::agent::wire::vocabulary {

WireResponse approval_timeout(std::uint64_t seconds) {
  return WireResponse::failure(
      "approval_timeout", fmt::format("The owner did not answer in {} seconds. Nothing ran. Call again to ask again.", seconds));
}

WireResponse too_many_requests(std::uint64_t count) {
  return WireResponse::failure(
      "too_many_requests",
      fmt::format("This agent has {} credential requests that are open or new in the last hour. Wait for the owner, "
                  "or tell the user.",
                  count));
}

// The text names both bounds as permitted values: 8 and 64 give "The length must be 8 to 64."
WireResponse length_out_of_range(std::uint32_t min, std::uint32_t max) {
  return WireResponse::failure("invalid_request", fmt::format("The length must be {} to {}.", min, max));
}

WireResponse command_timed_out(std::uint64_t seconds) {
  return WireResponse::failure("capture_refused",
                               fmt::format("The command did not end in {} seconds. Nothing was saved.", seconds));
}

WireResponse output_too_large(std::uint64_t kib) {
  return WireResponse::failure("capture_refused", fmt::format("The output is larger than {} KiB. Nothing was saved.", kib));
}

WireResponse command_failed(int exit_code) {
  return WireResponse::failure("capture_refused",
                               fmt::format("The command ended with exit code {}. Nothing was saved.", exit_code));
}

WireResponse too_few_lines(std::uint32_t lines) {
  return WireResponse::failure("capture_refused", fmt::format("The output has fewer than {} lines.", lines));
}

// The view is read only during this call, because formatting copies the label into the new
// message.
WireResponse label_not_found(std::string_view label) {
  return WireResponse::failure("capture_refused", fmt::format("No line of the output has the label \"{}\".", label));
}

WireResponse review_required(std::uint64_t item_id) {
  return WireResponse::failure(
      "review_required",
      fmt::format("The vault was restored from a backup. The owner must review the agent settings of item {} in Tovrel "
                  "(open the credential, Confirm settings) before an agent can use it.",
                  item_id));
}

WireResponse item_archived(std::uint64_t item_id) {
  return WireResponse::failure(
      "item_archived",
      fmt::format("The owner archived item {} in Tovrel. An archived credential stays in the vault, but agents cannot "
                  "use it.",
                  item_id));
}

// The message is moved in as it stands and is not a format string, so braces in it reach the agent
// unchanged.
WireResponse invalid_params(std::string message) { return WireResponse::failure("invalid_params", std::move(message)); }

}  // namespace tovrel::agent::wire::vocabulary
