/*
 * Puts a desktop app under a test's control: the harness gives it hand-moved clocks and a headless
 * context, then drives it one frame at a time. `frame` numbers an input, stores it in the context
 * and runs the app's logic; `ui_frame` wraps that same call in an ImGui frame and repeats it while
 * the kit discards the result. Presses and clicks find widgets through the accessibility list that
 * drawing leaves behind, so a UI frame has to come first. The fakes for the helper, the model
 * server and the credential bridge keep their state in mutex-guarded fields or in temporary
 * directories.
 */
#include "tests/support/desktop_harness.hpp"

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "common/paths.hpp"
#include "common/socket.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/zeroing_allocator.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tovrel::testing {

using namespace std::chrono_literals;

ManualClocks::ManualClocks() : now_(std::make_shared<Now>()) {
  // The owner gate stamps its proofs with the system's boot clock; starting there keeps the
  // session's view of a proof's age what the gate meant.
  now_->boot_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(BootClock::now().time_since_epoch()).count();
  // Unlike the boot reading this start is fixed, so monotonic times are the same on each run.
  now_->mono_ns = std::chrono::nanoseconds(900h).count();
  now_->unix_s = 1'800'000'000;
}

desktop::SharedClocks ManualClocks::clocks() const {
  // The lambdas share ownership of the readings, so the app sees later moves and may keep its
  // clocks longer than this object lives.
  auto now = now_;
  return std::make_shared<const desktop::Clocks>(desktop::Clocks{
      [now] { return desktop::BootTime(std::chrono::nanoseconds(now->boot_ns.load())); },
      [now] { return desktop::MonoTime(std::chrono::nanoseconds(now->mono_ns.load())); },
      [now] { return now->unix_s.load(); },
  });
}

void ManualClocks::advance(std::chrono::nanoseconds d) {
  now_->boot_ns += d.count();
  now_->mono_ns += d.count();
  // The cast drops fractions of a second: `advance(1500ms)` moves the wall clock by 1 s, and two
  // calls of 500ms leave it where it was.
  now_->unix_s += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

void ManualClocks::set_unix_seconds(std::uint64_t s) { now_->unix_s = s; }

// The monotonic reading stays put, so the gap between it and the boot clock grows by exactly `d`.
void ManualClocks::sleep(std::chrono::nanoseconds d) {
  now_->boot_ns += d.count();
  now_->unix_s += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

void HeadlessContext::repaint() {
  {
    // The counter is atomic, yet it changes under the lock: otherwise a waiter could test the old
    // count, miss the notification and sleep until its limit.
    std::lock_guard lock(mutex_);
    repaints_.fetch_add(1);
  }
  repainted_.notify_all();
}

// Read `repaints()` before starting the work to wait for. With `seen` at 3 and the count already
// at 4, this returns true at once.
bool HeadlessContext::wait_repaint(int seen, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return repainted_.wait_for(lock, limit, [&] { return repaints_.load() > seen; });
}

void HeadlessContext::repaint_after(std::chrono::nanoseconds delay) {
  std::lock_guard lock(mutex_);
  // The shortest request wins: 500ms, then 100ms, then 300ms leaves 100ms.
  if (!earliest_ || delay < *earliest_) earliest_ = delay;
}

void HeadlessContext::begin_frame(desktop::FrameInput input) {
  std::lock_guard lock(mutex_);
  // Requests made for the previous frame must not count as this one's.
  earliest_.reset();
  input_ = input;
}

std::optional<std::chrono::nanoseconds> HeadlessContext::earliest_delay() const {
  std::lock_guard lock(mutex_);
  return earliest_;
}

Result<std::string> FakeHelper::auto_lock_read() {
  std::lock_guard lock(mutex);
  return stored_policy;
}

Result<std::string> FakeHelper::auto_lock_write(std::string_view policy) {
  std::lock_guard lock(mutex);
  writes.emplace_back(policy);
  stored_policy = std::string(policy);
  // `readback` changes the answer alone; the sent text is stored, so a later read returns that.
  return readback ? *readback : std::string(policy);
}

Result<std::string> FakeHelper::owner_frequency_read() {
  std::lock_guard lock(mutex);
  return stored_frequency;
}

Result<std::string> FakeHelper::owner_frequency_write(std::string_view frequency) {
  std::lock_guard lock(mutex);
  frequency_writes.emplace_back(frequency);
  // A scripted Error stays in place, so reads and further writes keep failing, though the attempt
  // is already recorded above.
  if (!stored_frequency) return stored_frequency;
  stored_frequency = std::string(frequency);
  return stored_frequency;
}

Result<desktop::owner_check::ClipboardWrite> FakeHelper::clipboard_write(std::string_view value) {
  std::lock_guard lock(mutex);
  if (!clipboard_works) return std::unexpected(Error{"io", "clipboard identity is unavailable"});
  clipboard.assign(value);
  // The new count goes out with the write and later tells whether the clipboard still holds it;
  // the first write returns "owner-1" and 1.
  ++change_count;
  return desktop::owner_check::ClipboardWrite{fmt::format("owner-{}", change_count), change_count};
}

Status FakeHelper::clipboard_clear_if_unchanged(const desktop::owner_check::ClipboardWrite& write) {
  std::lock_guard lock(mutex);
  if (!clear_works) return std::unexpected(Error{"io", "the helper did not answer"});
  // A test can raise `change_count` to act as another program's copy: a write numbered 1 then
  // meets 2, the text stays, and the call still succeeds.
  if (write.change_count == change_count) clipboard.clear();
  return {};
}

FakeModelHost::FakeModelHost() {
  namespace ms = broker::model_server;
  {
    // Port 0 makes the system choose a free port. The listener's scope ends with this block, since
    // the model server has to bind that number itself.
    auto l = io::listen_loopback(io::SocketAddr::loopback_v4(0));
    port_ = l->local_addr()->port();
  }
  layout_.script = write_fake_start_script(dir_.path());
  layout_.quelm_dir = dir_ / "quelm";
  layout_.checkpoints = {dir_ / "none.safetensors"};
  layout_.log = dir_ / "Logs/bouncer.log";
  // An ofstream creates no missing directories, so the parent has to exist before the empty
  // program files are written.
  std::filesystem::create_directories(layout_.python().parent_path());
  std::ofstream(layout_.python()) << "";
  std::ofstream(layout_.quelm_serve()) << "";
  host_.uv_dirs = {dir_ / "bin"};
  timing_ = ms::Timing{};
  timing_.tick = 100ms;
  timing_.ready_poll = 50ms;
  timing_.probe_every = 200ms;
  timing_.ready_wait_cached = 15s;
}

std::shared_ptr<broker::model_server::ModelServer> FakeModelHost::start() const {
  namespace ms = broker::model_server;
  return ms::ModelServer::start_with_host(std::nullopt, ms::BouncerSettings{ms::StartMode::WithTovrel, 30, url()},
                                          layout_, host_, timing_);
}

std::string FakeModelHost::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

bool FakeModelHost::answering() const {
  return io::connect_tcp(io::SocketAddr::loopback_v4(port_), 500ms).has_value();
}

namespace {

class PassingIdentity final : public platform::ProgramIdentity {
 public:
  // An empty result means no objection, so the program file passes whatever it contains.
  std::optional<std::string> verify(const std::filesystem::path&) const override { return std::nullopt; }
  bool peer_runs(int, const std::filesystem::path&) const override { return false; }
};

}  // namespace

FakeBridge::FakeBridge() {
  const auto contents = dir_.path() / "Tovrel.app/Contents";
  std::filesystem::create_directories(contents / "MacOS");
  extension_ = contents / "PlugIns/TovrelAutoFill.appex";
  std::filesystem::create_directories(extension_);
  executable_ = contents / "MacOS/tovrel";
  std::ofstream(executable_) << "";
  bridge_ = contents / "MacOS/tovrel-credential-bridge";
  // `$0` is the script's own path, so its two data files lie beside it. A missing ".lines" file
  // prints nothing. The second `cat` runs until its input closes and replaces the ".in" file of an
  // earlier start.
  std::ofstream(bridge_) << "#!/bin/sh\ncat \"$0.lines\" 2>/dev/null\ncat > \"$0.in\"\n";
  std::filesystem::permissions(bridge_, std::filesystem::perms::owner_all);
}

desktop::passkey_socket::BridgeSetting FakeBridge::setting() const {
  return {executable_, std::make_shared<PassingIdentity>()};
}

void FakeBridge::lines(const std::string& text) const { std::ofstream(bridge_.string() + ".lines") << text; }

std::string FakeBridge::written() const { return file_contents(bridge_.string() + ".in"); }

DesktopHarness::DesktopHarness(desktop::DesktopDeps deps) : DesktopHarness(std::move(deps), nullptr) {}

DesktopHarness::DesktopHarness(desktop::DesktopDeps deps,
                               const std::function<void(const std::filesystem::path& data_dir)>& before_start) {
  // `home_` is declared before the other members, so the temporary HOME is already in force when
  // this path is worked out.
  if (before_start) before_start(data_dir());
  // Clocks passed in by the caller are replaced, so that `clocks()` moves the ones the app reads.
  deps.clocks = clocks_.clocks();
  // Without a program of its own the app falls back to the running binary, and a host setup
  // started by a test would run the test program again.
  if (!deps.program_path) deps.program_path = data_dir() / "no-tovrel-program";
  // Short socket waits keep the tests quick; the paths follow the temporary HOME.
  deps.owner_socket_times.accept_poll = 5ms;
  app_ = desktop::DesktopApp::from_creation_context_with(ctx_, std::move(deps));
}

DesktopHarness::~DesktopHarness() { exit(); }

void DesktopHarness::exit() {
  if (exited_) return;
  // Set first so that the destructor does nothing after an explicit call. `app()` must not be used
  // from then on, as the app is gone.
  exited_ = true;
  app_->on_exit();
  if (imgui_) {
    app_.reset();  // the app's secret fields are wiped while the toolkit still exists
    desktop::ui::kit::shutdown();
    ImGui::DestroyContext(imgui_);
    imgui_ = nullptr;
  }
  app_.reset();
}

std::filesystem::path DesktopHarness::data_dir() const { return paths::data_dir(); }

void DesktopHarness::frame(desktop::FrameInput input) {
  // The number overrides the caller's and starts at 1. A UI frame that is discarded once uses up
  // two numbers.
  input.input_frame = ++frame_;
  ctx_->begin_frame(input);
  app_->logic(*ctx_);
}

void DesktopHarness::ui_frame(desktop::FrameInput input) {
  namespace kit = desktop::ui::kit;
  if (!imgui_) {
    // This precedes CreateContext because ImGui must free each block with the allocator that
    // supplied it.
    kit::install_zeroing_allocator();
    imgui_ = ImGui::CreateContext();
    // CreateContext keeps another harness's context current: the set-up below is this one's.
    ImGui::SetCurrentContext(imgui_);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1180, 800);
    kit::init_io();
    kit::apply_theme();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // NewFrame needs a built font atlas, and asking for the pixels builds it; the pixels
    // themselves go unused.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);  // no renderer: the atlas is only built
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
  }
  ImGui::SetCurrentContext(imgui_);
  // ImGui's time moves by this fixed step on each pass, whatever the manual clocks say.
  ImGui::GetIO().DeltaTime = 1.0f / 60;
  // A frame the kit throws away is followed at once by another, as in the window shell.
  for (bool again = true; again;) {
    // Events must be handed over before NewFrame, which is where ImGui takes in its queued input.
    kit::feed(events_);
    ImGui::NewFrame();
    kit::begin_frame();
    // Logic runs ahead of the drawing so that the widgets show this frame's state.
    frame(input);
    app_->ui(*ctx_);
    kit::end_frame();
    std::optional<std::string> discarded = kit::take_discard_request();
    again = discarded.has_value();
    if (again) {
      discarded_.push_back(std::move(*discarded));
      // NewFrame must be closed even when nothing is rendered; Render, in the other branch, ends
      // the frame by itself.
      ImGui::EndFrame();
    } else {
      ImGui::Render();
    }
  }
}

const desktop::ui::kit::AccessNode* DesktopHarness::find(std::string_view label) const {
  for (const auto& n : desktop::ui::kit::access_list()) {
    // With duplicate labels the first in the list wins. The pointer leads into the kit's list, so
    // use it before running another frame.
    if (n.label == label) return &n;
  }
  return nullptr;
}

bool DesktopHarness::press(std::string_view label) {
  const auto* node = find(label);
  if (!node) return false;
  // No frame runs here, unlike in `click`; the caller runs the next one.
  desktop::ui::kit::press(node->id);
  return true;
}

bool DesktopHarness::click(std::string_view label) {
  const auto* node = find(label);
  if (!node) return false;
  // The centre is copied out now because the frames below rebuild the list that `node` points
  // into.
  const ImVec2 at = node->rect.GetCenter();
  const ImGuiViewport* view = ImGui::GetMainViewport();
  // The right and bottom edges are outside: in a window 1180 wide starting at 0, x = 1179.5 passes
  // and x = 1180 fails.
  if (at.x < view->Pos.x || at.y < view->Pos.y || at.x >= view->Pos.x + view->Size.x ||
      at.y >= view->Pos.y + view->Size.y) {
    return false;
  }
  hand_press(at);
  // The first frame takes the release that `hand_press` left queued, and the second draws what the
  // click changed.
  ui_frames(2);
  return true;
}

void DesktopHarness::hand_press(ImVec2 at) {
  using desktop::ui::kit::InputEvent;
  events_.push(InputEvent::pointer_move(at.x, at.y));
  // The move gets a frame to itself, so the widget is hovered before the button goes down.
  ui_frame();
  events_.push(InputEvent::pointer_button(0, true, at.x, at.y));
  ui_frames(6);  // about 100 ms held at the window's frame rate
  events_.push(InputEvent::pointer_button(0, false, at.x, at.y));
}

}  // namespace tovrel::testing
