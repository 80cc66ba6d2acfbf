// Two devices sync one vault through one real shared folder. Each device runs as its own
// process (the device program) with its own HOME, so its own data folder, vault, sync state
// and computer name; in both HOMEs the drive folder HOME/Dropbox is a link to the same
// shared folder. Device B adopts the file that A's enable wrote; passes A, B, A carry the
// changes across.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tovrel::testing::TempDir;

// Device::run sends this line unless a test passes other input, so both vaults open with it until
// a test changes the passphrase.
constexpr std::string_view kPassphrase = "correct horse battery staple";
constexpr std::string_view kNewPassphrase = "a different passphrase now";
constexpr std::string_view kFile = "Personal.tovrel";

// What one run of the device program left behind. The status stays -1 until run() has waited for
// the process, and lines holds its standard output in the order printed.
struct Step {
  int status = -1;
  std::vector<std::string> lines;

  bool has(std::string_view line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  // Takes the first line that starts with the key and a space, and returns what follows: for
  // "pushed", the line "pushed 1" gives "1". An absent key gives an empty string, so a failure
  // message can stream value("error") even when no error was printed.
  std::string value(std::string_view key) const {
    for (const auto& l : lines) {
      if (l.starts_with(std::string(key) + " ")) return l.substr(key.size() + 1);
    }
    return {};
  }
};

struct Item {
  std::string title;
  std::string notes;
  std::string uuid;
  bool archived = false;
};

// No process lives between two calls. What a device remembers is on disk in its HOME, so each
// run() opens the vault and the sync state afresh, as a restarted program would.
class Device {
 public:
  // The device program looks for its drive under HOME by the label Dropbox, so the link must exist
  // before the first run.
  Device(std::string name, const fs::path& shared) : name_(std::move(name)) {
    fs::create_directory_symlink(shared, home_.path() / "Dropbox");
  }

  // Runs one command to its end. An unexpected exit status is recorded as a test failure, yet the
  // Step is still returned so the caller's own checks run too.
  Step run(const std::vector<std::string>& args, std::string_view input = kPassphrase) {
    std::vector<std::string> all{name_};
    all.insert(all.end(), args.begin(), args.end());
    tovrel::testing::ChildProcess child(TOVREL_SYNC_DEVICE, all, {{"HOME", home_.path().string()}});
    // The added newline ends the last passphrase. Commands that need two, such as passwd, get them
    // from one input with a newline in the middle.
    child.write(std::string(input) + "\n");
    // With the input closed, a command that asks for more passphrases than it was given exits with
    // an error instead of waiting.
    child.close_input();
    Step out;
    while (auto line = child.read_line(std::chrono::seconds(60))) out.lines.push_back(*line);
    // Output is read to its end before this wait. The 60 seconds apply to each line and then once
    // more to the exit.
    out.status = child.wait(std::chrono::seconds(60));
    // Three results may be intended: 0, the 3 of a reported sync error, and 137 (128 + 9), the
    // SIGKILL that crash-put raises on itself.
    if (out.status != 0 && out.status != 3 && out.status != 128 + SIGKILL) ADD_FAILURE() << name_ << " " << args.front() << ": " << child.error_output();
    return out;
  }

  // A pass that must succeed.
  Step sync() {
    Step r = run({"sync"});
    EXPECT_EQ(r.status, 0) << name_ << " sync: " << r.value("error");
    return r;
  }
  // For a command that must fail in the sync code: "error Damaged" with status 3 gives "Damaged".
  std::string error_of(const std::vector<std::string>& args, std::string_view input = kPassphrase) {
    Step r = run(args, input);
    EXPECT_EQ(r.status, 3);
    return r.value("error");
  }

  // The rows come sorted by title and then uuid, so the lists of two devices in the same state can
  // be compared index by index. It unlocks with kPassphrase, so after a passphrase change a test
  // has to run "list" itself.
  std::vector<Item> items() {
    std::vector<Item> out;
    for (const auto& line : run({"list"}).lines) {
      // A row such as "Mail", "m0", its uuid and "0" is split at the tabs. Empty notes still take
      // up their column, so the later fields keep their places.
      std::istringstream fields(line);
      Item item;
      std::string archived;
      std::getline(fields, item.title, '\t');
      std::getline(fields, item.notes, '\t');
      std::getline(fields, item.uuid, '\t');
      std::getline(fields, archived, '\t');
      item.archived = archived == "1";
      out.push_back(std::move(item));
    }
    return out;
  }
  std::map<std::string, std::string> notes() {
    std::map<std::string, std::string> out;
    for (const auto& item : items()) {
      // Archived rows are left out, so the map shows just the live version of an item that was in
      // conflict.
      if (!item.archived) out[item.title] = item.notes;
    }
    return out;
  }

  fs::path state_file() const { return home_.path() / ".local/share/tovrel/sync/personal.json"; }
  std::string state_text() const {
    std::ifstream in(state_file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string name_;
  TempDir home_;
};

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test starts with four items on A, pushed by enable, and adopted by B from the folder file.
// A fatal failure in SetUp keeps the test body from running.
class TwoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(a.run({"create"}).status, 0);
    ASSERT_EQ(a.run({"add", "Mail", "m0"}).status, 0);
    ASSERT_EQ(a.run({"add", "Bank", "b0"}).status, 0);
    ASSERT_EQ(a.run({"add", "Shop", "s0"}).status, 0);
    ASSERT_EQ(a.run({"add", "Old", "o0"}).status, 0);
    Step enabled = a.run({"enable"});
    ASSERT_EQ(enabled.status, 0) << enabled.value("error");
    ASSERT_EQ(enabled.value("file"), kFile);
    ASSERT_TRUE(enabled.has("pushed 1"));
    Step adopted = b.run({"adopt", std::string(kFile)});
    ASSERT_EQ(adopted.status, 0) << adopted.value("error");
  }

  // Both devices at rest: their record digests equal the folder copy's, status up to date.
  void expect_at_rest() {
    // Each vault is compared with the same folder file, so when both match, the two vaults also
    // match each other.
    for (Device* d : {&a, &b}) {
      Step digests = d->run({"digests", std::string(kFile)});
      EXPECT_EQ(digests.value("vault"), digests.value("folder"));
      EXPECT_TRUE(d->run({"status"}).has("status UpToDate"));
    }
  }

  // Declared before the devices because their links point into it. Members are destroyed in
  // reverse order, so the folder outlives both devices.
  TempDir shared;
  fs::path file = shared / "Tovrel" / std::string(kFile);
  Device a{"A", shared.path()};
  Device b{"B", shared.path()};
};

TEST_F(TwoDevices, ChangesOfBothDevicesMeetItemByItem) {
  EXPECT_EQ(b.notes(), a.notes());

  // Different items on each side: both arrive.
  ASSERT_EQ(a.run({"edit", "Mail", "m-by-A"}).status, 0);
  ASSERT_EQ(b.run({"edit", "Bank", "b-by-B"}).status, 0);
  // The same item on both sides: one version stays, the other becomes an archived copy.
  ASSERT_EQ(a.run({"edit", "Shop", "s-by-A"}).status, 0);
  ASSERT_EQ(b.run({"edit", "Shop", "s-by-B"}).status, 0);
  // Deleted on A, edited on B: the edit survives.
  ASSERT_EQ(a.run({"delete", "Old"}).status, 0);
  ASSERT_EQ(b.run({"edit", "Old", "o-by-B"}).status, 0);

  // A puts its edits and the deletion first. B then merges them with its own changes and pushes
  // the result, A takes that in, and B's last pass has nothing left to push.
  EXPECT_TRUE(a.sync().has("pushed 1"));
  Step merged_b = b.sync();
  EXPECT_TRUE(merged_b.has("merged 1"));
  EXPECT_TRUE(merged_b.has("pushed 1"));
  EXPECT_TRUE(a.sync().has("merged 1"));
  EXPECT_TRUE(b.sync().has("pushed 0"));

  const auto on_a = a.items();
  const auto on_b = b.items();
  // Fatal, because the loop below indexes both lists by the length of A's.
  ASSERT_EQ(on_a.size(), on_b.size());
  for (std::size_t i = 0; i < on_a.size(); ++i) {
    EXPECT_EQ(on_a[i].title, on_b[i].title);
    EXPECT_EQ(on_a[i].uuid, on_b[i].uuid);
    EXPECT_EQ(on_a[i].archived, on_b[i].archived);
  }
  const auto live = a.notes();
  EXPECT_EQ(live.at("Mail"), "m-by-A");
  EXPECT_EQ(live.at("Bank"), "b-by-B");
  EXPECT_EQ(live.at("Old"), "o-by-B");
  const int conflict_copies = static_cast<int>(std::count_if(on_a.begin(), on_a.end(), [](const Item& item) {
    return item.archived && item.title.find(" (conflict copy, ") != std::string::npos;
  }));
  // Only Shop was edited on both sides. Old, deleted on one side and edited on the other, must not
  // leave a copy.
  EXPECT_EQ(conflict_copies, 1);
  EXPECT_EQ(std::count_if(on_a.begin(), on_a.end(), [](const Item& item) { return item.title == "Shop"; }), 1);
  expect_at_rest();

  // A deletion alone travels as a tombstone.
  ASSERT_EQ(a.run({"delete", "Mail"}).status, 0);
  a.sync();
  b.sync();
  EXPECT_FALSE(b.notes().contains("Mail"));
  a.sync();
  expect_at_rest();
}

TEST_F(TwoDevices, AKilledPutLeavesTheOldFileAndTheNextPutClearsIt) {
  const std::string before = file_bytes(file);
  ASSERT_EQ(a.run({"add", "New", "n0"}).status, 0);
  Step killed = a.run({"crash-put", std::string(kFile)});
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  // The name crash-put writes to: the file name followed by the put's suffix.
  const fs::path temp = shared / "Tovrel" / (std::string(kFile) + ".push.nosync");
  EXPECT_TRUE(fs::exists(temp));
  EXPECT_EQ(file_bytes(file), before);

  EXPECT_TRUE(b.sync().has("pushed 0"));  // B reads the intact old file
  EXPECT_TRUE(a.sync().has("pushed 1"));
  EXPECT_FALSE(fs::exists(temp));
  b.sync();
  EXPECT_TRUE(b.notes().contains("New"));
  a.sync();
  expect_at_rest();
}

TEST_F(TwoDevices, ADamagedFileChangesNothing) {
  ASSERT_EQ(a.run({"add", "New", "n0"}).status, 0);
  a.sync();
  ASSERT_EQ(b.run({"add", "Local", "l0"}).status, 0);
  fs::resize_file(file, fs::file_size(file) / 2);
  // Taken after the cut, so the later comparison shows that the failed sync did not rewrite the
  // file.
  const std::string damaged = file_bytes(file);
  const std::string state = b.state_text();
  const auto items = b.items();

  EXPECT_EQ(b.error_of({"sync"}), "Damaged");
  EXPECT_EQ(file_bytes(file), damaged);
  EXPECT_EQ(b.state_text(), state);
  EXPECT_EQ(b.items().size(), items.size());
  EXPECT_TRUE(b.run({"status"}).has("status Changed"));
}

TEST_F(TwoDevices, ACopyOfALaterSchemaIsRefusedAndLeftAlone) {
  ASSERT_EQ(a.run({"add", "New", "n0"}).status, 0);
  a.sync();
  ASSERT_EQ(a.run({"bump-copy", std::string(kFile), "35"}).status, 0);
  const std::string later = file_bytes(file);
  const std::string state = b.state_text();
  EXPECT_EQ(b.error_of({"sync"}), "Vault(UnsupportedSchema)");
  EXPECT_EQ(file_bytes(file), later);
  EXPECT_EQ(b.state_text(), state);
  EXPECT_FALSE(b.notes().contains("New"));
}

TEST_F(TwoDevices, APassphraseChangedOnOneDeviceIsTakenOverByTheOther) {
  // The old passphrase comes first because the device program unlocks the vault with the first
  // line and reads the new one from the second.
  const std::string both = std::string(kPassphrase) + "\n" + std::string(kNewPassphrase);
  ASSERT_EQ(a.run({"passwd"}, both).status, 0);
  ASSERT_EQ(a.run({"add", "New", "n0"}, kNewPassphrase).status, 0);
  Step pushed = a.run({"sync"}, kNewPassphrase);
  EXPECT_TRUE(pushed.has("pushed 1")) << pushed.value("error");

  // B's own vault still opens with the old passphrase; it is the folder file that no longer does.
  EXPECT_EQ(b.error_of({"sync"}), "NeedsPassphrase");
  EXPECT_EQ(b.error_of({"take-passphrase"}, std::string(kPassphrase) + "\nnot the passphrase"),
            "Vault(WrongKeyOrCorrupt)");
  // Unlocking with the old passphrase again also shows that the refused attempt did not change
  // B's.
  Step taken = b.run({"take-passphrase"}, both);
  EXPECT_EQ(taken.status, 0) << taken.value("error");
  EXPECT_TRUE(taken.has("merged 1"));
  Step again = b.run({"sync"}, kNewPassphrase);
  EXPECT_EQ(again.status, 0);
  // The four items of SetUp and New make five rows.
  EXPECT_TRUE(b.run({"list"}, kNewPassphrase).lines.size() >= 5);
}

TEST_F(TwoDevices, AnEarlierFileRestoredByTheCloudIsPushedOver) {
  // A's put, then B's put over it; the cloud service then keeps A's earlier file instead.
  ASSERT_EQ(a.run({"edit", "Mail", "m-by-A"}).status, 0);
  a.sync();
  const std::string earlier = file_bytes(file);
  ASSERT_EQ(b.run({"edit", "Bank", "b-by-B"}).status, 0);
  EXPECT_TRUE(b.sync().has("pushed 1"));
  {
    // The inner block closes the stream, so the earlier bytes are written out before B syncs.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << earlier;
  }
  // B's digest still equals what it last pushed, but the folder file lacks B's change.
  Step again = b.sync();
  EXPECT_TRUE(again.has("merged 1"));
  EXPECT_TRUE(again.has("pushed 1"));
  a.sync();
  EXPECT_EQ(a.notes().at("Bank"), "b-by-B");
  b.sync();
  expect_at_rest();
}

}  // namespace
