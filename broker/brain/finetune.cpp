/*
 * Turns the owner's logged decisions into a candidate model by running an outside Python program
 * and watching over it. The train function copies the log out under the slot's lock, lets go of
 * the lock for the long run, and takes it again to register the result. In between it fills a
 * candidate folder, starts the trainer, polls it, and has read_result check what came back. A
 * guard object owns the folder, so a failed run deletes it and a stored candidate keeps it.
 * Failures travel as a TrainingError whose kind selects the owner's sentence.
 */
#include "broker/brain/finetune.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "broker/decide/decide.hpp"
#include "broker/exec/child.hpp"
#include "broker/model_server/settings.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "vault/learning_store/learning.hpp"
#include "vault/vault.hpp"

// POSIX leaves this declaration to the program. The variable is walked in train to pass the
// environment on.
extern char** environ;

namespace tovrel::broker::finetune {
namespace {

using Kind = TrainingError::Kind;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxResultBytes = 1 << 20;
inline constexpr std::size_t kTailLines = 3;
inline constexpr std::size_t kTailLineChars = 200;
// Counts the names tried for one second and process: the plain name, then the suffixes -2 to -100.
inline constexpr int kMaxSameSecondFolders = 100;

TrainingError error(Kind kind, std::string text = {}) {
  TrainingError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

std::string system_text(int err) { return std::generic_category().message(err); }

// Created new, written whole and synced: the trainer reads exactly what was made here.
Expected<void, std::string> write_private(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", path.string(), system_text(errno)));
  files::UniqueFd owned(fd);
  std::size_t done = 0;
  // A write may take fewer bytes than offered, so the loop goes on from the count already written.
  // An interrupted call is repeated; another error ends the function and leaves a partial file for
  // the folder guard to remove.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("{}: {}", path.string(), system_text(errno)));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return std::unexpected(fmt::format("{}: {}", path.string(), system_text(errno)));
  return {};
}

Expected<void, std::string> make_private_dir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(fmt::format("{}: {}", path.string(), system_text(errno)));
  return {};
}

// Removes the candidate folder unless the run ends in a stored candidate; the data folder
// goes in every case.
class CandidateFolder {
 public:
  explicit CandidateFolder(fs::path folder) : folder_(std::move(folder)) {}
  ~CandidateFolder() {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(keep_ ? folder_ / "data" : folder_, ec);
  }
  // A copy would delete the same folder a second time, perhaps after the original was told to keep
  // it.
  CandidateFolder(const CandidateFolder&) = delete;
  CandidateFolder& operator=(const CandidateFolder&) = delete;
  const fs::path& path() const { return folder_; }
  void keep() { keep_ = true; }

 private:
  fs::path folder_;
  bool keep_ = false;
};

// Ends the trainer and whatever it left in its process group.
void stop_group(exec::Child& child) {
  child.kill_group();
  child.end_tree();
}

std::optional<fs::path> program_path() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return self;
}

bool regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The environment variable wins without a check of its content. The bundled folder counts only if
// it holds the script: a program at /opt/app/bin/x looks in /opt/app/Resources/tools. The model
// folder comes last, and from_env then tests whether the script is really there.
fs::path tools_folder(const fs::path& quelm_dir) {
  if (auto tools = model_server::env_text("TOVREL_TOOLS_DIR")) return *tools;
  if (auto self = program_path()) {
    const fs::path bundled = self->parent_path().parent_path() / "Resources" / "tools";
    if (regular(bundled / kTrainerScript)) return bundled;
  }
  return quelm_dir / "tools";
}

// The first `n` characters of a text (a byte that is no UTF-8 counts as one).
std::string first_chars(std::string_view line, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < line.size() && count < n; ++count) at += text::decode_utf8(line, at).length;
  return std::string(line.substr(0, at));
}

// The report stored with the candidate; the keys come out in sorted order.
json::Json report_of(const json::Json& result, const ExampleStats& stats, double wall_seconds) {
  json::Json report = json::Json::object();
  // Rounds to one decimal: 83.46 becomes 834.6, then 835, then 83.5.
  report["wall_seconds"] = std::round(wall_seconds * 10) / 10;
  for (const char* key : {"train_seconds", "encoder_cache_seconds", "peak_mps_driver_gb", "train_examples", "val_examples"}) {
    const auto it = result.find(key);
    // A key the trainer left out is stored as null, so the report has the same set of keys for
    // each candidate.
    report[key] = it == result.end() ? json::Json(nullptr) : *it;
  }
  const auto init = result.find("init_sha256");
  report["init"] = init == result.end() ? json::Json(nullptr) : *init;
  report["owner_decisions"] = stats.owner_decisions;
  report["owner_denials"] = stats.owner_denials;
  report["denial_weight"] = stats.denial_weight;
  return report;
}

std::uint64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // number.
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

}  // namespace

// Tests the same three conditions as open(), so the list is empty exactly when the gate is open.
// With 120 decisions, 30 denials and AC power it holds just "120 of 300 owner decisions".
std::vector<std::string> TrainingGate::reasons() const {
  std::vector<std::string> out;
  if (decisions < kGateDecisions) out.push_back(fmt::format("{} of {} owner decisions", decisions, kGateDecisions));
  if (denials < kGateDenials) out.push_back(fmt::format("{} of {} owner denials", denials, kGateDenials));
  if (power != PowerSource::Ac) out.push_back(fmt::format("power source: {}", platform::power_word(power)));
  return out;
}

// Each kind reads only its own fields: gate, deadline or power for those three kinds, and text
// where a detail is quoted. Whoever builds the error must fill the matching field.
std::string TrainingError::message() const {
  switch (kind) {
    case Kind::VaultLocked: return "The vault is locked. Nothing was trained.";
    case Kind::Gate:
      return fmt::format("Training did not start. The gate needs {} owner decisions, {} owner denials, and AC power. Now: {}.",
                         kGateDecisions, kGateDenials, fmt::join(gate.reasons(), ", "));
    case Kind::NotStarted: return fmt::format("Training did not start. {}", text);
    case Kind::TrainerDidNotStart: return fmt::format("The trainer did not start: {}", text);
    case Kind::Deadline:
      // Whole minutes, rounded down: 3600 seconds give 60, 90 seconds give 1.
      return fmt::format("Tovrel stopped the training after {} minutes (the limit). No candidate was made.",
                         std::chrono::duration_cast<std::chrono::seconds>(deadline).count() / 60);
    case Kind::Power:
      return fmt::format("Tovrel stopped the training: the power source is {}. No candidate was made.",
                         platform::power_word(power));
    case Kind::Stopped: return "You stopped the training. No candidate was made.";
    case Kind::TrainerFailed: return fmt::format("The trainer failed. No candidate was made. {}", text);
    case Kind::BadResult: return fmt::format("The trainer result is not valid: {}", text);
    case Kind::NotStored: return fmt::format("The candidate was not stored: {}", text);
  }
  return text;
}

Expected<Trainer, std::string> Trainer::from_env() {
  const auto layout = model_server::Layout::discover();
  Trainer t;
  t.python = layout.python();
  const fs::path script = tools_folder(layout.quelm_dir) / kTrainerScript;
  // The check follows symbolic links, so an interpreter that is a link to a regular file passes.
  if (!regular(t.python)) {
    return std::unexpected(fmt::format("Training needs the Quelm environment. {} is missing.", t.python.string()));
  }
  if (!regular(script)) {
    return std::unexpected(fmt::format(
        "Training needs the trainer script. {} is missing: this build does not ship it. Set TOVREL_TOOLS_DIR "
        "to a tools folder that holds it.",
        script.string()));
  }
  t.base_model = layout.checkpoint();
  t.candidates = layout.quelm_dir / "models" / "candidates";
  t.name = std::string(kLocalModelName);
  t.args = {script};
  return t;
}

PowerSource power_now() { return platform::power_supply_source()->now(); }

std::string log_tail(const fs::path& path) {
  std::string out;
  for (const auto& line : model_server::log_tail(path, kTailLines)) {
    // An empty line adds no text, but once something has been written the separator goes in front
    // of the next line.
    if (!out.empty()) out += " | ";
    out += first_chars(line, kTailLineChars);
  }
  return out;
}

// The checks build on each other: the hash format is proven before its first 8 digits are used,
// and both paths are resolved before they are compared. The first check that fails gives the
// sentence.
Expected<TrainerResult, std::string> read_result(const fs::path& candidate_folder, std::string_view name) {
  auto fail = [](const char* text) { return std::unexpected(std::string(text)); };
  auto text = files::read_text_file(candidate_folder / "result.json", kMaxResultBytes);
  if (!text) return fail("no result.json");
  auto parsed = json::parse_strict(*text);
  if (!parsed) return fail("result.json is not JSON");
  const json::Json& r = *parsed;
  // Returns null when the result is no object, the key is absent or the value is no string, so
  // these cases share one message.
  const auto member = [&](const char* key) -> const json::Json* {
    if (!r.is_object()) return nullptr;
    const auto it = r.find(key);
    return it != r.end() && it->is_string() ? &*it : nullptr;
  };
  const auto* version = member("version");
  if (!version) return fail("no version");
  const auto* sha = member("sha256");
  if (!sha) return fail("no sha256");
  const auto& hash = sha->get_ref<const std::string&>();
  if (!vault::candidate::is_sha256(hash)) return fail("the sha256 is not 64 lowercase hex digits");
  const auto& v = version->get_ref<const std::string&>();
  // With the name tovrel-local-v1 and a hash that begins 0a1b2c3d, the version must be
  // "tovrel-local-v1+0a1b2c3d".
  if (!vault::candidate::valid_model_version(v) || v != fmt::format("{}+{}", name, hash.substr(0, 8))) {
    return fail("the version does not match the name and the sha256");
  }
  const auto* checkpoint = member("checkpoint");
  if (!checkpoint) return fail("no checkpoint");
  std::error_code ec;
  // Resolving links and ".." first means that a link inside the candidate folder cannot stand for
  // a file outside it. A relative path is taken from this process's working directory, not from
  // the candidate folder.
  const fs::path resolved = fs::canonical(checkpoint->get_ref<const std::string&>(), ec);
  if (ec) return fail("no checkpoint file");
  const fs::path folder = fs::canonical(candidate_folder, ec);
  if (ec) return fail("no candidate folder");
  if (resolved == folder || !files::path_within(resolved, folder) || !regular(resolved)) {
    return fail("the checkpoint is not a file in the candidate folder");
  }
  return TrainerResult{v, resolved, hash, r};
}

Expected<TrainingReport, TrainingError> train(const vault::SharedVaultSlot& slot, const Trainer& trainer, Limits limits,
                                              const PowerProbe& power, const StopFlag& stop) {
  // These two copies outlive the locked block. The vault pointer must not, because the slot can
  // change once the lock is released.
  std::string exported;
  fs::path vault_file;
  TrainingGate gate;
  {
    auto guard = decide::lock(slot);
    auto* vault = slot->usable();
    if (vault == nullptr) return std::unexpected(error(Kind::VaultLocked));
    auto log = vault->decision_log();
    if (!log) return std::unexpected(error(Kind::NotStarted, "The vault did not return the log."));
    gate.power = power();
    for (const auto& record : *log) {
      const auto& e = record.entry;
      // Counts decisions the owner made when asked. Log entries decided by others, or without a
      // question, do not help to open the gate.
      if (e.decided_by != vault::learning::DecidedBy::Owner || !e.asked) continue;
      ++gate.decisions;
      if (e.decision == vault::learning::LoggedDecision::Deny) ++gate.denials;
    }
    if (!gate.open()) {
      auto e = error(Kind::Gate);
      e.gate = gate;
      return std::unexpected(e);
    }
    auto text = vault->export_decisions_jsonl();
    if (!text) return std::unexpected(error(Kind::NotStarted, "The vault did not export the log."));
    exported = std::move(*text);
    vault_file = vault->path();
  }

  auto examples = examples_from_export(exported);
  if (!examples) return std::unexpected(error(Kind::NotStarted, examples.error()));

  const auto did_not_start = [](const std::string& text) { return std::unexpected(error(Kind::TrainerDidNotStart, text)); };
  if (auto made = files::ensure_private_dir(trainer.candidates); !made) return did_not_start(made.error().message);
  // A second training within the same second would meet the first one's folder: it takes
  // a numbered name beside it rather than failing.
  const auto base = fmt::format("candidate-{}-{}", unix_now(), ::getpid());
  fs::path folder_path = trainer.candidates / base;
  // The mkdir call itself tests whether the name is free, so two runs cannot both claim it. Only
  // an existing name leads to another try, and after 100 names the run gives up. The errno value
  // is saved before formatting can change it.
  for (int n = 2; ::mkdir(folder_path.c_str(), 0700) != 0; ++n) {
    const int failure = errno;
    if (failure != EEXIST || n > kMaxSameSecondFolders) {
      return did_not_start(fmt::format("{}: {}", folder_path.string(), system_text(failure)));
    }
    folder_path = trainer.candidates / fmt::format("{}-{}", base, n);
  }
  // From here on, every return runs the guard's destructor, so no later error path needs its own
  // cleanup.
  CandidateFolder folder(folder_path);
  const fs::path data = folder.path() / "data";
  if (auto made = make_private_dir(data); !made) return did_not_start(made.error());
  for (const auto& [file, bytes] : {std::pair{"train.jsonl", jsonl(examples->train)},
                                    std::pair{"val.jsonl", jsonl(examples->val)},
                                    std::pair{"stats.json", examples->stats.to_json().dump()}}) {
    if (auto written = write_private(data / file, bytes); !written) return did_not_start(written.error());
  }
  const fs::path log_path = folder.path() / "train.log";
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (log_fd < 0) return did_not_start(fmt::format("{}: {}", log_path.string(), system_text(errno)));
  // Must stay open until the spawn below, since the command is given the bare descriptor.
  files::UniqueFd log(log_fd);

  // Rounds down to whole seconds but never below 1: a limit of 500 milliseconds is passed on as 1.
  // The loop below enforces the exact limit by itself.
  const auto seconds = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits.deadline).count());
  std::vector<std::string> argv{trainer.python.string()};
  for (const auto& a : trainer.args) argv.push_back(a.string());
  for (const auto& a : {std::string("--data"), data.string(), std::string("--out"), folder.path().string(),
                        std::string("--name"), trainer.name, std::string("--deadline"), std::to_string(seconds)}) {
    argv.push_back(a);
  }
  if (trainer.base_model) {
    argv.push_back("--init");
    argv.push_back(trainer.base_model->string());
  }
  std::error_code ec;
  exec::PreparedCommand command(std::move(argv), fs::current_path(ec));
  // The trainer keeps the app's environment.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Splits at the first equals sign, so a value may contain more of them. Entries without a sign
    // or without a name are skipped.
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    command.set_env(entry.substr(0, eq), SecretText(entry.substr(eq + 1)));
  }
  // Keeps Python from writing bytecode caches next to the scripts it imports.
  command.set_env("PYTHONDONTWRITEBYTECODE", SecretText("1"));
  command.output_to(log.get());
  auto spawned = command.spawn();
  if (!spawned) return did_not_start(spawned.error().text);
  exec::Child child = std::move(*spawned);

  // The steady clock is used so that a change of the system time neither shortens nor extends the
  // deadline.
  const auto started = Clock::now();
  // The gate has just read the power source, so the first check in the loop comes one full
  // interval after the start.
  auto last_power_check = started;
  for (;;) {
    // Waits at most one poll interval. The exit is looked at first, so a trainer that has finished
    // counts as finished even if a stop or the deadline falls in the same round.
    if (child.wait_for(static_cast<int>(kPollEvery.count()))) break;
    // The flag may be null, which means that the caller offers no way to stop.
    if (stop && stop->load()) {
      stop_group(child);
      return std::unexpected(error(Kind::Stopped));
    }
    const auto now = Clock::now();
    if (now - started >= limits.deadline) {
      stop_group(child);
      auto e = error(Kind::Deadline);
      e.deadline = limits.deadline;
      return std::unexpected(e);
    }
    if (now - last_power_check >= limits.power_check) {
      last_power_check = now;
      // Anything but AC ends the run, an unknown source included.
      if (const auto source = power(); source != PowerSource::Ac) {
        stop_group(child);
        auto e = error(Kind::Power);
        e.power = source;
        return std::unexpected(e);
      }
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  const auto code = child.exit_code();
  // Ends leftover helpers before the result is read, so they cannot go on writing into the folder.
  stop_group(child);
  // The log tail is read while the return value is built, before the guard deletes the folder with
  // the log in it.
  if (code != 0) return std::unexpected(error(Kind::TrainerFailed, log_tail(log_path)));

  auto result = read_result(folder.path(), trainer.name);
  if (!result) return std::unexpected(error(Kind::BadResult, result.error()));
  // The guard removes just the data folder of a kept candidate, so this cache has to go here. A
  // failure is ignored because it does not affect the model.
  fs::remove_all(folder.path() / "encoder-cache", ec);
  // Must come before the result object is moved into the returned report.
  const auto report = report_of(result->object, examples->stats, wall);

  auto guard = decide::lock(slot);
  auto* vault = slot->usable();
  // The vault may have been locked or exchanged for another during the run. Comparing paths keeps
  // a model trained on one vault's log from being registered in a different one.
  if (vault == nullptr || vault->path() != vault_file) return std::unexpected(error(Kind::VaultLocked));
  const vault::candidate::NewCandidate candidate{result->version, "", result->checkpoint.string(), result->sha256,
                                                 report.dump()};
  auto stored = vault->register_candidate_from(candidate, std::nullopt, unix_now());
  if (!stored) return std::unexpected(error(Kind::NotStored, stored.error().to_string()));
  // Only after the vault has accepted the record. An earlier call would leave a folder behind when
  // the registration fails.
  folder.keep();
  return TrainingReport{std::move(*stored), examples->stats, std::move(result->object), wall};
}

}  // namespace tovrel::broker::finetune
