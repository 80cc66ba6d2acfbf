// The window shell: one GLFW window with an OpenGL 3 context, Dear ImGui over it, and the
// desktop app driven through its slots. Frames run on input, on a wake-up from another
// thread (glfwPostEmptyEvent) or when a delay that a frame asked for runs out; otherwise
// the GUI thread sleeps in glfwWaitEvents.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "app/desktop/app.hpp"
#include "app/desktop/shell.hpp"
#include "app/desktop/updater_slot.hpp"
#include "app/desktop/vault_registry.hpp"
#include "broker/decision_log.hpp"

namespace tovrel::desktop {
namespace {

// Input seen by the GLFW callbacks since the last frame began.
struct InputFlags {
  // Set by keys, characters, pointer moves, buttons and scrolling, but not by a lost focus or a
  // close request, which have flags of their own.
  bool owner_input = false;
  bool focus_lost = false;
  bool pointer_pressed = false;
  bool escape_or_tab = false;
  bool close_requested = false;
};

// Carries input from the GLFW callbacks to the app and the app's wishes back to the loop. Only
// repaint may be called from other threads; the deadline and the flags have no lock and belong to
// the GUI thread.
class GlfwContext final : public WindowContext {
 public:
  explicit GlfwContext(GLFWwindow* window) : window_(window) {}

  void repaint() override {
    // The flag is set before the event is posted. If an earlier poll swallows the event, the flag
    // still makes the next wait return at once, so no wake-up is lost.
    woken_.store(true);
    glfwPostEmptyEvent();  // thread-safe by GLFW's contract
  }
  void repaint_after(std::chrono::nanoseconds delay) override {
    const auto at = std::chrono::steady_clock::now() + delay;
    // The earliest request wins: after 500 ms and then 100 ms the deadline is the one at 100 ms,
    // and a later request for 300 ms changes nothing.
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
      // GLFW takes the timeout in seconds, so 250 ms left becomes 0.25. A deadline already past
      // only polls.
      if (left > std::chrono::nanoseconds(0)) glfwWaitEventsTimeout(std::chrono::duration<double>(left).count());
      else glfwPollEvents();
    } else {
      glfwWaitEvents();
    }
  }
  void begin_frame(std::uint64_t frame) {
    // A deadline lasts for one frame. Whatever still needs a later frame must ask for it again
    // while this one runs.
    deadline_.reset();
    // The fields are filled by position, so this order must follow the declaration of FrameInput.
    frame_ = FrameInput{flags.owner_input, frame, flags.close_requested, flags.focus_lost, flags.pointer_pressed,
                        flags.escape_or_tab};
    flags = InputFlags{};
  }

  InputFlags flags;

 private:
  GLFWwindow* window_;
  std::atomic<bool> woken_{false};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  FrameInput frame_;
};

GlfwContext* context_of(GLFWwindow* w) { return static_cast<GlfwContext*>(glfwGetWindowUserPointer(w)); }

// Installed before ImGui's backend, which chains to them.
void install_input_callbacks(GLFWwindow* w) {
  // The action is ignored, so releases and repeats count as owner input too.
  glfwSetKeyCallback(w, [](GLFWwindow* win, int key, int, int, int) {
    auto& f = context_of(win)->flags;
    f.owner_input = true;
    if (key == GLFW_KEY_ESCAPE || key == GLFW_KEY_TAB) f.escape_or_tab = true;
  });
  glfwSetCharCallback(w, [](GLFWwindow* win, unsigned int) { context_of(win)->flags.owner_input = true; });
  glfwSetCursorPosCallback(w, [](GLFWwindow* win, double, double) { context_of(win)->flags.owner_input = true; });
  glfwSetMouseButtonCallback(w, [](GLFWwindow* win, int, int action, int) {
    auto& f = context_of(win)->flags;
    f.owner_input = true;
    // Only the press counts here; a release sets owner_input alone.
    if (action == GLFW_PRESS) f.pointer_pressed = true;
  });
  glfwSetScrollCallback(w, [](GLFWwindow* win, double, double) { context_of(win)->flags.owner_input = true; });
  glfwSetWindowFocusCallback(w, [](GLFWwindow* win, int focused) {
    if (!focused) context_of(win)->flags.focus_lost = true;
  });
  glfwSetWindowCloseCallback(w, [](GLFWwindow* win) { context_of(win)->flags.close_requested = true; });
}

void say(std::string_view line) {
  const std::string text = fmt::format("tovrel: {}\n", line);
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

WindowOptions native_options() { return WindowOptions{}; }

DesktopDeps app_deps() {
  DesktopDeps deps;
  deps.load_registry = vault_list::load_file_registry;
  deps.start_updater = update::updater_start();
  deps.start_model_server = [] { return broker::model_server::ModelServer::start_default(); };
  deps.locate_native_helpers = []() -> std::optional<native::NativeHelper> {
    auto helpers = native::NativeHelper::locate();
    std::error_code ec;
    // A helper that was located still counts as absent unless its file exists as a regular file.
    // With the error code a failed lookup gives false and does not throw.
    if (!helpers || !std::filesystem::is_regular_file(helpers->helper, ec)) return std::nullopt;
    return std::move(*helpers);
  };
  deps.bridge = passkey_socket::this_program();
  return deps;
}

int run_with(DesktopDeps deps) {
  // A target chosen before the start is kept; the default path only fills the gap.
  if (!decision_log::target()) decision_log::set_target(decision_log::default_path());
  const WindowOptions options = native_options();
  // Set before glfwInit, so a failure of the initialisation itself is reported too.
  glfwSetErrorCallback([](int, const char* description) { say(fmt::format("the window shell failed: {}", description)); });
  if (!glfwInit()) return 1;
  // Hints act on windows created after them. Version 3.3 core fits the shader header "#version 330
  // core" given to the ImGui backend below.
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  // The title is copied into a string because GLFW needs text that ends in a null character.
  GLFWwindow* window = glfwCreateWindow(options.width, options.height, std::string(options.title).c_str(), nullptr, nullptr);
  if (!window) {
    glfwTerminate();
    return 1;
  }
  glfwSetWindowSizeLimits(window, options.min_width, options.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  auto ctx = std::make_shared<GlfwContext>(window);
  // The callbacks read this pointer without a null check, so it is set before they are installed.
  glfwSetWindowUserPointer(window, ctx.get());
  install_input_callbacks(window);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;  // the toolkit's own memory is not persisted
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 330 core");
  ImGui::StyleColorsLight();

  std::unique_ptr<DesktopApp> app = DesktopApp::from_creation_context_with(ctx, std::move(deps));

  std::uint64_t frame = 0;
  int settle = 2;  // a few frames after start and after input let the toolkit settle its layout
  while (true) {
    // Counts the frames that run without sleeping. At the start 2 gives two polled frames and the
    // third one waits. Input sets 2 again and the same frame lowers it to 1, so one more polled
    // frame follows before the loop sleeps.
    if (settle <= 0) ctx->wait();
    else glfwPollEvents();
    ctx->begin_frame(++frame);
    if (ctx->input().owner_input) settle = 2;
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    app->logic(*ctx);
    app->ui(*ctx);
    ImGui::Render();
    int w = 0, h = 0;
    // The viewport is in pixels, which on a scaled display differ from the window size.
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(250.0f / 255.0f, 250.0f / 255.0f, 251.0f / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
    --settle;
    // Tested only after logic and ui have run, so a cancel_close during the frame clears the
    // request and the loop goes on.
    if (glfwWindowShouldClose(window)) break;
  }

  // The app goes first, while the window and the ImGui context still exist. The backends then shut
  // down before the context they are attached to, and GLFW ends last.
  app->on_exit();
  app.reset();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwSetWindowUserPointer(window, nullptr);
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}

}  // namespace tovrel::desktop

namespace tovrel_app {

int run_desktop() { return tovrel::desktop::run_with(tovrel::desktop::app_deps()); }

}  // namespace tovrel_app
