/*
 * Puts a run's request for keys before the owner and turns the reaction into one `HostAnswer`.
 * There are two ways to ask, a prompt on the controlling terminal and a desktop dialog in a child
 * process, and both show the text built by `render_request`. Both also watch the caller's `ended`
 * flag and the request's expiry while they wait. The terminal way has a detached thread that feeds
 * lines into a queue shared under a mutex, and the dialog way polls its child. Release is given
 * only for a typed yes or for a dialog that exits with status 0 before the expiry.
 */
#include "relay/cli_team/asker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/fd_lines.hpp"
#include "common/shown_command.hpp"
#include "common/thread.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "platform/program_path.hpp"
#include "relay/cli_team/commands.hpp"
#include "relay/error/relay_error.hpp"

extern char** environ;

namespace tovrel_relay::cli::host {
namespace {

using tovrel::files::UniqueFd;
using tovrel::files::write_all;
using commands::clean;
using Clock = std::chrono::steady_clock;

// The pause between two looks at the dialog's process, so an answer, an ended run or an expiry is
// noticed about 25 ms late at worst.
constexpr std::chrono::milliseconds kPollStep{25};
// How soon an open terminal prompt sees that its run ended.
constexpr std::chrono::milliseconds kEndedCheck{250};
// The largest signed 32-bit number. It caps the seconds given to the dialog's `--timeout` and also
// the deadline kept beside it.
constexpr std::uint64_t kMaxDialogLimit = 2'147'483'647;
// The exit status with which zenity reports that its own `--timeout` ran out. It must be told
// apart from a click on "Deny", which is another nonzero status.
constexpr int kDialogTimedOut = 5;
// The descriptor on which a text dialog reads a run text too long for a question dialog.
constexpr int kTextFd = 3;
constexpr std::string_view kReadAllBox = "I read the whole request, to its last line.";

// What a desktop dialog needs of the environment, and nothing else.
constexpr std::string_view kDialogEnvironment[] = {"HOME",      "LANG",    "DISPLAY",   "WAYLAND_DISPLAY",
                                                   "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY"};

// The times are unsigned, so a plain subtraction after the expiry would wrap to a huge number.
// With an expiry of 100 and a time of 130 the result is 0.
std::uint64_t left_of(const api::HostRequestView& request, std::uint64_t now) {
  return request.expires_at > now ? request.expires_at - now : 0;
}


// Starts the dialog with its standard input and output leading nowhere and, when `text_fd`
// is given, that file as its descriptor 3; none and the errno when it cannot start.
std::expected<pid_t, int> start(const std::filesystem::path& program, const std::vector<std::string>& args,
                                int text_fd) {
  // A variable that is not set is left out, not passed as empty. The list has to be finished
  // before `envp` takes pointers into it, because a later `push_back` could move the strings.
  std::vector<std::string> env;
  for (auto name : kDialogEnvironment) {
    if (const char* value = std::getenv(std::string(name).c_str())) env.push_back(std::string(name) + "=" + value);
  }
  // The casts are needed only because `posix_spawn` takes pointers to non-const characters; it
  // does not write to the strings. Both pointer lists must end in a null entry.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The duplicate made at descriptor 3 does not carry the close-on-exec flag of the original, so
  // the dialog can still read it after the program has been started.
  if (text_fd >= 0) posix_spawn_file_actions_adddup2(&actions, text_fd, kTextFd);
  pid_t pid = -1;
  // `posix_spawn` returns the error number itself and need not set `errno`, so its result is what
  // gets passed on.
  const int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::unexpected(err);
  return pid;
}

// The whole run text in an anonymous file, read from its start; none when it cannot be made.
UniqueFd text_file(std::string_view text) {
  UniqueFd fd(::memfd_create("tovrel-run", MFD_CLOEXEC));
  // Writing leaves the file offset at the end, hence the seek back to 0. If any of the three steps
  // fails the caller gets an empty descriptor, and no partly written text is ever shown.
  if (!fd || !write_all(fd.get(), text) || ::lseek(fd.get(), 0, SEEK_SET) != 0) return UniqueFd();
  return fd;
}

// The dialog's arguments: a question dialog for a text it can show whole; otherwise a text
// dialog that scrolls through the whole text from descriptor 3, whose "Release" stays off
// until the owner ticks that the whole request was read.
std::vector<std::string> dialog_args(std::string_view text, std::uint64_t run, std::uint64_t limit) {
  const std::string title = fmt::format("Tovrel: release run {}?", run);
  if (fits_dialog_question(text)) {
    // `--no-markup` makes characters such as `<` and `&` in the request appear as themselves
    // instead of being read as formatting. `--default-cancel` puts the focus on "Deny", so a stray
    // Enter does not release the keys.
    return {"--question", "--title",        title,     "--text",          std::string(text),
            "--ok-label", "Release",        "--cancel-label", "Deny",     "--default-cancel",
            "--timeout",  std::to_string(limit), "--no-markup", "--width", "600"};
  }
  return {"--text-info", "--title",  title, "--filename", fmt::format("/dev/fd/{}", kTextFd), "--checkbox",
          std::string(kReadAllBox), "--ok-label", "Release", "--cancel-label", "Deny", "--timeout", std::to_string(limit),
          "--width", "800", "--height", "600"};
}

// The wait after the kill collects the child's exit status, without which it would stay behind as
// a zombie. A signal that interrupts the wait only makes it start again.
void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}


}  // namespace

// The channel of terminal lines; `closed` once the reader has ended.
struct TtyAsker::Lines {
  // Guards both `waiting` and `closed`, which the reader thread writes and `ask` reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> waiting;
  bool closed = false;
};

namespace {

constexpr std::size_t kTtyBuffer = 8192;

// Runs on a detached thread that may still be blocked in `read` when the asker is destroyed. For
// that reason it has its own descriptor, which it closes itself, and its own share of `lines`, and
// it never touches the asker.
void read_lines(int fd, std::shared_ptr<TtyAsker::Lines> lines) {
  tovrel::set_thread_name("host-tty");
  std::string pending;
  std::vector<char> buffer(kTtyBuffer);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t end = 0;
    // One read may bring part of a line or several lines. If `ye` arrives first and then
    // `s\nno\n`, the queue gets `yes\n` and `no\n`. Text without a line break stays in `pending`
    // and is dropped when the terminal closes, so it never counts as an answer.
    while ((end = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(lines->mutex);
      lines->waiting.push_back(pending.substr(0, end + 1));
      pending.erase(0, end + 1);
      lines->changed.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(lines->mutex);
  lines->closed = true;
  lines->changed.notify_all();
}

}  // namespace

TtyAsker::TtyAsker() = default;

TtyAsker::~TtyAsker() {
  if (tty_ >= 0) ::close(tty_);
}

void TtyAsker::open() {
  // Set before anything can fail, so the terminal is tried only once. After a failure each later
  // question is answered with `NoOne`.
  opened_ = true;
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return;
  // The reader gets a duplicate so that the thread and the destructor each close a descriptor of
  // their own, and neither can close a number the other still uses.
  const int reader = ::fcntl(tty, F_DUPFD_CLOEXEC, 0);
  if (reader < 0) {
    ::close(tty);
    return;
  }
  auto lines = std::make_shared<Lines>();
  try {
    std::thread(read_lines, reader, lines).detach();
  } catch (const std::system_error&) {
    ::close(reader);
    ::close(tty);
    return;
  }
  // The members are filled in only once the thread is running. A failure on the way leaves both
  // unset, which is the state `ask` tests for.
  lines_ = std::move(lines);
  tty_ = tty;
}

HostAnswer TtyAsker::ask(const api::HostRequestView& request, std::span<const keystore::KeyEntry> entries,
                         std::string_view reason, const std::atomic<bool>& ended) {
  if (!opened_) open();
  if (!lines_ || tty_ < 0) return HostAnswer::NoOne;
  {
    // Nothing typed before the prompt counts.
    std::lock_guard lock(lines_->mutex);
    lines_->waiting.clear();
  }
  const std::uint64_t now = tovrel_relay::now_unix();
  const std::string prompt = render_request(request, entries, reason, now) +
                             fmt::format("Release the keys for run {}? [y/N] ", request.run_id.value);
  if (!write_all(tty_, prompt)) return HostAnswer::NoOne;
  std::unique_lock lock(lines_->mutex);
  for (;;) {
    const std::uint64_t at = tovrel_relay::now_unix();
    if (ended.load()) {
      // The lock is given up before writing, so a slow terminal does not hold up the reader
      // thread.
      lock.unlock();
      (void)write_all(tty_, fmt::format("\nRun {} no longer waits for an answer.\n", request.run_id.value));
      return HostAnswer::Ended;
    }
    if (at >= request.expires_at) {
      lock.unlock();
      (void)write_all(tty_, fmt::format("\nRun {} expired.\n", request.run_id.value));
      return HostAnswer::Expired;
    }
    // This cannot wrap, because the expiry was checked just above against the same `at`.
    const auto left = std::chrono::seconds(request.expires_at - at);
    // The lock is released while waiting, which lets the reader add a line. With 10 s left the
    // wait still ends after 250 ms at most, because nothing signals this condition when `ended` is
    // set; the loop has to come round and look.
    lines_->changed.wait_for(lock, std::min<std::chrono::milliseconds>(left, kEndedCheck),
                             [&] { return !lines_->waiting.empty() || lines_->closed; });
    // The queue is looked at before `closed`, so a full line typed just before the terminal went
    // away still counts. Whatever is not a yes, a bare Enter included, is a denial.
    if (!lines_->waiting.empty()) return is_yes(lines_->waiting.front()) ? HostAnswer::Release : HostAnswer::Deny;
    if (lines_->closed) return HostAnswer::NoOne;
  }
}

std::string render_request(const api::HostRequestView& request, std::span<const keystore::KeyEntry> entries,
                           std::string_view reason, std::uint64_t now) {
  std::string out = fmt::format("\nRun {} asks for the keys of:\n", request.run_id.value);
  // Items and entries are matched by position, and the shorter list sets the number of lines, so
  // neither index can run past its end.
  const std::size_t paired = std::min(request.items.size(), entries.size());
  for (std::size_t i = 0; i < paired; ++i) {
    const auto& e = entries[i];
    out += fmt::format("  item {}: {} as {} ({}, hosts {})\n", request.items[i].id.value, clean(e.name),
                       clean(e.env_name), clean(e.environment), clean(fmt::format("{}", fmt::join(e.hosts, ", "))));
  }
  out += fmt::format("  agent:    {} of {}\n", clean(request.agent), clean(request.member));
  // The command goes through `shell_words`, which gets the separate words, while the other free
  // texts go through `clean`. A field added to this text needs one of the two as well.
  out += fmt::format("  command:  {}\n", tovrel::text::shell_words(request.command));
  out += fmt::format("  purpose:  {}\n", clean(request.purpose));
  out += request.user_request ? fmt::format("  request:  {}\n", clean(*request.user_request))
                              : std::string("  request:  (none)\n");
  // A missing directory or an empty flag list drops its line altogether, unlike a missing user
  // request, which is shown as `(none)`.
  if (request.cwd) out += fmt::format("  cwd:      {}\n", clean(*request.cwd));
  if (!request.flags.empty()) out += fmt::format("  flags:    {}\n", clean(fmt::format("{}", fmt::join(request.flags, ", "))));
  out += fmt::format("  relay:    {}. {}\n", request.suggestion == api::Suggestion::allow ? "allow" : "ask",
                     clean(request.note));
  out += fmt::format("  why ask:  {}\n", clean(reason));
  out += fmt::format("  expires:  in {} s\n", left_of(request, now));
  return out;
}

bool fits_dialog_question(std::string_view text) {
  std::size_t at = 0;
  std::size_t count = 0;
  while (at < text.size()) {
    std::size_t maximal = 0;
    std::size_t step = tovrel::utf8::sequence_at(text, at, maximal);
    // Bytes that form no valid sequence count as one character, and the step is at least 1, so
    // broken text cannot stall the loop.
    if (step == 0) step = std::max<std::size_t>(maximal, 1);
    at += step;
    // Counting stops at the first character over the limit. A text of exactly `kDialogTextMax`
    // characters still fits.
    if (++count > kDialogTextMax) return false;
  }
  return true;
}

bool is_yes(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return false;
  // In ` YES\n` the first letter is at 1 and the last at 3, which gives a length of 3 and the word
  // `YES`. The second search cannot fail, because the first has already found a character.
  std::string word(text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1));
  // Only the letters A to Z are lowered, so the result does not depend on the locale. The whole
  // word must then match: `yep` is not a yes.
  std::ranges::transform(word, word.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return word == "y" || word == "yes";
}

// Found on PATH as the desktop session has it; without one every run that needs an answer
// gets "No one at the host.".
DialogAsker DialogAsker::create() { return DialogAsker(tovrel::platform::find_program("zenity"), kDialogMinSecs); }

HostAnswer DialogAsker::ask(const api::HostRequestView& request, std::span<const keystore::KeyEntry> entries,
                            std::string_view reason, const std::atomic<bool>& ended) {
  if (!program_) return HostAnswer::NoOne;
  const std::uint64_t now = tovrel_relay::now_unix();
  const std::uint64_t left = left_of(request, now);
  if (left < min_secs_) return HostAnswer::Expired;
  const std::uint64_t limit = std::min(left, kMaxDialogLimit);
  // The wait is measured on two clocks. The steady deadline still ends it if the system time is
  // set back, and the comparison with `expires_at` in the loop ends it early if the system time
  // jumps forward.
  const auto deadline = Clock::now() + std::chrono::seconds(limit);
  const std::string message = render_request(request, entries, reason, now);
  UniqueFd whole;
  if (!fits_dialog_question(message)) {
    whole = text_file(message);
    // Without the file the owner could not be shown the whole request, so the run is denied
    // instead of being asked about with a shortened text.
    if (!whole) return HostAnswer::Deny;
  }
  auto started = start(*program_, dialog_args(message, request.run_id.value, limit), whole ? whole.get() : -1);
  // `ENOENT` means the program has gone since it was looked up, which is the same as having no
  // dialog at all. Any other failure to start is a denial.
  if (!started) return started.error() == ENOENT ? HostAnswer::NoOne : HostAnswer::Deny;
  const pid_t pid = *started;
  for (;;) {
    if (ended.load()) {
      stop(pid);
      return HostAnswer::Ended;
    }
    if (Clock::now() >= deadline || tovrel_relay::now_unix() >= request.expires_at) {
      stop(pid);
      return HostAnswer::Expired;
    }
    int status = 0;
    // Does not block: 0 means the dialog is still open and leads to the pause at the end of the
    // loop. Once the child's pid is returned it has been collected, so the branches below need no
    // `stop`.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      stop(pid);
      return HostAnswer::Deny;
    }
    if (done == pid) {
      // A dialog ended by a signal gave no answer, and its status holds no exit code to read, so
      // it counts as a denial.
      if (!WIFEXITED(status)) return HostAnswer::Deny;
      if (WEXITSTATUS(status) == kDialogTimedOut) return HostAnswer::Expired;
      // A click on "Release" after the run expired does not release it.
      if (WEXITSTATUS(status) == 0) return tovrel_relay::now_unix() >= request.expires_at ? HostAnswer::Deny : HostAnswer::Release;
      return HostAnswer::Deny;
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

}  // namespace tovrel_relay::cli::host
