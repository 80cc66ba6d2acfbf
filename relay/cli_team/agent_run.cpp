/*
 * Asks the relay for a run, long-polls until it is decided, starts the command with the session's
 * environment, waits for it and then ends the run at the relay. The entry function drives these
 * steps in that order and turns a failure into a CliError. While the command runs, a guard object
 * takes over four signals; its handler shares two process-wide atomics with the code that starts
 * the child, so only one command may run at a time. Giving up the wait withdraws the run through
 * the same end call that follows a finished command.
 */
#include "relay/cli_team/agent_run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/fd_lines.hpp"
#include "common/text.hpp"
#include "relay/cli_team/commands.hpp"
#include "relay/cli_team/entry.hpp"
#include "relay/cli_team/output.hpp"
#include "relay/cli_team/reply.hpp"

extern char** environ;

namespace tovrel_relay::cli::exec {
namespace {

namespace fs = std::filesystem;
using client::Client;
using client::Method;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMaxPollSecs = 25;
// Must stay above kMaxPollSecs: a poll that the relay holds for the full 25 s still has 30 s to be
// answered before the client gives up on it.
constexpr std::chrono::seconds kPollLimit{55};
constexpr std::chrono::seconds kRetryDelay{2};
// Counts failed polls in a row, since an answer sets the count back to 0. The third one ends the
// wait, after two pauses of kRetryDelay.
constexpr int kMostFailures = 3;
// The command line's own credentials stay with it.
constexpr std::array<std::string_view, 3> kHiddenVariables = {"TOVREL_TOKEN", "TOVREL_TEAM_TOKEN",
                                                              "TOVREL_EDGE_SECRET"};

std::string kind_of(int err) { return std::generic_category().message(err); }

// The path is made absolute but not looked up, so a folder that does not exist passes here: "sub"
// under /home/a gives /home/a/sub. An empty argument is refused as a missing folder. The text must
// be UTF-8 because it goes into the request to the relay.
std::expected<std::string, CliError> working_dir(const std::optional<std::string>& given) {
  std::error_code error;
  fs::path dir;
  if (given) {
    if (given->empty()) error = std::make_error_code(std::errc::no_such_file_or_directory);
    else dir = fs::absolute(*given, error);
  } else {
    dir = fs::current_path(error);
  }
  if (error) return std::unexpected(CliError::usage("Cannot find the working directory: " + error.message() + "."));
  std::string text = dir.string();
  if (!tovrel::text::is_valid_utf8(text)) return std::unexpected(CliError::usage("The working directory is not UTF-8 text."));
  return text;
}

std::string outcome_words(api::RunStatus status) {
  switch (status) {
    case api::RunStatus::denied: return "was denied";
    case api::RunStatus::timed_out: return "timed out";
    default: return "ended before it started";
  }
}

// Inherited entries come first, without the hidden ones and without names the run sets itself, so
// a name in env appears once and with the run's value. With GH_TOKEN=a inherited and GH_TOKEN=b in
// env, only the second is in the result.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (char** at = environ; at && *at; ++at) {
    const std::string_view entry(*at);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::ranges::find(kHiddenVariables, name) != kHiddenVariables.end() || env.contains(std::string(name))) continue;
    out.emplace_back(entry);
  }
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// Tells the relay the run is over, so its proxy session stops forwarding and the relay
// drops the values at once rather than when the session's time runs out; says so.
bool end_run(const Client& relay, std::uint64_t id) {
  auto ended = relay.call<api::RunView>(Method::Post, fmt::format("/v1/runs/{}/end", id), std::nullopt, client::kCallLimit);
  // An answer is not enough: a run that still reads ready has an open session. Failure is only
  // printed and returned as false, so the command's own exit code stands.
  if (ended && ended->status != api::RunStatus::ready) {
    output::to_stderr(fmt::format("Run {} ended; its proxy session is closed.\n", id));
    return true;
  }
  const std::string why = ended ? std::string("the run is still ready") : std::move(ended.error()).into_cli().message;
  output::to_stderr(fmt::format(
      "Run {} ended, but its proxy session could not be closed ({}). It closes when its time runs out.\n", id,
      commands::clean(why)));
  return false;
}

// Nobody runs the command once this program gives up, so the run is withdrawn: an approval
// that comes later opens no session.
CliError give_up(const Client& relay, std::uint64_t id) {
  // The run may have been decided since the last poll, so the answer's status picks the words. All
  // three outcomes are reported as a denial, because the command was not run.
  auto ended = relay.call<api::RunView>(Method::Post, fmt::format("/v1/runs/{}/end", id), std::nullopt, client::kCallLimit);
  std::string after;
  if (!ended) {
    after = fmt::format("The run could not be withdrawn ({}); it may still be approved until it times out.",
                        commands::clean(std::move(ended.error()).into_cli().message));
  } else if (ended->status == api::RunStatus::ready) {
    after = "The run was approved as the wait ended, but its session could not be closed.";
  } else {
    after = "The run is withdrawn; an approval that comes later opens nothing.";
  }
  return CliError::denied(fmt::format("Gave up waiting for an approver (run {}). {}", id, after));
}

}  // namespace

std::expected<Client, CliError> agent_client(const settings::Settings& settings) {
  if (!settings.relay_url) {
    return std::unexpected(CliError::usage(as_typed("No relay URL. Set TOVREL_RELAY_URL, or run `tovrel-team init --relay URL`.")));
  }
  if (!settings.agent_token) return std::unexpected(CliError::usage("No agent token. Set TOVREL_TOKEN."));
  // The settings are const and keep their own secrets, so the client gets clones. The edge secret
  // is optional and stays empty when it is not set.
  std::optional<tovrel::SecretText> edge;
  if (settings.edge_secret) edge = settings.edge_secret->clone();
  return Client(*settings.relay_url, settings.agent_token->clone(), std::move(edge), settings.pin);
}

CliError unreachable_pending(std::uint64_t run_id) {
  return CliError::relay(fmt::format("Run {} is still pending after the wait ended.", run_id));
}

std::expected<api::RunView, CliError> wait_until_decided(const Client& relay, api::RunView run,
                                                         std::chrono::seconds wait) {
  // A run that is already decided comes back even with a budget of zero. A pending one with no
  // budget is given up without a poll.
  if (run.status != api::RunStatus::pending) return run;
  const std::uint64_t id = run.run_id.value;
  output::to_stderr(fmt::format("Waiting for an approver (run {}).\n", id));
  // A budget past what the clock can hold waits without a deadline.
  const auto now = Clock::now();
  const auto deadline = wait > std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now)
                            ? Clock::time_point::max()
                            : now + wait;
  int failures = 0;
  while (run.status == api::RunStatus::pending) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(give_up(relay, id));
    // Rounded up so that the last poll does not ask for wait=0: 0.3 s left asks for 1, and 40 s
    // left is cut to 25. The wait can thus run past the deadline by part of a second.
    const auto secs = static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(left).count());
    const auto polled = Clock::now();
    auto answer = relay.call<api::RunView>(Method::Get, fmt::format("/v1/runs/{}?wait={}", id, std::min(secs, kMaxPollSecs)),
                                           std::nullopt, kPollLimit);
    if (answer) {
      run = std::move(*answer);
      failures = 0;
      const auto spent = Clock::now() - polled;
      // Keeps a relay that answers "pending" at once from being polled in a tight loop: an answer
      // after 0.2 s is followed by a sleep of 0.8 s. A decided run is not held back.
      if (run.status == api::RunStatus::pending && spent < std::chrono::seconds(1)) {
        std::this_thread::sleep_for(std::chrono::seconds(1) - spent);
      }
      continue;
    }
    auto& error = answer.error();
    // Only transport failures, unsent calls and a "busy" relay are tried again; another error ends
    // the wait at once.
    const bool retried = std::holds_alternative<client::CallError::Transport>(error.value) ||
                         std::holds_alternative<client::CallError::Unsent>(error.value) ||
                         (error.api() && error.api()->code == "busy");
    if (!retried) return std::unexpected(std::move(error).into_cli());
    if (++failures == kMostFailures) {
      CliError failure = std::move(error).into_cli();
      // A transport error is rebuilt as a relay error and keeps only its message; other failures
      // pass through as they are.
      if (failure.code == "transport_error") return std::unexpected(CliError::relay(std::move(failure.message)));
      return std::unexpected(std::move(failure));
    }
    std::this_thread::sleep_for(kRetryDelay);
  }
  return run;
}

// While the run's command runs, a signal that would end this program must not end it before
// the command does: the run's session is ended at the relay only once the command is over.
// As a shell does, Ctrl+C and Ctrl+\ are left to the command (they reach it from the
// terminal); a SIGTERM or SIGHUP sent to this program is passed on to the command.
std::atomic<pid_t> g_running_child{-1};
std::atomic<int> g_signal_before_start{0};  // one that came while the command was starting

void pass_on(int signal) {
  const int saved_errno = errno;  // the interrupted code may be about to read its own
  // The test for a positive pid matters: kill with -1 would signal every process this user may
  // signal. Before the pid is known, the signal is kept for spawn to deliver.
  const pid_t child = g_running_child.load();
  if (child > 0) {
    ::kill(child, signal);
  } else {
    g_signal_before_start.store(signal);
  }
  errno = saved_errno;
}

// Takes the signals over on construction and puts the earlier handling back on destruction.
// Handlers belong to the whole process, so two of these must not overlap: the second would save
// the first one's handlers as the ones to restore.
class WhileTheCommandRuns {
 public:
  WhileTheCommandRuns() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction forward {};
    forward.sa_handler = pass_on;
    sigemptyset(&forward.sa_mask);
    // Lets system calls that a passed-on signal interrupts, such as the wait for the child, resume
    // where the system allows it.
    forward.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      ::sigaction(kSignals[i], i < 2 ? &ignore : &forward, &before_[i]);
    }
  }
  ~WhileTheCommandRuns() {
    g_running_child.store(-1);
    g_signal_before_start.store(0);
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &before_[i], nullptr);
  }
  WhileTheCommandRuns(const WhileTheCommandRuns&) = delete;
  WhileTheCommandRuns& operator=(const WhileTheCommandRuns&) = delete;

  // The command starts with every one of them as the system gives it.
  static void defaults_for_the_command(posix_spawnattr_t& attr) {
    // An ignored signal stays ignored across exec, so without this the command would inherit
    // SIG_IGN for SIGINT and SIGQUIT and Ctrl+C would not end it.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : kSignals) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  }

 private:
  // The order counts: the constructor ignores the first two and forwards the rest. before_ uses
  // the same indexes and must have the same length.
  static constexpr std::array<int, 4> kSignals = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 4> before_{};
};

std::expected<CertificateFile, CliError> CertificateFile::write(std::string_view pem) {
  // A relative TMPDIR is passed over for /tmp, since the child may run in another folder, where a
  // relative path would name another place.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      (tmp != nullptr && tmp[0] == '/' ? std::string(tmp) : std::string("/tmp")) + "/tovrel-run-XXXXXX";
  const CliError failed = CliError::relay("Cannot write the node certificate for the run.");
  // mkdtemp writes the chosen name over the X's in pattern itself and makes the folder for this
  // user only.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(failed);
  // From here the object owns the folder, so the failure returns below remove it along with a
  // half-written file.
  CertificateFile file{fs::path(pattern)};
  const fs::path path = file.path();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(failed);
  const bool written = tovrel::files::write_all(fd, pem) && ::fsync(fd) == 0;
  // close is called first in the condition, so the descriptor is released even when the write
  // failed.
  if (::close(fd) != 0 || !written) return std::unexpected(failed);
  return file;
}

CertificateFile::~CertificateFile() {
  // A moved-from object has an empty path and must remove nothing; the folder now belongs to the
  // object it was moved to.
  if (dir_.empty()) return;
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

// command needs at least one word, since argv[0] names the program to start.
std::expected<std::int32_t, CliError> spawn(const std::vector<std::string>& command,
                                            const std::map<std::string, std::string>& run_env,
                                            const std::optional<std::string>& cwd,
                                            const std::optional<std::string>& node_certificate) {
  // Declared out here so that the file lasts until the function returns, after the wait; inside
  // the block below it would be gone before the command starts.
  std::optional<CertificateFile> certificate;
  std::map<std::string, std::string> env = run_env;
  if (node_certificate) {
    auto written = CertificateFile::write(*node_certificate);
    if (!written) return std::unexpected(std::move(written.error()));
    certificate.emplace(std::move(*written));
    // Replaces a value from the run's environment, and thereby an inherited one too. Without a
    // certificate, an inherited variable reaches the command unchanged.
    env.insert_or_assign(std::string(kCertificateVariable), certificate->path().string());
  }
  std::vector<std::string> environment = child_environment(env);
  std::vector<char*> envp;
  // The pointers lead into the strings of environment, so that vector must be complete before this
  // loop and untouched until the spawn. The same holds for words and argv.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = command;
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  // Under --json the envelope is the only output.
  if (output::enabled()) {
    // Standard input has no action here, so the command still reads this program's own.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  WhileTheCommandRuns::defaults_for_the_command(attr);
  // Must be in place before the spawn: a SIGTERM that comes while the command starts is then
  // stored instead of ending this program.
  const WhileTheCommandRuns signals;
  pid_t pid = -1;
  // The error comes back as the return value, not in errno, so started is what the code below
  // examines.
  const int started = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (started == 0) {
    // The pid is stored before the kept signal is taken. In the other order, a signal handled
    // between the two steps would be stored with nobody left to deliver it.
    g_running_child.store(pid);
    if (const int signal = g_signal_before_start.exchange(0); signal != 0) ::kill(pid, signal);
  }
  if (started != 0) {
    // Follows the shell's codes: 127 for a program that is not found, 126 for one that may not be
    // run.
    const int exit_code = started == ENOENT ? 127 : started == EACCES ? 126 : kExitRelay;
    return std::unexpected(CliError{"child_start_failed",
                                    fmt::format("Cannot run `{}`: {}.", commands::clean(command.front()), kind_of(started)),
                                    std::nullopt, false, std::nullopt, exit_code});
  }
  int status = 0;
  // Waits again when a signal handler set without SA_RESTART interrupts the call.
  while (::waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
  // A command that calls exit 42 gives 42; one ended by signal 9 gives 128 + 9 = 137.
  const std::int32_t code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 128;
  if (auto kept = output::result(tovrel::json::Json{{"child_exit_code", code}}); !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  return code;
}

std::expected<std::int32_t, CliError> run(const settings::Settings& settings, const args::RunArgs& run) {
  // The client, the folder and the request body are all settled before the first call, so a
  // mistake in the settings or arguments creates no run at the relay.
  auto relay = agent_client(settings);
  if (!relay) return std::unexpected(std::move(relay.error()));
  auto cwd = working_dir(run.cwd);
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  api::RunRequest request;
  for (const auto id : run.items) request.items.push_back(ids::ItemId(id));
  request.command = run.command;
  request.purpose = run.purpose;
  request.user_request = run.request;
  request.cwd = *cwd;
  request.ttl_secs = run.ttl;
  auto text = commands::body(request);
  if (!text) return std::unexpected(CliError::usage("Cannot encode the request."));

  auto asked = relay->call<api::RunView>(Method::Post, "/v1/runs", *text, client::kCallLimit);
  if (!asked) {
    // A denial by the relay's rules gets the denied error with its code and message; other
    // failures keep the client's own translation.
    if (const auto* api = asked.error().api(); api && api->is_run_denial()) {
      return std::unexpected(CliError::denied("Run denied: " + api->code + ": " + commands::clean(api->message)));
    }
    return std::unexpected(std::move(asked.error()).into_cli());
  }
  auto decided = wait_until_decided(*relay, std::move(*asked), std::chrono::seconds(run.wait.value_or(kDefaultWaitSecs)));
  if (!decided) return std::unexpected(std::move(decided.error()));
  const std::uint64_t id = decided->run_id.value;
  switch (decided->status) {
    case api::RunStatus::ready: {
      if (!decided->session) return std::unexpected(CliError::relay("The relay said ready but sent no session."));
      auto code = spawn(run.command, decided->session->env, run.cwd, decided->session->node_certificate);
      // Comes before the check of code, so the session is closed even when the command could not
      // be started.
      const bool closed = end_run(*relay, id);
      if (!code) return code;
      // Gives the result again, now with session_ended. A session that could not be closed shows
      // there as false and leaves the exit code alone.
      if (auto kept = output::result(tovrel::json::Json{{"child_exit_code", *code}, {"session_ended", closed}}); !kept) {
        return std::unexpected(std::move(kept.error()));
      }
      return code;
    }
    // wait_until_decided returns a run only once its status is no longer pending, so this case is
    // not expected to be reached.
    case api::RunStatus::pending:
      return std::unexpected(unreachable_pending(id));
    default:
      break;
  }
  // The remaining statuses all end as a denial. Run 5, denied with code "x" and note "no", reads
  // "Run 5 was denied (x): no"; without a code the brackets are left out.
  const std::string code_part = decided->code ? " (" + *decided->code + ")" : std::string();
  return std::unexpected(CliError::denied(
      fmt::format("Run {} {}{}: {}", id, outcome_words(decided->status), code_part, commands::clean(decided->note))));
}

}  // namespace tovrel_relay::cli::exec
