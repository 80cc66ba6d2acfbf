// Each screen of a window test looked at twice: its texts read from the window's
// accessibility list by a reader in another process, then its picture kept in the test's
// own folder under the temporary folder. A failure names what was missing and the picture.
//
// Thread-safety: the test's thread only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/accessibility_session.hpp"
#include "tests/support/xvfb_window.hpp"

namespace tovrel::testing {

class ScreenLook {
 public:
  // The pictures go to "tovrel-{test}" in the temporary folder, emptied first; they stay
  // after the test for whoever reads a failure.
  explicit ScreenLook(std::string_view test)
      : folder_(std::filesystem::temp_directory_path() / ("tovrel-" + std::string(test))) {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }

  // Waits until the window's list shows each of `texts` (the name of a widget, or a part of
  // one), then keeps the screen as "{name}.png". Empty when all showed, else what was missing,
  // the names the reader saw and where the picture is.
  std::string check(const XvfbWindow& w, const AccessibilityBus& bus, std::string_view name,
                    const std::vector<std::string>& texts, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const std::string missing = wait_for_texts(bus, texts, limit);
    std::vector<unsigned char> shot;
    (void)w.settled(shot, nullptr, std::chrono::seconds(3));  // a spinner or countdown never settles
    if (shot.empty()) shot = w.screen();
    w.write_png(shot, picture(name));
    if (missing.empty()) return {};
    return "the screen \"" + std::string(name) + "\" lacks texts: " + missing + "\nits picture is " + picture(name).string();
  }

  // Keeps the screen as it is now as "{name}.png".
  void keep(const XvfbWindow& w, const std::vector<unsigned char>& shot, std::string_view name) const {
    w.write_png(shot, picture(name));
  }

  std::filesystem::path picture(std::string_view name) const { return folder_ / (std::string(name) + ".png"); }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// The names of the `count` widgets drawn after the first one whose name holds `after`,
// joined with spaces; the six words of a compare sheet stand in two rows after its line.
inline std::string names_after(const std::vector<AccessibleRecord>& records, std::string_view after, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].name.find(after) == std::string::npos) continue;
    for (std::size_t k = i + 1; k < records.size() && k <= i + count; ++k) {
      if (!out.empty()) out += ' ';
      out += records[k].name;
    }
    break;
  }
  return out;
}

}  // namespace tovrel::testing
