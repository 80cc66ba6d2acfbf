// `run`: with an agent token, ask the relay for a run of one command with some of the team's
// items, wait until the key holder's host (or an approver) decides, and run the command here
// with the run's environment: the relay hands placeholders and proxy addresses, so the
// values themselves never reach this machine. The child never sees the command line's own
// tokens.
// Single-threaded: the caller blocks in the long polls and while the child runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/cli_team/args.hpp"
#include "relay/cli_team/client.hpp"
#include "relay/cli_team/settings.hpp"
#include "relay/records_api/runs.hpp"

namespace tovrel_relay::cli::exec {

inline constexpr std::uint64_t kDefaultWaitSecs = 900;
// Names the file that holds the certificate of a relay that presents its own (a self-hosted
// node), for the run's clients of its base URLs.
inline constexpr std::string_view kCertificateVariable = "TOVREL_CA_FILE";

// The client of the agent: the relay URL and TOVREL_TOKEN must both be set. Shared with the
// MCP forwarder.
std::expected<client::Client, CliError> agent_client(const settings::Settings& settings);

// Asks for the run, waits for it and runs the command; the child's exit code. Once the
// command is over the run is ended at the relay, which closes its proxy session; the
// answer says whether it did ("session_ended").
std::expected<std::int32_t, CliError> run(const settings::Settings& settings, const args::RunArgs& run);

// Long-polls a pending run until it is decided or `wait` has passed.
std::expected<api::RunView, CliError> wait_until_decided(const client::Client& relay, api::RunView first,
                                                         std::chrono::seconds wait);

// Runs the command with the environment added (the team tokens removed) and waits for it:
// its exit code, 128 + the signal that ended it. A node certificate (PEM) is in a file named
// by TOVREL_CA_FILE while the command runs.
std::expected<std::int32_t, CliError> spawn(const std::vector<std::string>& command,
                                            const std::map<std::string, std::string>& env,
                                            const std::optional<std::string>& cwd,
                                            const std::optional<std::string>& node_certificate = std::nullopt);

CliError unreachable_pending(std::uint64_t run_id);

// The node's certificate as a file for a run's own clients (`curl --cacert "$TOVREL_CA_FILE"`),
// 0600 in a private folder of its own under TMPDIR that goes with the object. Move-only.
class CertificateFile {
 public:
  static std::expected<CertificateFile, CliError> write(std::string_view pem);
  CertificateFile(CertificateFile&& other) noexcept : dir_(std::exchange(other.dir_, std::filesystem::path())) {}
  CertificateFile& operator=(CertificateFile&&) = delete;
  ~CertificateFile();
  std::filesystem::path path() const { return dir_ / "node.pem"; }

 private:
  explicit CertificateFile(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace tovrel_relay::cli::exec
