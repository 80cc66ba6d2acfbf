// The window as the owner meets it, under a virtual X server with Mesa's software
// renderer: the welcome page captured from outside (Xvfb's frame buffer file) matches the
// stored picture, and keys typed through xdotool create a vault, lock it with Ctrl+L and
// unlock it again; a dotenv on the X clipboard becomes credentials through the paste sheet.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/app_tree.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/owner_line.hpp"
#include "tests/support/xvfb_app.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/terminal.hpp"
#include "tests/support/x_clipboard.hpp"
#include "tests/support/x_window.hpp"
#include "tests/support/xvfb_window.hpp"


namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tovrel::testing::eventually;

using tovrel::testing::ask_line;
using tovrel::testing::XvfbWindow;

using tovrel::testing::kTovrel;
const fs::path kReference = fs::path(TOVREL_E2E_DATA_DIR) / "welcome.png";
constexpr int kWidth = XvfbWindow::kWidth, kHeight = XvfbWindow::kHeight;
constexpr int kChannelTolerance = 16;
constexpr double kPixelsOffAllowed = 0.005;

struct Comparison {
  std::size_t off = 0;
  std::vector<unsigned char> diff;  // red where a pixel is off, the reference dimmed elsewhere
};

Comparison compare(const std::vector<unsigned char>& shot, const std::vector<unsigned char>& reference) {
  Comparison c;
  c.diff.resize(reference.size());
  for (std::size_t p = 0; p + 2 < reference.size() && p + 2 < shot.size(); p += 3) {
    bool off = false;
    for (int ch = 0; ch < 3; ++ch) off |= std::abs(int(shot[p + ch]) - int(reference[p + ch])) > kChannelTolerance;
    c.off += off;
    for (int ch = 0; ch < 3; ++ch) c.diff[p + ch] = off ? (ch == 0 ? 255 : 0) : reference[p + ch] / 3;
  }
  return c;
}

// The window under xvfb-run with a temporary HOME, its display reached by this process
// too, and xdotool to press keys in it.
class DesktopStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbWindow::available()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
  }

  void start() { ASSERT_NO_FATAL_FAILURE(w_.start(kTovrel)); }
  static int xdotool(std::vector<std::string> a) { return XvfbWindow::xdotool(std::move(a)); }
  std::vector<unsigned char> screen() const { return w_.screen(); }
  bool settled(std::vector<unsigned char>& shot, const std::vector<unsigned char>* other_than = nullptr) const {
    return w_.settled(shot, other_than);
  }
  void write_png(const std::vector<unsigned char>& rgb, const fs::path& png) const { w_.write_png(rgb, png); }
  void create_vault() { ASSERT_NO_FATAL_FAILURE(w_.create_vault()); }

  void lock_and_unlock() {
    ASSERT_EQ(xdotool({"key", "ctrl+l"}), 0);
    ASSERT_TRUE(eventually([&] { return w_.status() == "Tovrel is running. The vault is locked."; }, 10s)) << w_.status();
    std::this_thread::sleep_for(500ms);  // the unlock page puts the focus in the passphrase
    ASSERT_EQ(xdotool({"type", "--delay", "40", std::string(kPassphrase)}), 0);
    ASSERT_EQ(xdotool({"key", "Return"}), 0);
    ASSERT_TRUE(eventually([&] { return w_.status() == "Tovrel is running. The vault is unlocked."; }, 30s))
        << w_.status();
  }

  void close_window() { ASSERT_NO_FATAL_FAILURE(w_.close_window()); }

  static constexpr std::string_view kPassphrase = XvfbWindow::kPassphrase;
  XvfbWindow w_;
  const fs::path& data_ = w_.data();
};

TEST_F(DesktopStart, TheWelcomePageMatchesItsPictureAndKeysCreateLockAndUnlockAVault) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<unsigned char> shot;
  ASSERT_TRUE(w_.shown(shot)) << "the window never showed";
  const auto reference = XvfbWindow::rgb_of(kReference.string());
  ASSERT_EQ(reference.size(), shot.size());
  const Comparison c = compare(shot, reference);
  if (double(c.off) > kPixelsOffAllowed * kWidth * kHeight) {
    const fs::path out = fs::temp_directory_path() / "tovrel-welcome-diff.png";
    write_png(c.diff, out);
    write_png(shot, fs::temp_directory_path() / "tovrel-welcome-shot.png");
    ADD_FAILURE() << c.off << " pixels are off; the difference is in " << out;
  }

  ASSERT_NO_FATAL_FAILURE(create_vault());
  ASSERT_NO_FATAL_FAILURE(lock_and_unlock());
  close_window();
}

// The vault's items as `tovrel owner list` prints them: "id\tkind\ttitle" lines.
std::vector<std::string> listed_items(const fs::path& vault, std::string_view passphrase) {
  auto list = tovrel::testing::PseudoTerminal::start(kTovrel, {"owner", "list", vault.string()});
  if (!list.expect("Vault passphrase: ")) return {"no passphrase prompt: " + list.screen()};
  list.type(std::string(passphrase) + "\n");
  if (!list.expect("Vault locked.\r\n")) return {"not listed: " + list.screen() + list.err()};
  (void)list.wait();
  std::vector<std::string> lines;
  std::istringstream in(list.screen());
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('\t') != std::string::npos) lines.push_back(line);
  }
  return lines;
}

TEST_F(DesktopStart, ADotenvOnTheClipboardBecomesThreeCredentialsThroughCtrlNCtrlVCtrlS) {
  if (::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is not installed";
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(create_vault());
  ASSERT_NO_FATAL_FAILURE(lock_and_unlock());

  // The clipboard holds the dotenv until the test ends.
  const tovrel::testing::XClipboard clipboard(
      "STRIPE_SECRET_KEY=sk_test_4eC39HqLyjWDarjtT1zdp7dcTestOnly\n"
      "GITHUB_TOKEN=ghp_16C7e42F292c6912E7710c838347Ae178B4a\n"
      "DATABASE_URL=postgres://app:s3cretpass@db.example.com:5432/orders\n");
  ASSERT_TRUE(clipboard.ready());

  // Each key waits for the screen to show the one before; a step that never shows leaves
  // the last picture in the temporary folder.
  std::vector<unsigned char> list, sheet, pasted, added;
  const auto step = [&](const char* keys, std::vector<unsigned char>& shot, const std::vector<unsigned char>& before,
                        const char* name) {
    EXPECT_EQ(xdotool({"key", keys}), 0);
    if (settled(shot, &before)) return true;
    const fs::path out = fs::temp_directory_path() / fmt::format("tovrel-paste-{}.png", name);
    write_png(screen(), out);
    ADD_FAILURE() << "the screen did not change after " << keys << "; it is in " << out;
    return false;
  };
  ASSERT_TRUE(settled(list));
  ASSERT_TRUE(step("ctrl+n", sheet, list, "sheet"));
  ASSERT_TRUE(step("ctrl+v", pasted, sheet, "pasted"));
  ASSERT_TRUE(step("ctrl+s", added, pasted, "added"));
  close_window();

  std::vector<fs::path> vaults;
  for (const auto& e : fs::directory_iterator(data_ / "vaults")) {
    if (e.path().extension() == ".db") vaults.push_back(e.path());
  }
  ASSERT_EQ(vaults.size(), 1u);
  const auto items = listed_items(vaults.front(), kPassphrase);
  EXPECT_EQ(items, (std::vector<std::string>{"1\tAPI key\tStripe test", "2\tAPI key\tGitHub token",
                                              "3\tDatabase\tOrders database"}));
  // The values are in the file, sealed.
  std::ifstream file(vaults.front(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  for (const char* value : {"4eC39HqLyjWDarjtT1zdp7dc", "16C7e42F292c6912E7710c8", "s3cretpass"}) {
    EXPECT_EQ(bytes.find(value), std::string::npos) << value;
  }
}

}  // namespace
