// The self-updater's only contact with the outside world. `UpdateSystem` is the interface
// the update pipeline and the updater see, so that tests drive them with a fake;
// `Commands` runs the real tools, each with an emptied environment (only PATH), "/" as its
// working directory, a time limit and a bound on what it may print, and turns their answers
// into small values or one sentence for the owner.
//
// On this platform an update is a ".tar.gz" of the install tree "Tovrel.app": `attach`
// checks the archive's Ed25519 signature against this build's key before tar unpacks it
// into a private staging folder, and `detach` empties that folder again. An app's identity
// is its "Contents/Info.json", which also names the key id its build trusts ("the team").
// The OS version is Debian's VERSION_ID from /etc/os-release.
//
// Thread-safety: `Commands` has no shared state and may be used from any thread; each tool
// run uses the calling thread and short-lived reader threads of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/signing.hpp"
#include "broker/exec/child.hpp"
#include "common/error.hpp"

namespace tovrel::desktop::update::system {

namespace fs = std::filesystem;

// A failure is one sentence for the owner.
template <class T>
using Outcome = Expected<T, std::string>;

inline constexpr std::string_view kToolPath = "/usr/bin:/bin:/usr/sbin:/sbin";
inline constexpr std::string_view kBundleId = "com.ostrun.tovrel";
inline constexpr std::size_t kStdoutLimit = 65536;
inline constexpr std::size_t kStderrLimit = 16384;
inline constexpr std::size_t kFetchLimit = 16384;
inline constexpr std::size_t kInfoFileLimit = 65536;
inline constexpr std::chrono::milliseconds kRunPoll{50};
inline constexpr std::chrono::milliseconds kDownloadPoll{250};

struct BundleInfo {
  std::string identifier;            // CFBundleIdentifier
  std::string version;               // CFBundleShortVersionString
  std::optional<std::string> commit;  // TovrelBuildCommit
};

struct Location {
  fs::path app;  // the absolute ".app" folder
  bool writable = false;
};

struct ToolOutput {
  std::vector<std::uint8_t> stdout_bytes;
  std::string stderr_text;  // valid UTF-8, trimmed
  bool success = false;
};

// Called with the bytes so far; answers false to stop.
using Progress = std::function<bool(std::uint64_t done)>;

class UpdateSystem {
 public:
  virtual ~UpdateSystem() = default;
  virtual Outcome<std::vector<std::uint8_t>> fetch(std::string_view url) const = 0;
  virtual Outcome<void> download(std::string_view url, const fs::path& dest, std::uint64_t size,
                                 const Progress& progress) const = 0;
  // The operating system's version text.
  virtual Outcome<std::string> macos_version() const = 0;
  // The key id this copy trusts, or none for a build without an update key.
  virtual Outcome<std::optional<std::string>> running_team() const = 0;
  virtual std::optional<Location> location() const = 0;
  // Verifies `image` against `signature` (base64) and unpacks it into `mount`.
  virtual Outcome<void> attach(const fs::path& image, const fs::path& mount, std::string_view signature) const = 0;
  // Removes what `attach` unpacked; `mount` itself stays.
  virtual Outcome<void> detach(const fs::path& mount) const = 0;
  virtual Outcome<BundleInfo> bundle_info(const fs::path& app) const = 0;
  virtual Outcome<std::optional<std::string>> signing_team(const fs::path& app) const = 0;
  virtual Outcome<void> verify_signature(const fs::path& app, std::string_view team) const = 0;
  virtual Outcome<void> assess(const fs::path& app) const = 0;
  virtual Outcome<void> copy_app(const fs::path& from, const fs::path& to) const = 0;
};

struct CommandsConfig {
  // The key that archives must be signed with; the build's key by default.
  std::optional<signing::PublicKey> public_key = signing::build_public_key();
  // One more trust anchor (PEM file) for the update server, beside the system's.
  std::optional<fs::path> ca_file;
  fs::path os_release = "/etc/os-release";
};

class Commands final : public UpdateSystem {
 public:
  Commands() = default;
  explicit Commands(CommandsConfig config) : config_(std::move(config)) {}

  Outcome<std::vector<std::uint8_t>> fetch(std::string_view url) const override;
  Outcome<void> download(std::string_view url, const fs::path& dest, std::uint64_t size,
                         const Progress& progress) const override;
  Outcome<std::string> macos_version() const override;
  Outcome<std::optional<std::string>> running_team() const override;
  std::optional<Location> location() const override;
  Outcome<void> attach(const fs::path& image, const fs::path& mount, std::string_view signature) const override;
  Outcome<void> detach(const fs::path& mount) const override;
  Outcome<BundleInfo> bundle_info(const fs::path& app) const override;
  Outcome<std::optional<std::string>> signing_team(const fs::path& app) const override;
  Outcome<void> verify_signature(const fs::path& app, std::string_view team) const override;
  Outcome<void> assess(const fs::path& app) const override;
  Outcome<void> copy_app(const fs::path& from, const fs::path& to) const override;

 private:
  Outcome<std::vector<std::string>> curl(std::string_view url) const;
  CommandsConfig config_;
};

// A command for `program` with `args`: environment only PATH, working directory "/",
// standard input the null device.
broker::exec::PreparedCommand tool(std::string program, std::vector<std::string> args);

// Runs a tool to its end or its time limit; output over `stdout_limit` is a failure. A tool
// that exits with an error is not a failure here (see `success`).
Outcome<ToolOutput> run(broker::exec::PreparedCommand command, std::chrono::seconds limit,
                        std::size_t stdout_limit);
// `run` with the 64 KiB bound; a tool that did not succeed gives "{message} ({detail})".
Outcome<std::vector<std::uint8_t>> run_ok(broker::exec::PreparedCommand command, std::chrono::seconds limit,
                                          std::string_view message);
// Reads at most `limit` + 1 bytes of `fd`, then drains and closes it.
std::vector<std::uint8_t> read_limited(int fd, std::size_t limit);
// The last line of a tool's trimmed error output, or "no details".
std::string detail_of(std::string_view stderr_text);

// The SHA-256 of a file as 64 lower-case hex digits, read 64 KiB at a time; a failure is
// the system's text.
inline constexpr std::size_t kHashChunk = 65536;
Outcome<std::string> sha256_file(const fs::path& path);

bool is_team_id(std::string_view text);
// The running app bundle for an executable path: ".../X.app/Contents/MacOS/program".
std::optional<Location> location_of(const fs::path& executable);
// VERSION_ID of an os-release text, without its quotes.
std::optional<std::string> version_id(std::string_view os_release);

}  // namespace tovrel::desktop::update::system
