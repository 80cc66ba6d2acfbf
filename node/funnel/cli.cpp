#include "node/funnel/cli.hpp"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "common/child_process.hpp"
#include "common/text.hpp"

namespace tovrel::node::funnel {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(20);

// Reads until the end or the cap; read errors end the text where it is.
std::string drain(int fd) {
  std::string bytes;
  char chunk[16'384];
  while (bytes.size() < kMaxOutput) {
    const auto want = std::min(sizeof chunk, kMaxOutput - bytes.size());
    const ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return text::to_valid_utf8(bytes);
}

}  // namespace

CliOutput run_within(const std::filesystem::path& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit) {
  process::ChildProcess::Options options;
  options.input = process::ChildProcess::Options::Input::Null;
  options.capture_errors = true;
  options.own_group = true;
  auto child = process::ChildProcess::spawn(program, args, options);
  if (!child) return {};
  CliOutput out;
  std::thread out_reader, err_reader;
  try {
    out_reader = std::thread([&] { out.stdout_text = drain(child->output().get()); });
    err_reader = std::thread([&] { out.stderr_text = drain(child->errors().get()); });
  } catch (const std::system_error&) {
    // Without both readers a full pipe could stall the program: end it and report a failure.
    child->stop();
    if (out_reader.joinable()) out_reader.join();
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ok = false;
  for (;;) {
    if (child->exited()) {
      ok = child->succeeded();
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      child->kill_group();
      while (!child->exited()) std::this_thread::sleep_for(kPoll);
      ok = false;
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  // The readers see the end of both pipes once the program and its group have gone.
  out_reader.join();
  err_reader.join();
  out.success = ok;
  return out;
}

std::vector<std::filesystem::path> SystemTailscale::default_programs() {
  return {"/Applications/Tailscale.app/Contents/MacOS/Tailscale", "/usr/local/bin/tailscale",
          "/opt/homebrew/bin/tailscale", "/usr/bin/tailscale"};
}

std::optional<CliOutput> SystemTailscale::run(const std::vector<std::string>& args) const {
  for (const auto& program : programs_) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(program, ec)) return run_within(program, args, kRunLimit);
  }
  return std::nullopt;
}

}  // namespace tovrel::node::funnel
