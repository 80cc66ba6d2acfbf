// The words of the Updates panels, as pure functions of the updater's view: the status row
// (text, tone, its one button) and the banner (title, text, buttons).
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/settings/settings_state.hpp"

namespace tovrel::desktop::ui::updates {

// The maker's website and the hosted relay that the Linux footnote names; build settings.
#ifndef TOVREL_WEBSITE
#define TOVREL_WEBSITE "https://tovrel.app"
#endif
#ifndef TOVREL_RELAY_SITE
#define TOVREL_RELAY_SITE "https://connect.tovrel.app"
#endif
inline constexpr std::string_view kWebsite = TOVREL_WEBSITE;
inline constexpr std::string_view kRelaySite = TOVREL_RELAY_SITE;

enum class StatusTone : std::uint8_t { Primary, Blue, Green, Red };

struct StatusButton {
  std::string label;
  std::string hover;
  settings::UpdateAction action;
};

struct StatusWords {
  std::string text;
  StatusTone tone = StatusTone::Primary;
  std::optional<StatusButton> button;
  std::optional<std::string> amber, grey, red;  // the paragraph under the row
  std::optional<float> progress;               // done / total of a download with a known size
};
StatusWords status_words(const settings::UpdateView& view);

struct BannerWords {
  std::string title;
  std::string text;
  std::vector<std::pair<std::string, settings::UpdateAction>> buttons;
};
// None when the banner is not drawn: the phase is not Ready, or the manual banner's update
// is the one that "Later" hides.
std::optional<BannerWords> banner_words(const settings::UpdateView& view, const std::optional<std::string>& later);

// "The app does not update itself here" footnote of a tree the package manager owns.
std::string linux_footnote();
// The footnote of a build made without an update origin and key.
std::string_view unconfigured_footnote();
// "Tovrel-{}.dmg": the disk image name of a manual update.
std::string image_name(std::string_view version);

}  // namespace tovrel::desktop::ui::updates
