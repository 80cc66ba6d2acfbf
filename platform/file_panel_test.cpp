/*
 * Tests the zenity arguments as plain data, then the real panels and the file reveal against shell
 * scripts that stand in for zenity and xdg-open. Each script is placed in a temporary folder that
 * PATH is pointed at, so the program lookup finds it first. Since panels and reveals work in the
 * background, the tests poll with a time limit. An empty folder as PATH gives the case of a
 * missing program.
 */
#include "platform/file_panel.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/file_reveal.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The temporary stream closes at the end of its statement, so the script is complete and no longer
// open for writing when it is made executable and run.
void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0700);
}

// Outer none means that the panel had not ended after 400 x 5 ms, about 2 seconds; a cancelled
// panel comes back as a set outer value with nothing inside.
std::optional<std::optional<fs::path>> wait_for(PanelRun& run) {
  for (int i = 0; i < 400; ++i) {
    if (auto r = run.poll()) return r;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

TEST(ZenityArguments, NameTheTitleFolderFileAndFilter) {
  struct Case {
    PanelRequest request;
    std::vector<std::string> args;
  } cases[] = {
      {{false, "Select a vault file", std::nullopt, std::nullopt, std::nullopt},
       {"--file-selection", "--title=Select a vault file"}},
      {{false, "Select a 1Password export", PanelFilter{"1Password export", {"1pux", "csv"}}, fs::path("/tmp"), std::nullopt},
       {"--file-selection", "--title=Select a 1Password export", "--filename=/tmp/",
        "--file-filter=1Password export | *.1pux *.csv"}},
      {{true, "Save the vault backup", std::nullopt, fs::path("/home/o/Documents"), std::string("tovrel.backup")},
       {"--file-selection", "--title=Save the vault backup", "--save", "--confirm-overwrite",
        "--filename=/home/o/Documents/tovrel.backup"}},
      // A name that looks like an option stays part of the one --filename argument.
      {{true, "Select the new vault file", std::nullopt, std::nullopt, std::string("--help")},
       {"--file-selection", "--title=Select the new vault file", "--save", "--confirm-overwrite", "--filename=--help"}},
  };
  for (const auto& c : cases) EXPECT_EQ(zenity_arguments(c.request), c.args) << c.request.title;
}

TEST(SystemFilePanels, ReturnTheChosenPathOrCancelledAndEndAsCancelledWithoutZenity) {
  testing::TempDir bin;
  const fs::path args_file = bin / "args";
  // Appends its arguments to a file, one per line, then exits with 1 if a file named cancel
  // exists, or else prints a path with a space in it.
  write_script(bin / "zenity", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + args_file.string() +
                                   "'; done\nif [ -e '" + (bin / "cancel").string() +
                                   "' ]; then exit 1; fi\necho '/chosen/my vault.db'\n");
  {
    // The script's folder can be the whole PATH because the script needs nothing beyond shell
    // built-ins.
    testing::ScopedEnv path("PATH", bin.path().string());
    int woken = 0;
    auto run = system_file_panels()->start({false, "Select a vault file", {}, {}, {}}, [&] { ++woken; });
    auto result = wait_for(*run);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, fs::path("/chosen/my vault.db"));
    EXPECT_EQ(woken, 1);
    std::ifstream in(args_file);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "--file-selection");

    // From here on the same script acts as a cancelled panel.
    std::ofstream(bin / "cancel") << "";
    auto cancelled = system_file_panels()->start({false, "Select a vault file", {}, {}, {}}, {});
    auto r2 = wait_for(*cancelled);
    ASSERT_TRUE(r2);
    EXPECT_FALSE(r2->has_value());
  }
  testing::TempDir empty;
  // No zenity can be found now, which must look the same as a cancelled panel.
  testing::ScopedEnv path("PATH", empty.path().string());
  auto missing = system_file_panels()->start({true, "Save the vault backup", {}, {}, {}}, {});
  auto r3 = wait_for(*missing);
  ASSERT_TRUE(r3);
  EXPECT_FALSE(r3->has_value());
}

TEST(SystemFilePanels, DroppingAnOpenPanelEndsItsProcess) {
  testing::TempDir bin;
  // exec makes sleep take over the shell's process, so the signal reaches sleep itself. A separate
  // sleep would survive the shell and hold the output pipe open for the 30 seconds.
  write_script(bin / "zenity", "exec sleep 30\n");
  // sleep is an external program, so the usual folders are needed as well.
  testing::ScopedEnv path("PATH", bin.path().string() + ":/bin:/usr/bin");
  const auto start = std::chrono::steady_clock::now();
  {
    auto run = system_file_panels()->start({false, "Select a vault file", {}, {}, {}}, {});
    // Gives the panel's thread time to start the script, so that the drop meets a running process.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(run->poll());
  }
  // The destructor joins the thread, so finishing well under the 30 seconds shows that the signal
  // ended the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(SystemFileReveal, OpensTheFilesFolderWithNullStreamsAndReportsAMissingProgram) {
  testing::TempDir bin;
  const fs::path out = bin / "out";
  // Writes the argument and a listing of its three standard streams to a .tmp file and renames it
  // at the end, so the test can't read half a result.
  write_script(bin / "xdg-open", "printf '%s|' \"$@\" > '" + out.string() +
                                     ".tmp'; [ -t 0 ] || read x; ls -l /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 >> '" +
                                     out.string() + ".tmp' 2>/dev/null; mv '" + out.string() + ".tmp' '" +
                                     out.string() + "'\n");
  {
    testing::ScopedEnv path("PATH", bin.path().string() + ":/bin:/usr/bin");
    ASSERT_TRUE(system_file_reveal()->reveal("/some/folder/work.db"));
    for (int i = 0; i < 400 && !fs::exists(out); ++i) std::this_thread::sleep_for(5ms);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Compares up to and including the first bar: for work.db in /some/folder the argument must be
    // the folder alone.
    EXPECT_EQ(text.substr(0, text.find('|') + 1), "/some/folder|");
    // The listing shows what each stream links to, and a pipe would appear there by that word.
    EXPECT_EQ(text.find("pipe"), std::string::npos) << text;
  }
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path().string());
  auto failed = system_file_reveal()->reveal("/some/folder/work.db");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
}

}  // namespace
}  // namespace tovrel::platform
