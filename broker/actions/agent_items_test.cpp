// The checked context of an agent-credential request on a real vault: the working folder,
// the target folder, and the file checks a capture from a file runs before anything else.
#include "broker/actions/agent_items.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "broker/actions/obtain.hpp"
#include "broker/run/prompts.hpp"
#include "broker/testing/server_fixture.hpp"
#include "vault/items_store/folders.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::broker::agent_items {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLabel = "capture credential";

class CallerContext : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vault_ = std::make_unique<testing::BrokerVault>();
    std::lock_guard lock(vault_->slot()->mutex);
    vault::Vault& v = *vault_->slot()->vault;
    auto work = v.create_folder(std::nullopt, "Work");
    ASSERT_TRUE(work);
    auto api = v.create_folder(work->uuid, "API");
    ASSERT_TRUE(api);
    api_ = api->uuid;
    ASSERT_TRUE(v.create_folder(std::nullopt, "API"));  // the same name at another depth
  }
  static void TearDownTestSuite() { vault_.reset(); }

  std::expected<Caller, WireResponse> begin_with(std::optional<std::string> cwd, std::optional<std::string> folder) {
    return begin(vault_->slot(), vault_->token(), kLabel, cwd, folder);
  }
  std::string refusal(std::optional<std::string> cwd, std::optional<std::string> folder) {
    auto caller = begin_with(std::move(cwd), std::move(folder));
    return caller ? std::string() : caller.error().error->message;
  }
  std::string last_activity_reason() {
    std::lock_guard lock(vault_->slot()->mutex);
    return vault::testing::query_text(**vault_->slot()->vault->connection(),
                                      "SELECT reason FROM activity ORDER BY id DESC LIMIT 1");
  }

  static inline std::unique_ptr<testing::BrokerVault> vault_;
  static inline std::string api_;
  tovrel::testing::TempDir work_;
};

TEST_F(CallerContext, TheCwdMustBeAnExistingAbsoluteFolderAndARefusalIsRecorded) {
  std::ofstream(work_.path() / "file.txt") << "x";
  const std::string not_absolute = "The cwd must be an absolute path.";
  const std::string not_folder = "The cwd does not exist or is not a folder.";
  struct Case {
    std::string cwd;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"relative/dir", not_absolute},
      {"/" + std::string(4096, 'a'), not_absolute},
      {std::string("/tmp/a\0b", 8), not_absolute},
      {(work_.path() / "missing").string(), not_folder},
      {(work_.path() / "file.txt").string(), not_folder},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.cwd, std::nullopt), c.message) << c.cwd.size();
    EXPECT_EQ(last_activity_reason(), c.message);
  }
  auto caller = begin_with(work_.path().string() + "/.", std::nullopt);
  ASSERT_TRUE(caller) << caller.error().error->message;
  EXPECT_EQ(caller->cwd, fs::canonical(work_.path()));
}

TEST_F(CallerContext, TheFolderIsMatchedByItsPathOfNamesInAnyCase) {
  auto caller = begin_with(std::nullopt, " Work / API ");
  ASSERT_TRUE(caller) << caller.error().error->message;
  EXPECT_EQ(caller->folder, api_);
  auto none = begin_with(std::nullopt, " / // ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->folder.has_value());
  const std::string unknown =
      "No folder has this path. Use a folder from the catalog of tovrel_list_access, or leave folder out.";
  EXPECT_EQ(refusal(std::nullopt, "API/Work"), unknown);
  EXPECT_EQ(refusal(std::nullopt, "work/api/more"), unknown);
  EXPECT_EQ(last_activity_reason(), unknown);
}

TEST_F(CallerContext, AFileToCaptureIsCheckedBeforeTheOwnerIsAsked) {
  decide::BrokerContext context;
  context.vault = vault_->slot();
  context.approvals = std::make_shared<approvals::ApprovalQueue>();
  context.prompts = std::make_shared<prompts::PromptStore>(std::vector<fs::path>{});
  auto caller = begin_with(work_.path().string(), std::nullopt);
  ASSERT_TRUE(caller);
  fs::create_directories(work_.path() / "dir");
  std::ofstream(work_.path() / "big.json") << std::string(65537, 'x');
  const fs::path vault_file = caller->vault_path;
  const std::string protected_text =
      "The file is a path of Tovrel: its data folder, a vault file or its backup, the Tovrel folder in iCloud Drive, "
      "or the Keychain. Tovrel does not capture it.";
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {std::string("/tmp/a\0b", 8), "The file path is not valid."},
      {"relative.json", "The file must be an absolute path."},
      {vault_file.string() + "-wal", protected_text},
      {(work_.path() / "missing.json").string(), "The file does not exist."},
      {(work_.path() / "dir").string(), "The path is not a regular file: a folder, a FIFO, a device, or a socket is refused."},
      {(work_.path() / "big.json").string(), "The file is larger than 64 KiB."},
  };
  for (const Case& c : cases) {
    auto got = obtain(context, vault_->token(), *caller, FileSource{c.path}, "a test", std::nullopt, std::nullopt, kLabel);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().error->code, "capture_refused") << c.path;
    EXPECT_EQ(got.error().error->message, c.message) << c.path;
  }
  EXPECT_TRUE(context.approvals->pending().empty());
  context.approvals->close();
}

}  // namespace
}  // namespace tovrel::broker::agent_items
