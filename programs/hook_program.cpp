/*
 * Carries one prompt from standard input to the broker. `hook_main` settles the arguments, then
 * `run_hook` reads, parses and submits the input, and writes the health file once the submission
 * has succeeded. Each step that fails ends the run with a text, which travels back to `hook_main`
 * to be printed; the exit status is 2 for invalid arguments and 0 otherwise.
 */
#include "programs/hook_program.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "agent/adapter_config.hpp"
#include "agent/client.hpp"
#include "agent/hook.hpp"
#include "common/harden.hpp"
#include "common/paths.hpp"
#include "common/secret.hpp"

namespace tovrel::agent::hook {
namespace {

constexpr std::string_view kHelp =
    "Usage: tovrel-hook\n"
    "Reads host hook JSON from stdin. Runtime failures allow the prompt to continue (exit 0).\n"
    "--help  --version; invalid arguments exit 2.\n";

struct StdinRead {
  SecretBytes bytes;
  std::optional<std::string> failure;
};

// Reads to the end, keeping one byte more than an input may have so that the parser sees
// an over-long input as one.
StdinRead read_input() {
  StdinRead read;
  read.bytes = SecretBytes::zeroed(kMaxHookInput + 1);
  std::size_t filled = 0;
  while (filled < read.bytes.size()) {
    const ssize_t n = ::read(STDIN_FILENO, read.bytes.data() + filled, read.bytes.size() - filled);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so nothing is lost by trying again.
      if (errno == EINTR) continue;
      read.failure = fmt::format("cannot read the hook input ({})", client::kind_text(client::kind_of_errno(errno)));
      break;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Cuts off the unused zero bytes, which the parser would otherwise take as input.
  read.bytes.resize(filled);
  return read;
}

// One hook run; the reason to report, or nothing.
std::optional<std::string> run_hook() {
  StdinRead input = read_input();
  if (input.failure) return input.failure;
  auto parsed = parse(input.bytes.view());
  // The raw input is let go before the broker is contacted; from here on the parsed value is used.
  input.bytes.clear();
  if (!parsed) return parsed.error();
  // Parsing can succeed without a value: there is nothing to submit, and no failure to report.
  if (!*parsed) return std::nullopt;

  const auto token = mcp::usable_env("TOVREL_AGENT_TOKEN");
  if (!token) return std::string("TOVREL_AGENT_TOKEN is not set");
  // Copied now because `submit` is given the parsed value by move, and the health file needs the
  // host afterwards.
  const std::string host = (*parsed)->host;
  if (auto submitted = submit(client::default_socket_path(), SecretText(*token), std::move(**parsed)); !submitted) {
    return submitted.error();
  }
  if (const auto home = paths::home_dir()) {
    // `std::time` returns -1 on failure, which is recorded as 0.
    const std::time_t now = std::time(nullptr);
    write_health_file(*home, host, now < 0 ? 0 : now);
  }
  return std::nullopt;
}

}  // namespace

void write_health_file(const std::filesystem::path& home, std::string_view host, std::time_t acknowledged_at) {
  const std::filesystem::path folder = home / ".config" / "tovrel";
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;  // the hook never creates it
  const std::filesystem::path temporary = folder / fmt::format(".hook-health-{}-{}.tmp", host, ::getpid());
  const std::filesystem::path final_path = folder / fmt::format("hook-health-{}.json", host);
  // With `O_EXCL` an existing file or link of this name is never opened; the update is then
  // skipped.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string body =
      fmt::format(R"({{"broker_ack_at":{},"version":"{}"}})", static_cast<long long>(acknowledged_at), TOVREL_VERSION);
  // A short write counts as a failure. The sync comes before the rename, so that the final name
  // does not come to stand for data not yet on disk.
  const bool written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) && ::fsync(fd) == 0;
  if (written) (void)::rename(temporary.c_str(), final_path.c_str());  // a failure leaves the old file; fine
  (void)::unlink(temporary.c_str());  // nothing is left after a rename
  ::close(fd);
}

int hook_main(int argc, char** argv) {
  // A hardening failure is reported but does not end the run, since the prompt must go on.
  if (auto hardened = harden::harden_process(); !hardened) {
    std::fprintf(stderr, "tovrel-hook: cannot harden the process: %s\n", hardened.error().message.c_str());
  }
  if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    std::fputs(kHelp.data(), stdout);
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("tovrel-hook %s\n", TOVREL_VERSION);
    return 0;
  }
  if (argc != 1) {
    std::fputs("Usage: tovrel-hook [--help|--version]\n", stderr);
    return 2;
  }
  if (const auto reason = run_hook()) {
    std::fprintf(stderr, "tovrel-hook: %s. The prompt continues without Tovrel.\n", reason->c_str());
  }
  return 0;
}

}  // namespace tovrel::agent::hook
