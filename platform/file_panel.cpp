/*
 * Runs zenity as a child process on a thread per panel and turns its output and exit status into a
 * chosen path or a cancelled panel. The owner's ZenityRun and the thread share a RunState: the
 * thread stores the pid and later the result, poll() copies the result, and the destructor asks
 * for the end and joins. The result is stored before wake is called, so a poll prompted by wake
 * finds it. The fake replaces process and thread with an answer set by the test.
 */
#include "platform/file_panel.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "common/child_process.hpp"
#include "common/thread.hpp"
#include "platform/program_path.hpp"

namespace tovrel::platform {
namespace {

// A chosen path is one line; anything longer is not a path zenity printed.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

struct RunState {
  std::mutex mutex;
  // Outer none: still open. Outer set with inner none: ended without a choice. Both set: the
  // chosen path.
  std::optional<std::optional<std::filesystem::path>> result;
  // Stays at -1 while there is no child to signal.
  pid_t pid = -1;
  bool dropped = false;
};

void finish(RunState& state, std::optional<std::filesystem::path> chosen) {
  std::lock_guard lock(state.mutex);
  state.pid = -1;
  // An empty choice still fills the outer optional, so poll() reports a cancelled panel rather
  // than an open one.
  state.result = std::move(chosen);
}

// Runs zenity to its end on the panel's thread.
void run_zenity(const std::shared_ptr<RunState>& state, const std::vector<std::string>& args,
                const std::function<void()>& wake) {
  const auto program = find_program("zenity");
  if (!program) {
    finish(*state, std::nullopt);  // no panel program: the same as a cancelled panel
    if (wake) wake();
    return;
  }
  process::ChildProcess::Options options;
  options.input = process::ChildProcess::Options::Input::Null;
  auto child = process::ChildProcess::spawn(*program, args, options);
  if (!child) {
    finish(*state, std::nullopt);
    if (wake) wake();
    return;
  }
  {
    std::lock_guard lock(state->mutex);
    // A drop before the pid was stored found -1 and could signal nothing, so the signal is sent
    // here. The shared mutex ensures that one side sees the other's change.
    if (state->dropped) ::kill(child->pid(), SIGTERM);
    state->pid = child->pid();
  }
  std::string out;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(child->output().get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the limit, since zenity could otherwise block on a full pipe; the size
    // check below then rejects the answer.
    if (out.size() < kMaxAnswerBytes) out.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(child->pid(), &status, 0);
  } while (waited < 0 && errno == EINTR);
  child->forget();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // A path that itself contains a newline is treated as cancelled, because it can't be told from
  // several lines.
  const bool chosen = waited > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && !out.empty() &&
                      out.size() < kMaxAnswerBytes && out.find('\n') == std::string::npos;
  finish(*state, chosen ? std::optional<std::filesystem::path>(out) : std::nullopt);
  if (wake) wake();
}

class ZenityRun final : public PanelRun {
 public:
  ZenityRun(std::vector<std::string> args, std::function<void()> wake) {
    thread_ = NamedThread("tovrel-file-panel", [state = state_, args = std::move(args), wake = std::move(wake)] {
      run_zenity(state, args, wake);
    });
  }
  ~ZenityRun() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->dropped = true;
      // Ending zenity closes its output, which lets the thread's read loop and waitpid finish.
      if (state_->pid > 0) ::kill(state_->pid, SIGTERM);
    }
    // Joined outside the lock: finish() needs the same mutex, and holding it here would deadlock.
    thread_.join();
  }
  std::optional<std::optional<std::filesystem::path>> poll() override {
    std::lock_guard lock(state_->mutex);
    return state_->result;
  }

 private:
  std::shared_ptr<RunState> state_ = std::make_shared<RunState>();
  NamedThread thread_;
};

class ZenityPanels final : public FilePanels {
 public:
  std::unique_ptr<PanelRun> start(const PanelRequest& request, std::function<void()> wake) override {
    return std::make_unique<ZenityRun>(zenity_arguments(request), std::move(wake));
  }
};

class FakeRun final : public PanelRun {
 public:
  explicit FakeRun(std::shared_ptr<FakeFilePanels::Shared> shared) : shared_(std::move(shared)) {}
  ~FakeRun() override { ++shared_->closed; }
  std::optional<std::optional<std::filesystem::path>> poll() override { return shared_->answer; }

 private:
  std::shared_ptr<FakeFilePanels::Shared> shared_;
};

}  // namespace

std::vector<std::string> zenity_arguments(const PanelRequest& request) {
  std::vector<std::string> args{"--file-selection", "--title=" + request.title};
  if (request.save) {
    args.emplace_back("--save");
    args.emplace_back("--confirm-overwrite");
  }
  // zenity starts in the folder of --filename; a trailing slash names the folder itself.
  std::string start;
  if (request.directory) {
    start = request.directory->string();
    if (start.empty() || start.back() != '/') start.push_back('/');
  }
  // Folder /tmp and name a.bak give /tmp/a.bak; an open panel ignores the proposed name.
  if (request.save && request.file_name) start += *request.file_name;
  if (!start.empty()) args.push_back("--filename=" + start);
  if (request.filter) {
    std::string filter = request.filter->name + " |";
    // Name Backup with extensions bak and old gives "Backup | *.bak *.old".
    for (const auto& ext : request.filter->extensions) filter += " *." + ext;
    args.push_back("--file-filter=" + filter);
  }
  return args;
}

std::shared_ptr<FilePanels> system_file_panels() { return std::make_shared<ZenityPanels>(); }

std::unique_ptr<PanelRun> FakeFilePanels::start(const PanelRequest& request, std::function<void()> wake) {
  shared_->requests.push_back(request);
  (void)wake;  // the test polls
  return std::make_unique<FakeRun>(shared_);
}

}  // namespace tovrel::platform
