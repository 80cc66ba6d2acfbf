// A bridge for tests: always active, keeps what the window published and counts pumps.
#pragma once

#include <utility>
#include <vector>

#include "platform/accessibility_bridge.hpp"

namespace tovrel::platform::testing {

class FakeAccessibilityBridge final : public AccessibilityBridge {
 public:
  using AccessibilityBridge::publish;
  bool active() const override { return true; }
  void publish(const std::vector<AccessibleWindow>& windows) override {
    windows_now = windows;
    if (windows.empty()) return;
    if (published.empty() || !(published.back() == windows.front())) published.push_back(windows.front());
  }
  void pump() override { ++pumps; }
  std::vector<AccessiblePress> take_presses() override { return std::exchange(presses, {}); }

  std::vector<AccessibleWindow> published;  // each distinct main window in turn
  std::vector<AccessibleWindow> windows_now;  // every window of the last publish
  std::vector<AccessiblePress> presses;  // what a test's reader pressed, taken by the window
  int pumps = 0;
};

}  // namespace tovrel::platform::testing
