// A desktop app without a display, for tests: `DesktopApp` built by its real start-up on a
// temporary HOME, with a headless window context that records repaint requests, clocks
// that the test moves, and frames run on demand. No product mode uses it.
//
// Thread-safety: the harness belongs to the test's thread, which plays the GUI thread;
// `repaint` and the clocks may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <imgui.h>

#include "app/desktop_app/app.hpp"
#include "broker/model_server/server.hpp"
#include "desktop/ui/kit/input.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "owner/flows/helper.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::testing {

// The two clocks of the app, moved by the test. Start far from zero so that no time is 0.
class ManualClocks {
 public:
  ManualClocks();
  desktop::SharedClocks clocks() const;
  // Time passes while the machine is awake: both clocks move.
  void advance(std::chrono::nanoseconds d);
  // The wall clock alone jumps to `s` (a time a test vector names).
  void set_unix_seconds(std::uint64_t s);
  // The machine sleeps: only the sleep-inclusive clock moves.
  void sleep(std::chrono::nanoseconds d);

 private:
  struct Now {
    std::atomic<std::int64_t> boot_ns;
    std::atomic<std::int64_t> mono_ns;
    std::atomic<std::uint64_t> unix_s;
  };
  std::shared_ptr<Now> now_;
};

class HeadlessContext final : public desktop::WindowContext {
 public:
  void repaint() override;
  void repaint_after(std::chrono::nanoseconds delay) override;
  desktop::FrameInput input() const override { return input_; }
  void cancel_close() override { ++close_cancels; }
  void minimize() override { ++minimizes; }
  void close() override { ++closes; }
  void raise() override { ++raises; }

  // Called by the harness before each frame.
  void begin_frame(desktop::FrameInput input);
  // The earliest delay asked for in the last frame.
  std::optional<std::chrono::nanoseconds> earliest_delay() const;
  int repaints() const { return repaints_.load(); }
  // Waits until some thread asked for a repaint after `seen` of them; false after `limit`.
  bool wait_repaint(int seen, std::chrono::milliseconds limit) const;

  int close_cancels = 0, minimizes = 0, closes = 0, raises = 0;

 private:
  mutable std::mutex mutex_;
  std::optional<std::chrono::nanoseconds> earliest_;
  desktop::FrameInput input_;
  std::atomic<int> repaints_{0};
  mutable std::condition_variable repainted_;
};

// A helper program whose answers the test scripts.
class FakeHelper final : public desktop::owner_check::HelperProgram {
 public:
  Result<std::string> auto_lock_read() override;
  Result<std::string> auto_lock_write(std::string_view policy) override;
  Result<std::string> owner_frequency_read() override;
  Result<std::string> owner_frequency_write(std::string_view frequency) override;
  Result<std::string> check() override { return std::string("ok"); }
  Result<desktop::owner_check::ClipboardWrite> clipboard_write(std::string_view value) override;
  Status clipboard_clear_if_unchanged(const desktop::owner_check::ClipboardWrite& write) override;

  // What the helper answers; an Error makes the call fail.
  std::mutex mutex;
  Result<std::string> stored_policy = std::string("never");
  std::optional<std::string> readback;  // answers a write with this instead of the sent text
  bool clipboard_works = true;
  bool clear_works = true;
  std::string clipboard;             // the "system clipboard"
  std::uint64_t change_count = 0;
  std::vector<std::string> writes;   // policies written, in order
  Result<std::string> stored_frequency = std::string("every_time");
  std::vector<std::string> frequency_writes;  // frequencies written, in order
};

// A local model server whose start script runs the fake model server on a free loopback
// port, started as soon as the manager is made.
class FakeModelHost {
 public:
  FakeModelHost();
  std::shared_ptr<broker::model_server::ModelServer> start() const;
  std::string url() const;
  // Whether something still accepts connections on the model port.
  bool answering() const;

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  broker::model_server::Layout layout_;
  broker::model_server::Host host_;
  broker::model_server::Timing timing_;
};

// A credential bridge beside a stand-in "Tovrel.app/Contents/MacOS/tovrel": it prints the
// lines given to it, then keeps what the app writes; its identity check always passes.
class FakeBridge {
 public:
  FakeBridge();
  desktop::passkey_socket::BridgeSetting setting() const;
  // The lines the next start prints.
  void lines(const std::string& text) const;
  // What the app wrote to the last start.
  std::string written() const;
  const std::filesystem::path& extension() const { return extension_; }
  const std::filesystem::path& program() const { return bridge_; }

 private:
  TempDir dir_;
  std::filesystem::path executable_, extension_, bridge_;
};

class DesktopHarness {
 public:
  explicit DesktopHarness(desktop::DesktopDeps deps = {});
  // `before_start` fills the temporary data directory (a vault list, a state file) before
  // the app starts up and reads it.
  DesktopHarness(desktop::DesktopDeps deps, const std::function<void(const std::filesystem::path& data_dir)>& before_start);
  ~DesktopHarness();

  desktop::DesktopApp& app() { return *app_; }
  HeadlessContext& ctx() { return *ctx_; }
  const std::shared_ptr<HeadlessContext>& shared_ctx() const { return ctx_; }
  ManualClocks& clocks() { return clocks_; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path data_dir() const;

  // Runs one frame's logic with the given input.
  void frame(desktop::FrameInput input = {});
  // Runs frames until `done` holds or about two seconds of real time pass (tasks finish
  // on their own threads); true when it held.
  template <class F>
  bool frames_until(F&& done) {
    for (int i = 0; i < 400; ++i) {
      frame();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Runs one whole frame of the window without a renderer (1180 by 800 points), as the
  // window shell does: the kit takes `events()`, then the logic and the drawing run.
  void ui_frame(desktop::FrameInput input = {});
  using FrameInput = desktop::FrameInput;
  void ui_frames(int n) {
    for (int i = 0; i < n; ++i) ui_frame();
  }
  // The reasons of the frames thrown away instead of being rendered, oldest first.
  const std::vector<std::string>& discarded() const { return discarded_; }
  // This frame's input, as the window's callbacks would fill it.
  desktop::ui::kit::InputEvents& events() { return events_; }
  // The widget labelled `label` in the last frame's accessibility list, or none.
  const desktop::ui::kit::AccessNode* find(std::string_view label) const;
  // Presses the widget labelled `label` (its accessible press action); false when none.
  bool press(std::string_view label);
  // Clicks the middle of the widget labelled `label` as a hand does: the pointer moves there,
  // goes down for a few frames and comes up. False when there is no such widget or its middle
  // lies outside the window.
  bool click(std::string_view label);
  // The same hand's press at `at`, in window points; the frame that takes the release is
  // left to the caller.
  void hand_press(ImVec2 at);
  // Shuts the app down now; the destructor does it otherwise.
  void exit();

 private:
  TempHome home_;
  ManualClocks clocks_;
  std::shared_ptr<HeadlessContext> ctx_ = std::make_shared<HeadlessContext>();
  std::unique_ptr<desktop::DesktopApp> app_;
  std::uint64_t frame_ = 0;
  bool exited_ = false;
  ImGuiContext* imgui_ = nullptr;
  desktop::ui::kit::InputEvents events_;
  std::vector<std::string> discarded_;
};

}  // namespace tovrel::testing
