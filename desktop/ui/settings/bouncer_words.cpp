/*
 * Turns a status snapshot of the model server into the texts of a settings box, without changing
 * the snapshot. model_server_words picks the status word from the server state, while
 * install_offer works from the install state and the preflight result and gets its commands from
 * offer_install_commands. Both ask starts_itself whether Tovrel launches the brain, because
 * missing parts matter only then. The current time comes in as an argument, so elapsed seconds can
 * be checked exactly. Two functions look beyond their arguments: unit_conflict asks the file
 * system, and local_day_bounds depends on the time zone of the process.
 */
#include "desktop/ui/settings/bouncer_words.hpp"

#include <time.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "broker/model_server/process.hpp"
#include "broker/run/reason.hpp"
#include "common/civil_date.hpp"
#include "common/text.hpp"

namespace tovrel::desktop::ui::settings {
namespace ms = broker::model_server;
namespace st = broker::model_server::state;
namespace is = broker::model_server::install_state;
using kit::Tone;

namespace {

std::string shown(const std::filesystem::path& p) { return text::to_valid_utf8(p.string()); }
// Quotes the displayed form of the path: one with a space in it comes back in single quotes, while
// /tools/fetch_weights.py stays bare.
std::string word_of(const std::filesystem::path& p) { return ms::shell_word(shown(p)); }

// Cuts off fractions, so 12.9 s shows as 12, and gives 0 when `since` lies after `now`.
std::int64_t whole_seconds(ModelClock::time_point since, ModelClock::time_point now) {
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

std::string brain_text(const ModelStatus& s, const st::Running& r) {
  std::string out;
  if (r.model) out = fmt::format("Brain: {}.", *r.model);
  const auto* ready = std::get_if<ms::Ready>(&s.preflight);
  // The sentence needs a mode in which Tovrel starts the brain, a Ready preflight and no
  // checkpoint in it. If there is no model name either, the result is empty, and the caller has to
  // allow for that.
  if (starts_itself(s.settings.start) && ready && !ready->checkpoint) {
    if (!out.empty()) out += ' ';
    out += "Zero-shot model: there is no tovrel-base-v1 checkpoint.";
  }
  return out;
}

// uv has no package in Debian; its own installer is the Linux way to get it.
constexpr std::string_view kInstallUv = "Install uv first: pipx install uv";

void offer_install_commands(const ModelStatus& s, InstallOffer& o) {
  // Without uv the commands below cannot run, so only the warning line is added, and the hint and
  // the copy text stay empty.
  if (!s.uv) {
    o.lines.emplace_back(std::string(kInstallUv), Tone::Warn);
    return;
  }
  o.install_hint = fmt::format(
      "Install the Quelm environment in {} with {}. It downloads Python packages and can take several minutes.",
      shown(s.quelm_dir), shown(*s.uv));
  o.copy_label = "Copy the install commands";
  std::vector<std::string> lines;
  // D comes first because the next line expands it. The cd in that line matters for all that
  // follows, since the later commands name .venv relative to the Quelm folder. Its chmod applies
  // to the parent of that folder.
  lines.push_back(fmt::format("D={}", word_of(s.quelm_dir)));
  lines.push_back("mkdir -p \"$D\" && chmod 700 \"$(dirname \"$D\")\" && cd \"$D\"");
  if (s.venv_step) {
    std::string l = "uv";
    // The parts venv, --python, 3.12 and .venv become "uv venv --python 3.12 .venv".
    for (const auto& a : *s.venv_step) l += " " + a;
    lines.push_back(std::move(l));
  }
  // The quotes keep the shell from reading the square brackets as a file name pattern.
  lines.push_back("uv pip install --python .venv/bin/python \"quelm[serve]==0.3.20\"");
  // Without a script folder there is no requirements file or fetch script to name, so both lines
  // are left out.
  if (s.script_dir) {
    lines.push_back(fmt::format("uv pip install --python .venv/bin/python -r {}", word_of(*s.script_dir / "requirements.txt")));
    lines.push_back(fetch_command(*s.script_dir));
  }
  std::string text;
  // A newline goes between the lines but not after the last one.
  for (const auto& l : lines) text += (text.empty() ? "" : "\n") + l;
  o.copy_text = std::move(text);
}

}  // namespace

bool starts_itself(ms::StartMode m) { return m == ms::StartMode::WithTovrel || m == ms::StartMode::WhenNeeded; }

// A remote external server is handled first and has texts without the URL. The other cases go by
// state, and the preflight result and the start mode decide only at the end, for a stopped server.
// A running server is therefore never shown as "Cannot start", whatever the preflight says.
ServerWords model_server_words(const ModelStatus& s, ModelClock::time_point now) {
  const auto* ext = std::get_if<st::External>(&s.state);
  if (s.remote && ext) {
    // `up` can also be empty, which equals neither false nor true and so falls through to
    // "Checking".
    if (ext->up == false) {
      return {"Not running", "Your server does not answer. Until it answers, every run waits for you.", Tone::Warn};
    }
    if (ext->up == true) {
      return {"Ready", ext->model ? fmt::format("Brain: {} on your server.", *ext->model) : "Your server answers.",
              Tone::Good};
    }
    return {"Checking", "Tovrel checks your server.", Tone::Neutral};
  }
  if (const auto* f = std::get_if<st::Failed>(&s.state)) {
    return {"Not running", fmt::format("{} Until it runs, every run waits for you.", f->problem.text()), Tone::Warn};
  }
  if (const auto* r = std::get_if<st::Running>(&s.state)) {
    std::string brain = brain_text(s, *r);
    if (r->outside) return {"Ready", fmt::format("Started outside Tovrel. {}", brain), Tone::Good};
    // An empty brain text becomes no detail instead of an empty string.
    return {"Ready", brain.empty() ? std::nullopt : std::optional(brain), Tone::Good};
  }
  if (const auto* st = std::get_if<st::Starting>(&s.state)) {
    // The elapsed time shows only when the weights are cached, as "Starting (12 s)" for a start 12
    // seconds before `now`. Otherwise the text announces a download and has no counter.
    if (s.weights_cached) {
      return {fmt::format("Starting ({} s)", whole_seconds(st->since, now)),
              "The first start loads the bouncer brain. This can take a minute.", Tone::Neutral};
    }
    return {"Starting (downloading the model weights, first start only)",
            "The bouncer brain downloads the Quelm base weights from Hugging Face. This can take several minutes. Until "
            "it answers, every run waits for you.",
            Tone::Neutral};
  }
  if (std::holds_alternative<st::Off>(s.state)) {
    return {"Off", "Tovrel asks no bouncer brain. Every run waits for you.", Tone::Warn};
  }
  // An external server gets here only if it is not remote, so these texts name the URL.
  if (ext) {
    if (ext->up == false) {
      return {"Not running", fmt::format("Nothing answers at {}. Until it answers, every run waits for you.", s.url),
              Tone::Warn};
    }
    if (ext->up == true) {
      return {"Ready",
              ext->model ? fmt::format("Brain: {} at {}.", *ext->model, s.url)
                         : fmt::format("The bouncer brain at {} answers.", s.url),
              Tone::Good};
    }
    return {"Checking", fmt::format("Tovrel does not start or stop the bouncer brain. It asks {}.", s.url), Tone::Neutral};
  }
  // Stopped.
  if (starts_itself(s.settings.start) && std::holds_alternative<ms::Problem>(s.preflight)) {
    return {"Cannot start", "Something that the bouncer brain needs is missing. Until then, every run waits for you.",
            Tone::Warn};
  }
  // A preflight problem has already returned above, so this text does not announce a start that
  // the preflight rules out.
  if (s.settings.start == ms::StartMode::WhenNeeded) {
    return {"Not running", "The next run that needs the bouncer brain starts it.", Tone::Neutral};
  }
  return {"Not running", "Until it runs, every run waits for you.", Tone::Neutral};
}

// A remote server and a running install return early. After that the outcome of the last install
// is written first and then what is still missing. The second part can replace the note of the
// first, but a failure stays visible because it is kept in `lines`.
InstallOffer install_offer(const ModelStatus& s, ModelClock::time_point now) {
  InstallOffer o;
  if (s.remote) return o;
  if (const auto* in = std::get_if<is::Installing>(&s.install)) {
    const auto secs = whole_seconds(in->since, now);
    const std::string progress =
        in->step == 0 ? fmt::format("Installing the bouncer brain: preparing ({} s).", secs)
                      : fmt::format("Installing the bouncer brain: step {} of {}, {} ({} s).", in->step, in->of, in->label, secs);
    // The hint depends on the exact label text, so a renamed download step would get the uv
    // sentence instead.
    const std::string_view hint = in->label == "Downloading the model weights"
                                      ? "It downloads the Quelm base weights (about 800 MB)."
                                      : "uv downloads Python packages.";
    o.note = fmt::format("{} {} This can take several minutes.", progress, hint);
    o.installing = true;
    return o;
  }
  if (std::holds_alternative<is::Done>(s.install) && s.venv_ready) {
    o.note = fmt::format("The bouncer brain is installed in {}.", shown(s.quelm_dir));
  } else if (const auto* f = std::get_if<is::Failed>(&s.install)) {
    o.lines.emplace_back(fmt::format("The install failed. {}", f->reason), Tone::Warn);
  }
  const auto* problem = std::get_if<ms::Problem>(&s.preflight);
  // Only these two problems count as missing. With any other one, the branch below goes by
  // venv_ready.
  const bool missing = problem && (problem->is<ms::Problem::NoScript>() || problem->is<ms::Problem::NoVenv>());
  if (missing && starts_itself(s.settings.start)) {
    std::string text = problem->is<ms::Problem::NoScript>()
                           ? "Tovrel cannot find the model server's start script: it looks for "
                             "Contents/Resources/tools/basemodel/start.sh in its app tree, and this build does not ship "
                             "it. "
                           : "The Quelm environment is missing. ";
    // Without the start script nothing that can be installed starts the model server.
    if (!s.venv_ready && !problem->is<ms::Problem::NoScript>()) offer_install_commands(s, o);
    text += "Until then, every run waits for you.";
    o.note = std::move(text);
  } else if (starts_itself(s.settings.start)) {
    // Checked apart from the preflight: a Ready preflight without an environment still gets the
    // install commands here.
    if (!s.venv_ready) {
      offer_install_commands(s, o);
      o.note = "Until then, every run waits for you.";
    } else if (std::holds_alternative<is::Failed>(s.install) && !s.weights_cached) {
      // The environment exists and only the weights are absent, so the download alone is offered
      // and not the whole install.
      o.note = "The model weights are not in the cache yet. The first start of the model server downloads the weights.";
      if (!s.uv) {
        o.lines.emplace_back(std::string(kInstallUv), Tone::Warn);
      } else {
        o.install_hint = "Download the model weights again";
        if (s.script_dir) {
          // The cd is needed because fetch_command names the interpreter relative to the Quelm
          // folder.
          o.copy_text = fmt::format("cd {} && {}", word_of(s.quelm_dir), fetch_command(*s.script_dir));
          o.copy_label = "Copy the download command";
        }
      }
    }
  }
  return o;
}

std::string fetch_command(const std::filesystem::path& tools_dir) {
  // -B keeps Python from writing .pyc files.
  return fmt::format(".venv/bin/python -B {}", word_of(tools_dir / "fetch_weights.py"));
}

bool brain_ready(const ModelStatus& s) {
  if (std::holds_alternative<st::Running>(s.state)) return true;
  const auto* ext = std::get_if<st::External>(&s.state);
  // An external server whose answer is still unknown counts as not ready.
  return ext && ext->up == true;
}

std::optional<std::string> unit_conflict(const platform::UserUnit& unit, ms::StartMode mode) {
  if (unit.base_model) {
    std::error_code ec;
    // This overload does not throw; a path that cannot be examined gives false and is reported as
    // missing. The check comes before the mode, so such a unit conflicts even when Tovrel starts
    // nothing.
    if (!std::filesystem::exists(*unit.base_model, ec)) {
      return fmt::format(
          "The LaunchAgent {} starts the bouncer brain with TOVREL_BASE_MODEL {}. That file does not exist, so the start "
          "fails.",
          unit.name, *unit.base_model);
    }
  }
  if (starts_itself(mode)) {
    return fmt::format(
        "The LaunchAgent {} also starts the bouncer brain. With \u201c{}\u201d, Tovrel starts and stops the bouncer brain "
        "itself.",
        unit.name, start_mode_label(mode));
  }
  return std::nullopt;
}

std::string unit_remove_commands(const platform::UserUnit& unit) {
  // The unit is stopped and disabled while its file still exists, and only then is the file
  // removed.
  return fmt::format("systemctl --user disable --now {}\nrm {}", ms::shell_word(unit.name), word_of(unit.path));
}

std::string_view start_mode_label(ms::StartMode mode) {
  switch (mode) {
    case ms::StartMode::WithTovrel: return "With Tovrel";
    case ms::StartMode::WhenNeeded: return "When a run needs it";
    case ms::StartMode::External: return "Managed outside Tovrel";
    case ms::StartMode::Off: return "Off";
  }
  // Reached only by a value outside the enumerators.
  return "Off";
}

std::string_view reason_label(broker::route_diagnostics::ReasonKind kind) {
  // A kind beyond the known range gets the headline of Other.
  return static_cast<std::size_t>(kind) < broker::route_diagnostics::kReasonKinds
             ? broker::run::headline(kind)
             : broker::run::headline(broker::route_diagnostics::ReasonKind::Other);
}

namespace {

// A local offset this far from UTC is no real zone.
constexpr long kMaxOffset = 93'600;

// The local date of `t` as days since 1970, or none.
std::optional<std::int64_t> local_date(std::int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm local{};
  if (!localtime_r(&tt, &local)) return std::nullopt;
  // Zones west of UTC have negative offsets, hence the absolute value.
  if (std::labs(local.tm_gmtoff) >= kMaxOffset) return std::nullopt;
  // tm_year counts from 1900 and tm_mon from 0.
  return civil::days_from_civil(local.tm_year + 1900LL, static_cast<unsigned>(local.tm_mon + 1),
                         static_cast<unsigned>(local.tm_mday));
}

// The first second whose local date is not before `date`, found by bisection around the
// date's UTC midnight.
std::optional<std::int64_t> start_of(std::int64_t date) {
  // Offsets stay below 26 hours, so the local midnight lies well inside 48 hours on either side of
  // the UTC one. The window of 345'600 seconds needs at most 19 halvings.
  std::int64_t lo = date * 86'400 - 48 * 3'600, hi = date * 86'400 + 48 * 3'600;
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    const auto d = local_date(mid);
    if (!d) return std::nullopt;
    // Comparing with >= also copes with a date that the zone skips: the search then ends at the
    // first second of the next date that exists.
    if (*d >= date) hi = mid;
    else lo = mid + 1;
  }
  // The loop may end on the upper bound without having tested it, so the result is checked once
  // more.
  const auto d = local_date(lo);
  if (!d || *d < date) return std::nullopt;
  return lo;
}

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> local_day_bounds(std::int64_t now) {
  if (now > 253'402'300'799) return std::nullopt;
  const auto today = local_date(now);
  if (!today) return std::nullopt;
  const auto start = start_of(*today);
  // The end is searched for and not computed as start plus 86'400, because a day with a clock
  // change has 23 or 25 hours.
  const auto end = start_of(*today + 1);
  // Starts before 1970 are refused: one hour east of UTC, `now` = 0 has its midnight at -3'600 and
  // gives none.
  if (!start || !end || *start < 0 || *end < 0) return std::nullopt;
  return std::pair(*start, *end);
}

}  // namespace tovrel::desktop::ui::settings
