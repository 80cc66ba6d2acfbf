/*
 * Carries the window's helper calls to the native helper and turns its typed results into the
 * texts, proofs and errors that the window uses. Settings are parsed before a write, so a text the
 * parser refuses never reaches the helper. Locating comes first: a helper program is built only
 * when the helper's file is found, and otherwise the window gets an empty pointer.
 */
#include "owner/flows/helper_program.hpp"

#include <fmt/format.h>

#include "native/lock_policy.hpp"

namespace tovrel::desktop::owner_check {
namespace {

using broker::approvals::owner_window::OwnerFrequency;

// Keeps both the short code, which callers can compare, and the display text, which people read.
Error error_of(const native::NativeError& error) { return Error{std::string(error.short_code()), error.display()}; }

}  // namespace

Result<std::string> NativeHelperProgram::auto_lock_read() {
  auto policy = helper_.auto_lock_read();
  if (!policy) return fail(error_of(policy.error()));
  return std::string(native::text(*policy));
}

Result<std::string> NativeHelperProgram::auto_lock_write(std::string_view policy) {
  const auto parsed = native::parse_lock_policy(policy);
  if (!parsed) return fail("invalid_argument", "The auto-lock setting is not one Tovrel knows. Nothing was saved.");
  // The helper's answer is read back and compared there; success means it stored this text.
  if (auto written = helper_.auto_lock_write(*parsed); !written) return fail(error_of(written.error()));
  return std::string(policy);
}

Result<std::string> NativeHelperProgram::owner_frequency_read() {
  auto frequency = helper_.owner_policy_read();
  if (!frequency) return fail(error_of(frequency.error()));
  return std::string(broker::approvals::owner_window::key(*frequency));
}

Result<std::string> NativeHelperProgram::owner_frequency_write(std::string_view frequency) {
  const std::optional<OwnerFrequency> parsed = broker::approvals::owner_window::parse(frequency);
  if (!parsed) return fail("invalid_argument", "The owner-check setting is not one Tovrel knows. Nothing was saved.");
  if (auto written = helper_.owner_policy_write(*parsed); !written) return fail(error_of(written.error()));
  return std::string(frequency);
}

Result<std::string> NativeHelperProgram::check() {
  auto info = helper_.ping();
  if (!info) return fail(error_of(info.error()));
  // Only the Available state prints as "available"; for each other state the text gives the
  // helper's own reason instead.
  const bool biometry = info->biometry.state == native::BiometryState::Available;
  return fmt::format("tovrel-helper {}, protocol {}, Touch ID {}", info->helper_version, info->protocol,
                     biometry ? std::string_view("available") : native::wire_text(info->biometry.why));
}

Result<ClipboardWrite> NativeHelperProgram::clipboard_write(std::string_view value) {
  // The bytes are borrowed from the caller's text, not copied here, and the length travels in the
  // span, so no terminating zero is needed.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
  auto written = helper_.clipboard_write(std::span<const std::uint8_t>(bytes, value.size()));
  if (!written) return fail(error_of(written.error()));
  return ClipboardWrite{std::move(written->owner), written->change_count};
}

Status NativeHelperProgram::clipboard_clear_if_unchanged(const ClipboardWrite& write) {
  // The change count and the owner token go together, as both come from the one write that may be
  // removed.
  if (auto cleared = helper_.clipboard_clear_if_unchanged(write.change_count, write.owner); !cleared)
    return fail(error_of(cleared.error()));
  return {};
}

std::optional<native::NativeHelper> locate_native_helpers() {
  auto helpers = native::NativeHelper::locate();
  std::error_code ec;
  // With the error code argument, a file system error counts as no helper here and does not throw.
  if (!helpers || !std::filesystem::is_regular_file(helpers->helper, ec)) return std::nullopt;
  return std::move(*helpers);
}

SharedHelper locate_helper_program() {
  auto helpers = locate_native_helpers();
  // CodeClipboard and OwnerFlows test for this empty pointer before they use a helper.
  if (!helpers) return nullptr;
  return std::make_shared<NativeHelperProgram>(std::move(*helpers));
}

}  // namespace tovrel::desktop::owner_check
