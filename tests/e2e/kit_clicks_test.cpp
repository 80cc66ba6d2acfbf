// Every clickable kind of the kit, in a window under the shell's own GLFW input glue on a
// virtual X server, pressed as a hand presses: the button goes down, stays down while the
// window draws frames, and comes up. Each press must do its action exactly once, on the
// first click of a fresh window; a double click presses twice and a drag off the widget
// not at all.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/owner_line.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_window.hpp"
#include "tests/support/xvfb_app.hpp"
#include "tests/support/xvfb_window.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tovrel::testing::eventually;
using tovrel::testing::PointerAt;

struct Place {
  int x = 0, y = 0, width = 0;
};

// The gallery on its own display, its log read back by label and action.
class Gallery {
 public:
  Gallery() : app_(TOVREL_KIT_GALLERY, "-screen 0 640x720x24", home_.path() / "display", {log_.string()}) {}

  bool ready() {
    if (!app_.started() || !eventually([&] { return app_.has_display() && place("Save"); }, 60s)) return false;
    const auto [display, authority] = app_.display();
    display_.emplace("DISPLAY", display);
    authority_.emplace("XAUTHORITY", authority);
    return true;
  }

  // The widget's latest centre, once it has shown.
  std::optional<Place> place(std::string_view label) const {
    std::optional<Place> found;
    for (const auto& line : lines()) {
      if (!line.starts_with("at ")) continue;
      std::istringstream fields(line.substr(3));
      std::string name, x, y, w;
      if (std::getline(fields, name, '\t') && name == label && std::getline(fields, x, '\t') && std::getline(fields, y, '\t') &&
          std::getline(fields, w)) {
        found = Place{std::stoi(x), std::stoi(y), std::stoi(w)};
      }
    }
    return found;
  }
  // Waits for the widget to show and stay in place (a sheet settles at its centre); its
  // centre, moved right by `dx` of its width.
  std::optional<PointerAt> at(std::string_view label, float dx = 0) const {
    std::optional<Place> p, before;
    const bool still = eventually([&] {
      before = std::exchange(p, place(label));
      return p && before && p->x == before->x && p->y == before->y;
    }, 10s, 200ms);
    if (!still) return std::nullopt;
    return PointerAt{p->x + static_cast<int>(dx * static_cast<float>(p->width)), p->y, std::nullopt};
  }
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.starts_with("did ")) out.push_back(line.substr(4));
    }
    return out;
  }
  // The actions once `count` have happened and a moment more brought no other.
  std::vector<std::string> actions_after(std::size_t count) const {
    (void)eventually([&] { return actions().size() >= count; }, 10s);
    std::this_thread::sleep_for(600ms);
    return actions();
  }

 private:
  std::vector<std::string> lines() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  tovrel::testing::TempHome home_;
  const fs::path log_ = home_.path() / "gallery.log";
  // The software GL driver keeps allocations to the end of the process.
  tovrel::testing::ScopedEnv software_gl_{"LIBGL_ALWAYS_SOFTWARE", std::string("1")};
  tovrel::testing::ScopedEnv no_driver_leaks_{
      "ASAN_OPTIONS", std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") + ":detect_leaks=0"};
  tovrel::testing::XvfbApp app_;
  std::optional<tovrel::testing::ScopedEnv> display_, authority_;
};

struct Press {
  const char* label;
  float dx = 0;  // where in the widget, as a share of its width right of its centre
};

struct ClickCase {
  const char* kind;
  std::vector<Press> presses;
  std::vector<std::string> actions;
};

class KitClicks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tovrel::testing::XvfbWindow::available()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
  }
};

TEST_F(KitClicks, AHandsClickPressesEveryKindOfWidgetOnce) {
  const ClickCase cases[] = {
      {"button", {{"Save"}}, {"Save"}},
      {"icon button", {{"Add item"}}, {"Add item"}},
      {"link", {{"Forgot passphrase?"}}, {"link"}},
      {"back link", {{"Back"}}, {"Back"}},
      {"list row", {{"Stripe key, API key"}}, {"row Stripe key"}},
      {"sidebar row", {{"Decisions"}}, {"sidebar Decisions"}},
      {"toggle", {{"Lock on sleep"}}, {"toggle on"}},
      {"disclosure", {{"Details"}}, {"disclose open"}},
      {"picker and its list", {{"Daily"}, {"Weekly"}}, {"pick Weekly"}},
      {"segmented control", {{"List", 0.25f}}, {"segment Grid"}},
      {"sheet's cancel button", {{"Open sheet"}, {"Cancel"}}, {"Open sheet", "Cancel"}},
      {"sheet's default button", {{"Open sheet"}, {"Done"}}, {"Open sheet", "Done"}},
  };
  for (const ClickCase& c : cases) {
    SCOPED_TRACE(c.kind);
    Gallery g;
    ASSERT_TRUE(g.ready());
    for (const Press& p : c.presses) {
      const auto at = g.at(p.label, p.dx);
      ASSERT_TRUE(at) << p.label << " did not show";
      ASSERT_TRUE(tovrel::testing::hand_click(*at));
      std::this_thread::sleep_for(300ms);  // what the press opened has drawn
    }
    EXPECT_EQ(g.actions_after(c.actions.size()), c.actions);
  }
}

// A list extends its selection by a click with Shift or Ctrl held: the window must know the
// key is down although no other key came between.
TEST_F(KitClicks, AClickWithShiftOrCtrlHeldReachesTheWidgetWithThatKeyDown) {
  const std::pair<const char*, const char*> held[] = {{"shift", "row Stripe key with shift"},
                                                      {"ctrl", "row Stripe key with ctrl"}};
  for (const auto& [key, action] : held) {
    SCOPED_TRACE(key);
    Gallery g;
    ASSERT_TRUE(g.ready());
    const auto row = g.at("Stripe key, API key");
    ASSERT_TRUE(row);
    ASSERT_TRUE(tovrel::testing::hand_click_holding(*row, key));
    ASSERT_TRUE(tovrel::testing::hand_click(*row));
    EXPECT_EQ(g.actions_after(2), (std::vector<std::string>{action, "row Stripe key"}));
  }
}

TEST_F(KitClicks, ADoubleClickPressesTwiceAndCannotReachUnderTheSheetItOpened) {
  {
    Gallery g;
    ASSERT_TRUE(g.ready());
    const auto count = g.at("Count");
    ASSERT_TRUE(count);
    ASSERT_TRUE(tovrel::testing::hand_double_click(*count));
    EXPECT_EQ(g.actions_after(2), (std::vector<std::string>{"Count 1", "Count 2"}));
  }
  {
    // The second click lands on the sheet's backdrop: the button under it stays unpressed.
    Gallery g;
    ASSERT_TRUE(g.ready());
    const auto open = g.at("Open sheet");
    ASSERT_TRUE(open);
    ASSERT_TRUE(tovrel::testing::hand_double_click(*open));
    EXPECT_EQ(g.actions_after(1), (std::vector<std::string>{"Open sheet"}));
    EXPECT_TRUE(g.at("Cancel")) << "the sheet closed again";
  }
}

TEST_F(KitClicks, ADragPressesOnlyWhenItEndsOnTheWidgetAndThenOnce) {
  const struct {
    const char* kind;
    int dx;
    std::vector<std::string> actions;
  } drags[] = {
      {"off the button", 200, {}},
      {"within the button", 30, {"Save"}},
  };
  for (const auto& d : drags) {
    SCOPED_TRACE(d.kind);
    Gallery g;
    ASSERT_TRUE(g.ready());
    const auto save = g.at("Save");
    ASSERT_TRUE(save);
    PointerAt to = *save;
    to.x += d.dx;
    ASSERT_TRUE(tovrel::testing::hand_drag(*save, to));
    EXPECT_EQ(g.actions_after(d.actions.size()), d.actions);
  }
}

}  // namespace
