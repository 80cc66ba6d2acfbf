// The window's helper program on this machine: `HelperProgram` over the helper programs of
// the running app tree (tovrel-helper for the clipboard and its health, the Keychain helper
// app for the stored policies). Each call starts one helper child and reaps it.
//
// Thread-safety: any thread may call; calls share nothing.
#pragma once

#include "native/native_helper.hpp"
#include "owner/flows/helper.hpp"

namespace tovrel::desktop::owner_check {

class NativeHelperProgram final : public HelperProgram {
 public:
  explicit NativeHelperProgram(native::NativeHelper helper) : helper_(std::move(helper)) {}

  Result<std::string> auto_lock_read() override;
  Result<std::string> auto_lock_write(std::string_view policy) override;
  Result<std::string> owner_frequency_read() override;
  Result<std::string> owner_frequency_write(std::string_view frequency) override;
  Result<std::string> check() override;
  Result<ClipboardWrite> clipboard_write(std::string_view value) override;
  Status clipboard_clear_if_unchanged(const ClipboardWrite& write) override;

  const native::NativeHelper& native() const { return helper_; }

 private:
  native::NativeHelper helper_;
};

// The helper programs beside the running program; none when tovrel-helper is not there.
std::optional<native::NativeHelper> locate_native_helpers();
// The window's helper program over them; none when they are not there.
SharedHelper locate_helper_program();

}  // namespace tovrel::desktop::owner_check
