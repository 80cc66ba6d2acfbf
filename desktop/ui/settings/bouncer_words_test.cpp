/*
 * Checks the settings texts word for word against hand-built status values. Each case starts from
 * base(), changes the few fields it is about and compares the result, so a changed sentence in the
 * code has to be changed here too. Cases that show elapsed time pass their own `now`, which keeps
 * the seconds exact. The unit test needs a temporary folder because unit_conflict looks for a real
 * file, and the day test swaps the TZ variable of the whole process through Zone.
 */
#include "desktop/ui/settings/bouncer_words.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop::ui::settings {
namespace {
namespace ms = broker::model_server;
using namespace std::chrono_literals;

// A local, stopped server with nothing missing: the preflight is Ready but has no checkpoint, and
// both the environment and uv are there. The Quelm folder has a space in its path on purpose, so
// the commands built from it show the quoting.
ModelStatus base(ms::StartMode mode) {
  ModelStatus s;
  s.settings.start = mode;
  s.state = ms::state::Stopped{};
  s.preflight = ms::Ready{"/app/start.sh", "/q", std::nullopt};
  s.quelm_dir = "/home/o/Library/Application Support/Tovrel/quelm";
  s.url = "http://127.0.0.1:8770";
  s.venv_ready = true;
  s.uv = "/usr/bin/uv";
  return s;
}

TEST(BouncerWords, TheStatusWordFollowsTheServerStateInTheTablesOrder) {
  // The same `now` builds the Starting state and goes into the call, so 12 s cannot become 13 on a
  // slow machine.
  const auto now = ModelClock::now();
  struct Case {
    ModelStatus status;
    std::string word, detail;
    kit::Tone tone;
  };
  std::vector<Case> cases;
  auto remote_down = base(ms::StartMode::External);
  remote_down.remote = true;
  remote_down.state = ms::state::External{false, std::nullopt};
  cases.push_back({remote_down, "Not running", "Your server does not answer. Until it answers, every run waits for you.",
                   kit::Tone::Warn});
  auto starting = base(ms::StartMode::WithTovrel);
  starting.weights_cached = true;
  starting.state = ms::state::Starting{now - 12s};
  cases.push_back({starting, "Starting (12 s)", "The first start loads the bouncer brain. This can take a minute.",
                   kit::Tone::Neutral});
  // Tovrel starts this server and the preflight has no checkpoint, so the model name and the
  // zero-shot sentence are joined.
  auto running = base(ms::StartMode::WhenNeeded);
  running.state = ms::state::Running{std::string("quelm-1"), false};
  cases.push_back({running, "Ready", "Brain: quelm-1. Zero-shot model: there is no tovrel-base-v1 checkpoint.",
                   kit::Tone::Good});
  // The checkpoint is absent here too, but in External mode the zero-shot sentence is left out.
  auto outside = base(ms::StartMode::External);
  outside.state = ms::state::Running{std::nullopt, true};
  cases.push_back({outside, "Ready", "Started outside Tovrel. ", kit::Tone::Good});
  // An empty `up` means that no answer is known yet, which gives "Checking" and not "Not running".
  auto external = base(ms::StartMode::External);
  external.state = ms::state::External{std::nullopt, std::nullopt};
  cases.push_back({external, "Checking",
                   "Tovrel does not start or stop the bouncer brain. It asks http://127.0.0.1:8770.", kit::Tone::Neutral});
  // The state is still Stopped; the preflight problem alone changes the word.
  auto cannot = base(ms::StartMode::WithTovrel);
  cannot.preflight = ms::Problem{ms::Problem::NoScript{}};
  cases.push_back({cannot, "Cannot start",
                   "Something that the bouncer brain needs is missing. Until then, every run waits for you.",
                   kit::Tone::Warn});
  cases.push_back({base(ms::StartMode::WhenNeeded), "Not running",
                   "The next run that needs the bouncer brain starts it.", kit::Tone::Neutral});
  for (const auto& c : cases) {
    const auto w = model_server_words(c.status, now);
    EXPECT_EQ(w.word, c.word);
    // An absent detail and an empty one compare equal here.
    EXPECT_EQ(w.detail.value_or(""), c.detail) << c.word;
    EXPECT_EQ(w.tone, c.tone) << c.word;
  }
}

TEST(BouncerWords, AnInstallAtStepZeroSaysPreparingAndOffersNothingElse) {
  auto s = base(ms::StartMode::WithTovrel);
  const auto now = ModelClock::now();
  // The missing environment would normally bring the install commands, so the empty hint and copy
  // text show that a running install returns first.
  s.venv_ready = false;
  s.install = ms::install_state::Installing{0, 4, "Prepare", now - 12s};
  const auto o = install_offer(s, now);
  EXPECT_EQ(o.note, "Installing the bouncer brain: preparing (12 s). uv downloads Python packages. This can take several "
                    "minutes.");
  EXPECT_TRUE(o.installing);
  EXPECT_FALSE(o.install_hint);
  EXPECT_FALSE(o.copy_text);
}

TEST(BouncerWords, AMissingEnvironmentOffersTheInstallCommandsQuotedForTheShell) {
  auto s = base(ms::StartMode::WhenNeeded);
  // The preflight stays Ready, so the offer comes from the venv_ready check and its note is only
  // the short sentence.
  s.venv_ready = false;
  s.script_dir = "/usr/lib/tovrel/Tovrel.app/Contents/Resources/tools/basemodel";
  s.venv_step = std::vector<std::string>{"venv", "--python", "3.12", ".venv"};
  const auto o = install_offer(s);
  EXPECT_EQ(o.note, "Until then, every run waits for you.");
  EXPECT_EQ(o.install_hint, "Install the Quelm environment in /home/o/Library/Application Support/Tovrel/quelm with "
                            "/usr/bin/uv. It downloads Python packages and can take several minutes.");
  EXPECT_EQ(o.copy_label, "Copy the install commands");
  // Only the first path is quoted, because the tools folder has no character that needs it. The
  // order matters as well: the lines after the cd use .venv relative to the Quelm folder.
  EXPECT_EQ(o.copy_text,
            "D='/home/o/Library/Application Support/Tovrel/quelm'\n"
            "mkdir -p \"$D\" && chmod 700 \"$(dirname \"$D\")\" && cd \"$D\"\n"
            "uv venv --python 3.12 .venv\n"
            "uv pip install --python .venv/bin/python \"quelm[serve]==0.3.20\"\n"
            "uv pip install --python .venv/bin/python -r "
            "/usr/lib/tovrel/Tovrel.app/Contents/Resources/tools/basemodel/requirements.txt\n"
            ".venv/bin/python -B /usr/lib/tovrel/Tovrel.app/Contents/Resources/tools/basemodel/fetch_weights.py");
  // Without uv the same status gives one warning and no hint.
  s.uv.reset();
  const auto no_uv = install_offer(s);
  ASSERT_EQ(no_uv.lines.size(), 1u);
  EXPECT_EQ(no_uv.lines[0].first, "Install uv first: pipx install uv");
  EXPECT_FALSE(no_uv.install_hint);
}

TEST(BouncerWords, ABuildWithoutTheStartScriptOffersNoInstallThatCannotHelp) {
  auto s = base(ms::StartMode::WithTovrel);
  s.venv_ready = false;
  // uv is absent too, yet no line asks for it: with no start script, the install commands are not
  // even considered.
  s.uv.reset();
  s.preflight = ms::Problem{ms::Problem::NoScript{}};
  const auto o = install_offer(s);
  EXPECT_TRUE(o.lines.empty());
  EXPECT_FALSE(o.install_hint);
  EXPECT_FALSE(o.copy_text);
  ASSERT_TRUE(o.note);
  EXPECT_TRUE(o.note->starts_with("Tovrel cannot find the model server's start script")) << *o.note;
}

TEST(BouncerWords, AFailedInstallWithoutCachedWeightsOffersTheDownloadAgain) {
  auto s = base(ms::StartMode::WithTovrel);
  // weights_cached is left as base() leaves it, and the environment is ready, so only the download
  // is offered.
  s.install = ms::install_state::Failed{"no network", {}};
  s.script_dir = "/tools";
  const auto o = install_offer(s);
  ASSERT_EQ(o.lines.size(), 1u);
  EXPECT_EQ(o.lines[0].first, "The install failed. no network");
  EXPECT_EQ(o.install_hint, "Download the model weights again");
  EXPECT_EQ(o.copy_text, "cd '/home/o/Library/Application Support/Tovrel/quelm' && .venv/bin/python -B /tools/fetch_weights.py");
  // A remote server gets an empty offer, even after a failed install.
  s.remote = true;
  EXPECT_FALSE(install_offer(s).note);
}

TEST(BouncerWords, AUnitWithAMissingBaseModelConflictsInEveryModeAndAPlainOneOnlyWhenTovrelStartsTheBrain) {
  tovrel::testing::TempDir dir;
  // none.gguf is never created, so the existence check fails. The second unit names no model file
  // and can conflict only through the start mode.
  const platform::UserUnit missing{dir.path() / "brain.service", "brain.service", (dir.path() / "none.gguf").string()};
  const platform::UserUnit plain{dir.path() / "my brain.service", "my brain.service", std::nullopt};
  for (auto mode : {ms::StartMode::WithTovrel, ms::StartMode::External, ms::StartMode::Off}) {
    EXPECT_TRUE(unit_conflict(missing, mode));
  }
  EXPECT_EQ(unit_conflict(plain, ms::StartMode::WhenNeeded),
            "The LaunchAgent my brain.service also starts the bouncer brain. With \u201cWhen a run needs it\u201d, Tovrel "
            "starts and stops the bouncer brain itself.");
  // In External mode Tovrel does not start the brain, so the unit is no rival.
  EXPECT_FALSE(unit_conflict(plain, ms::StartMode::External));
  EXPECT_EQ(unit_remove_commands(plain),
            "systemctl --user disable --now 'my brain.service'\nrm '" + (dir.path() / "my brain.service").string() + "'");
}

// Sets TZ for one test and puts the old value back.
struct Zone {
  // The old value is copied before setenv, which may invalidate the pointer from getenv. tzset
  // makes the C library take up the new zone, since localtime_r need not read TZ again by itself.
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) before = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A variable that was unset is removed again and not set to an empty string, which is why
  // `before` is optional.
  ~Zone() {
    if (before) ::setenv("TZ", before->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> before;
};

TEST(BouncerWords, TodayBeginsAtTheLocalMidnightAlsoOnADaylightSavingDay) {
  {
    // The braces end this Zone before the next one starts, so each restores the value it found.
    Zone z("UTC0");
    const std::pair<std::int64_t, std::int64_t> day(86'400 * 3, 86'400 * 4);
    // Five seconds into day 3 gives the bounds of day 3, with the end equal to the start of day 4.
    EXPECT_EQ(local_day_bounds(86'400 * 3 + 5), day);
  }
  {
    // 2026-03-29 in Berlin has 23 hours: midnight is at 23:00 UTC the day before.
    Zone z("Europe/Berlin");
    const std::int64_t noon = 1'774'785'600;  // 2026-03-29 12:00 UTC
    const auto b = local_day_bounds(noon);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->first, 1'774'738'800);   // 2026-03-28 23:00 UTC
    // The bounds are 82'800 seconds apart. Adding 86'400 to the start would give 1'774'825'200, an
    // hour too late.
    EXPECT_EQ(b->second, 1'774'821'600);  // 2026-03-29 22:00 UTC
  }
  // One second above the accepted limit; it is refused before any zone is consulted.
  EXPECT_FALSE(local_day_bounds(253'402'300'800));
}

}  // namespace
}  // namespace tovrel::desktop::ui::settings
