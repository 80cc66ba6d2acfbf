// The window's view of the native helper program: the stored auto-lock policy and
// owner-check frequency, the helper's health, and the concealed clipboard. The app asks
// through this interface only (owner/flows/helper_program.hpp is the helper programs of the
// app tree); where no helper program is found the app has none and says so per feature.
//
// Thread-safety: implementations are called from background tasks and from the GUI
// thread, possibly at once; each call is one independent exchange.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tovrel::desktop::owner_check {

// The proof of one concealed clipboard write.
struct ClipboardWrite {
  std::string owner;  // the random owner token the write carried
  std::uint64_t change_count = 0;
};

inline constexpr std::size_t kClipboardMaxBytes = 65536;

class HelperProgram {
 public:
  virtual ~HelperProgram() = default;
  // The stored auto-lock policy in its text form ("never", "15m", ...).
  virtual Result<std::string> auto_lock_read() = 0;
  // Stores the policy and gives the text the helper reads back.
  virtual Result<std::string> auto_lock_write(std::string_view policy) = 0;
  // The stored owner-check frequency in its text form ("every_time", "1m", ...).
  virtual Result<std::string> owner_frequency_read() = 0;
  // Stores the frequency and gives the text the helper reads back.
  virtual Result<std::string> owner_frequency_write(std::string_view frequency) = 0;
  // The helper's state in one short text.
  virtual Result<std::string> check() = 0;
  // Writes `value` to the system clipboard marked as concealed.
  virtual Result<ClipboardWrite> clipboard_write(std::string_view value) = 0;
  // Removes the entry only while the clipboard still holds that write.
  virtual Status clipboard_clear_if_unchanged(const ClipboardWrite& write) = 0;
};

using SharedHelper = std::shared_ptr<HelperProgram>;
// Finds the helper program; none when it is not installed.
using HelperLocator = std::function<SharedHelper()>;

}  // namespace tovrel::desktop::owner_check
