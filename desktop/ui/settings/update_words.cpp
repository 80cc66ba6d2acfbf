/*
 * Turns a snapshot of the updater into the wording that the status row and the banner show. The
 * phase picks the main text, and flags such as manual and auto_install then decide which button
 * and which extra paragraph go with it. A button carries only an UpdateAction value, so nothing is
 * carried out here and the caller acts on the click. The banner has words only for the Ready
 * phase, while the status row has words for each phase.
 */
#include "desktop/ui/settings/update_words.hpp"

#include <fmt/format.h>

namespace tovrel::desktop::ui::updates {
namespace {
using settings::UpdateAction;
using V = settings::UpdateView;
}  // namespace

// A manual update on Linux is a staged archive, not a disk image.
std::string image_name(std::string_view version) { return fmt::format("Tovrel-{}.tar.gz", version); }

std::string linux_footnote() {
  return fmt::format(
      "Tovrel does not update itself here: the package manager owns its files. To update, run the installer again "
      "from {}/install.sh, or download the new package from {}/dl/ and install it with apt.",
      kRelaySite, kRelaySite);
}

// Returns a view of a string literal, which has static storage, so the result stays valid after
// the call.
std::string_view unconfigured_footnote() {
  return "This build does not update itself: it was built without an update key. To update, install a newer build.";
}

// Visits the phase and fills only the fields that apply to it; an optional field left unset means
// that the row has no such part. The tone stays Primary unless a branch sets it, as happens for
// Idle.
StatusWords status_words(const V& view) {
  StatusWords w;
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, V::Idle>) {
          w.text = view.last_result.value_or("Tovrel has not checked for updates yet.");
        } else if constexpr (std::is_same_v<T, V::Checking>) {
          w.text = "Checking for updates\u2026";
          w.tone = StatusTone::Blue;
        } else if constexpr (std::is_same_v<T, V::Available>) {
          w.text = fmt::format("Tovrel {} is available.", p.version);
          w.tone = StatusTone::Blue;
          // A note swaps the in-app download for the website: the button opens the download page,
          // and the note itself becomes the amber paragraph.
          if (p.note) {
            w.button = StatusButton{"Open the download page", "Download the new version from the Tovrel website.",
                                    UpdateAction::OpenDownloadPage};
            w.amber = *p.note;
          } else {
            w.button = StatusButton{"Download now",
                                    "Tovrel downloads and checks the new version. Then you restart to install it.",
                                    UpdateAction::DownloadNow};
          }
        } else if constexpr (std::is_same_v<T, V::Downloading>) {
          // A total of 0 stands for an unknown size: it gives 0% without a division by zero, and
          // progress below stays unset. Integer division rounds down, so 999 of 1000 bytes gives
          // 99900 / 1000 = 99.
          const std::uint64_t percent = p.total == 0 ? 0 : p.done * 100 / p.total;
          w.text = fmt::format("Downloading Tovrel {}\u2026 {}%", p.version, percent);
          w.tone = StatusTone::Blue;
          if (p.total > 0) w.progress = static_cast<float>(static_cast<double>(p.done) / static_cast<double>(p.total));
        } else if constexpr (std::is_same_v<T, V::Verifying>) {
          w.text = fmt::format("Checking the signature of Tovrel {}\u2026", p.version);
          w.tone = StatusTone::Blue;
        } else if constexpr (std::is_same_v<T, V::Ready>) {
          w.tone = StatusTone::Green;
          if (view.manual) {
            w.text = fmt::format("Tovrel {} is downloaded.", p.version);
            w.button = StatusButton{"Open the archive",
                                    "Open the archive, quit Tovrel, and unpack Tovrel in place of the old one.",
                                    UpdateAction::OpenDiskImage};
            w.grey = fmt::format(
                "Tovrel cannot replace itself in its folder. Open the archive {}, quit Tovrel, and unpack Tovrel in "
                "place of the old one.",
                image_name(p.version));
          } else {
            w.text = fmt::format("Tovrel {} is ready.", p.version);
            w.button = StatusButton{
                "Restart to update",
                "Tovrel locks the vault, ends runs that wait for you, installs the new version, and opens it.",
                UpdateAction::RestartToUpdate};
            if (view.auto_install) w.grey = "It installs when the vault locks or you quit Tovrel.";
          }
        } else {
          // The last branch takes whichever phase is not named above and reads its message, so a
          // new phase without a message member fails to compile here.
          w.text = "The last check failed.";
          w.tone = StatusTone::Red;
          w.red = p.message;
        }
      },
      view.phase);
  return w;
}

std::optional<BannerWords> banner_words(const V& view, const std::optional<std::string>& later) {
  const auto* ready = std::get_if<V::Ready>(&view.phase);
  if (!ready) return std::nullopt;
  BannerWords b;
  if (!view.manual) {
    b.title = fmt::format("Tovrel {} is ready.", ready->version);
    // A retry message wins over both install hints, whatever auto_install says.
    if (view.retry_message) b.text = *view.retry_message;
    else if (view.auto_install) {
      b.text = "It installs when the vault locks or you quit Tovrel. Choose Restart to update to install it at once.";
    } else {
      b.text = "Restart Tovrel to install it.";
    }
    b.buttons.emplace_back("Restart to update", UpdateAction::RestartToUpdate);
    return b;
  }
  // Only a manual update can be hidden, as the other kind has returned above. The match is by
  // identity, not version: with later at "a", an update with identity "b" is still announced.
  if (later && *later == ready->identity) return std::nullopt;
  b.title = fmt::format("Tovrel {} is downloaded.", ready->version);
  b.text = fmt::format(
      "Tovrel cannot replace itself in its folder. Open the archive {}, quit Tovrel, and unpack Tovrel in place of the "
      "old one.",
      image_name(ready->version));
  b.buttons.emplace_back("Open the archive", UpdateAction::OpenDiskImage);
  b.buttons.emplace_back("Later", UpdateAction::Later);
  return b;
}

}  // namespace tovrel::desktop::ui::updates
