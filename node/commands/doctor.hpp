// The node command "doctor": thirteen checks, in a fixed order and always all of them, of
// what keeps a self-hosted node from working or weakens it, each with what it found and,
// where there is one, the command that fixes it. It asks the system through the status
// command's `Probe` and changes nothing. One thread.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "node/commands/cli.hpp"
#include "node/commands/status.hpp"

namespace tovrel_relay::node::doctor {

enum class CheckStatus { pass, warn, fail, skip };

struct Check {
  std::string_view id;
  CheckStatus status = CheckStatus::pass;
  std::string detail;
  std::optional<std::string> hint;
};

struct Report {
  std::vector<Check> checks;
  bool ok = true;  // no check failed

  nlohmann::ordered_json to_json() const;
};

CommandResult command(std::span<const std::string> args);
CliResult<Report> collect(const std::filesystem::path& data_dir, const status::Probe& probe);
void print_text(const Report& report);

}  // namespace tovrel_relay::node::doctor
