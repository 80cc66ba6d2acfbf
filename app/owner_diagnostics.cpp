/*
 * Turns trace events into single labelled lines on standard error. `enabled` filters by target and
 * level, `line` builds the text from the listed fields, and `event` writes it. Both tables are
 * constant and the helpers keep no state, so a new target or field needs only a table entry and
 * its array size.
 */
#include "app/owner_diagnostics.hpp"

#include <unistd.h>

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "common/text.hpp"

namespace tovrel_app::owner_diagnostics {
namespace {

using tovrel::trace::Level;

struct Target {
  std::string_view target;
  std::string_view label;
};

// The node runs inside the app: its sealed files that do not open are written too, since
// each of them is silently replaced (a new pin, account or certificate) otherwise.
constexpr std::array<Target, 8> kTargets = {{
    {"tovrel::broker::route", "bouncer-route"},
    {"tovrel::desktop::owner_check", "owner-window"},
    {"tovrel::native::owner_lifecycle", "owner-window"},
    {"tovrel::broker::approvals::owner_auth", "owner-window"},
    {"tovrel::broker::approvals::owner_window", "owner-window"},
    {"tovrel::net::certificate", "node-route"},
    {"tovrel::node::acme", "node-route"},
    {"tovrel::node::public_cert", "node-route"},
}};

// Only these field names ever reach the output; every other field is dropped unseen.
constexpr std::array<std::string_view, 11> kFields = {"event",      "route",      "reason",           "message",
                                                      "verdict",    "latency",    "biometry",         "generation",
                                                      "task_match", "heartbeat_age_ms", "inference_attempted"};

// Matches the whole target name, so a nested name such as `tovrel::node::acme::x` finds nothing.
// The pointer refers to the constant table and stays valid; null means the target is not reported.
const Target* find_target(std::string_view target) {
  for (const auto& t : kTargets) {
    if (t.target == target) return &t;
  }
  return nullptr;
}

bool whitelisted(std::string_view name) {
  for (auto f : kFields) {
    if (f == name) return true;
  }
  return false;
}

// Text in its debug form: quoted, with the escapes that keep one event on one line.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto d = tovrel::text::decode_utf8(s, i);
    const char32_t c = d.code_point;
    if (!d.valid) {
      out += fmt::format("\\u{{{:x}}}", 0xFFFD);
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (tovrel::text::is_control(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(s.substr(i, d.length));
    }
    // Advances by the decoded length, for invalid input too, so the loop relies on that length
    // never being zero.
    i += d.length;
  }
  out += '"';
  return out;
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  // Keeps whole floats distinct from integers: 3.0 formats as `3` and becomes `3.0`, while `1e+20`
  // already has its exponent and stays.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string value_text(const tovrel::trace::Value& v) {
  struct Visitor {
    // Qualified because argument-dependent lookup on a `std::string` could otherwise pick
    // `std::quoted` where that is declared.
    std::string operator()(const std::string& s) const { return owner_diagnostics::quoted(s); }
    std::string operator()(const tovrel::trace::Debug& d) const { return d.text; }
    std::string operator()(std::int64_t n) const { return fmt::format("{}", n); }
    std::string operator()(std::uint64_t n) const { return fmt::format("{}", n); }
    std::string operator()(double d) const { return float_text(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace

bool OwnerDiagnostics::enabled(std::string_view target, Level level) const {
  // `least_` can only narrow the three levels named below: with Warn, Info events are refused.
  return find_target(target) != nullptr && level >= least_ &&
         (level == Level::Info || level == Level::Warn || level == Level::Error);
}

std::optional<std::string> OwnerDiagnostics::line(const tovrel::trace::Event& e) {
  const Target* t = find_target(e.target);
  // Target and level are tested again here, but `least_` is applied only in `enabled`.
  if (t == nullptr || !(e.level == Level::Info || e.level == Level::Warn || e.level == Level::Error)) {
    return std::nullopt;
  }
  std::string out(t->label);
  for (const auto& f : e.fields) {
    // Kept fields stay in event order. A string field `reason` holding `late`, after an unlisted
    // field, gives `owner-window reason="late"`.
    if (!whitelisted(f.name)) continue;
    out += ' ';
    out += f.name;
    out += '=';
    out += value_text(f.value);
  }
  return out;
}

void OwnerDiagnostics::event(const tovrel::trace::Event& e) {
  auto l = line(e);
  if (!l) return;
  *l += '\n';
  // One write per line, so lines from several threads do not mix.
  (void)!::write(STDERR_FILENO, l->data(), l->size());
}

}  // namespace tovrel_app::owner_diagnostics
