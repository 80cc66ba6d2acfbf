/*
 * Runs a command as a supervised child and hands back its exit code and output, with secrets
 * masked on the main route. A run first refuses bad input, then builds the argument list and
 * environment, starts the child through a callback that computes one-time codes at the last
 * moment, and supervises it until it ends or its time is up. Each output stream is drained by a
 * detached thread that delivers its buffer through a shared, mutex-guarded channel. The secrets,
 * masks and computed codes must stay alive until both streams are masked, which is the last step.
 * The plain capture shares the environment and supervision steps but returns raw bytes.
 */
#include "broker/exec/exec.hpp"

#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace tovrel::broker::exec {

namespace {

constexpr std::uint64_t kLastSecondsOfCode = 6;  // a code this close to its end is not handed out

// Raw, unmasked output of one stream, at most kOutputLimit bytes. The flag means that bytes were
// dropped or that the reader never delivered.
struct StreamBuffer {
  SecretBytes bytes;
  bool truncated = false;
};

// Hands one stream's buffer from its reader to the run thread. When the run thread has
// given up on it, the reader's buffer is dropped (and so wiped).
class Channel {
 public:
  void send(StreamBuffer buffer) {
    std::lock_guard lock(mutex_);
    // Tested under the same mutex that abandon() takes, so a late buffer is either dropped here or
    // reset there and cannot stay behind in the channel.
    if (gone_) return;
    value_ = std::move(buffer);
    cv_.notify_all();
  }
  std::optional<StreamBuffer> receive(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // The predicate makes a buffer sent before this call return at once and ignores spurious
    // wakeups. On a timeout the result is empty.
    cv_.wait_for(lock, wait, [&] { return value_.has_value(); });
    return std::exchange(value_, std::nullopt);
  }
  void abandon() {
    std::lock_guard lock(mutex_);
    gone_ = true;
    value_.reset();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<StreamBuffer> value_;
  bool gone_ = false;
};

// Owns `fd` and closes it. The channel comes by value, so this thread keeps it alive even after
// the run has returned.
void read_stream(int fd, std::shared_ptr<Channel> channel) {
  StreamBuffer out{SecretBytes::with_capacity(kOutputLimit), false};
  std::array<std::uint8_t, kReadChunk> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop, and what was read so far is still delivered.
    if (n <= 0) break;
    const auto got = static_cast<std::size_t>(n);
    // The size cannot exceed the limit, because each append is cut to the room left, so this does
    // not wrap. After exactly 65,536 bytes the room is 0, and only a further byte marks the stream
    // truncated.
    const std::size_t room = kOutputLimit - out.bytes.size();
    // Keep reading past the limit so the child never blocks on a full pipe.
    if (got > room) out.truncated = true;
    out.bytes.append(std::span(chunk.data(), std::min(got, room)));
  }
  // The chunk is an ordinary array that may still hold secret output, so it is cleared by hand.
  wipe(chunk.data(), chunk.size());
  ::close(fd);
  channel->send(std::move(out));
}

// One reader per stream; the thread is detached so a stream that never closes cannot
// hold the run, and the channel outlives whichever side ends last.
std::shared_ptr<Channel> start_reader(int fd) {
  auto channel = std::make_shared<Channel>();
  std::thread(read_stream, fd, channel).detach();
  return channel;
}

// Takes a stream's buffer: a wait, then a group kill and a second wait; a reader that
// still has nothing gives an empty buffer marked truncated.
StreamBuffer collect(Channel& channel, Child& child) {
  if (auto got = channel.receive(kReaderWait)) return std::move(*got);
  // A background process may still hold the pipe's write end after the child is gone. Killing the
  // group lets the reader see end of file, so one stream costs at most two waits of two seconds.
  stop_group(child);
  if (auto got = channel.receive(kReaderWait)) return std::move(*got);
  channel.abandon();
  return StreamBuffer{SecretBytes(), true};
}

void add_passthrough(PreparedCommand& command, const std::optional<std::string>& path) {
  for (const auto name : kPassThrough) {
    // getenv needs a terminated string, which a string_view does not promise. Names unset here are
    // left out instead of being set empty.
    if (const char* value = std::getenv(std::string(name).c_str())) command.set_env(name, SecretText(value));
  }
  command.set_env("PATH", SecretText(path ? std::string_view(*path) : kDefaultPath));
}

// The same variables as plain pairs for a confinement that builds its own command line. PATH is
// not among them, as ConfineInput has a field for it.
std::vector<std::pair<std::string, std::string>> passthrough_pairs() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto name : kPassThrough) {
    if (const char* value = std::getenv(std::string(name).c_str())) out.emplace_back(name, value);
  }
  return out;
}

// Needs a non-empty command, which the caller checks first. A `linux_net` confinement takes
// precedence over a sandbox profile; with neither, the command is returned unchanged.
std::expected<std::vector<std::string>, StartError> build_command(const RunInputs& inputs) {
  const auto& program = inputs.command.front();
  if (inputs.network.linux_net) {
    ConfineInput in{program, {inputs.command.begin() + 1, inputs.command.end()}, inputs.cwd,
                    inputs.path.value_or(std::string(kDefaultPath)), passthrough_pairs()};
    auto built = inputs.network.linux_net(in);
    if (!built) {
      return std::unexpected(StartError{StartErrorKind::Other, built.error().message, SandboxRefused{built.error().message}});
    }
    return std::move(*built);
  }
  if (!inputs.network.sandbox_profile) return inputs.command;
  // The program is placed right after the options of sandbox-exec, where a leading dash would be
  // read as one more option.
  if (program.starts_with("-")) {
    return std::unexpected(StartError{StartErrorKind::InvalidInput, "program name starts with -", std::nullopt});
  }
  std::vector<std::string> out{"/usr/bin/sandbox-exec", "-p", *inputs.network.sandbox_profile};
  out.insert(out.end(), inputs.command.begin(), inputs.command.end());
  return out;
}

// Sets each code variable to the code of the current period, or of the next one when
// fewer than six seconds of this one are left, and keeps the code for masking.
PreStart code_step(const std::vector<CodeEnv>& codes, std::vector<SecretEnv>& made) {
  // Holds references to both vectors, so the step must run while the caller's `codes` and `made`
  // exist.
  return [&codes, &made](PreparedCommand& command) -> std::expected<void, StartError> {
    if (codes.empty()) return {};
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A negative time would become a huge number in the unsigned cast below.
    if (since.count() < 0) {
      return std::unexpected(StartError{StartErrorKind::Other, "System clock is before the Unix epoch.", std::nullopt});
    }
    const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    for (const auto& code : codes) {
      const std::uint64_t period = code.period == 0 ? 30 : code.period;
      // Ranges from 1 to the period. With period 30, time 57 leaves 3 seconds, so the code is
      // asked for time 60, the start of the next period; time 54 leaves 6 and keeps the current
      // code.
      const std::uint64_t left = period - now % period;
      auto value = code.code_at(left < kLastSecondsOfCode ? now + left : now);
      if (!value) {
        return std::unexpected(
            StartError{StartErrorKind::Other, "The one-time code of the run could not be computed.", std::nullopt});
      }
      command.set_env(code.name, value->clone());
      made.push_back(SecretEnv{code.name, std::move(*value)});
    }
    return {};
  };
}

struct Collected {
  StreamBuffer out;
  StreamBuffer err;
  bool timed_out = false;
};

// Waits for the child under the time limit, takes both streams and ends the whole tree.
Collected supervise_run(Child& child, std::chrono::milliseconds time_limit) {
  // Both readers start before the wait, otherwise a child that fills a pipe would block until the
  // time limit.
  auto out_channel = start_reader(child.take_stdout());
  auto err_channel = start_reader(child.take_stderr());
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  Collected collected;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (child.wait_for(static_cast<int>(std::min(left, kPollInterval).count()))) break;
  }
  // Whether the child has exited decides this, not the clock, so one that is known to have ended
  // by the deadline is not reported as timed out.
  if (!child.exited()) {
    stop_group(child);
    while (!child.wait_for(-1)) {
    }
    collected.timed_out = true;
  }
  collected.out = collect(*out_channel, child);
  collected.err = collect(*err_channel, child);
  // Follows the collection of both streams. Processes the command left in the background would
  // otherwise outlive the run.
  stop_group(child);
  child.end_tree();
  return collected;
}

}  // namespace

std::string mask_of(std::string_view name) { return "[tovrel:" + std::string(name) + "]"; }

StartCallback plain_start() {
  return [](PreparedCommand& command, const PreStart& pre_start) -> std::expected<Child, StartError> {
    if (pre_start) {
      // A failed step returns before the spawn, so no process exists when a code could not be
      // made.
      if (auto ready = pre_start(command); !ready) return std::unexpected(std::move(ready.error()));
    }
    return command.spawn();
  };
}

void stop_group(Child& child) { child.kill_group(); }

std::optional<std::string> sandbox_refusal(const StartError& error) {
  if (error.sandbox) return error.sandbox->text;
  return std::nullopt;
}

std::expected<RunOutput, StartError> run_with_codes_spawn(RunInputs inputs) {
  for (const auto* list : {&inputs.secrets, &inputs.masks}) {
    for (const auto& secret : *list) {
      // An empty value passes, since it has nothing to mask; lengths one to three refuse the run
      // before anything is started.
      if (!secret.value.empty() && secret.value.size() < kShortestMaskable) {
        return std::unexpected(StartError{StartErrorKind::InvalidInput, std::string(kShortSecretRefusal), std::nullopt});
      }
    }
  }
  if (inputs.command.empty()) {
    return std::unexpected(StartError{StartErrorKind::InvalidInput, "empty command", std::nullopt});
  }
  auto argv = build_command(inputs);
  if (!argv) return std::unexpected(std::move(argv.error()));

  PreparedCommand command(std::move(*argv), inputs.cwd);
  add_passthrough(command, inputs.path);
  // The child gets clones because the originals are needed again for masking.
  for (const auto& secret : inputs.secrets) command.set_env(secret.name, secret.value.clone());
  for (const auto& [name, value] : inputs.network.env) command.set_env(name, value.clone());

  // Filled by the pre-start step during the start call and read again for masking, so it has to
  // outlive both.
  std::vector<SecretEnv> codes;
  const StartCallback start = inputs.start ? inputs.start : plain_start();
  auto child = start(command, code_step(inputs.codes, codes));
  if (!child) return std::unexpected(std::move(child.error()));

  Collected collected = supervise_run(*child, inputs.time_limit);

  // Pointers into the three lists, taken only now that `codes` has stopped growing. Their order
  // matters, as the earliest secret wins between equally long matches.
  std::vector<const SecretEnv*> all;
  for (const auto* list : {&inputs.secrets, &inputs.masks, &codes}) {
    for (const auto& secret : *list) all.push_back(&secret);
  }
  RunOutput output;
  output.standard_output = mask_output(collected.out.bytes.bytes(), all, collected.out.truncated);
  output.standard_error = mask_output(collected.err.bytes.bytes(), all, collected.err.truncated);
  output.truncated = collected.out.truncated || collected.err.truncated;
  output.timed_out = collected.timed_out;
  output.exit_code = child->exit_code();
  return output;
}

std::expected<Captured, StartError> capture(std::vector<std::string> argv, const std::filesystem::path& cwd,
                                            std::optional<std::string> path, std::chrono::milliseconds time_limit) {
  if (argv.empty()) return std::unexpected(StartError{StartErrorKind::InvalidInput, "empty command", std::nullopt});
  PreparedCommand command(std::move(argv), cwd);
  add_passthrough(command, path);
  auto child = command.spawn();
  if (!child) return std::unexpected(std::move(child.error()));
  // Standard error is read too, so the child cannot block on it, but its bytes and its truncation
  // are not reported.
  Collected collected = supervise_run(*child, time_limit);
  Captured out;
  const auto bytes = collected.out.bytes.bytes();
  out.standard_output.assign(bytes.begin(), bytes.end());
  out.truncated = collected.out.truncated;
  out.timed_out = collected.timed_out;
  out.exit_code = child->exit_code();
  return out;
}

}  // namespace tovrel::broker::exec
