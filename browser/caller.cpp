/*
 * Asks a separate guard program about the browser and turns its exit code and output into a pass,
 * an unsafe browser's identity or a refusal. `run_guard` finds the guard in the app bundle,
 * verifies it, spawns it, waits in `finish` and hands the result to `parse_answer`, where anything
 * but an exact known answer is refused. The socket and parent checks both go through it and differ
 * in what they make of an unsafe browser with a valid identity: one returns the identity, the
 * other lets it pass.
 */
#include "browser/caller.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "browser/install.hpp"
#include "common/child_process.hpp"
#include "common/text.hpp"

namespace tovrel::browser::caller {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotFound =
    "Tovrel cannot find its browser check. Passkeys and codes work only from Tovrel.app.";
constexpr std::string_view kUnsafeWithoutIdentity =
    "This browser was started with remote debugging or a test extension, so other programs can control it. Tovrel "
    "doesn't fill passkeys or codes there. Quit the browser and open it normally.";
constexpr std::string_view kUnsafePrefix = "unsafe-switch ";

WireError unsupported(std::string_view message) { return WireError{"unsupported", std::string(message)}; }

// The guard in the app tree of `program`, with no symbolic link on the way.
std::optional<fs::path> locate_guard(const fs::path& program) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(program, ec);
  if (ec) return std::nullopt;
  const auto contents = install::bundle_contents(canonical.parent_path());
  if (!contents) return std::nullopt;
  const fs::path joined = *contents / "MacOS" / "tovrel-browser-guard";
  // `canonical` follows each link, so a link anywhere below the contents folder makes the result
  // differ from the plain joined path; a missing file sets `ec`.
  const fs::path resolved = fs::canonical(joined, ec);
  if (ec || resolved != joined.lexically_normal()) return std::nullopt;
  struct stat st {};
  if (::lstat(joined.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return joined;
}

// Waits up to the time limit, then reads at most the output limit of what it printed.
std::optional<GuardOutcome> finish(process::ChildProcess& child) {
  const auto start = Clock::now();
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(child.pid(), &status, WNOHANG);
    if (got == child.pid()) break;
    if (got < 0 && errno != EINTR) {
      child.stop();
      return std::nullopt;
    }
    if (Clock::now() - start >= kGuardTimeLimit) {
      child.stop();
      return std::nullopt;
    }
    std::this_thread::sleep_for(kGuardPoll);
  }
  GuardOutcome outcome;
  outcome.exited = WIFEXITED(status);
  // A guard killed by a signal also gets code 0, so `parse_answer` must look at `exited` first.
  outcome.code = outcome.exited ? WEXITSTATUS(status) : 0;
  // `waitpid` has reaped the child and its pid may be reused, so this must come before any later
  // `stop`.
  child.forget();
  char buffer[kGuardOutputLimit];
  // The request shrinks as output grows, so no more than the limit is kept; longer output is cut,
  // and `parse_answer` turns down an identity that fills the limit.
  while (outcome.output.size() < kGuardOutputLimit) {
    const ssize_t n = ::read(child.output().get(), buffer, kGuardOutputLimit - outcome.output.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      child.stop();
      return std::nullopt;
    }
    if (n == 0) break;
    outcome.output.append(buffer, static_cast<std::size_t>(n));
  }
  child.stop();
  return outcome;
}

}  // namespace

WireError refused() { return unsupported("Tovrel cannot verify this browser, so the browser handles this request itself."); }

std::expected<void, WireError> parse_answer(const std::optional<GuardOutcome>& outcome) {
  if (!outcome || !outcome->exited) return std::unexpected(refused());
  const std::string& out = outcome->output;
  if (outcome->code == 0 && out == "ok\n") return {};
  if (outcome->code == 2 && out.size() >= kUnsafePrefix.size() && out.size() < kGuardOutputLimit &&
      out.starts_with(kUnsafePrefix) && out.ends_with('\n')) {
    // The prefix is 14 bytes and ends in a space, so the line feed lies beyond it and the length
    // cannot underflow: "unsafe-switch X\n" has 16 bytes, leaving 16 - 14 - 1 = 1.
    const std::string_view text = std::string_view(out).substr(kUnsafePrefix.size(), out.size() - kUnsafePrefix.size() - 1);
    auto identity = trust::InstanceIdentity::read(text);
    if (!identity || !identity->valid() || !text::is_valid_utf8(text)) return std::unexpected(refused());
    // The message carries the identity text, not a sentence; `unsafe_identity` reads it back from
    // here.
    return std::unexpected(WireError{"unsafe_browser", std::string(text)});
  }
  if (outcome->code == 2 && out == "unsafe-switch\n") return std::unexpected(unsupported(kUnsafeWithoutIdentity));
  return std::unexpected(refused());
}

std::optional<trust::InstanceIdentity> unsafe_identity(const WireError& error) {
  if (error.code != "unsafe_browser") return std::nullopt;
  auto identity = trust::InstanceIdentity::read(error.message);
  if (!identity || !identity->valid()) return std::nullopt;
  return std::move(*identity);
}

GuardSetup GuardSetup::running() { return {"/proc/self/exe", platform::system_program_identity()}; }

std::expected<void, WireError> run_guard(const GuardSetup& setup, GuardMode mode, std::optional<files::UniqueFd> input) {
  const auto guard = locate_guard(setup.program);
  if (!guard) return std::unexpected(unsupported(kNotFound));
  // Our installed program, not one put in its place.
  if (setup.identity->verify(*guard)) return std::unexpected(refused());
  process::ChildProcess::Options options;
  options.empty_environment = true;
  options.input = input ? process::ChildProcess::Options::Input::Given : process::ChildProcess::Options::Input::Null;
  if (input) options.given_input = input->get();
  auto child = process::ChildProcess::spawn(*guard, {mode == GuardMode::BrowserParent ? "browser-parent" : "socket-peer"},
                                            options);
  // `options` holds only the raw descriptor number, so ours has to stay open until the spawn is
  // done; it is closed before the wait.
  input.reset();
  if (!child) return std::unexpected(refused());
  return parse_answer(finish(*child));
}

PeerResult peer_identity_seen(const GuardSetup& setup, int socket_fd) {
  // `run_guard` closes the descriptor it is given, so it gets a duplicate and the caller's socket
  // stays open.
  const int copy = ::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return refused();
  auto checked = run_guard(setup, GuardMode::SocketPeer, files::UniqueFd(copy));
  if (checked) return std::monostate{};
  if (auto identity = unsafe_identity(checked.error())) return std::move(*identity);
  return std::move(checked.error());
}

PeerResult peer_identity_seen(int socket_fd) { return peer_identity_seen(GuardSetup::running(), socket_fd); }

std::expected<void, WireError> check_browser_parent_for_app(const GuardSetup& setup) {
  auto checked = run_guard(setup, GuardMode::BrowserParent, std::nullopt);
  // Only an unsafe browser with a readable, valid identity is let through as an exception; the
  // bare "unsafe-switch" answer carries none and stays an error.
  if (checked || unsafe_identity(checked.error())) return {};
  return checked;
}

std::expected<void, WireError> check_browser_parent_for_app() { return check_browser_parent_for_app(GuardSetup::running()); }

}  // namespace tovrel::browser::caller
