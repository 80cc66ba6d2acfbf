/*
 * Checks the run text, the yes parser and both askers from the outside. The dialog tests put a
 * shell script in the dialog program's place; it writes what it was given into a temporary home
 * directory, and the tests read those files back. The terminal tests fork a child that runs one
 * ask on a new pty while the parent types, hangs up or ends the run, and the child hands its
 * HostAnswer back as its exit status. One sample request, full of characters that need escaping,
 * feeds both askers.
 */
#include "relay/cli_team/asker.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "relay/error/relay_error.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::cli::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// For asks that must end by the program, the terminal or the clock, so that `Ended` cannot come
// from the flag.
const std::atomic<bool> kNeverEnds{false};

// The texts carry an escape byte, a newline, a blank and a quote, so that escaping and shell
// quoting both show in the rendered run. `expires_at` is in Unix seconds.
api::HostRequestView request(std::uint64_t expires_at) {
  api::HostRequestView r;
  r.run_id = ids::RunId(12);
  r.agent = "ci\x1b[31m";
  r.member = "ada\nroot";
  // Two items, while entries() gives one key entry: the rendered text lists item 4 alone, under
  // the local name "Stripe" and not under "relay name".
  r.items = {api::HostItem{"u1", ids::ItemId(4), "relay name", "X"}, api::HostItem{"u2", ids::ItemId(5), "n", "Y"}};
  r.command = {"curl", "-H", "a b", "it's"};
  r.purpose = "deploy";
  r.suggestion = api::Suggestion::ask;
  r.note = "New command.";
  r.run_key = "k";
  r.expires_at = expires_at;
  return r;
}

std::vector<keystore::KeyEntry> entries() {
  std::vector<keystore::KeyEntry> out(1);
  out[0].name = "Stripe";
  out[0].env_name = "STRIPE_KEY";
  out[0].environment = "staging";
  out[0].hosts = {"api.stripe.com", "files.stripe.com"};
  return out;
}

TEST(RunText, TheOwnerReadsTheLocalNamesAndEscapedRelayTexts) {
  auto bare = request(1000);
  EXPECT_EQ(render_request(bare, entries(), "A new command.", 990),
            "\nRun 12 asks for the keys of:\n"
            "  item 4: Stripe as STRIPE_KEY (staging, hosts api.stripe.com, files.stripe.com)\n"
            "  agent:    ci\\u{1b}[31m of ada\\nroot\n"
            "  command:  curl -H 'a b' 'it'\\''s'\n"
            "  purpose:  deploy\n"
            "  request:  (none)\n"
            "  relay:    ask. New command.\n"
            "  why ask:  A new command.\n"
            "  expires:  in 10 s\n");
  auto full = request(1000);
  full.user_request = "ship it";
  full.cwd = "/src";
  full.flags = {"network", "secrets"};
  full.suggestion = api::Suggestion::allow;
  // The time 2000 lies past the expiry at 1000; the seconds left stop at 0 instead of wrapping
  // round as an unsigned difference would.
  const std::string text = render_request(full, entries(), "why", 2000);
  EXPECT_NE(text.find("  request:  ship it\n  cwd:      /src\n  flags:    network, secrets\n  relay:    allow. "),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("  expires:  in 0 s\n"));
}

TEST(RunText, AQuestionDialogTakesAtMost3000CharactersAndCutsNone) {
  EXPECT_TRUE(fits_dialog_question(std::string(3000, 'a')));
  EXPECT_FALSE(fits_dialog_question(std::string(3001, 'a')));
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "\xc3\xa9";  // é, two bytes: counted as one
  EXPECT_TRUE(fits_dialog_question(wide));
  EXPECT_FALSE(fits_dialog_question(wide + "a"));
}

TEST(TerminalAnswers, OnlyYesReleases) {
  // "yeah" and "y y" show that the whole trimmed line must match and not just its start; an empty
  // line counts as no.
  const std::pair<std::string_view, bool> answers[] = {
      {"y", true},   {"YES", true}, {"  Yes \n", true}, {"yEs\r\n", true}, {"n", false},
      {"no", false}, {"yeah", false}, {"", false},      {"\n", false},     {"y y", false},
  };
  for (const auto& [text, yes] : answers) EXPECT_EQ(is_yes(text), yes) << text;
}

// A stand-in dialog program that keeps its arguments and environment and ends as told.
class Dialogs : public ::testing::Test {
 protected:
  // The script does its recording before `ending` runs, so the files are complete once it ends by
  // itself. It finds the directory through $HOME, which the asker must therefore pass on. Without
  // a descriptor 3, cat fails quietly and the script goes on.
  fs::path program(std::string_view ending) {
    const fs::path path = dir_.path() / "dialog";
    // The unnamed stream closes at the end of this statement; a script still open for writing
    // could not be run.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/args\"\n/usr/bin/env > \"$HOME/env\"\n"
                        << "cat /dev/fd/3 > \"$HOME/text\" 2>/dev/null\n"
                        << ending << "\n";
    ::chmod(path.c_str(), 0700);
    return path;
  }
  std::string read(std::string_view name) const {
    std::stringstream s;
    s << std::ifstream(dir_.path() / name).rdbuf();
    return s.str();
  }

  // Must stay above `home_`, whose initializer uses its path.
  tovrel::testing::TempDir dir_;
  tovrel::testing::ScopedEnv home_{"HOME", dir_.path().string()};
  // Sits in the test's own environment so that a test can see that the dialog does not inherit it.
  tovrel::testing::ScopedEnv secret_{"TOVREL_TEAM_TOKEN", "tovrel_mbr_secret"};
};

TEST_F(Dialogs, TheProgramsEndIsTheAnswer) {
  const std::pair<std::string_view, HostAnswer> endings[] = {
      {"exit 0", HostAnswer::Release},
      {"exit 5", HostAnswer::Expired},
      {"exit 1", HostAnswer::Deny},
      {"kill -9 $$", HostAnswer::Deny},
  };
  for (const auto& [ending, answer] : endings) {
    DialogAsker asker(program(ending), kDialogMinSecs);
    EXPECT_EQ(asker.ask(request(now_unix() + 600), entries(), "why", kNeverEnds), answer) << ending;
  }
}

// The run ends (a relay restart, a member's deny) while the owner looks at the dialog: the
// dialog goes away long before the run would have expired.
TEST_F(Dialogs, ARunThatEndsWhileTheDialogIsOpenTakesTheDialogAway) {
  // With exec the sleep takes the shell's place, so the process that the asker started is the
  // sleep itself and no child of it is left behind.
  DialogAsker asker(program("exec sleep 600"), kDialogMinSecs);
  std::atomic<bool> ended{false};
  std::thread relay([&] {
    // The "env" file shows that the script is running; raising the flag earlier could end the ask
    // before there was a dialog. The wait gives up after 600 times 100 ms, which is 60 s.
    for (int i = 0; i < 600 && !fs::exists(dir_.path() / "env"); ++i) std::this_thread::sleep_for(100ms);
    ended.store(true);
  });
  EXPECT_EQ(asker.ask(request(now_unix() + 60), entries(), "why", ended), HostAnswer::Ended);
  relay.join();
}

TEST_F(Dialogs, TheTextsGoAsArgumentsAndTheEnvironmentHoldsOnlyTheDesktops) {
  DialogAsker asker(program("exit 1"), kDialogMinSecs);
  ASSERT_EQ(asker.ask(request(now_unix() + 600), entries(), "why", kNeverEnds), HostAnswer::Deny);
  const std::string args = read("args");
  // Each argument is on a line of its own. The run text begins with a newline, hence the empty
  // line after --text.
  EXPECT_TRUE(args.starts_with("--question\n--title\nTovrel: release run 12?\n--text\n\nRun 12 asks")) << args;
  EXPECT_NE(args.find("\n--ok-label\nRelease\n--cancel-label\nDeny\n--default-cancel\n--timeout\n"), std::string::npos);
  EXPECT_TRUE(args.ends_with("\n--no-markup\n--width\n600\n")) << args;
  const std::string env = read("env");
  EXPECT_NE(env.find("HOME="), std::string::npos);
  EXPECT_EQ(env.find("TOVREL_TEAM_TOKEN"), std::string::npos) << env;
}

// A command too long for a question dialog is never cut: the whole run text scrolls in a
// text dialog, and "Release" waits for the owner's tick that it was read to its end.
TEST_F(Dialogs, ALongCommandGoesWholeToAScrollingTextDialog) {
  DialogAsker asker(program("exit 1"), kDialogMinSecs);
  auto run = request(now_unix() + 600);
  // The blanks alone pass the 3,000 character limit, and the part that matters stands behind them,
  // where a cut would have hidden it.
  run.command = {"sh", "-c", std::string(4000, ' ') + "; echo HIDDEN > FILE"};
  ASSERT_EQ(asker.ask(run, entries(), "why", kNeverEnds), HostAnswer::Deny);
  const std::string args = read("args");
  EXPECT_TRUE(args.starts_with("--text-info\n--title\nTovrel: release run 12?\n--filename\n/dev/fd/3\n--checkbox\n"))
      << args;
  EXPECT_NE(args.find("\n--ok-label\nRelease\n--cancel-label\nDeny\n--timeout\n"), std::string::npos) << args;
  const std::string text = read("text");
  EXPECT_NE(text.find("; echo HIDDEN > FILE'\n  purpose:  deploy\n"), std::string::npos) << text.size();
  // The clock is read here and again by the asker, so a second may pass between the two.
  EXPECT_TRUE(text.ends_with("  expires:  in 600 s\n") || text.ends_with("  expires:  in 599 s\n")) << text.substr(text.size() - 40);
}

TEST_F(Dialogs, NoProgramIsNoOneAndTooLittleTimeAsksNobody) {
  DialogAsker missing(dir_.path() / "no-such-dialog", kDialogMinSecs);
  EXPECT_EQ(missing.ask(request(now_unix() + 600), entries(), "why", kNeverEnds), HostAnswer::NoOne);
  DialogAsker none(std::nullopt, kDialogMinSecs);
  EXPECT_EQ(none.ask(request(now_unix() + 600), entries(), "why", kNeverEnds), HostAnswer::NoOne);
  DialogAsker late(program("exit 0"), kDialogMinSecs);
  // 4 s left is under the minimum of 5. The script would have released, so `Expired` and the
  // absent "args" file both show that it was not started.
  EXPECT_EQ(late.ask(request(now_unix() + 4), entries(), "why", kNeverEnds), HostAnswer::Expired);
  EXPECT_FALSE(fs::exists(dir_.path() / "args")) << "no dialog for a run about to expire";
}

// Runs one terminal ask in a child whose controlling terminal is a new pty, and answers the
// prompt from the pty's other side as the owner would; the child's exit status is the answer.
struct TerminalRun {
  std::string shown;
  HostAnswer answer = HostAnswer::NoOne;
};

// Without `typed`, the terminal goes away; with `ends`, the run ends while the prompt is open.
TerminalRun ask_on_terminal(std::optional<std::string_view> typed, bool ends = false) {
  // O_NOCTTY keeps the pty from becoming the test process's own controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  ::grantpt(master);
  ::unlockpt(master);
  const std::string slave = ::ptsname(master);
  // After the fork the two processes share no memory, so a byte on this pipe tells the child to
  // raise its own flag.
  int end_pipe[2];
  EXPECT_EQ(::pipe(end_pipe), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(master);  // so that the parent's close hangs the terminal up
    ::close(end_pipe[1]);
    ::setsid();
    ::signal(SIGHUP, SIG_IGN);  // a hang-up must reach the asker as the end of input
    // After setsid the child leads a session without a terminal, so this open gives it one, which
    // "/dev/tty" then names.
    const int tty = ::open(slave.c_str(), O_RDWR);  // the session's controlling terminal now
    // 100 is no HostAnswer, so a failed open cannot pass for an answer.
    if (tty < 0) ::_exit(100);
    std::atomic<bool> ended{false};
    std::thread([&ended, fd = end_pipe[0]] {
      char c = 0;
      // If the parent closes the pipe without writing, read gives 0 and the flag stays down.
      if (::read(fd, &c, 1) == 1) ended.store(true);
    }).detach();
    TtyAsker asker;
    ::_exit(static_cast<int>(asker.ask(request(now_unix() + 60), entries(), "why", ended)));
  }
  ::close(end_pipe[0]);
  TerminalRun run;
  char buffer[4096];
  const auto read_until = [&](std::string_view text) {
    // Ends also when the read fails, as it does once the child is gone, so a broken child fails
    // the checks instead of blocking the test.
    while (run.shown.find(text) == std::string::npos) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      run.shown.append(buffer, static_cast<std::size_t>(n));
    }
  };
  read_until("[y/N] ");
  if (ends) {
    EXPECT_EQ(::write(end_pipe[1], "x", 1), 1);
    read_until("no longer waits for an answer.\r\n");
  } else if (typed) {
    (void)!::write(master, typed->data(), typed->size());
  } else {
    ::close(master);
  }
  ::close(end_pipe[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The hang-up case has closed it already.
  if (typed || ends) ::close(master);
  EXPECT_TRUE(WIFEXITED(status));
  run.answer = static_cast<HostAnswer>(WEXITSTATUS(status));
  return run;
}

TEST(TerminalAsker, TheOwnerAnswersThePromptOnTheTerminal) {
  const std::pair<std::optional<std::string_view>, HostAnswer> cases[] = {
      {" Yes \n", HostAnswer::Release},
      {"yeah\n", HostAnswer::Deny},
      {"\n", HostAnswer::Deny},
      {std::nullopt, HostAnswer::NoOne},  // the terminal goes away
  };
  for (const auto& [typed, answer] : cases) {
    const TerminalRun run = ask_on_terminal(typed);
    EXPECT_EQ(run.answer, answer) << typed.value_or("(closed)");
    EXPECT_NE(run.shown.find("Run 12 asks for the keys of:"), std::string::npos) << run.shown;
    EXPECT_NE(run.shown.find("ci\\u{1b}[31m of ada\\nroot"), std::string::npos) << run.shown;
    // Reading stopped at the prompt, before anything was typed.
    EXPECT_TRUE(run.shown.ends_with("Release the keys for run 12? [y/N] ")) << run.shown;
  }
}

TEST(TerminalAsker, APromptWhoseRunEndedIsWithdrawnBeforeItExpires) {
  const TerminalRun run = ask_on_terminal(std::nullopt, true);
  EXPECT_EQ(run.answer, HostAnswer::Ended);
  // The terminal turns each newline into "\r\n"; the one after the prompt puts the notice on a
  // line of its own.
  EXPECT_TRUE(run.shown.ends_with("Release the keys for run 12? [y/N] \r\nRun 12 no longer waits for an answer.\r\n"))
      << run.shown;
}

}  // namespace
}  // namespace tovrel_relay::cli::host
