/*
 * Turns each decision into one line of JSON in a private file and reads such lines back. append_to
 * holds one process-wide lock while it prepares the folder, rotates a full file, serialises the
 * entry through compact, and writes it. read takes the older file first, then the current one, and
 * parse_line drops any entry with a field of the wrong type. Texts are cut on the way out, so what
 * is read back can be shorter than what was passed in. The target path sits behind its own lock
 * and keeps its first value.
 */
#include "broker/decision_log/decision_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/unique_fd.hpp"
#include "common/text.hpp"

namespace tovrel::decision_log {
namespace {

namespace fs = std::filesystem;
using json::OrderedJson;

// Held for the whole of append_to: the size check, the rename and the write must act as one step,
// or two threads could both rotate and the second rename would replace the file just moved aside.
std::mutex& write_lock() {
  static std::mutex m;
  return m;
}

std::atomic<bool> chmod_warned{false};

Error io(std::string_view what, int err) {
  return Error{"io", fmt::format("Could not {} the decision log: {}.", what, std::strerror(err))};
}

Error not_regular() { return Error{"invalid_input", "the decision log is not a regular file"}; }

// The mode given to open counts only when the file is created, so an existing file with wider
// permissions is narrowed here. Failure does not stop the append; exchange lets just the first
// failing call print the warning.
void make_private(int fd) {
  if (::fchmod(fd, 0600) == 0) return;
  const int err = errno;
  if (chmod_warned.exchange(true)) return;
  const std::string line =
      fmt::format("tovrel: the bouncer decision log cannot get mode 0600 ({}); it is written anyway.\n", std::strerror(err));
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// A missing file, a non-regular one or one below the limit returns success, because the open in
// append_to creates or refuses it. A size of 2097151 bytes stays; 2097152 rotates.
Status rotate_if_full(const fs::path& log) {
  struct stat st {};
  if (::lstat(log.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < kRotateBytes) {
    return {};
  }
  // O_NOFOLLOW and the fstat below repeat the check on what was really opened, since the path can
  // change after lstat. O_NONBLOCK keeps the open from waiting if a FIFO has taken its place.
  files::UniqueFd fd(::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(io("open", errno));
  if (::fstat(fd.get(), &st) != 0) return fail(io("read the status of", errno));
  if (!S_ISREG(st.st_mode)) return fail(not_regular());
  // The mode is set before the rename so that the older file is private too. rename replaces an
  // existing ".1" file, so at most two files of history remain.
  make_private(fd.get());
  if (::rename(log.c_str(), rotated(log).c_str()) != 0) return fail(io("rotate", errno));
  return {};
}

std::vector<std::string> cut_list(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.size() && i < kMaxListEntries; ++i) out.push_back(cut(list[i], kShortText));
  return out;
}

// Builds the stored form. The order of the assignments is the order of the keys in the file. Lists
// stop at 16 entries, and `time` is derived from `at`, so the value in l.time is ignored.
OrderedJson compact(const Line& l) {
  OrderedJson items = OrderedJson::array();
  for (std::size_t i = 0; i < l.items.size() && i < kMaxListEntries; ++i) {
    OrderedJson item;
    item["id"] = l.items[i].id;
    item["name"] = cut(l.items[i].name, kShortText);
    items.push_back(std::move(item));
  }
  OrderedJson brain = OrderedJson::object();
  // JSON has no NaN or infinity, so such a score is stored as null; parse_line turns null back
  // into NaN, which means that an infinity also returns as NaN.
  for (const auto& [k, v] : l.brain) brain[k] = std::isfinite(v) ? OrderedJson(v) : OrderedJson(nullptr);
  OrderedJson o;
  o["at"] = l.at;
  o["time"] = utc_text(l.at);
  o["request"] = cut(l.request, kShortText);
  o["agent"] = cut(l.agent, kShortText);
  o["items"] = std::move(items);
  o["project"] = cut(l.project, kShortText);
  o["action"] = cut(l.action, kShortText);
  o["route"] = cut(l.route, kShortText);
  o["reason"] = cut(l.reason, kShortText);
  o["headline"] = cut(l.headline, kLongText);
  o["why"] = cut(l.why, kLongText);
  o["flags"] = cut_list(l.flags);
  o["task_source"] = cut(l.task_source, kShortText);
  o["default_source"] = l.default_source;
  o["brain"] = std::move(brain);
  o["brain_model"] = cut(l.brain_model, kShortText);
  o["brain_error"] = cut(l.brain_error, kLongText);
  o["hosts"] = cut_list(l.hosts);
  o["outcome"] = cut(l.outcome, kShortText);
  o["answered_on"] = cut(l.answered_on, kShortText);
  o["code"] = cut(l.code, kShortText);
  o["millis"] = l.millis;
  return o;
}

// Missing keys read as empty values; present keys must have the right type.
template <class T>
bool take(const json::Json& o, const char* key, T& out) {
  auto it = o.find(key);
  if (it == o.end()) return true;
  try {
    out = it->get<T>();
  } catch (const json::Json::exception&) {
    return false;
  }
  return true;
}

// Negative and fractional numbers are refused before the conversion, which would otherwise wrap or
// truncate them: -1 would become 18446744073709551615 and 1.5 would become 1.
bool unsigned_field(const json::Json& o, const char* key, std::uint64_t& out) {
  auto it = o.find(key);
  if (it == o.end()) return true;
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) return false;
  out = it->get<std::uint64_t>();
  return true;
}

// `is` points to a type test of the JSON value, such as is_string. It runs before take, so a
// present key of another type, null included, refuses the line instead of being converted.
template <class T>
bool typed(const json::Json& o, const char* key, bool (json::Json::*is)() const noexcept, T& out) {
  auto it = o.find(key);
  if (it == o.end()) return true;
  if (!((*it).*is)()) return false;
  return take(o, key, out);
}

// All or nothing: one field of the wrong type rejects the whole line, while unknown keys are
// ignored and missing ones keep the defaults of Line. A new field must be added both here and in
// compact, or it will not survive a write and a read.
std::optional<Line> parse_line(std::string_view text) {
  auto doc = json::parse_strict(text, 128);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Json& o = *doc;
  Line l;
  using J = json::Json;
  bool ok = unsigned_field(o, "at", l.at) && typed(o, "time", &J::is_string, l.time) &&
            typed(o, "request", &J::is_string, l.request) && typed(o, "agent", &J::is_string, l.agent) &&
            typed(o, "project", &J::is_string, l.project) && typed(o, "action", &J::is_string, l.action) &&
            typed(o, "route", &J::is_string, l.route) && typed(o, "reason", &J::is_string, l.reason) &&
            typed(o, "headline", &J::is_string, l.headline) && typed(o, "why", &J::is_string, l.why) &&
            typed(o, "task_source", &J::is_string, l.task_source) &&
            typed(o, "default_source", &J::is_boolean, l.default_source) &&
            typed(o, "brain_model", &J::is_string, l.brain_model) &&
            typed(o, "brain_error", &J::is_string, l.brain_error) && typed(o, "outcome", &J::is_string, l.outcome) &&
            typed(o, "answered_on", &J::is_string, l.answered_on) && typed(o, "code", &J::is_string, l.code) &&
            unsigned_field(o, "millis", l.millis);
  if (!ok) return std::nullopt;
  for (const char* key : {"flags", "hosts"}) {
    auto it = o.find(key);
    if (it == o.end()) continue;
    if (!it->is_array()) return std::nullopt;
    auto& dest = std::string_view(key) == "flags" ? l.flags : l.hosts;
    for (const auto& e : *it) {
      if (!e.is_string()) return std::nullopt;
      dest.push_back(e.get<std::string>());
    }
  }
  if (auto it = o.find("items"); it != o.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& e : *it) {
      if (!e.is_object()) return std::nullopt;
      Item item;
      if (!unsigned_field(e, "id", item.id) || !typed(e, "name", &J::is_string, item.name)) return std::nullopt;
      l.items.push_back(std::move(item));
    }
  }
  if (auto it = o.find("brain"); it != o.end()) {
    if (!it->is_object()) return std::nullopt;
    for (auto b = it->begin(); b != it->end(); ++b) {
      if (b->is_null()) {
        // NaN is unequal to itself, so a Line with such a score does not compare equal even to its
        // own copy.
        l.brain[b.key()] = std::nan("");
      } else if (b->is_number()) {
        l.brain[b.key()] = b->get<double>();
      } else {
        return std::nullopt;
      }
    }
  }
  return l;
}

// Appends to `out`, so read can call it twice and keep the order of age. A file that cannot be
// opened adds nothing, and a line that does not parse, blank ones included, is skipped without
// ending the loop.
void read_file_into(const fs::path& path, std::vector<Line>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string raw;
  while (std::getline(in, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    // Text that is not UTF-8 ends this file; what came before it stays.
    if (!text::is_valid_utf8(raw)) return;
    if (auto line = parse_line(raw)) out.push_back(std::move(*line));
  }
}

struct Target {
  std::mutex lock;
  std::optional<fs::path> path;
};

Target& target_state() {
  static Target t;
  return t;
}

}  // namespace

// Going through compact gives callers the same cuts, list limits and computed time as the file
// has.
json::Json Line::to_json() const { return json::Json(compact(*this)); }

fs::path default_path() { return paths::log_dir() / "bouncer-decisions.log"; }

// += on a path appends plain text without a separator: "/x/d.log" becomes "/x/d.log.1", whereas /=
// would name an entry below it.
fs::path rotated(const fs::path& log) {
  fs::path out = log;
  out += ".1";
  return out;
}

// Controls are replaced before the length is measured, because a replacement can shrink the text:
// U+0085 takes two bytes and its space one.
std::string cut(std::string_view input, std::size_t limit) {
  std::string clean = text::replace_controls(input, ' ');
  if (clean.size() <= limit) return clean;
  // The ellipsis takes three bytes in UTF-8, so a limit of 160 leaves 157 for text. 161 letters
  // become 157 plus the ellipsis, exactly 160 bytes. With a limit below 3 there is no room for it,
  // and text over the limit becomes empty.
  const std::size_t keep = limit >= 3 ? limit - 3 : 0;
  std::string out(text::cut_to(clean, keep));
  if (limit >= 3) out += "\u2026";
  return out;
}

std::string utc_text(std::uint64_t at) {
  // Civil date from a day count (proleptic Gregorian), valid far beyond year 9999.
  const std::int64_t days = static_cast<std::int64_t>(at / 86400);
  const std::uint64_t secs = at % 86400;
  // Moves day zero from 1970-01-01 to 1 March of year 0. Years that start in March have the leap
  // day at their end, so it never shifts the months before it. `at` is unsigned, so z is positive
  // and plain division rounds down as needed.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days to find the year within the 400-year era of 146097 days. For
  // 2000-02-29, z is 730484, era 4 and doe 146096, so yoe is (146096 - 100 + 4 - 1) / 365 = 399
  // and y is 1999, still counted from March.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March on hold 153 days, which gives the month without a table. In the same
  // example doy is 365, mp is 1827 / 153 = 11, d is 365 - 337 + 1 = 29 and m is 2.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the calendar year is one more:
  // 1999 becomes 2000 in the example.
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, secs / 3600, (secs / 60) % 60, secs % 60);
}

Status append_to(const fs::path& log, const Line& line) {
  std::lock_guard guard(write_lock());
  if (log.has_parent_path()) {
    // The folder holds what agents did with the owner's credentials: private, not umask's choice.
    if (auto ok = files::ensure_private_dir(log.parent_path()); !ok) return ok;
  }
  if (auto ok = rotate_if_full(log); !ok) return ok;
  std::string text;
  try {
    // The compact dump escapes line breaks inside strings, so one entry stays one physical line.
    // Bytes that are not valid UTF-8 are replaced instead of making dump throw.
    text = compact(line).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail("other", fmt::format("The decision line could not be written as JSON: {}.", e.what()));
  }
  text += '\n';
  // O_APPEND puts the write at the current end of the file. O_NOFOLLOW refuses a symbolic link as
  // the last path component, and O_NONBLOCK makes a FIFO without a reader fail at once instead of
  // blocking while the lock is held.
  files::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(io("open", errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(io("read the status of", errno));
  if (!S_ISREG(st.st_mode)) return fail(not_regular());
  // Set after the type check, so another kind of file never has its mode changed, and before the
  // write, so the new text does not land in a file that could have been narrowed first.
  make_private(fd.get());
  const ssize_t n = ::write(fd.get(), text.data(), text.size());
  if (n < 0) return fail(io("write", errno));
  if (static_cast<std::size_t>(n) != text.size()) return fail("io", "The decision line was only partly written.");
  // An error can surface as late as close, so it is reported here and not left to the destructor.
  if (const int err = fd.close(); err != 0) return fail(io("close", err));
  return {};
}

std::vector<Line> read(const fs::path& log) {
  std::vector<Line> out;
  read_file_into(rotated(log), out);
  read_file_into(log, out);
  return out;
}

// The keys are the texts that route_diagnostics::name gives for a ReasonKind, so a rename there
// must be made here too, or the lookup returns an empty text. The returned view refers to a string
// literal and stays valid.
std::string_view advice(std::string_view reason) {
  static const std::map<std::string_view, std::string_view> kAdvice = {
      {"MissingTask",
       "The agent sent no user request. Ask it to quote your words in user_request, or set up the prompt hook: tovrel "
       "setup claude (or codex)."},
      {"LowTaskMatch",
       "The brain did not see the command as a step of your task. Answer with \"Remember for this project\" to allow "
       "this action in the project, or give the agent a clearer task."},
      {"ModelUnavailable",
       "Settings > Bouncer: start the bouncer brain with Tovrel, and check ~/.local/state/tovrel/logs/bouncer.log."},
      {"ModelTimeout",
       "Settings > Bouncer: start the bouncer brain with Tovrel, and check ~/.local/state/tovrel/logs/bouncer.log."},
      {"HookFlags", "The command analysis flagged the command. The reason names the flags."},
      {"HookUnverified",
       "The prompt hook task does not match the host transcript. Run tovrel setup claude (or codex) again, and restart "
       "the agent."},
      {"HookAmbiguous",
       "More than one agent session in this folder sent a task. Run one agent session per folder or worktree."},
      {"NotProject", "Start the agent in a project folder (a Git repository), not in your home folder or above it."},
      {"AlwaysAsk", "The credential is set to Always ask. Change it in the credential, Agent Access."},
      {"Production",
       "A production credential with write or admin scope: you approve each run, and a remembered answer does not "
       "change that. Declare it read-only if it is, or answer \"Allow as dev\" if it is not production."},
      {"ForeignHost",
       "The command goes to a host that the credential does not know. Add the host to the credential (Agent Access > "
       "Hosts and risk), or remember your answer for the project."},
      {"ForeignProject",
       "The credential is declared for another project. Change its project in Agent Access, or remember your answer "
       "for this project."},
      {"MissingDeclaration",
       "The credential has no declaration. Answer \"Allow as dev\" or \"Allow as prod\": Tovrel saves the label, and "
       "this question does not come back for it. You can also open it, Agent Access, and save its environment and "
       "risk."},
      {"UnfitAnswer", "Your earlier answer is for another action or host."},
      {"OneTimeCode", "A one-time code always asks, unless a project answer includes codes."},
      {"ModelUnsure", "The brain was not sure that the command is safe (writes or destroy)."},
  };
  auto it = kAdvice.find(reason);
  return it == kAdvice.end() ? std::string_view() : it->second;
}

void set_target(fs::path path) {
  Target& t = target_state();
  std::lock_guard guard(t.lock);
  if (!t.path) t.path = std::move(path);
}

std::optional<fs::path> target() {
  Target& t = target_state();
  std::lock_guard guard(t.lock);
  // Returned by value: the copy is made while the lock is held, so the caller needs no lock to use
  // it.
  return t.path;
}

}  // namespace tovrel::decision_log
