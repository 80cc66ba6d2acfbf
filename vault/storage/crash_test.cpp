// A writer killed with SIGKILL in the middle of its work must leave a vault that opens
// with either the old or the new state of every transaction, never a mix or a damaged file.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using testing::kTestPassphrase;
using testing::query_int;

constexpr int kItemsPerTransaction = 40;
constexpr int kMaxTransactions = 5000;  // the child stops by itself if nobody kills it

// Runs in the child: commits batches of items forever, telling the parent after the first.
[[noreturn]] void write_until_killed(const fs::path& path, int ready_fd) {
  auto v = Vault::open(path);
  if (!v || !v->unlock(kTestPassphrase)) ::_exit(2);
  sql::Connection& conn = **v->connection();
  auto insert = conn.prepare(
      "INSERT INTO item (title, kind, notes, revision) VALUES ('batch item with a longer title', 'login', "
      "hex(randomblob(400)), 1)");
  if (!insert) ::_exit(3);
  for (int t = 0; t < kMaxTransactions; ++t) {
    if (!conn.exec("BEGIN IMMEDIATE")) ::_exit(4);
    for (int i = 0; i < kItemsPerTransaction; ++i) {
      if (!insert->run() || !insert->reset()) ::_exit(5);
    }
    if (!conn.exec("COMMIT")) ::_exit(6);
    if (t == 0) {
      const char byte = 1;
      if (::write(ready_fd, &byte, 1) != 1) ::_exit(7);
    }
  }
  ::_exit(0);
}

TEST(CrashTest, KilledWriterLeavesWholeTransactions) {
  tovrel::testing::TempDir dir;
  const fs::path path = dir / "v.db";
  ASSERT_TRUE(Vault::create(path, kTestPassphrase));

  for (const int delay_ms : {0, 15}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      write_until_killed(path, fds[1]);
    }
    ::close(fds[1]);
    pollfd ready{fds[0], POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << "the writer never committed";
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed: " << status;

    auto v = Vault::open(path);
    ASSERT_TRUE(v) << "the lock file must be free once the writer is gone";
    ASSERT_TRUE(v->unlock(kTestPassphrase)) << "after a kill at " << delay_ms << " ms";
    const std::int64_t items = query_int(**v->connection(), "SELECT count(*) FROM item");
    EXPECT_GT(items, 0);
    EXPECT_EQ(items % kItemsPerTransaction, 0) << "a transaction was cut in half";
  }
}

}  // namespace
}  // namespace tovrel::vault
