// The system's one way of running the `tailscale` command line: a fixed argument list, no
// standard input, both outputs collected (at most 1 MiB each) and a 10-second limit, after
// which the program is killed and the run counts as failed.
//
// Implementations are shared between threads; runs on different threads do not interfere.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::node::funnel {

inline constexpr std::size_t kMaxOutput = 1'048'576;
inline constexpr std::chrono::seconds kRunLimit{10};

struct CliOutput {
  std::string stdout_text;  // invalid UTF-8 replaced by U+FFFD
  std::string stderr_text;
  bool success = false;     // the program exited by itself with status 0
};

class TailscaleCli {
 public:
  virtual ~TailscaleCli() = default;
  // Nothing only when no `tailscale` program is installed.
  virtual std::optional<CliOutput> run(const std::vector<std::string>& args) const = 0;
};

// Runs `program` with `args` under `limit`; the output read until a kill is kept.
CliOutput run_within(const std::filesystem::path& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit);

class SystemTailscale final : public TailscaleCli {
 public:
  // The places Tailscale installs its command line, tried in order.
  static std::vector<std::filesystem::path> default_programs();

  SystemTailscale() : programs_(default_programs()) {}
  // Another list of places, for a program installed elsewhere.
  explicit SystemTailscale(std::vector<std::filesystem::path> programs) : programs_(std::move(programs)) {}

  std::optional<CliOutput> run(const std::vector<std::string>& args) const override;

 private:
  std::vector<std::filesystem::path> programs_;
};

}  // namespace tovrel::node::funnel
