// The native side of the floating owner-prompt window: at most one small window above all
// others, not taking the focus when it opens, with its own toolkit context (its own focus
// chain and accessibility list). The screens ask for it in every frame they want it; a
// frame that does not ask closes it. A platform that cannot make such a window has no
// backend, and the screens then use their fallback in the main window.
//
// Thread-safety: GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "desktop/ui/app_host.hpp"
#include "platform/accessibility_bridge.hpp"

namespace tovrel::desktop {

class FloatingBackend {
 public:
  virtual ~FloatingBackend() = default;
  // Opens the window of `spec.identity` (closing another one first) and makes its toolkit
  // context current with a frame begun; false when the window cannot be made.
  virtual bool begin_frame(const ui::FloatingSpec& spec) = 0;
  // Ends and shows the frame begun by `begin_frame`, then makes the main context current.
  virtual void end_frame() = 0;
  // Closes the open window, if any.
  virtual void close() = 0;
  // The monitor's size in points; none while unknown.
  virtual std::optional<std::pair<float, float>> monitor_size() const { return std::nullopt; }
  // The open window's accessibility list as its last frame drew it; none while closed.
  virtual std::optional<platform::AccessibleWindow> accessible() const { return std::nullopt; }
  // A reader pressed the widget `id` of the open window: it acts as clicked in the window's
  // next frame.
  virtual void press(std::uint64_t /*id*/) {}
};

using FloatingFactory = std::function<std::unique_ptr<FloatingBackend>()>;

class FloatingPrompt {
 public:
  explicit FloatingPrompt(std::unique_ptr<FloatingBackend> backend) : backend_(std::move(backend)) {}
  FloatingPrompt(const FloatingPrompt&) = delete;
  FloatingPrompt& operator=(const FloatingPrompt&) = delete;
  ~FloatingPrompt();

  // Draws `body` in the window for this frame; false (nothing drawn) without a window.
  bool draw(const ui::FloatingSpec& spec, const std::function<void()>& body);
  // After the frame's drawing: a window that no one asked for in this frame closes.
  void end_of_frame();
  std::optional<std::pair<float, float>> monitor_size() const;
  // The open window's accessibility list; none while no window is open.
  std::optional<platform::AccessibleWindow> accessible() const;
  // A reader's press of a widget of the open window.
  void press(std::uint64_t id);

 private:
  std::unique_ptr<FloatingBackend> backend_;
  bool asked_ = false;
  bool open_ = false;
};

}  // namespace tovrel::desktop
