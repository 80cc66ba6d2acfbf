/*
 * Runs the app's own program as a child that writes a host's settings, and turns its ending into
 * success or one sentence for the owner. setup first checks the tools, home folder, search path
 * and token, then makes the status folder, spawns the child, sends the token through a pipe and
 * polls until exit, stop or deadline. SetupState puts that on a worker thread: start launches it,
 * poll collects the outcome, and reset or the destructor stops it. Both sides share one Shared
 * object, whose outcome may be read only once done is set or the worker is joined.
 */
#include "desktop/ui/agent_setup/agent_setup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/thread.hpp"
#include "common/unique_fd.hpp"
#include "vault/agent_records/agent_token.hpp"

extern char** environ;

namespace tovrel::desktop::ui::agent_setup {
namespace {

namespace fs = std::filesystem;

struct Code {
  std::string_view code;
  std::string_view sentence;
};

// Used when the status file cannot be opened, is empty or holds a code that is not in the table.
constexpr std::string_view kGeneral =
    "Setup failed. Some settings can be saved. Check the host installation, then try again or use Advanced setup.";

// The size must match the number of rows. A larger size would add a blank row whose empty code
// equals an empty status file, and the owner would then get an empty sentence instead of kGeneral.
constexpr std::array<Code, 17> kCodes{{
    {"token_read", "Cannot read the agent token. Try again or use Advanced setup."},
    {"token_invalid", "The agent token is not valid. Create a new token, then try again."},
    {"missing_mcp", "The app package needs tovrel-mcp. Reinstall the complete Tovrel.app package."},
    {"missing_hook", "The app package needs tovrel-hook. Reinstall the complete Tovrel.app package."},
    {"home_missing", "Cannot find your home folder. Use Advanced setup."},
    {"config_read", "Cannot read the host configuration. Check file permissions in Advanced setup."},
    {"config_write",
     "Cannot save the host configuration. Some settings can be saved. Check file permissions in Advanced setup."},
    {"config_invalid", "The host configuration is not valid. Correct it in Advanced setup, then try again."},
    {"config_conflict",
     "The host has different Tovrel settings. Check the existing server in Advanced setup before you try again."},
    {"wrapper_write", "Cannot save the Tovrel scripts. Check file permissions for ~/.config/tovrel, then try again."},
    {"hooks_read",
     "Cannot read the host hook settings. Some settings can be saved. Check file permissions in Advanced setup."},
    {"hooks_write",
     "Cannot save the host hook settings. Some settings can be saved. Check file permissions in Advanced setup."},
    {"hooks_invalid",
     "The host hook settings are not valid JSON. Some settings can be saved. Correct the hook settings in Advanced "
     "setup."},
    {"hooks_disabled", "The host settings disable all hooks. Enable hooks in the host settings, then try again."},
    {"host_start", "Cannot start Claude Code. Check the installation with claude --version, then try again."},
    {"host_failed",
     "Claude Code did not add the Tovrel server. Check claude mcp list and the existing server in Advanced setup."},
    {"host_verify", "Claude Code did not save the expected Tovrel server. Check the existing server in Advanced setup."},
}};

Outcome fail(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

bool executable_file(const fs::path& path) {
  struct stat st {};
  // stat follows links, so a link to a program counts. One execute bit for owner, group or others
  // is enough; this does not test whether the current user may run it.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// An unset variable gives none and an empty one gives an empty string; setup relies on this to
// treat a missing PATH differently from an empty one.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> split_path(std::string_view joined) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is inclusive so that the piece after the last colon is kept even when it is empty:
  // "a:" gives "a" and "", and an empty text gives one empty entry. When no colon is left, end
  // becomes the size and the next start lies past it, which ends the loop.
  while (start <= joined.size()) {
    const std::size_t end = std::min(joined.find(':', start), joined.size());
    out.emplace_back(joined.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The private folder of one run and its status file; removed with everything in it.
class StatusFolder {
 public:
  StatusFolder() = default;
  StatusFolder(const StatusFolder&) = delete;
  StatusFolder& operator=(const StatusFolder&) = delete;
  ~StatusFolder() {
    // An empty dir_ means make never got a folder, so there is nothing to remove. Errors are
    // dropped because the outcome of the run is already decided.
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool make() {
    std::string pattern = (fs::temp_directory_path() / "tovrel-setup-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern holds the real folder name
    // afterwards.
    if (!::mkdtemp(pattern.data())) return false;  // mode 0700
    // Set before the file is created, so that the destructor removes the folder even if the open
    // below fails.
    dir_ = pattern;
    file_ = dir_ / "status";
    // The file exists and is empty before the child starts, so a child that dies without writing
    // is read as an empty code and reported with kGeneral.
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  const fs::path& file() const { return file_; }

 private:
  fs::path dir_, file_;
};

// The app's environment with PATH replaced and the agent's id set (or left out).
std::vector<std::string> child_environment(const std::string& path, std::optional<std::uint64_t> agent_id) {
  const std::string id_prefix = fmt::format("{}=", kAgentIdVariable);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // Inherited values are skipped rather than overwritten: two PATH entries would leave the
    // choice to the reader, and an id from the app's own environment could name the wrong agent
    // when agent_id is none.
    if (entry.starts_with("PATH=") || entry.starts_with(id_prefix)) continue;
    out.emplace_back(entry);
  }
  out.push_back("PATH=" + path);
  if (agent_id) out.push_back(fmt::format("{}{}", id_prefix, *agent_id));
  return out;
}

// Starts the child in its own process group with only its standard streams: the token
// pipe on standard input, the null device on the other two.
std::optional<pid_t> spawn_child(const fs::path& program, const std::vector<std::string>& args,
                                 const std::vector<std::string>& environment, int input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on standard input does not carry the close-on-exec flag of the pipe end, so it
  // survives the exec. It has to be made before the close step below, which removes the original
  // descriptor.
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The vault file, its lock and the sockets stay with the app, whatever their flags.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  // The child starts with no blocked signals and with the default SIGPIPE action, whatever the
  // calling thread has set up. A blocked or ignored signal would otherwise pass through the exec.
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child the leader of a new group whose id is its own pid. stop depends on
  // this when it signals the negative pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  const std::string path = program.string();
  // The pointers refer to strings owned by path, args and environment, which all outlive the spawn
  // call. The null entry at the end of each list is required.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  return pid;
}

// Writes all of `bytes`; false on any failure. A child that closed its input gives EPIPE,
// never a SIGPIPE that would end the app: the signal is held back on this thread for the
// write, and one it raised is taken before the mask is restored.
bool write_all(int fd, std::string_view bytes) {
  sigset_t pipe_signal, before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  bool ok = true;
  while (ok && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // An interrupted write has sent nothing, so it is simply tried again; a short write drops the
    // sent part and continues with the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!ok && errno == EPIPE) {
    const timespec now{0, 0};
    // The zero time-out makes this take a pending SIGPIPE without waiting for one. Restoring the
    // mask with the signal still pending would deliver it to the app.
    while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return ok;
}

}  // namespace

// The order decides which program is found first: the usual install folders come before the app's
// PATH, and the system folders last. The result serves both for the host check in setup and as the
// child's PATH, so the two agree.
std::optional<std::string> search_path(std::string_view home, const std::optional<std::string>& app_path) {
  std::vector<std::string> entries{fmt::format("{}/.local/bin", home), "/opt/homebrew/bin", "/usr/local/bin"};
  if (app_path) {
    for (auto& e : split_path(*app_path)) entries.push_back(std::move(e));
  }
  entries.push_back(fmt::format("{}/.local/share/pi-node/current/bin", home));
  entries.emplace_back("/usr/bin");
  entries.emplace_back("/bin");
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The app's own PATH was split at ":", so only HOME can bring one in.
    if (entries[i].find(':') != std::string::npos) return std::nullopt;
    if (i > 0) joined += ':';
    joined += entries[i];
  }
  return joined;
}

void stop(pid_t child) {
  // The group goes first, to reach processes the child has started. Zero is excluded because kill
  // would then address the caller's own group.
  if (child != 0) ::kill(-child, SIGKILL);
  if (child > 0) {
    ::kill(child, SIGKILL);
    int status = 0;
    // Reaping keeps the killed child from staying behind as a zombie. A pid that was already
    // reaped must not be passed in, since the system may have given it to another process.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string read_failure_status(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::string(kGeneral);
  tovrel::files::UniqueFd owned(fd);
  std::array<char, kStatusBytes> bytes{};
  std::size_t got = 0;
  // Reads until the file ends or the buffer is full. A longer file is cut at 65 bytes, which is
  // still longer than the codes in the table and so matches none of them.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::string_view read(bytes.data(), got);
  std::string_view sentence = kGeneral;
  for (const auto& c : kCodes) {
    // The comparison covers the whole content, so "config_invalid" followed by a line end is 15
    // bytes instead of 14 and falls back to kGeneral.
    if (read == c.code) sentence = c.sentence;
  }
  wipe(bytes.data(), bytes.size());
  return std::string(sentence);
}

Outcome setup(bool codex, SecretText token, const std::atomic<bool>& stop_flag, const SetupPlaces& places) {
  std::error_code ec;
  fs::path program;
  if (places.program) {
    program = fs::canonical(*places.program, ec);
  } else {
    program = fs::read_symlink("/proc/self/exe", ec);
    // The real location matters because the tools are looked up beside the program; a link in
    // another folder would lead to the wrong place.
    if (!ec) program = fs::canonical(program, ec);
  }
  if (ec || program.empty()) return fail("Cannot find Tovrel. Use Advanced setup.");
  const fs::path tools = program.parent_path();
  if (!fs::is_directory(tools, ec)) return fail("Cannot find the app tools. Reinstall Tovrel.app.");
  if (!executable_file(tools / "tovrel-mcp")) {
    return fail("The app package needs tovrel-mcp. Reinstall the complete Tovrel.app package.");
  }
  if (!executable_file(tools / "tovrel-hook")) {
    return fail("The app package needs tovrel-hook. Reinstall the complete Tovrel.app package.");
  }
  const auto home = places.home ? places.home : env("HOME");
  if (!home || home->empty()) return fail("Cannot find your home folder. Use Advanced setup.");
  const auto joined = search_path(*home, places.path ? places.path : env("PATH"));
  if (!joined) return fail("Cannot read PATH. Use Advanced setup.");
  const std::string_view host_program = codex ? "codex" : "claude";
  bool found = false;
  // Only presence is checked here, on the same path the child will receive; the location found is
  // not passed on.
  for (const auto& entry : split_path(*joined)) found = found || executable_file(fs::path(entry) / host_program);
  if (!found) return fail(fmt::format("Install {}. Then try again.", codex ? "Codex" : "Claude Code"));
  // The limits are inclusive. The check comes before the status folder and the pipe, so a refused
  // token starts no child.
  if (token.size() < kTokenMinBytes || token.size() > kTokenMaxBytes ||
      !token.view().starts_with(vault::agents::kTokenPrefix)) {
    return fail("The token is not valid. Use Advanced setup.");
  }
  StatusFolder status;
  if (!status.make()) return fail("Cannot prepare the setup result. Try again.");
  // The order is part of the contract with the child: the host name comes second and the status
  // file sixth. The token is left out because arguments can be seen in the process list.
  const std::vector<std::string> args{"setup", std::string(host_program), "--token-stdin", "--write",
                                      "--desktop-status", status.file().string()};
  // The last point where a stop has changed nothing; after the spawn, the message has to say that
  // some settings can be saved.
  if (stop_flag.load()) return fail("Setup stopped.");

  int pipe_fds[2];
  // Close-on-exec keeps both ends out of other programs the app may start meanwhile. A stray copy
  // of the write end would keep the child from seeing the end of its input.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("Cannot start Tovrel setup. Use Advanced setup.");
  tovrel::files::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  const auto child = spawn_child(program, args, child_environment(*joined, places.agent_id), read_end.get());
  if (!child) return fail("Cannot start Tovrel setup. Use Advanced setup.");
  // Once the app's copy is closed, the child's side holds the read end, so a child that has gone
  // shows up as EPIPE.
  read_end.reset();
  // The stop flag is not looked at during the write. At most 1024 bytes are sent, which fits in an
  // empty pipe, so this does not wait for the child to read.
  const bool sent = write_all(write_end.get(), token.view());
  token.clear();
  // Closing the write end is what tells the child that the token is complete; a child that reads
  // to the end would otherwise wait until the deadline.
  write_end.reset();
  if (!sent) {
    stop(*child);
    return fail("Cannot send the token to setup. Try again or use Advanced setup.");
  }

  // Counted from after the token was sent, on a clock that changes to the system time do not move.
  const auto deadline = std::chrono::steady_clock::now() + places.deadline;
  while (!stop_flag.load() && std::chrono::steady_clock::now() < deadline) {
    int wait_status = 0;
    const pid_t got = ::waitpid(*child, &wait_status, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      stop(*child);
      return fail("Cannot check the setup result. Use Advanced setup.");
    }
    if (got == 0) {
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    // Exit status 0 alone means success, and the status file is not read then. Any other ending,
    // including death by a signal, is explained by the file. The child is reaped at this point, so
    // stop is not called.
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return {};
    return fail(read_failure_status(status.file()));
  }
  stop(*child);
  return fail("Setup stopped. Some settings can be saved. Try again or use Advanced setup.");
}

SetupState::~SetupState() { reset(); }

void SetupState::start(bool codex, std::string_view token, std::function<void()> repaint, SetupPlaces places) {
  // A finished run still counts as in progress until poll or reset has joined it, so a new start
  // before that is ignored too.
  if (in_progress()) return;
  auto shared = std::make_shared<Shared>();
  SecretText copy(token);
  try {
    worker_ = std::thread([shared, codex, copy = std::make_shared<SecretText>(std::move(copy)),
                           repaint = std::move(repaint), places = std::move(places)]() mutable {
      set_thread_name(kThreadName);
      try {
        shared->outcome = setup(codex, std::move(*copy), shared->stop, places);
      } catch (const std::exception&) {
        // A worker that ends without its answer must not take the app with it.
        shared->outcome = fail(kStoppedWithoutAnswer);
      }
      // Release here pairs with acquire in poll, so whoever sees done also sees the complete
      // outcome. The store must stay after the last write to outcome.
      shared->done.store(true, std::memory_order_release);
      // Runs on the worker thread. It must not wait for the GUI thread, because poll and reset
      // join the worker there.
      if (repaint) repaint();
    });
  } catch (const std::system_error&) {
    // No thread exists in this case, so the failure is placed in result directly and poll will not
    // report it.
    result = SetupResult{codex ? kCodex : kClaudeCode,
                         fail("Cannot start setup. Try again or use Advanced setup.")};
    return;
  }
  shared_ = std::move(shared);
  host = codex ? kCodex : kClaudeCode;
  result.reset();
}

bool SetupState::poll() {
  if (!in_progress() || !shared_->done.load(std::memory_order_acquire)) return false;
  // done is already set, so this waits only for repaint to return. The join also makes the thread
  // object free for the next start.
  worker_.join();
  result = SetupResult{host, std::move(shared_->outcome)};
  shared_.reset();
  return true;
}

void SetupState::reset() {
  if (in_progress()) {
    shared_->stop.store(true);
    worker_.join();  // the worker leaves its wait within one poll and kills the child's group
  }
  // An unread outcome goes with the shared object; result is left as it was.
  shared_.reset();
}

}  // namespace tovrel::desktop::ui::agent_setup
