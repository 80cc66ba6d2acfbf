// The X clipboard of a test's display holding a text, as a person's copy leaves it: xclip
// keeps the selection while it runs in the foreground (-quiet), and drops it when the object
// ends. Test use only.
//
// Thread-safety: the test's thread only.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tests/support/child_process.hpp"
#include "tests/support/owner_line.hpp"
#include "tests/support/process.hpp"

namespace tovrel::testing {

class XClipboard {
 public:
  // Puts `text` on the clipboard of the display in DISPLAY.
  explicit XClipboard(std::string_view text) : xclip_("/usr/bin/xclip", {"-selection", "clipboard", "-quiet"}) {
    if (!xclip_.write(text)) return;
    xclip_.close_input();
    const std::string start(text.substr(0, 8));
    ready_ = eventually(
        [&] { return run_process("/usr/bin/xclip", {"-selection", "clipboard", "-o"}).out.starts_with(start); },
        std::chrono::seconds(10));
  }
  XClipboard(const XClipboard&) = delete;
  XClipboard& operator=(const XClipboard&) = delete;

  // Whether a reader of the clipboard gets the text.
  bool ready() const { return ready_; }

 private:
  ChildProcess xclip_;
  bool ready_ = false;
};

}  // namespace tovrel::testing
