// One pass of the self-updater: fetch the manifest, decide whether a newer build exists
// and, when asked, download its archive, prove that it is this product, built from the
// published commit and signed with this copy's update key, and leave it staged in the
// update folder. No threads, timers or state of its own: progress leaves only through the
// phase callback, and all outside work goes through `UpdateSystem`.
//
// Files in the update folder: "Tovrel-{version}.tar.gz.part" while downloading,
// "Tovrel-{version}.tar.gz" (a staged Image), "unpack-XXXXXX" (a private staging folder),
// "Tovrel.app.part" and "Tovrel.app" (a staged App).
//
// Thread-safety: a pass runs on the updater's worker thread; the functions share nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/update/manifest.hpp"
#include "app/update/store.hpp"
#include "app/update/system.hpp"

namespace tovrel::desktop::update::pipeline {

namespace fs = std::filesystem;

namespace phase {
struct Idle {};
struct Checking {};
struct Available {
  std::string version;
  std::optional<std::string> note;  // why it cannot be installed automatically
};
struct Downloading {
  std::string version;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
struct Verifying {
  std::string version;
};
struct Ready {
  store::Staged staged;
};
struct Failed {
  std::string message;
};
}  // namespace phase

using Phase = std::variant<phase::Idle, phase::Checking, phase::Available, phase::Downloading, phase::Verifying,
                           phase::Ready, phase::Failed>;

// Answers false when the updater is stopping.
using PhaseCallback = std::function<bool(const Phase&)>;

struct Inputs {
  std::shared_ptr<const system::UpdateSystem> system;
  manifest::BuildIdentity build;
  fs::path folder;
  std::string manifest_url;
  std::string download_base;
  std::optional<store::Staged> staged;
  bool download = false;
};

namespace outcome {
struct UpToDate {};
struct Available {
  manifest::Manifest manifest;
  std::optional<std::string> note;
};
struct Ready {
  store::Staged staged;
};
}  // namespace outcome
using Outcome = std::variant<outcome::UpToDate, outcome::Available, outcome::Ready>;

inline constexpr std::string_view kNoBundleNote =
    "This copy of Tovrel does not run from an app bundle, so it cannot install a new version. Download it from the "
    "site.";
inline constexpr std::string_view kNoKeyNote =
    "This copy of Tovrel was built without an update key, so it cannot check that a new version comes from the same "
    "developer. Download it from the site.";

system::Outcome<Outcome> run(const Inputs& inputs, const PhaseCallback& report);

system::Outcome<store::StagedKind> download_and_verify(const Inputs& inputs, const manifest::Manifest& manifest,
                                                      const std::string& team, bool writable,
                                                      const PhaseCallback& report);

system::Outcome<void> check_build(const manifest::Manifest& manifest, const system::BundleInfo& info);

// The staged record's files are in place (read without following links).
bool staged_present(const fs::path& folder, const store::Staged& staged);

// Removes what passes leave behind; "install.log" and "install-failed.log" stay.
void clean(const fs::path& folder);

// "Tovrel-{version}.tar.gz".
std::string image_name(std::string_view version);

}  // namespace tovrel::desktop::update::pipeline
