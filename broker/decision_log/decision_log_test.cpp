/*
 * Checks the log through real files in temporary folders: the bytes written, their permissions,
 * the rotation limit, refusal of special files, and what the reader keeps from damaged input. Most
 * cases start from sample, append it and compare either the raw text or the parsed lines. The
 * target test relies on process-wide state, so nothing else in the same process may set the target
 * before it.
 */
#include "broker/decision_log/decision_log.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::decision_log {
namespace {

namespace fs = std::filesystem;

// `time` is deliberately wrong, to show that the writer computes it from `at`, and `why` holds a
// line break and a tab, to show that they become spaces.
Line sample(std::uint64_t at = 1'700'000'000) {
  Line l;
  l.at = at;
  l.time = "whatever the writer put";
  l.request = "run";
  l.agent = "claude";
  l.items = {{7, "Stripe key"}};
  l.project = "shop";
  l.action = "read";
  l.route = "Owner";
  l.reason = "Production";
  l.headline = "A production credential";
  l.why = "line one\nline two\tend";
  l.flags = {"production"};
  l.task_source = "host";
  l.brain = {{"task_match", 0.25}, {"danger", 1e-7}};
  l.hosts = {"api.stripe.com"};
  l.outcome = "approved";
  l.answered_on = "this computer";
  l.millis = 42;
  return l;
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DecisionLog, CutsKeepTheLimitAndNeverSplitACharacter) {
  EXPECT_EQ(cut(std::string(160, 'a'), 160), std::string(160, 'a'));
  // One byte too many costs four letters: 157 remain and the ellipsis fills the other three bytes.
  EXPECT_EQ(cut(std::string(161, 'a'), 160), std::string(157, 'a') + "\u2026");
  // "é" would end at byte 158; it is dropped whole.
  const std::string two = std::string(156, 'a') + "\u00e9" + "tail";
  const std::string got = cut(two, 160);
  EXPECT_EQ(got, std::string(156, 'a') + "\u2026");
  EXPECT_LE(got.size(), 160u);
  // The last control, U+0085, is two bytes long in UTF-8 yet yields a single space.
  EXPECT_EQ(cut("a\tb\rc\nd\u0085e", 160), "a b c d e");
}

TEST(DecisionLog, UtcTextCoversTheEpochAndFiveDigitYears) {
  EXPECT_EQ(utc_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_text(951782400), "2000-02-29T00:00:00Z");
  // 1700000000 is 19675 whole days plus 80000 seconds, and 80000 seconds are 22:13:20.
  EXPECT_EQ(utc_text(1700000000), "2023-11-14T22:13:20Z");
  // The first second after year 9999: the year is padded to at least four digits, not limited to
  // four.
  EXPECT_EQ(utc_text(253402300800), "10000-01-01T00:00:00Z");
}

TEST(DecisionLog, AppendWritesOnePrivateCompactLineAndReadsItBack) {
  testing::TempDir dir;
  const fs::path log = dir / "Logs/Tovrel/bouncer-decisions.log";
  Line l = sample();
  // Seventeen entries are one more than kMaxListEntries, so the last one must be dropped from both
  // lists.
  l.flags.assign(17, "f");
  l.items.assign(17, Item{1, "n"});
  ASSERT_TRUE(append_to(log, l));
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(log.parent_path().c_str(), &st), 0);
  // The folders did not exist before; append_to must create the parent with access for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string text = file_text(log);
  // Compares raw text because key order and the computed time are part of the stored form, and
  // parsing would hide the order.
  EXPECT_TRUE(text.starts_with(R"({"at":1700000000,"time":"2023-11-14T22:13:20Z","request":"run",)")) << text;
  EXPECT_NE(text.find(R"("why":"line one line two end")"), std::string::npos);
  // `brain` is a std::map, so "danger" comes before "task_match" whatever order sample used.
  EXPECT_NE(text.find(R"("brain":{"danger":1e-07,"task_match":0.25})"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\"millis\":42}\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

  const auto lines = read(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].flags.size(), 16u);
  EXPECT_EQ(lines[0].items.size(), 16u);
  EXPECT_EQ(lines[0].time, "2023-11-14T22:13:20Z");
  EXPECT_EQ(lines[0].brain.at("task_match"), 0.25);
}

TEST(DecisionLog, RotatesAtTwoMebibytesIntoOneOlderFile) {
  testing::TempDir dir;
  const fs::path log = dir / "d.log";
  // `size` counts the final line break, so the file has exactly that many bytes, and trunc
  // discards whatever the previous step appended.
  auto fill = [&](std::uint64_t size) {
    std::ofstream(log, std::ios::binary | std::ios::trunc) << std::string(size - 1, 'x') << '\n';
  };
  fill(kRotateBytes - 1);
  ASSERT_TRUE(append_to(log, sample()));
  EXPECT_FALSE(fs::exists(rotated(log)));
  fill(kRotateBytes);
  std::ofstream(rotated(log)) << "old rotated\n";
  ASSERT_TRUE(append_to(log, sample()));
  // The exact size proves that the full file replaced the "old rotated" text instead of being
  // added to it.
  EXPECT_EQ(fs::file_size(rotated(log)), kRotateBytes);
  EXPECT_EQ(read(log).size(), 1u);  // the filler lines are not JSON
}

TEST(DecisionLog, RefusesLinksAndFoldersAtThePath) {
  testing::TempDir dir;
  const fs::path target_file = dir / "elsewhere";
  std::ofstream(target_file) << "keep";
  fs::create_symlink(target_file, dir / "link.log");
  // The rotation step lets a link pass as not regular; the open with O_NOFOLLOW is what refuses
  // it. The checks below show that neither the link nor the file behind it changed.
  EXPECT_FALSE(append_to(dir / "link.log", sample()));
  EXPECT_EQ(file_text(target_file), "keep");
  EXPECT_TRUE(fs::is_symlink(dir / "link.log"));
  fs::create_directory(dir / "folder.log");
  EXPECT_FALSE(append_to(dir / "folder.log", sample()));
  // Nobody reads from this FIFO, so a blocking open for writing would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  auto fifo = append_to(dir / "fifo.log", sample());  // returns at once, nothing blocks
  ASSERT_FALSE(fifo);
}

TEST(DecisionLog, ReaderSkipsBadLinesAndStopsAFileAtBadUtf8) {
  testing::TempDir dir;
  const fs::path log = dir / "d.log";
  std::ofstream(rotated(log), std::ios::binary) << R"({"agent":"r1"})" << "\n"
                                                << "\xff\xfe not utf-8\n"
                                                << R"({"agent":"never read"})" << "\n";
  std::ofstream(log, std::ios::binary) << "not json\n"
                                       << R"({"agent":"a","agent":"b"})" << "\n"
                                       << R"({"agent":7})" << "\n"
                                       << "\n"
                                       << R"(  {"agent":"c","extra":1}  )" << "\r\n"
                                       << R"({"items":[{"id":3}],"brain":{"x":null}})" << "\n"
                                       << R"({"agent":"cut)";
  const auto lines = read(log);
  // Three lines survive: "r1" before the bad bytes, "c" despite its padding, extra key and
  // carriage return, and the one with items. The repeated key, the numeric agent, the blank line
  // and the unfinished object are each dropped alone.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].agent, "r1");
  EXPECT_EQ(lines[1].agent, "c");
  EXPECT_EQ(lines[2].items, (std::vector<Item>{{3, ""}}));
  EXPECT_TRUE(read(dir / "none.log").empty());
}

TEST(DecisionLog, ConcurrentAppendsNeverInterleave) {
  testing::TempDir dir;
  const fs::path log = dir / "d.log";
  std::vector<std::thread> threads;
  // Each thread writes its own letter 900 times, below the 1000-byte cut. The 400 lines stay under
  // 2 KB each, so the file never reaches the rotation size, and a torn line would fail to parse
  // and lower the count.
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        Line l = sample(static_cast<std::uint64_t>(t * 100 + i));
        l.why = std::string(900, static_cast<char>('a' + t));
        ASSERT_TRUE(append_to(log, l));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(read(log).size(), 16u * 25u);
}

TEST(DecisionLog, AdviceAndPaths) {
  EXPECT_EQ(advice("ModelTimeout"), advice("ModelUnavailable"));
  EXPECT_FALSE(advice("ModelTimeout").empty());
  EXPECT_TRUE(advice("Other").empty());
  EXPECT_TRUE(advice("RememberedPattern").empty());
  EXPECT_TRUE(advice("").empty());
  EXPECT_NE(advice("Production").find("\"Allow as dev\""), std::string_view::npos);
  // With HOME unset, the expected path starts at the current folder.
  testing::ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(default_path(), fs::path("./.local/state/tovrel/logs/bouncer-decisions.log"));
  EXPECT_EQ(rotated("/x/d.log"), fs::path("/x/d.log.1"));
}

TEST(DecisionLog, TargetIsSetOnce) {
  EXPECT_FALSE(target());
  set_target("/first");
  set_target("/second");
  EXPECT_EQ(target(), fs::path("/first"));
}

}  // namespace
}  // namespace tovrel::decision_log
