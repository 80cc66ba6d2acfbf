/*
 * Decides whether a native-messaging host belongs to the same app tree as this program and was
 * started by a known browser. The host is either this program's parent or the peer of the socket
 * on standard input. run_guard finds the app from its own executable, then runs one check, which
 * walks from process to process, notes a token for each and compares the tokens again before it
 * passes. Refusals travel as the error of Checked and end as an exit code: 0 for a pass, 2 for an
 * unsafe switch with an identity, 1 for the rest.
 */
#include "programs/browser_guard.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "platform/program_identity.hpp"

namespace tovrel::browser::guard {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGuardInApp = "/Contents/MacOS/tovrel-browser-guard";
constexpr std::string_view kHostInApp = "/Contents/MacOS/tovrel-browser-host";
constexpr std::string_view kAppInApp = "/Contents/MacOS/tovrel";
constexpr std::string_view kUsage = "tovrel-browser-guard: usage: tovrel-browser-guard browser-parent|socket-peer\n";

fs::path proc(pid_t pid, const char* name) { return fs::path("/proc") / std::to_string(pid) / name; }

// The fields of /proc/PID/stat after the command name, which may itself hold blanks.
std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
  auto text = files::read_text_file(proc(pid, "stat"), 4096, false);
  if (!text) return std::nullopt;
  // The name may hold a ')' of its own, so the last one ends it: `12 (a) b) S 7` gives S and 7 as
  // fields 0 and 1.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::string field;
  for (const char c : std::string_view(*text).substr(close + 1)) {
    if (c == ' ' || c == '\n') {
      if (!field.empty()) fields.push_back(std::move(field));
      // A moved-from string has no specified content, so it is emptied before the next field.
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  if (!field.empty()) fields.push_back(std::move(field));
  return fields;
}

// The program of `token`'s process satisfies "our program named `name`": the kernel shows
// its executable (for the app, which hides it, its claim), which is installed and has that name.
Checked<platform::ExeResult> own_program(const Token& token, std::string_view name) {
  auto exe = name == "tovrel" ? platform::app_process_executable(token.pid) : platform::process_executable(token.pid);
  if (exe.error != 0) return refuse("no code for the process");
  if (fs::path(exe.path).filename() != name || platform::installed_program_fault(exe.path)) {
    return refuse("the code does not satisfy the requirement");
  }
  return exe;
}

Checked<Token> parent_token() {
  const pid_t parent = ::getppid();
  // An orphan is commonly adopted by pid 1, so a parent of 1 or less means that the real starter
  // cannot be checked.
  const auto token = parent > 1 ? audit_token(parent) : std::nullopt;
  if (!token || token->pid != parent) return refuse("no parent");
  return *token;
}

Checked<CheckedProcess> browser_of(const CheckedProcess& host) {
  const auto parent = parent_pid(host.pid);
  if (!parent || *parent < 2) return refuse("the host has no browser parent");
  return check_browser(*parent);
}

// Looks up both tokens and the parent link once more. If pid 500 ended and went to a new process,
// the start time in its token would differ; a process that is gone has no token, which compares
// unequal too.
Checked<void> confirm(const CheckedProcess& host, const CheckedProcess& browser) {
  const auto host_again = audit_token(host.pid);
  const auto parent = parent_pid(host.pid);
  const auto browser_again = audit_token(browser.pid);
  if (host_again != host.token || parent != browser.pid || browser_again != browser.token) {
    return refuse("a process changed during the check");
  }
  return {};
}

// Comes last in both checks, so an identity is reported only for a host and browser that passed
// everything else.
Checked<void> unsafe_or_pass(const CheckedProcess& browser) {
  if (browser.identity) return std::unexpected(Refused{"unsafe browser", true, browser.identity});
  return {};
}

// The very file of this app tree, by device and inode, not a file of the same name elsewhere.
bool runs_in_app(const platform::ExeResult& exe, const fs::path& app, std::string_view inside) {
  // Joined as strings because `inside` starts with '/': the path operator would take it as
  // absolute and drop `app`.
  return platform::runs_installed(exe, app.string() + std::string(inside));
}

}  // namespace

std::optional<Token> audit_token(pid_t pid) {
  const auto token = platform::process_token(pid);
  if (!token) return std::nullopt;
  return Token{pid, token->start_time};
}

std::optional<pid_t> parent_pid(pid_t pid) {
  const auto fields = stat_fields(pid);
  if (!fields || fields->size() < 2) return std::nullopt;
  try {
    // The state is field 0 and the parent's pid field 1, so `S 812` gives 812. std::stol throws on
    // text that is no number or out of range.
    return static_cast<pid_t>(std::stol((*fields)[1]));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Checked<fs::path> own_app() {
  const auto self = files::canonical_existing("/proc/self/exe");
  if (!self || platform::installed_program_fault(*self)) return refuse("no valid own signature");
  const std::string& path = self->native();
  if (!path.ends_with(kGuardInApp)) return refuse("the guard has no team or is not in Tovrel.app");
  // `/opt/Tovrel.app/Contents/MacOS/tovrel-browser-guard` becomes `/opt/Tovrel.app`, the root that
  // the host's and the app's executables are compared against.
  const std::string app = path.substr(0, path.size() - kGuardInApp.size());
  if (!app.ends_with(".app")) return refuse("the guard is not in Tovrel.app");
  return fs::path(app);
}

// The executable is looked up by pid, so the result holds for `token` only once confirm has found
// the same token again.
Checked<CheckedProcess> check_host(const Token& token, const fs::path& app) {
  auto exe = own_program(token, "tovrel-browser-host");
  if (!exe) return std::unexpected(std::move(exe.error()));
  if (!runs_in_app(*exe, app, kHostInApp)) return refuse("the host is not in this Tovrel app");
  return CheckedProcess{token.pid, token, std::nullopt};
}

Checked<CheckedProcess> check_browser(pid_t pid) {
  const auto token = audit_token(pid);
  if (!token) return refuse("no browser process");
  const auto exe = platform::process_executable(pid);
  if (exe.error != 0) return refuse("no code for the process");
  const KnownBrowser* known = nullptr;
  for (const auto& browser : known_browsers()) {
    if (platform::runs_installed(exe, browser.executable, platform::ProgramOwner::root)) {
      known = &browser;
      break;
    }
  }
  if (known == nullptr) return refuse("the browser is not a known signed browser");
  auto arguments = process_arguments(pid);
  if (!arguments) return std::unexpected(std::move(arguments.error()));
  // The token was taken before the executable and arguments were read; an equal one now shows that
  // the pid did not pass to another process in between.
  if (audit_token(pid) != token) return refuse("browser changed");
  CheckedProcess checked{pid, *token, std::nullopt};
  if (unsafe_switch(*arguments)) {
    // An unsafe switch does not refuse by itself here. The identity is stored for unsafe_or_pass
    // to report; failing to work it out is a plain refusal.
    auto identity = instance_identity(*arguments, *known, browser_working_directory(pid), paths::home_dir());
    if (!identity) return std::unexpected(std::move(identity.error()));
    checked.identity = std::move(*identity);
  }
  return checked;
}

Checked<void> check_browser_parent(const fs::path& app) {
  auto parent = parent_token();
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto host = check_host(*parent, app);
  if (!host) return std::unexpected(std::move(host.error()));
  auto browser = browser_of(*host);
  if (!browser) return std::unexpected(std::move(browser.error()));
  if (auto confirmed = confirm(*host, *browser); !confirmed) return confirmed;
  // getppid changes when the parent ends, so an equal pid shows that the checked host is still the
  // parent.
  if (::getppid() != parent->pid) return refuse("the parent changed");
  return unsafe_or_pass(*browser);
}

// Here the parent must be the app, the peer of standard input the host, and the host's parent the
// browser.
Checked<void> check_socket_peer(const fs::path& app) {
  auto parent = parent_token();
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto app_exe = own_program(*parent, "tovrel");
  if (!app_exe) return std::unexpected(std::move(app_exe.error()));
  if (!runs_in_app(*app_exe, app, kAppInApp)) return refuse("the parent is not this Tovrel app");
  struct stat info {};
  if (::fstat(0, &info) != 0 || !S_ISSOCK(info.st_mode)) return refuse("standard input is not a socket");
  ucred peer{};
  socklen_t length = sizeof peer;
  // The kernel recorded these credentials when the connection was made. A pid of 0 names no
  // process that could be looked up, so it is refused.
  if (::getsockopt(0, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer || peer.pid <= 0) {
    return refuse("no peer token");
  }
  const auto peer_token = audit_token(peer.pid);
  if (!peer_token) return refuse("no peer token");
  auto host = check_host(*peer_token, app);
  if (!host) return std::unexpected(std::move(host.error()));
  auto browser = browser_of(*host);
  if (!browser) return std::unexpected(std::move(browser.error()));
  if (auto confirmed = confirm(*host, *browser); !confirmed) return confirmed;
  // confirm covers only the host and the browser, so the app's token is compared here as well; in
  // check_browser_parent the parent is the host itself.
  if (::getppid() != parent->pid || audit_token(parent->pid) != *parent) return refuse("the parent changed");
  return unsafe_or_pass(*browser);
}

int run_guard(int argc, char** argv) {
  if (argc != 2) {
    // `data()` is zero-terminated here because the view spans a whole string literal.
    std::fputs(kUsage.data(), stderr);
    return 1;
  }
  const std::string_view mode(argv[1]);
  Checked<void> result = [&]() -> Checked<void> {
    auto app = own_app();
    if (!app) return std::unexpected(std::move(app.error()));
    if (mode == "browser-parent") return check_browser_parent(*app);
    if (mode == "socket-peer") return check_socket_peer(*app);
    return refuse("unknown check");
  }();
  if (result) {
    std::fputs("ok\n", stdout);
    return 0;
  }
  const Refused& refused = result.error();
  // Exit code 2 needs both the flag and an identity to print; other refusals leave standard output
  // empty and give their reason on standard error.
  if (refused.unsafe_switch && refused.identity) {
    const std::string line = "unsafe-switch " + *refused.identity + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());  // one write, as the callers read it
    return 2;
  }
  std::fprintf(stderr, "tovrel-browser-guard: refused: %s\n", refused.reason.c_str());
  return 1;
}

}  // namespace tovrel::browser::guard
