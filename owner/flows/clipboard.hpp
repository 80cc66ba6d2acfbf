// The code clipboard: a secret copied in the window goes to the system clipboard marked as
// concealed, and is taken back after its time or as soon as the vault it came from locks
// or changes, but only while the clipboard still holds that copy. All writes and clears go
// through the helper program, which decides whether the clipboard is unchanged.
//
// Thread-safety: used on the GUI thread only; helper calls block for one exchange.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/boot_clock.hpp"
#include "common/secret.hpp"
#include "owner/flows/helper.hpp"

namespace tovrel::desktop::clipboard {

using owner_check::ClipboardWrite;
using Copied = ClipboardWrite;
using MonoTime = std::chrono::steady_clock::time_point;
using Epoch = std::array<std::uint8_t, 32>;

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // The proof of the write, or none when it failed.
  virtual std::optional<Copied> write_concealed(std::string_view value) = 0;
  // True when the clear could not be carried out; false when it was (removed, or left
  // alone because the clipboard changed).
  virtual bool clear_if_unchanged(const Copied& copied) = 0;
};

// The pasteboard over the helper program.
class SystemPasteboard final : public Pasteboard {
 public:
  explicit SystemPasteboard(owner_check::SharedHelper helper) : helper_(std::move(helper)) {}
  std::optional<Copied> write_concealed(std::string_view value) override;
  bool clear_if_unchanged(const Copied& copied) override;

 private:
  owner_check::SharedHelper helper_;
};

struct PendingClear {
  Copied copied;
  std::optional<SecretText> value;  // wiped at the clear; absent while a failed clear retries
  MonoTime deadline;
  Epoch epoch{};
};

class CodeClipboard {
 public:
  // `locate` finds the helper when the first copy needs a pasteboard.
  explicit CodeClipboard(owner_check::HelperLocator locate = {}) : locate_(std::move(locate)) {}
  // A clipboard over a given pasteboard (tests).
  explicit CodeClipboard(std::unique_ptr<Pasteboard> pasteboard) : pasteboard_(std::move(pasteboard)) {}

  // Copies `value` for `seconds`; the seconds on success, none on failure (value wiped).
  std::optional<std::uint64_t> copy_for(SecretText value, std::uint64_t seconds, const Epoch& epoch, MonoTime now);
  // Clears the tracked copy now, if there is one.
  void clear_now();

  const std::optional<PendingClear>& pending() const { return pending_; }

 private:
  owner_check::HelperLocator locate_;
  std::unique_ptr<Pasteboard> pasteboard_;
  std::optional<PendingClear> pending_;
};

}  // namespace tovrel::desktop::clipboard
