// A bridge for tests: always active, keeps what the window published and counts pumps.
#pragma once

#include <vector>

#include "platform/accessibility_bridge.hpp"

namespace tovrel::platform::testing {

class FakeAccessibilityBridge final : public AccessibilityBridge {
 public:
  bool active() const override { return true; }
  void publish(const AccessibleWindow& window) override {
    if (published.empty() || !(published.back() == window)) published.push_back(window);
  }
  void pump() override { ++pumps; }

  std::vector<AccessibleWindow> published;  // each distinct window in turn
  int pumps = 0;
};

}  // namespace tovrel::platform::testing
