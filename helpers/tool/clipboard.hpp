// The clipboard of tovrel-helper: a secret copied as text, marked so that clipboard
// managers neither keep nor show it, and cleared later only while it is still the copy of
// the same owner. On Linux a keeper process that the helper starts owns the X11 CLIPBOARD
// selection and serves it until another program takes it or a clear ends it; the change
// count is the time the holder took the selection at. Not thread-safe: one clipboard, the
// helper's main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/secret.hpp"

namespace tovrel::helpers {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Puts the text up with the owner identity; the change count after the write, or nothing.
  virtual std::optional<std::uint64_t> write(SecretBytes text, const std::string& owner) = 0;
  virtual std::uint64_t change_count() = 0;
  // The owner identity of what the clipboard holds now, if it is a copy of ours.
  virtual std::optional<std::string> owner() = 0;
  virtual void clear() = 0;
};

std::unique_ptr<Clipboard> make_x11_clipboard();

}  // namespace tovrel::helpers
