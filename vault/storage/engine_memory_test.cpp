// The engine's memory locking (cipher_memory_security): what it holds stays locked while it
// lives, what it freed does not stay locked beyond a bound, and a block it freed and asks for
// again comes back wiped and locked.
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/sqlite.hpp"

namespace tovrel::vault {
namespace {

// Whether the mapping holding `address` is locked, read from the kernel's list of mappings
// (a locked range is a mapping of its own, flagged "lo").
bool is_locked(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(maps, line)) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= at && at < end;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line.find(" lo") != std::string::npos;
    }
  }
  return false;
}

std::int64_t locked_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmLck:")) return std::stoll(line.substr(6));
  }
  return -1;
}

class EngineMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &limit), 0);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 4u << 20) GTEST_SKIP() << "locked-memory limit too small";
    // Sanitizers replace mlock with a call that locks nothing.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* probe = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const bool lockable = ::mlock(probe, page) == 0 && is_locked(probe);
    ::munmap(probe, page);
    if (!lockable) GTEST_SKIP() << "mlock locks nothing here";
    // Memory security is the engine's process-wide switch; vault connections turn it on.
    auto conn = sql::Connection::open_memory();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("PRAGMA cipher_memory_security = ON"));
  }
};

TEST_F(EngineMemory, AnAllocationStaysLockedWhenTheOthersOnItsPageAreFreed) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto page_of = [&](void* p) { return reinterpret_cast<std::uintptr_t>(p) / page; };
  // Enough small blocks that some share a page, however the heap was used before.
  std::vector<void*> blocks;
  for (int i = 0; i < 2048; ++i) {
    blocks.push_back(sqlite3_malloc(48));
    ASSERT_TRUE(blocks.back());
  }
  void* kept = nullptr;
  for (std::size_t i = 1; i < blocks.size() && !kept; ++i) {
    if (page_of(blocks[i]) == page_of(blocks[i - 1])) kept = blocks[i];
  }
  ASSERT_TRUE(kept) << "no two blocks on one page";
  EXPECT_TRUE(is_locked(kept));
  for (void* p : blocks) {
    if (p != kept) sqlite3_free(p);
  }
  EXPECT_TRUE(is_locked(kept));
  sqlite3_free(kept);
}

TEST_F(EngineMemory, FreedMemoryDoesNotStayLockedBeyondTheIdleBound) {
  constexpr int kBlocks = 512;  // 2 MiB, twice the bound of idle pages kept locked
  const std::int64_t before = locked_kib();
  std::vector<void*> blocks;
  for (int i = 0; i < kBlocks; ++i) blocks.push_back(sqlite3_malloc(4000));
  for (void* p : blocks) EXPECT_TRUE(is_locked(p));
  EXPECT_GE(locked_kib() - before, kBlocks * 3);
  for (void* p : blocks) sqlite3_free(p);
  // At most the idle bound (1 MiB) and the pages of blocks that straddle them.
  EXPECT_LE(locked_kib() - before, 1024 + 64);
}

TEST_F(EngineMemory, ABlockFreedAndAskedForAgainOnItsThreadComesBackWipedAndLocked) {
  // Sizes of the engine's per-statement blocks (cursors, bound values), and the largest kept.
  for (const int size : {48, 200, 600, 2000}) {
    SCOPED_TRACE(size);
    auto* block = static_cast<unsigned char*>(sqlite3_malloc(size));
    ASSERT_TRUE(block);
    std::fill(block, block + size, 0xa5);
    sqlite3_free(block);
    auto* again = static_cast<unsigned char*>(sqlite3_malloc(size));
    ASSERT_TRUE(again);
    // The engine wiped it when it was freed, and nothing wrote to it since.
    EXPECT_EQ(again, block);
    EXPECT_TRUE(std::all_of(again, again + size, [](unsigned char b) { return b == 0; }));
    EXPECT_TRUE(is_locked(again));
    sqlite3_free(again);
  }
}

TEST_F(EngineMemory, BlocksKeptByThreadsStayWithinTheirBoundAndGoBackWhenTheThreadsEnd) {
  constexpr int kThreads = 32;
  constexpr int kBlocksEach = 16;
  const std::int64_t before = locked_kib();
  std::atomic<int> freed{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Blocks of about half a page, so that each keeps a page of its own when kept.
      std::vector<void*> blocks;
      for (int i = 0; i < kBlocksEach; ++i) blocks.push_back(sqlite3_malloc(2000));
      for (void* p : blocks) sqlite3_free(p);
      ++freed;
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  while (freed < kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The idle pages' 1 MiB, the kept blocks' 2 MiB, and pages of other memory beside them.
  EXPECT_LE(locked_kib() - before, 1024 + 2048 + 256);
  done = true;
  for (auto& thread : threads) thread.join();
  EXPECT_LE(locked_kib() - before, 1024 + 256);
}

}  // namespace
}  // namespace tovrel::vault
