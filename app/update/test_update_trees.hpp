// Test fixtures of the updater: an install tree "Tovrel.app" as a build writes it, its
// signed ".tar.gz", and the manifest that publishes it, all made with the system's own
// tools and a throw-away Ed25519 key.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/update/build_settings.hpp"
#include "app/update/signing.hpp"
#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "tests/support/process.hpp"

namespace tovrel::desktop::update::testing {

namespace fs = std::filesystem;

// Forty hex digits like a real commit id. The manifests use the first seven, "54e004d", as the
// build.
inline constexpr std::string_view kTestCommit = "54e004d0123456789abcdef0123456789abcdef0";

// A new key pair is made for each object, so two of them in one test stand for the right signer
// and a stranger.
struct TestKey {
  crypto::Ed25519Key key = crypto::Ed25519Key::generate().value();
  signing::PublicKey public_key() const { return key.public_key(); }
  std::string id() const { return signing::key_id(public_key()); }
  // What is signed is the message that `archive_message` builds around the hex digest, not the
  // archive's bytes. Pass the output of `sha256_hex_of`.
  std::string sign(std::string_view sha256_hex) const {
    const auto sig = key.sign(crypto::view(signing::archive_message(sha256_hex)));
    return codec::base64_encode(sig);
  }
};

// The mode is set after the write because a new file gets its mode through the umask and an
// existing one keeps its old mode. The stream is a temporary, closed before that.
inline void write_text(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, not as an error.
inline std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct TreeShape {
  std::string version = "1.4.0";
  std::string commit = std::string(kTestCommit);
  std::string identifier = "com.ostrun.tovrel";
  std::string key_id;
  std::string marker = "new";  // written into the program, to tell copies apart
};

// "<folder>/Tovrel.app" with Contents/Info.json and Contents/MacOS/tovrel.
inline fs::path make_tree(const fs::path& folder, const TreeShape& shape) {
  const fs::path app = folder / "Tovrel.app";
  json::OrderedJson info = {{"CFBundleIdentifier", shape.identifier},
                            {"CFBundleShortVersionString", shape.version},
                            {"TovrelBuildCommit", shape.commit},
                            {"TovrelUpdateKey", shape.key_id}};
  // Folders are created through the umask as well, so the modes are set again to give the same
  // tree on any machine.
  fs::create_directories(app / "Contents" / "MacOS");
  ::chmod(app.c_str(), 0755);
  ::chmod((app / "Contents").c_str(), 0755);
  ::chmod((app / "Contents" / "MacOS").c_str(), 0755);
  write_text(app / "Contents" / "Info.json", info.dump(2) + "\n");
  write_text(app / "Contents" / "MacOS" / "tovrel", "#!/bin/sh\necho " + shape.marker + "\n", 0755);
  return app;
}

// A gzip'd tar of `folder`'s "Tovrel.app", as `archive`.
inline void make_archive(const fs::path& folder, const fs::path& archive) {
  // With --directory the entries begin at "Tovrel.app" and not at the temporary path, so the app
  // lands directly in the folder it is unpacked into.
  const auto result = tovrel::testing::run_process(
      "/usr/bin/tar", {"--create", "--gzip", "--file", archive.string(), "--directory", folder.string(), "Tovrel.app"});
  // An exception ends the test here, before a missing archive can cause a confusing failure later.
  if (result.exit_status != 0) throw std::runtime_error("tar failed: " + result.err);
}

inline std::string sha256_hex_of(const fs::path& path) {
  const std::string bytes = read_all(path);
  return codec::hex_encode(crypto::sha256(crypto::view(bytes)));
}

// Size and digest are read from the archive now, so it must be finished before. The signature is
// passed in, which lets a test publish a wrong one, and "file" follows the version, not the
// archive's own name.
inline json::OrderedJson manifest_for(const fs::path& archive, const std::string& version, const std::string& signature) {
  return {{"version", version},
          {"build", std::string(kTestCommit.substr(0, 7))},
          {"commit", std::string(kTestCommit)},
          {"date", "2026-11-12T11:37:11Z"},
          {"file", "Tovrel-" + version + ".tar.gz"},
          {"size", fs::file_size(archive)},
          {"sha256", sha256_hex_of(archive)},
          {"signature", signature},
          {"notarized", true},
          {"minimum_macos", "11"},
          {"arch", std::string(build::architecture())}};
}

}  // namespace tovrel::desktop::update::testing
