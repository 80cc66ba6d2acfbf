/*
 * Checks the notifier at three levels: preview alone for the texts, Notifier with a fake service
 * and a temporary home folder for clicks and lists, and the built program run as a child process.
 * The middle group drives everything through JSON lines, as the app would, but sets clicks
 * directly in the fake. The click files there are real, so folder modes and file sizes are tested
 * against the file system.
 */
#include "helpers/notify/notifier.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "helpers/testing/app_tree.hpp"

namespace tovrel::helpers::notify {
namespace {

// Gives "title|body" on success and "!" plus the message on refusal, so one string comparison
// covers both. The line must parse, since the request is used unchecked.
std::string texts_or_refusal(const std::string& line) {
  auto request = Request::parse(line);
  auto texts = preview(*request);
  return texts ? texts->title + "|" + texts->body : "!" + texts.error().message;
}

TEST(NotificationTexts, TheNotifierBuildsEveryTextFromItsOwnVocabulary) {
  EXPECT_EQ(texts_or_refusal(R"({"cmd":"preview","event":"approval_waiting","agent":"deploy-bot"})"),
            "Approval waiting|Agent \"deploy-bot\" waits for your decision. Open Tovrel to review.");
  EXPECT_EQ(texts_or_refusal(R"({"cmd":"preview","event":"sync_stuck","agent":"Work","reason":"waiting_for_icloud"})"),
            "Sync stopped|\"Work\" has not synced for 10 minutes: the sync service has not downloaded the newest "
            "copy. Open Settings > Vault > Sync.");
  EXPECT_EQ(texts_or_refusal(R"({"cmd":"preview","event":"sync_stuck","agent":"Work"})"),
            "!A sync_stuck request needs a known \"reason\".");
  EXPECT_EQ(texts_or_refusal(R"({"cmd":"preview","event":"approval_waiting","agent":"a","reason":null})"),
            "!Only a sync_stuck request has a \"reason\".");
  EXPECT_EQ(texts_or_refusal(R"({"cmd":"preview","event":"suggestion","agent":"a","title":"x"})"),
            "!The notifier builds the text itself. A request has only id, event, agent, and the reason of a sync "
            "notification.");
  EXPECT_EQ(texts_or_refusal(R"({"cmd":"preview","event":"suggestion","agent":"   "})"),
            "!The field \"agent\" must not be blank.");
  // 41 letters are one more than kMaxAgentCharacters. Only the "!" is compared, which leaves the
  // wording of the refusal free.
  EXPECT_EQ(texts_or_refusal(std::string(R"({"cmd":"preview","event":"suggestion","agent":")") + std::string(41, 'a') + "\"}")[0],
            '!');
}

// Hands out the ids 1, 2, 3 in order of posting, so a test can name a notification in clicks or
// closed by counting its posts.
class FakeService final : public NotificationService {
 public:
  bool available() override { return true; }
  std::optional<std::uint32_t> post(const Texts&, bool) override { return ++next; }
  void close(std::uint32_t id) override { closed.push_back(id); }
  int event_fd() override { return -1; }
  std::vector<std::uint32_t> take_clicks() override { return std::exchange(clicks, {}); }
  std::uint32_t next = 0;
  std::vector<std::uint32_t> closed, clicks;
};

class Activations : public ::testing::Test {
 protected:
  // HOME must point into the temporary tree before the first request, because activation_directory
  // looks it up on each call and would otherwise use the real home folder.
  void SetUp() override {
    home_ = tree_.root() / "home";
    std::filesystem::create_directories(home_);
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override { ::setenv("HOME", old_home_.c_str(), 1); }
  // A refusal becomes an "error" field with only the message, so tests index answers and refusals
  // alike.
  Json run(const std::string& line) {
    auto r = notifier_.handle(*Request::parse(line));
    return r ? *r : Json{{"error", r.error().message}};
  }
  std::filesystem::path folder() const { return home_ / ".local/share/tovrel/notify-activations"; }

  testing::AppTree tree_;
  std::filesystem::path home_;
  std::string old_home_;
  FakeService service_;
  // Declared after service_, whose reference it holds, so it is destroyed first.
  Notifier notifier_{service_};
};

TEST_F(Activations, AClickIsHandedOverOnceAndTheNewestWins) {
  const std::string route(64, 'a'), later(64, 'b');
  EXPECT_EQ(run(R"({"cmd":"notify","id":"n1","event":"approval_waiting","agent":"bot","route":")" + route + "\"}")["delivered"], true);
  EXPECT_EQ(run(R"({"cmd":"notify","id":"n2","event":"request_blocked","agent":"bot","route":")" + later + "\"}")["delivered"], true);
  // Id 1 is the "n1" post and carries the route of 'a'. The pause before the second click gives
  // the two files different modification times, on which the choice of the newest rests.
  service_.clicks = {1};
  notifier_.deliver_clicks();
  ::usleep(20'000);
  service_.clicks = {2};
  notifier_.deliver_clicks();
  EXPECT_EQ(run(R"({"cmd":"notify_activations"})")["routes"], Json::array({later}));
  // The first poll deleted both files, also the older one it did not return, so nothing is left.
  EXPECT_EQ(run(R"({"cmd":"notify_activations"})")["routes"], Json::array());
  EXPECT_EQ(run(R"({"cmd":"notify_activations","x":1})")["error"], "Notification activation polling takes no fields.");
}

TEST_F(Activations, StrangeFilesStayAndAFolderOfOthersIsRefused) {
  // This first poll creates the folder that the files below are written into.
  ASSERT_TRUE(run(R"({"cmd":"notify_activations"})").contains("routes"));
  const std::string uuid = "0F0E5C1A-2B3C-4D5E-8F90-A1B2C3D4E5F6";
  // One file has a proper name but 65 bytes, the next has proper contents but a wrong name. Each
  // fails one check that comes before the deletion, so both must survive the poll.
  std::ofstream(folder() / uuid) << std::string(65, 'a');
  std::ofstream(folder() / "not-a-uuid") << std::string(64, 'a');
  EXPECT_EQ(run(R"({"cmd":"notify_activations"})")["routes"], Json::array());
  EXPECT_TRUE(std::filesystem::exists(folder() / uuid));
  EXPECT_TRUE(std::filesystem::exists(folder() / "not-a-uuid"));
  ::chmod(folder().c_str(), 0755);
  EXPECT_EQ(run(R"({"cmd":"notify_activations"})")["error"], "The local notification destination is not private.");
  // Writing goes through the same folder check as reading, so a click is not stored there either.
  EXPECT_FALSE(store_activation(std::string(64, 'c')));
}

TEST_F(Activations, RemovalAndReconcileCheckTheirListsFirst) {
  std::string many = "[";
  // 513 entries are one over kMaxListEntries.
  for (int i = 0; i < 513; ++i) many += std::string(i ? "," : "") + "\"x\"";
  many += "]";
  EXPECT_EQ(run(R"({"cmd":"notify_remove","ids":)" + many + "}")["error"], "Notification removal needs at most 512 identifiers.");
  EXPECT_EQ(run(R"({"cmd":"notify_remove","ids":[],"x":1})")["error"], "Notification removal needs at most 512 identifiers.");
  const std::string key(64, 'd');
  run(R"({"cmd":"notify","id":"w","event":"suggestion","agent":"a","waiting_key":")" + key + "\"}");
  // The key is well formed; it is refused because request_blocked is not an event that may carry
  // one.
  EXPECT_EQ(run(R"({"cmd":"notify","id":"w2","event":"request_blocked","agent":"a","waiting_key":")" + key + "\"}")["error"],
            "Invalid waiting notification key.");
  EXPECT_EQ(run(R"({"cmd":"notify_reconcile","waiting_keys":["short"]})")["error"], "Invalid waiting notification keys.");
  EXPECT_EQ(run(R"({"cmd":"notify_reconcile","waiting_keys":[]})"), Json::object());
  // Only "w" was posted, as id 1. The refused "w2" never reached the service and the list with
  // "short" closed nothing, so the single close comes from the empty list.
  EXPECT_EQ(service_.closed, std::vector<std::uint32_t>{1});
}

TEST(NotifyProgram, TheNotifierAnswersOnlyTheAppOfItsTree) {
  testing::AppTree tree;
  const auto notify = tree.install_built("Contents/Helpers/TovrelNotify.app/Contents/MacOS/TovrelNotify");
  testing::Child child({tree.parent().string(), notify.string()});
  child.write(R"({"cmd":"preview","event":"update_ready","agent":"0.5.21"})" "\n");
  EXPECT_EQ(child.read_line(), R"({"body":"Tovrel 0.5.21 is ready. Restart to update.","ok":true,"title":"Update ready"})");
  child.close_input();
  EXPECT_EQ(child.wait(), 0);
  // Started without the tree's parent program, the same executable must refuse even a ping.
  testing::Child loose({notify.string()});
  loose.write("{\"cmd\":\"ping\"}\n");
  EXPECT_NE(loose.read_line().find("caller_not_allowed"), std::string::npos);
}

}  // namespace
}  // namespace tovrel::helpers::notify
