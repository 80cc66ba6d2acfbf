// The window shell: one GLFW window with an OpenGL 3 context, Dear ImGui over it, and the
// desktop app driven through its slots. Frames run on input, on a wake-up from another
// thread (glfwPostEmptyEvent) or when a delay that a frame asked for runs out; otherwise
// the GUI thread sleeps in glfwWaitEvents.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/desktop_app/app.hpp"
#include "app/desktop_app/display_lost.hpp"
#include "app/desktop_app/floating_prompt.hpp"
#include "node/embedded/embedded.hpp"
#include "desktop/ui/kit/accessible_window.hpp"
#include "desktop/ui/kit/app_icon.hpp"
#include "desktop/ui/kit/input.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/kit/zeroing_allocator.hpp"
#include "app/desktop_app/shell.hpp"
#include "app/desktop_app/updater_slot.hpp"
#include "app/desktop_app/vault_registry.hpp"
#include "app/desktop_app/window_input.hpp"
#include "broker/decision_log/decision_log.hpp"
#include "owner/flows/helper_program.hpp"
#include "platform/accessibility_bridge.hpp"
#include "platform/stop_signals.hpp"
#include "sync/relay_http/cancel.hpp"
#include "sync/work_files.hpp"

namespace tovrel::desktop {
namespace {

// The class the launcher's entry names (StartupWMClass=Tovrel), so that the desktop groups
// every window of the app under that entry. Given before each window is created.
void name_windows() {
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "Tovrel");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "tovrel");
}

// The same drawing as the launcher's icon, at the sizes task bars and switchers pick from.
void set_app_icon(GLFWwindow* window) {
  constexpr std::array<int, 5> kSizes = {16, 32, 48, 64, 128};
  std::array<std::vector<std::uint8_t>, kSizes.size()> pixels;
  std::array<GLFWimage, kSizes.size()> images{};
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    pixels[i] = ui::kit::paint_app_icon(kSizes[i]);
    images[i] = GLFWimage{kSizes[i], kSizes[i], pixels[i].data()};
  }
  glfwSetWindowIcon(window, static_cast<int>(images.size()), images.data());
}

class GlfwContext final : public WindowContext {
 public:
  explicit GlfwContext(GLFWwindow* window) : window_(window) {}

  void repaint() override {
    woken_.store(true);
    glfwPostEmptyEvent();  // thread-safe by GLFW's contract
  }
  void repaint_after(std::chrono::nanoseconds delay) override {
    const auto at = std::chrono::steady_clock::now() + delay;
    if (!deadline_ || at < *deadline_) deadline_ = at;
  }
  FrameInput input() const override { return frame_; }
  void cancel_close() override { glfwSetWindowShouldClose(window_, GLFW_FALSE); }
  void minimize() override { glfwIconifyWindow(window_); }
  void close() override { glfwSetWindowShouldClose(window_, GLFW_TRUE); }

  // Sleeps until input, a wake-up or the earliest asked-for deadline.
  void wait() {
    if (woken_.exchange(false)) {
      glfwPollEvents();
      return;
    }
    if (deadline_) {
      const auto left = *deadline_ - std::chrono::steady_clock::now();
      if (left > std::chrono::nanoseconds(0)) glfwWaitEventsTimeout(std::chrono::duration<double>(left).count());
      else glfwPollEvents();
    } else {
      glfwWaitEvents();
    }
  }
  void begin_frame(std::uint64_t frame) {
    // This frame answers every wake-up asked for so far; one asked for while it runs sets
    // the flag again, so the next wait does not sleep through it.
    woken_.store(false);
    deadline_.reset();
    const InputFlags& f = window_input.flags;
    frame_ = FrameInput{f.owner_input, frame, f.close_requested, f.focus_lost, f.pointer_pressed, f.escape_or_tab};
    window_input.flags = InputFlags{};
  }

  // The display size, scale and time step of the frame, as ImGui's GLFW backend sets them;
  // input reaches ImGui only through the kit's event list.
  void prepare_io(GLFWwindow* window) {
    ImGuiIO& io = ImGui::GetIO();
    int w = 0, h = 0, fw = 0, fh = 0;
    glfwGetWindowSize(window, &w, &h);
    glfwGetFramebufferSize(window, &fw, &fh);
    io.DisplaySize = ImVec2(static_cast<float>(w), static_cast<float>(h));
    if (w > 0 && h > 0) io.DisplayFramebufferScale = ImVec2(static_cast<float>(fw) / w, static_cast<float>(fh) / h);
    const double now = glfwGetTime();
    io.DeltaTime = last_time_ > 0 ? static_cast<float>(std::max(now - last_time_, 1e-4)) : 1.0f / 60.0f;
    last_time_ = now;
    frame_.focused = glfwGetWindowAttrib(window, GLFW_FOCUSED) != 0;
    frame_.minimized = glfwGetWindowAttrib(window, GLFW_ICONIFIED) != 0;
  }
  void request_attention() override { glfwRequestWindowAttention(window_); }
  void raise() override {
    glfwShowWindow(window_);
    glfwFocusWindow(window_);
  }

  // The commands of the toolbar strips. GLFW has no native window drag, so the shell moves
  // the window itself while the primary button stays down; the pointer keeps reaching the
  // window meanwhile, as X delivers it to the window that took the press.
  ui::kit::WindowCommands window_commands() {
    return {[this] {
              // The kit asks once the pointer moved past the drag threshold; the grip is
              // where the button went down.
              const ImVec2 at = ImGui::GetIO().MouseClickedPos[0];
              grip_ = {at.x, at.y};
            },
            [this](bool on) { on ? glfwMaximizeWindow(window_) : glfwRestoreWindow(window_); },
            [this] { return glfwGetWindowAttrib(window_, GLFW_MAXIMIZED) != 0; }};
  }
  // Keeps the point of the window that was gripped under the pointer; once per frame.
  void follow_drag() {
    if (!grip_) return;
    if (glfwGetMouseButton(window_, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) {
      grip_.reset();
      return;
    }
    double x = 0, y = 0;
    glfwGetCursorPos(window_, &x, &y);
    const int dx = static_cast<int>(std::lround(x - grip_->first)), dy = static_cast<int>(std::lround(y - grip_->second));
    if (dx == 0 && dy == 0) return;
    int left = 0, top = 0;
    glfwGetWindowPos(window_, &left, &top);
    glfwSetWindowPos(window_, left + dx, top + dy);
  }

  WindowInput window_input;

 private:
  double last_time_ = 0;
  std::optional<std::pair<double, double>> grip_;  // where the window was gripped, in window points
  GLFWwindow* window_;
  std::atomic<bool> woken_{false};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  FrameInput frame_;
};

// The floating owner prompt as a second GLFW window: always on top, not focused when it
// shows, sharing the main window's GL objects, with its own ImGui context and kit state.
class GlfwFloating final : public FloatingBackend {
 public:
  explicit GlfwFloating(GLFWwindow* main) : main_(main) {}
  ~GlfwFloating() override { close(); }

  bool begin_frame(const ui::FloatingSpec& spec) override {
    if (window_ && identity_ != spec.identity) close();
    if (!window_ && !open(spec)) return false;
    saved_ = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(imgui_);
    glfwMakeContextCurrent(window_);
    ctx_->begin_frame(++frame_);
    ImGui_ImplOpenGL3_NewFrame();
    ctx_->prepare_io(window_);
    ui::kit::feed(ctx_->window_input.events);
    // A reader's press acts in this frame, as a click would.
    for (const std::uint64_t id : std::exchange(presses_, {})) ui::kit::press(id);
    ImGui::NewFrame();
    ui::kit::begin_frame();
    return true;
  }

  void end_frame() override {
    ui::kit::end_frame();
    ui::kit::WindowPlace place;
    glfwGetWindowPos(window_, &place.x, &place.y);
    glfwGetWindowSize(window_, &place.width, &place.height);
    place.active = glfwGetWindowAttrib(window_, GLFW_FOCUSED) != 0;
    accessible_ = ui::kit::accessible_window("Tovrel", place);
    (void)ui::kit::take_repaint_request();  // the main frame asks for its own repaints
    (void)ui::kit::take_discard_request();
    ImGui::Render();
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window_);
    ImGui::SetCurrentContext(saved_);
    glfwMakeContextCurrent(main_);
  }

  void close() override {
    accessible_.reset();
    presses_.clear();
    if (!window_) return;
    ImGuiContext* saved = ImGui::GetCurrentContext();
    ImGuiContext* own = std::exchange(imgui_, nullptr);
    ImGui::SetCurrentContext(own);
    glfwMakeContextCurrent(window_);
    ImGui_ImplOpenGL3_Shutdown();
    ui::kit::shutdown();
    ImGui::DestroyContext(own);
    ImGui::SetCurrentContext(saved == own ? nullptr : saved);
    glfwMakeContextCurrent(main_);
    glfwSetWindowUserPointer(window_, nullptr);
    glfwDestroyWindow(window_);
    window_ = nullptr;
    ctx_.reset();
  }

  std::optional<platform::AccessibleWindow> accessible() const override { return accessible_; }
  void press(std::uint64_t id) override {
    // A reader that floods presses gets no more kept than this between two frames.
    constexpr std::size_t kMaxPresses = 64;
    if (presses_.size() < kMaxPresses) presses_.push_back(id);
  }

  std::optional<std::pair<float, float>> monitor_size() const override {
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
    if (!mode) return std::nullopt;
    return std::pair(static_cast<float>(mode->width), static_cast<float>(mode->height));
  }

 private:
  bool open(const ui::FloatingSpec& spec) {
    glfwWindowHint(GLFW_FLOATING, GLFW_TRUE);
    glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
    glfwWindowHint(GLFW_FOCUSED, GLFW_FALSE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, spec.resizable ? GLFW_TRUE : GLFW_FALSE);
    name_windows();
    GLFWwindow* w = glfwCreateWindow(static_cast<int>(spec.width), static_cast<int>(spec.height), "Tovrel", nullptr, main_);
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    if (!w) return false;
    if (spec.position) glfwSetWindowPos(w, static_cast<int>(spec.position->first), static_cast<int>(spec.position->second));
    window_ = w;
    identity_ = spec.identity;
    ctx_ = std::make_unique<GlfwContext>(w);
    install_input_callbacks(w, ctx_->window_input);
    ImGuiContext* saved = ImGui::GetCurrentContext();
    imgui_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(imgui_);
    ui::kit::init_io();
    ui::kit::apply_theme();
    glfwMakeContextCurrent(w);
    glfwSwapInterval(0);  // the main window already waits for the display
    ImGui_ImplOpenGL3_Init("#version 330 core");
    ImGui::SetCurrentContext(saved);
    glfwMakeContextCurrent(main_);
    glfwShowWindow(w);
    return true;
  }

  GLFWwindow* main_;
  GLFWwindow* window_ = nullptr;
  ImGuiContext* imgui_ = nullptr;
  ImGuiContext* saved_ = nullptr;
  std::unique_ptr<GlfwContext> ctx_;
  std::uint32_t identity_ = 0;
  std::uint64_t frame_ = 0;
  std::optional<platform::AccessibleWindow> accessible_;
  std::vector<std::uint64_t> presses_;
};

void say(std::string_view line) {
  const std::string text = fmt::format("tovrel: {}\n", line);
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// GLFW's description of its last error, for a step that failed without one of our own.
std::string glfw_error(std::string_view fallback) {
  const char* description = nullptr;
  if (glfwGetError(&description) != GLFW_NO_ERROR && description && *description) return description;
  return std::string(fallback);
}

// Hands the frame's accessibility lists to the bridge, the main window's and the floating
// prompt's, answers its readers and passes their presses to the window they name; nothing
// to build while no reader can reach it.
void publish_accessibility(platform::AccessibilityBridge& bridge, GLFWwindow* window, std::string_view title,
                           DesktopApp& app, GlfwContext& ctx) {
  if (bridge.active()) {
    ui::kit::WindowPlace place;
    glfwGetWindowPos(window, &place.x, &place.y);
    glfwGetWindowSize(window, &place.width, &place.height);
    place.active = glfwGetWindowAttrib(window, GLFW_FOCUSED) != 0;
    std::vector<platform::AccessibleWindow> windows{ui::kit::accessible_window(title, place)};
    if (auto floating = app.floating_accessible()) windows.push_back(std::move(*floating));
    bridge.publish(windows);
  }
  bridge.pump();
  for (const auto& press : bridge.take_presses()) {
    if (press.window == 0) ui::kit::press(press.id);
    else app.floating_press(press.id);
    ctx.repaint();
  }
}

}  // namespace

WindowOptions native_options() { return WindowOptions{}; }

DesktopDeps app_deps() {
  DesktopDeps deps;
  deps.load_registry = vault_list::load_file_registry;
  deps.start_updater = update::updater_start();
  deps.start_model_server = [] { return broker::model_server::ModelServer::start_default(); };
  deps.locate_helper = owner_check::locate_helper_program;
  deps.locate_native_helpers = owner_check::locate_native_helpers;
  deps.bridge = passkey_socket::this_program();
  deps.make_node = [] {
    auto options = node::NodeOptions::platform(std::make_shared<tovrel_relay::embedded::EmbeddedRelay>());
    options.device_name = sync::device_name();
    // A node origin on this computer is reached by this app's relay client without leaving it.
    options.routes.set = [](std::string_view origin, const io::SocketAddr& address) {
      return sync::relay_http::set_local_route(origin, address).has_value();
    };
    options.routes.clear = [](std::string_view origin) { sync::relay_http::clear_local_route(origin); };
    return std::make_shared<node::Node>(std::move(options));
  };
  return deps;
}

std::expected<void, std::string> run_with(DesktopDeps deps) {
  if (!decision_log::target()) decision_log::set_target(decision_log::default_path());
  const WindowOptions options = native_options();
  if (!glfwInit()) return std::unexpected(glfw_error("the window system did not start"));
  end_when_the_display_closes();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  name_windows();
  GLFWwindow* window = glfwCreateWindow(options.width, options.height, std::string(options.title).c_str(), nullptr, nullptr);
  if (!window) {
    std::string error = glfw_error("the window could not be created");
    glfwTerminate();
    return std::unexpected(std::move(error));
  }
  set_app_icon(window);
  glfwSetWindowSizeLimits(window, options.min_width, options.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  auto ctx = std::make_shared<GlfwContext>(window);
  install_input_callbacks(window, ctx->window_input);

  IMGUI_CHECKVERSION();
  ui::kit::install_zeroing_allocator();
  ImGui::CreateContext();
  ui::kit::init_io();  // nothing of the toolkit's memory is persisted
  ui::kit::apply_theme();
  ui::kit::set_window_commands(ctx->window_commands());
  ui::kit::set_clipboard_writer([window](std::string_view text) { glfwSetClipboardString(window, std::string(text).c_str()); });
  ui::kit::set_clipboard_reader([window]() -> std::optional<SecretText> {
    const char* text = glfwGetClipboardString(window);
    if (!text) return std::nullopt;
    return SecretText(std::string_view(text));
  });
  ImGui_ImplOpenGL3_Init("#version 330 core");

  if (!deps.floating) deps.floating = [window] { return std::make_unique<GlfwFloating>(window); };
  // A log-out or a service stop ends the app in the order closing the window does; the
  // handlers are in place before the app creates its sockets.
  std::optional<platform::StopSignals> stop_signals;
  stop_signals.emplace([] { glfwPostEmptyEvent(); });
  std::unique_ptr<DesktopApp> app = DesktopApp::from_creation_context_with(ctx, std::move(deps));
  // A reader's request wakes the sleeping window for one frame, which answers it.
  std::unique_ptr<platform::AccessibilityBridge> accessibility =
      platform::session_accessibility_bridge([context = ctx.get()] { context->repaint(); });

  std::uint64_t frame = 0;
  int settle = 2;  // a few frames after start and after input let the toolkit settle its layout
  while (true) {
    if (settle <= 0) ctx->wait();
    else glfwPollEvents();
    ctx->follow_drag();
    ctx->begin_frame(++frame);
    if (ctx->input().owner_input) settle = 2;
    ImGui_ImplOpenGL3_NewFrame();
    ctx->prepare_io(window);
    ui::kit::feed(ctx->window_input.events);
    ImGui::NewFrame();
    ui::kit::begin_frame();
    ui::kit::keep_texts(accessibility->active());
    app->logic(*ctx);
    app->ui(*ctx);
    ui::kit::end_frame();
    if (ui::kit::take_repaint_request()) ctx->repaint();
    if (ui::kit::take_discard_request()) {
      // Nothing of this frame reaches the screen: the next one runs at once instead.
      ImGui::EndFrame();
      settle = std::max(settle, 1);
      continue;
    }
    publish_accessibility(*accessibility, window, options.title, *app, *ctx);
    ImGui::Render();
    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(250.0f / 255.0f, 250.0f / 255.0f, 251.0f / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
    --settle;
    if (glfwWindowShouldClose(window) || stop_signals->requested()) break;
  }

  accessibility.reset();
  app->on_exit();
  app.reset();
  stop_signals.reset();  // a signal from here on ends the process at once
  ImGui_ImplOpenGL3_Shutdown();
  ui::kit::shutdown();
  ImGui::DestroyContext();
  glfwSetWindowUserPointer(window, nullptr);
  glfwDestroyWindow(window);
  glfwTerminate();
  return {};
}

}  // namespace tovrel::desktop

namespace tovrel_app {

int run_desktop() {
  auto ran = tovrel::desktop::run_with(tovrel::desktop::app_deps());
  if (ran) return 0;
  tovrel::desktop::say(fmt::format("the window stopped: {}", ran.error()));
  return 1;
}

}  // namespace tovrel_app
