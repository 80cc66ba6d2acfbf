// A scripted stand-in for the updater's outside world: it records each call by name and
// answers as the test sets it up; by default every step succeeds for a signed, writable copy.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/update/build_settings.hpp"
#include "app/update/system.hpp"
#include "app/update/test_update_trees.hpp"
#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"

namespace tovrel::desktop::update::testing {

using system::Outcome;

// std::unexpected converts to an `Outcome` of any value type, so methods with different results
// can share this.
inline std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// `manifest_json` takes its size and digest from this text and `FakeSystem::body` starts as a
// copy, so an untouched fake downloads what its manifest promises. Changing `body` alone makes the
// two disagree.
inline const std::string kBody = "the archive's bytes";
// Ten capital letters, the form that `is_team_id` accepts. `team` and `signer` both start with it,
// so the running copy and the new one agree.
inline const std::string kTeam = "ABCDEFGHIJ";


// The signature has the right form and no more: 86 characters and two padding signs are the 88
// that base64 makes of a 64-byte Ed25519 signature. The fake `attach` does not look at it.
inline json::OrderedJson manifest_json(const std::string& version = "1.4.0") {
  return {{"version", version},
          {"build", std::string(update::testing::kTestCommit.substr(0, 7))},
          {"commit", std::string(update::testing::kTestCommit)},
          {"date", "2026-11-12T11:37:11Z"},
          {"file", "Tovrel-" + version + ".tar.gz"},
          {"size", kBody.size()},
          {"sha256", codec::hex_encode(crypto::sha256(crypto::view(kBody)))},
          {"signature", std::string(86, 'A') + "=="},
          {"notarized", true},
          {"minimum_macos", "11"},
          {"arch", std::string(build::architecture())}};
}

struct FakeSystem : system::UpdateSystem {
  // Guards `calls` and the reading of `manifest` in `fetch`. The other settings are read without
  // it, so set them before another thread uses the fake.
  mutable std::mutex mutex;
  mutable std::vector<std::string> calls;
  // Keeps a fetch open for a while, so that a test can act in the middle of a pass.
  std::chrono::milliseconds fetch_delay{0};
  std::string manifest = manifest_json().dump();
  std::string body = kBody;
  std::optional<system::Location> where = system::Location{"/opt/tovrel/Tovrel.app", true};
  std::optional<std::string> team = kTeam;
  system::BundleInfo bundle{"com.ostrun.tovrel", "1.4.0", std::string(update::testing::kTestCommit)};
  std::optional<std::string> signer = kTeam;
  // The whole name is compared. `download` and `location` do not go through `step`, so this cannot
  // make them fail.
  std::string fail_at;  // the call that fails, with the text "<call> failed"

  void note(std::string call) const {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Returns a copy, so the caller can walk through it while other threads add calls.
  std::vector<std::string> taken() const {
    std::lock_guard lock(mutex);
    return calls;
  }
  // Matches by prefix because `download` is recorded together with its URL. It leaves the locking
  // to `taken`, as the mutex cannot be locked twice by one thread.
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& c : taken()) n += c.starts_with(prefix);
    return n;
  }
  // The call is recorded before it may fail, so a failed step is counted too.
  Outcome<void> step(const std::string& name) const {
    note(name);
    if (name == fail_at) return failure(name + " failed");
    return {};
  }
  Outcome<std::vector<std::uint8_t>> fetch(std::string_view) const override {
    if (auto s = step("fetch"); !s) return failure(s.error());
    // Sleeps without the lock, so other threads can still record and read calls meanwhile.
    std::this_thread::sleep_for(fetch_delay);
    std::lock_guard lock(mutex);
    return std::vector<std::uint8_t>(manifest.begin(), manifest.end());
  }
  Outcome<void> download(std::string_view url, const fs::path& dest, std::uint64_t, const system::Progress& progress) const override {
    note("download " + std::string(url));
    // The whole body is written before the single progress report, so a download stopped by
    // `progress` leaves a complete file at `dest`.
    write_text(dest, body);
    if (!progress(body.size())) return failure("The download stopped.");
    return {};
  }
  Outcome<std::string> macos_version() const override {
    if (auto s = step("macos_version"); !s) return failure(s.error());
    return std::string("12");
  }
  Outcome<std::optional<std::string>> running_team() const override {
    if (auto s = step("running_team"); !s) return failure(s.error());
    return team;
  }
  std::optional<system::Location> location() const override {
    note("location");
    return where;
  }
  Outcome<void> attach(const fs::path&, const fs::path& mount, std::string_view) const override {
    if (auto s = step("attach"); !s) return s;
    // An empty folder is enough, because `bundle_info` and `signing_team` answer from the fields
    // and not from the disk.
    fs::create_directories(mount / "Tovrel.app");
    return {};
  }
  Outcome<void> detach(const fs::path& mount) const override {
    if (auto s = step("detach"); !s) return s;
    fs::remove_all(mount / "Tovrel.app");
    return {};
  }
  Outcome<system::BundleInfo> bundle_info(const fs::path&) const override {
    if (auto s = step("bundle_info"); !s) return failure(s.error());
    return bundle;
  }
  Outcome<std::optional<std::string>> signing_team(const fs::path&) const override {
    if (auto s = step("signing_team"); !s) return failure(s.error());
    return signer;
  }
  Outcome<void> verify_signature(const fs::path&, std::string_view) const override { return step("verify_signature"); }
  Outcome<void> assess(const fs::path&) const override { return step("assess"); }
  Outcome<void> copy_app(const fs::path&, const fs::path& to) const override {
    if (auto s = step("copy_app"); !s) return s;
    fs::create_directories(to);
    return {};
  }
};

}  // namespace tovrel::desktop::update::testing
