/*
 * Runs one update pass, from fetching the manifest to a checked app or archive waiting in the
 * update folder. run decides whether there is anything to do and hands over to
 * download_and_verify, which downloads, compares size and hash, unpacks, has check_app examine the
 * app and, where the installed place is writable, has keep_app copy it out. The steps share state
 * through the folder: unfinished work carries a ".part" or "unpack-" name, which clean recognizes
 * at the next download. The work outside the folder goes through the UpdateSystem in the inputs,
 * and errors travel up as sentences for the owner.
 */
#include "app/update/pipeline.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/files.hpp"
#include "common/random.hpp"

namespace tovrel::desktop::update::pipeline {

namespace {

using store::StagedKind;

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// Drops the error so that a failed clean-up does not replace the failure being reported. A folder
// goes only when it is empty, unlike in remove_tree_quietly.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

void remove_tree_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

Expected<fs::path, std::string> make_staging_folder(const fs::path& folder) {
  auto suffix = random_id("", 4);
  if (!suffix) return failure(suffix.error().message);
  // clean finds leftovers by the "unpack-" prefix, so the two must change together.
  const fs::path path = folder / ("unpack-" + suffix->substr(0, 6));
  // mkdir fails on a name that exists, so a pass does not unpack into a folder with old contents.
  if (::mkdir(path.c_str(), files::kPrivateDirMode) != 0) return failure(std::strerror(errno));
  return path;
}

// The checks of the unpacked app, in order; the first failure is the result.
system::Outcome<void> check_app(const system::UpdateSystem& sys, const fs::path& app, const manifest::Manifest& m,
                                const std::string& team) {
  // The type is that of the entry itself, so a symbolic link named "Tovrel.app" does not count as
  // a directory.
  const auto info = files::lstat_info(app);
  if (!info || info->type != files::FileType::Directory) return failure("The update archive has no Tovrel.app.");
  auto bundle = sys.bundle_info(app);
  if (!bundle) return failure(bundle.error());
  if (bundle->identifier != system::kBundleId)
    return failure("The app in the update archive has the bundle ID " + bundle->identifier + ", not " +
                   std::string(system::kBundleId) + ".");
  if (bundle->version != m.version)
    return failure("The app in the update archive has version " + bundle->version +
                   ", but the update information says " + m.version + ".");
  if (auto built = check_build(m, *bundle); !built) return built;
  auto signer = sys.signing_team(app);
  if (!signer) return failure(signer.error());
  // Two layers: the outer result says whether the signature could be read, the inner one whether
  // it names a key at all.
  if (!*signer) return failure("The new version names no update key.");
  if (**signer != team)
    return failure("The new version is signed by key " + **signer + ", not by key " + team +
                   " of this copy. Tovrel does not install it.");
  if (auto verified = sys.verify_signature(app, team); !verified) return verified;
  return sys.assess(app);
}

// Copies the checked app into the update folder as "Tovrel.app".
system::Outcome<void> keep_app(const system::UpdateSystem& sys, const fs::path& app, const fs::path& folder,
                               const std::string& team) {
  // The copy grows under the ".part" name and is renamed when complete and verified, so
  // "Tovrel.app" does not name a half-copied tree.
  const fs::path part = folder / "Tovrel.app.part";
  const fs::path kept = folder / "Tovrel.app";
  remove_tree_quietly(part);
  if (auto copied = sys.copy_app(app, part); !copied) return copied;  // the next clean removes the rest
  // The earlier check covered the unpacked tree; this one covers the copy that will be installed.
  if (auto verified = sys.verify_signature(part, team); !verified) {
    remove_tree_quietly(part);
    return verified;
  }
  // A rename cannot replace a directory that has contents, so the older copy must go first.
  remove_tree_quietly(kept);
  std::error_code ec;
  fs::rename(part, kept, ec);
  if (ec) {
    remove_tree_quietly(part);
    return failure("Tovrel cannot keep the new version: " + ec.message());
  }
  return {};
}

}  // namespace

// Built from the version and not from the manifest's file name, so staged_present can find the
// archive again from the stored record.
std::string image_name(std::string_view version) { return "Tovrel-" + std::string(version) + ".tar.gz"; }

system::Outcome<Outcome> run(const Inputs& in, const PhaseCallback& report) {
  const auto& sys = *in.system;
  (void)report(phase::Checking{});  // a stop is seen at the download
  auto bytes = sys.fetch(in.manifest_url);
  if (!bytes) return failure(bytes.error());
  // Needed before parsing, because the manifest check compares its minimum with this version.
  auto os_version = sys.macos_version();
  if (!os_version) return failure(os_version.error());
  auto m = manifest::Manifest::parse(*bytes, *os_version);
  if (!m) return failure(m.error().sentence());
  if (!manifest::is_newer(*m, in.build)) return outcome::UpToDate{};
  // Version and commit must both match and the staged item must still be on disk; a new build
  // under the same version is therefore downloaded again.
  if (in.staged && in.staged->version == m->version && in.staged->commit == m->commit &&
      staged_present(in.folder, *in.staged))
    return outcome::Ready{*in.staged};
  // From here a newer version is known, so a copy that cannot update itself still reports it, with
  // a note giving the reason.
  const auto location = sys.location();
  if (!location) return outcome::Available{std::move(*m), std::string(kNoBundleNote)};
  auto team = sys.running_team();
  if (!team) return failure(team.error());
  if (!*team) return outcome::Available{std::move(*m), std::string(kNoKeyNote)};
  if (!in.download) return outcome::Available{std::move(*m), std::nullopt};
  auto kind = download_and_verify(in, *m, **team, location->writable, report);
  if (!kind) return failure(kind.error());
  return outcome::Ready{store::Staged{m->version, m->build, m->commit, *kind, **team}};
}

system::Outcome<StagedKind> download_and_verify(const Inputs& in, const manifest::Manifest& m,
                                               const std::string& team, bool writable, const PhaseCallback& report) {
  const auto& sys = *in.system;
  // A false answer means stop, and at this point nothing on disk has been touched.
  if (!report(phase::Downloading{m.version, 0, m.size})) return failure("The download stopped.");
  if (auto made = files::ensure_private_dir(in.folder); !made)
    return failure("Tovrel cannot make " + in.folder.string() + ": " + made.error().message);
  // Removes an update staged by an earlier pass too, so if this pass fails later, none is left.
  clean(in.folder);

  const fs::path image = in.folder / image_name(m.version);
  const fs::path part = in.folder / (image_name(m.version) + ".part");
  // The remote name is the manifest's own file name, while the local one comes from the version.
  // The callback passes the reporter's answer back to the download, which is how a stop gets
  // through.
  auto downloaded = sys.download(in.download_base + "/" + m.file, part, m.size, [&](std::uint64_t done) {
    return report(phase::Downloading{m.version, done, m.size});
  });
  if (!downloaded) {
    remove_quietly(part);
    return failure(downloaded.error());
  }
  std::error_code ec;
  const auto length = fs::file_size(part, ec);
  // Test the error before the length: on failure file_size returns the largest integer, which
  // would read as a wrong size.
  if (ec) {
    remove_quietly(part);
    return failure("The download is missing: " + ec.message());
  }
  if (length != m.size) {
    remove_quietly(part);
    return failure("The download has " + std::to_string(length) + " bytes, but the update information says " +
                   std::to_string(m.size) + ". Tovrel deleted it.");
  }
  auto digest = system::sha256_file(part);
  if (!digest) {
    remove_quietly(part);
    return failure("Tovrel cannot read the download: " + digest.error());
  }
  // Compared as text, and the manifest admits lower-case digits only, so the computed digest has
  // to be in lower case too.
  if (*digest != m.sha256) {
    remove_quietly(part);
    return failure("The SHA-256 of the download does not match the update information. Tovrel deleted it.");
  }
  // The archive gets its final name only after size and hash agree.
  fs::rename(part, image, ec);
  if (ec) return failure("Tovrel cannot keep the download: " + ec.message());

  (void)report(phase::Verifying{m.version});  // past the download a pass runs to its end
  auto staging = make_staging_folder(in.folder);
  if (!staging) {
    remove_quietly(image);
    return failure("Tovrel cannot make a folder to unpack the update: " + staging.error());
  }
  if (auto attached = sys.attach(image, *staging, m.signature); !attached) {
    // A partly unpacked archive goes with its folder.
    if (sys.detach(*staging)) remove_quietly(*staging);
    remove_quietly(image);
    return failure(attached.error());
  }
  const fs::path app = *staging / "Tovrel.app";
  // Stays Image when the installed place is not writable: the app was checked, but the archive is
  // what is kept.
  system::Outcome<StagedKind> result = StagedKind::Image;
  if (auto checked = check_app(sys, app, m, team); !checked) {
    result = failure(checked.error());
  } else if (writable) {
    auto kept = keep_app(sys, app, in.folder, team);
    result = kept ? system::Outcome<StagedKind>(StagedKind::App) : failure(kept.error());
  }
  // Runs after success and failure alike, and after keep_app, which copies out of this folder. A
  // failed detach turns a success into a failure, but an earlier failure keeps its own reason.
  if (auto detached = sys.detach(*staging); detached) {
    remove_quietly(*staging);
  } else if (result) {
    result = failure(detached.error());
  }
  // The archive is needed only for an Image result; a kept app replaces it and a failure discards
  // it.
  if (!result || *result == StagedKind::App) remove_quietly(image);
  return result;
}

system::Outcome<void> check_build(const manifest::Manifest& m, const system::BundleInfo& info) {
  // An app that names no commit passes, since there is nothing to compare. Otherwise the full
  // commits must match, though the message shows just the short form.
  if (!info.commit || *info.commit == m.commit) return {};
  return failure("The app in the update archive is build " + info.commit->substr(0, 7) +
                 ", but the update information says " + m.build + ".");
}

// Looks for the item and its file type alone; the contents are not checked again here.
bool staged_present(const fs::path& folder, const store::Staged& staged) {
  if (staged.kind == StagedKind::Image) {
    const auto info = files::lstat_info(folder / image_name(staged.version));
    return info && info->type == files::FileType::Regular;
  }
  const auto info = files::lstat_info(folder / "Tovrel.app");
  return info && info->type == files::FileType::Directory;
}

void clean(const fs::path& folder) {
  remove_tree_quietly(folder / "Tovrel.app.part");
  remove_tree_quietly(folder / "Tovrel.app");
  std::error_code ec;
  // With an error code a missing or unreadable folder ends the loop instead of throwing.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The prefix has 7 characters, so a folder named just "unpack-" is left alone.
    if (name.size() > 7 && name.starts_with("unpack-")) {
      // Nothing is mounted here, so a staging folder that detaching left goes whole.
      remove_tree_quietly(it->path());
      continue;
    }
    // Cutting the 5 characters of ".part" lets one test match finished and partial archives:
    // "Tovrel-1.4.0.tar.gz.part" is tested as "Tovrel-1.4.0.tar.gz". Other names, such as
    // "install.log", stay.
    if (name.ends_with(".part")) name.resize(name.size() - 5);
    if (name == "Tovrel.tar.gz" || (name.starts_with("Tovrel-") && name.ends_with(".tar.gz")))
      remove_quietly(it->path());
  }
}

}  // namespace tovrel::desktop::update::pipeline
