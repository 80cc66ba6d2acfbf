/*
 * Runs `train` end to end against a real vault and a small Python script that plays the trainer,
 * then tests `read_result` and `log_tail` on their own. The fixture keeps one vault for the whole
 * suite, filled with just enough owner answers to open the gate, while the model and tools folders
 * are built afresh for each test. Environment variables lead `Trainer::from_env` to those folders
 * and tell the script how to behave. Because the vault is shared, a candidate registered by one
 * test is still there for the next, and a test that locks the vault has to unlock it again.
 */
#include "broker/brain/finetune.hpp"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/learning_store/learning.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::finetune {
namespace {

using namespace std::chrono_literals;
using tovrel::testing::ScopedEnv;
using Kind = TrainingError::Kind;

// A stand-in for the shipped trainer: it reads the examples, records how it was called,
// and then behaves as FAKE_TRAINER_MODE says (the trainer keeps the app's environment).
constexpr std::string_view kFakeTrainer = R"py(
import argparse, hashlib, json, os, sys, time
p = argparse.ArgumentParser()
for option in ("--data", "--out", "--name", "--deadline", "--init"):
    p.add_argument(option)
a = p.parse_args()
mode = os.environ.get("FAKE_TRAINER_MODE", "ok")
with open(os.environ["FAKE_TRAINER_PID"], "w") as f:
    f.write(str(os.getpid()))
train = open(os.path.join(a.data, "train.jsonl")).read().splitlines()
val = open(os.path.join(a.data, "val.jsonl")).read().splitlines()
os.makedirs(os.path.join(a.out, "encoder-cache"))
print("read", len(train), "examples", flush=True)
if mode == "hang":
    time.sleep(600)
if mode == "fail":
    for i in range(5):
        print("step %d" % i)
        print("   ")
    sys.exit(1)
checkpoint = os.path.join(a.out, "heads.safetensors")
open(checkpoint, "wb").write(b"trained heads")
sha = hashlib.sha256(b"trained heads").hexdigest()
result = {"version": a.name + "+" + sha[:8], "sha256": sha, "checkpoint": checkpoint, "train_seconds": 1.5,
          "train_examples": len(train), "val_examples": len(val), "init_sha256": "ab" * 32, "extra": "kept",
          "args": sys.argv[1:], "bytecode": os.environ.get("PYTHONDONTWRITEBYTECODE")}
if mode == "upper":
    result["sha256"] = sha.upper()
if mode == "prefix":
    result["version"] = "other+" + sha[:8]
if mode == "outside":
    result["checkpoint"] = os.path.join(a.out, "..", "elsewhere.bin")
    open(result["checkpoint"], "wb").write(b"x")
json.dump(result, open(os.path.join(a.out, "result.json"), "w"))
)py";

// A model environment whose interpreter is the system's python3 and a tools folder with
// the fake trainer, both found through the environment variables the app reads.
class Finetune : public ::testing::Test {
 protected:
  // HOME is redirected before `data_dir` is asked for, so the order of the first lines matters.
  // 270 approvals and 30 denials make 300 owner decisions, exactly the two minimums of the gate:
  // one fewer of either and the training runs below would be refused.
  static void SetUpTestSuite() {
    home_ = std::make_unique<tovrel::testing::TempDir>();
    home_env_ = std::make_unique<ScopedEnv>("HOME", home_->path().string());
    const auto dir = paths::data_dir() / "vaults";
    ASSERT_TRUE(files::ensure_private_dir(dir));
    auto created = vault::Vault::create(dir / "train.db", vault::testing::kTestPassphrase);
    ASSERT_TRUE(created && created->unlock(vault::testing::kTestPassphrase));
    slot_ = std::make_shared<vault::VaultSlot>();
    slot_->vault.emplace(std::move(*created));
    fill(*slot_->vault, 270, 30);
  }
  // The vault is released first, while its folder still exists; HOME is restored next and the
  // temporary folder goes last.
  static void TearDownTestSuite() {
    slot_.reset();
    home_env_.reset();
    home_.reset();
  }

  // `approvals` and `denials` owner answers after a question, each with its own request.
  static void fill(vault::Vault& vault, int approvals, int denials) {
    // Each entry gets its own request and command, so none is a repeat of or a conflict with
    // another, and the commands can be split into training and validation sets.
    for (int i = 0; i < approvals + denials; ++i) {
      vault::learning::DecisionEntry e;
      e.at = 1'000 + static_cast<std::uint64_t>(i);
      e.agent_id = 1;
      e.agent_name = "claude";
      e.project_dir = "/work/app";
      e.user_request = fmt::format("task {}", i);
      e.command = {"make", fmt::format("target-{}", i)};
      e.purpose = "build";
      e.asked = true;
      e.decided_by = vault::learning::DecidedBy::Owner;
      // The first `approvals` entries are allowed and the rest denied: with 270 and 30, entries 0
      // to 269 are approvals and 270 to 299 denials.
      e.decision = i < approvals ? vault::learning::LoggedDecision::Allow : vault::learning::LoggedDecision::Deny;
      ASSERT_TRUE(vault.record_decision_with(e, {}));
    }
  }

  // The folder and environment members are already initialised when this body runs. EXPECT is used
  // because the ASSERT macros return from the function, which a constructor does not permit.
  Finetune() {
    std::filesystem::create_directories(quelm / ".venv" / "bin");
    std::filesystem::create_directories(tools / "finetune");
    std::filesystem::create_symlink("/usr/bin/python3", quelm / ".venv" / "bin" / "python");
    EXPECT_TRUE(files::write_file_atomic(tools / "finetune" / "local_train.py", kFakeTrainer));
  }
  // Clears the folders so that neither candidates nor a removed script carry over to the next
  // test; the error code keeps `remove_all` from throwing out of a destructor.
  ~Finetune() override {
    std::error_code ec;
    std::filesystem::remove_all(quelm, ec);
    std::filesystem::remove_all(tools, ec);
  }

  Trainer trainer() {
    auto t = Trainer::from_env();
    EXPECT_TRUE(t.has_value()) << t.error();
    return *t;
  }

  // The first limit is the deadline of the training; the second sets how soon the power source is
  // looked at again. The defaults let a quick run finish undisturbed.
  Expected<TrainingReport, TrainingError> run(std::string mode, Limits limits = {10s, 10s}, PowerProbe power = ac,
                                              StopFlag stop = nullptr) {
    // The script inherits this variable, so it has to stay set until `train` has returned; the
    // local object restores it after that.
    ScopedEnv m("FAKE_TRAINER_MODE", mode);
    return train(slot, trainer(), limits, power, stop);
  }

  // The trainer's process is gone: nothing of it outlives `train`.
  bool trainer_gone() {
    // Each run of the script overwrites the pid file, so the answer concerns the latest run.
    std::ifstream in(pid_file);
    int pid = 0;
    in >> pid;
    // Signal 0 only asks whether the process exists. An exited child that nobody has waited for
    // still exists to `kill`, so true also means that it was reaped. The test for pid > 0 matters:
    // a missing file leaves 0, and `kill(0, 0)` would ask about the test's own process group.
    return pid > 0 && ::kill(pid, 0) != 0;
  }

  std::vector<std::filesystem::path> candidate_folders() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // With the error code, a folder that does not exist gives an empty list instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(quelm / "models" / "candidates", ec)) out.push_back(e.path());
    return out;
  }

  static PowerSource ac() { return PowerSource::Ac; }

  // Shared by the whole suite; created in SetUpTestSuite and released in TearDownTestSuite.
  static inline std::unique_ptr<tovrel::testing::TempDir> home_;
  static inline std::unique_ptr<ScopedEnv> home_env_;
  static inline vault::SharedVaultSlot slot_;

  // The three paths come before the ScopedEnv members because those are initialised from them, in
  // order of declaration.
  std::filesystem::path quelm = home_->path() / "quelm";
  std::filesystem::path tools = home_->path() / "tools";
  std::filesystem::path pid_file = home_->path() / "trainer.pid";
  ScopedEnv quelm_env{"TOVREL_QUELM_DIR", quelm.string()};
  ScopedEnv tools_env{"TOVREL_TOOLS_DIR", tools.string()};
  // No value is given, so a TOVREL_BASE_MODEL set in the developer's shell does not upset the
  // tests that expect no base model.
  ScopedEnv base_env{"TOVREL_BASE_MODEL", std::nullopt};
  ScopedEnv pid_env{"FAKE_TRAINER_PID", pid_file.string()};
  vault::SharedVaultSlot slot = slot_;
};

TEST_F(Finetune, TheTrainerNeedsTheEnvironmentAndTheScript) {
  const Trainer t = trainer();
  EXPECT_EQ(t.python, quelm / ".venv" / "bin" / "python");
  EXPECT_EQ(t.args, (std::vector<std::filesystem::path>{tools / "finetune" / "local_train.py"}));
  EXPECT_EQ(t.candidates, quelm / "models" / "candidates");
  EXPECT_EQ(t.name, "tovrel-local-v1");
  // The base model is optional: it is empty until the file exists under models, and is then picked
  // up by the next `from_env`.
  EXPECT_EQ(t.base_model, std::nullopt);
  ASSERT_TRUE(files::ensure_private_dir(quelm / "models"));
  ASSERT_TRUE(files::write_file_atomic(quelm / "models" / "tovrel-base-v1.safetensors", "base"));
  EXPECT_EQ(trainer().base_model, quelm / "models" / "tovrel-base-v1.safetensors");

  std::filesystem::remove(tools / "finetune" / "local_train.py");
  EXPECT_EQ(Trainer::from_env().error(),
            fmt::format("Training needs the trainer script. {} is missing: this build does not ship it. Set "
                        "TOVREL_TOOLS_DIR to a tools folder that holds it.",
                        (tools / "finetune" / "local_train.py").string()));
  // The script is still missing at this point, yet the message names the interpreter: the
  // environment is checked before the script.
  std::filesystem::remove(quelm / ".venv" / "bin" / "python");
  EXPECT_EQ(Trainer::from_env().error(), fmt::format("Training needs the Quelm environment. {} is missing.",
                                                     (quelm / ".venv" / "bin" / "python").string()));
}

// Checks the gate by itself first, then through `train`. Reasons come in a fixed order, decisions,
// denials, power, and the counts are minimums that are met by equality: 300 and 30 pass, 299 and
// 29 do not.
TEST_F(Finetune, TheGateNamesEachConditionThatIsNotMet) {
  const struct {
    TrainingGate gate;
    std::vector<std::string> reasons;
  } cases[] = {
      {{300, 29, PowerSource::Ac}, {"29 of 30 owner denials"}},
      {{300, 30, PowerSource::Battery}, {"power source: battery"}},
      {{299, 0, PowerSource::Unknown}, {"299 of 300 owner decisions", "0 of 30 owner denials", "power source: unknown"}},
      {{300, 30, PowerSource::Ac}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.gate.reasons(), c.reasons);
    EXPECT_EQ(c.gate.open(), c.reasons.empty());
  }
  // The vault holds 300 owner decisions with 30 denials: only the power source is missing.
  auto refused = run("ok", {10s, 10s}, [] { return PowerSource::Battery; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Training did not start. The gate needs 300 owner decisions, 30 owner denials, and AC power. Now: power "
            "source: battery.");
  // A refused run must end before it creates a candidate folder.
  EXPECT_TRUE(candidate_folders().empty());
  // The slot belongs to the suite, so the unlock at the end is needed by the tests that follow,
  // not by this one.
  ASSERT_TRUE(slot->vault->lock());
  EXPECT_EQ(run("ok").error().message(), "The vault is locked. Nothing was trained.");
  ASSERT_TRUE(slot->vault->unlock(vault::testing::kTestPassphrase));
}

// Follows one successful run through its traces: the vault record, the candidate folder, the call
// of the script and the stored report. A second run then shows that a taken folder name is avoided
// and that the shadow place passes to the newer candidate.
TEST_F(Finetune, ATrainedCandidateIsRegisteredInShadowModeWithItsReport) {
  auto trained = run("ok");
  ASSERT_TRUE(trained.has_value()) << trained.error().message();
  const auto& c = trained->candidate;
  EXPECT_EQ(c.state, vault::candidate::CandidateState::Shadow);
  // The first 16 characters are the trainer name and the plus sign; the first eight hex digits of
  // the head file's sha256 follow them.
  EXPECT_EQ(c.version.substr(0, 16), "tovrel-local-v1+");
  EXPECT_EQ(c.uploaded_to, std::nullopt);
  const auto folder = std::filesystem::path(c.checkpoint).parent_path();
  EXPECT_THAT(folder.filename().string(), ::testing::StartsWith("candidate-"));
  EXPECT_TRUE(std::filesystem::exists(folder / "result.json"));
  EXPECT_TRUE(std::filesystem::exists(folder / "train.log"));
  // The script really reads data and creates encoder-cache, so their absence shows that `train`
  // removed them after the run.
  EXPECT_FALSE(std::filesystem::exists(folder / "data")) << "the examples do not stay";
  EXPECT_FALSE(std::filesystem::exists(folder / "encoder-cache"));
  EXPECT_EQ(files::lstat_info(folder)->mode, 0700u);

  const auto& result = trained->result;
  // A field unknown to Tovrel survives in the result.
  EXPECT_EQ(result["extra"], "kept");
  // PYTHONDONTWRITEBYTECODE reached the script; with it Python writes no bytecode caches beside
  // the tools.
  EXPECT_EQ(result["bytecode"], "1");
  const std::vector<std::string> args = result["args"];
  // The deadline is passed in whole seconds, 10 for the 10s limit, and --init is absent because
  // this test has no base model.
  EXPECT_EQ(args, (std::vector<std::string>{"--data", (folder / "data").string(), "--out", folder.string(), "--name",
                                            "tovrel-local-v1", "--deadline", "10"}));
  EXPECT_EQ(trained->stats.owner_decisions, 300u);
  auto report = json::Json::parse(c.report);
  EXPECT_EQ(report["train_seconds"], 1.5);
  std::string init;
  // The script reports "ab" repeated 32 times as init_sha256; the report carries the same 64
  // digits under "init".
  for (int i = 0; i < 32; ++i) init += "ab";
  EXPECT_EQ(report["init"], init);
  // The script gives no such figure; the report keeps the key with null instead of dropping it.
  EXPECT_TRUE(report["encoder_cache_seconds"].is_null());
  EXPECT_EQ(report["owner_decisions"], 300);
  EXPECT_EQ(report["owner_denials"], 30);
  EXPECT_TRUE(report.contains("wall_seconds") && report.contains("denial_weight"));
  EXPECT_TRUE(trainer_gone());

  // A second training replaces the first candidate, even when it starts within the same
  // second as another one: the folders of the next seconds already exist here.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // Thirty seconds of names are taken in advance, so whichever of these seconds the second run
  // starts in, its plain name is in use and it has to add "-2".
  for (auto s = now; s < now + 30; ++s) {
    std::filesystem::create_directories(folder.parent_path() / fmt::format("candidate-{}-{}", s, ::getpid()));
  }
  auto again = run("ok");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ((*slot->vault->shadow_candidate())->id, again->candidate.id);
  EXPECT_THAT(std::filesystem::path(again->candidate.checkpoint).parent_path().filename().string(),
              ::testing::EndsWith("-2"));
}

// Ends a run in each way it can fail after the gate has opened. The outcomes are computed while
// the table is being built, one run after another in the order of the rows, and compared
// afterwards.
TEST_F(Finetune, EveryFailedRunStopsTheTrainerAndLeavesNoCandidate) {
  // An earlier test may have left a shadow candidate in the shared vault, so the test asks for no
  // change rather than for none at all.
  const auto shadow_before = *slot->vault->shadow_candidate();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The stop comes after 1.5 s while both limits are 30 s, so the flag is the one thing that can
  // end this run so soon.
  std::thread stopper([&] {
    std::this_thread::sleep_for(1500ms);
    stop->store(true);
  });
  auto stopped = run("hang", {30s, 30s}, ac, stop);
  stopper.join();
  std::atomic<int> probes{0};
  // The first probe answers the gate with AC power and every later one says battery, as if the
  // plug were pulled during the run. The 300 ms limit used with it brings the second probe long
  // before the 30 s deadline.
  const auto unplugged = [&] { return ++probes > 1 ? PowerSource::Battery : PowerSource::Ac; };
  const struct {
    std::string what;
    Expected<TrainingReport, TrainingError> outcome;
    std::string message;
  } cases[] = {
      {"stop", std::move(stopped), "You stopped the training. No candidate was made."},
      {"deadline", run("hang", {1500ms, 30s}),
       "Tovrel stopped the training after 0 minutes (the limit). No candidate was made."},
      {"power", run("hang", {30s, 300ms}, unplugged),
       "Tovrel stopped the training: the power source is battery. No candidate was made."},
      {"exit 1", run("fail"), "The trainer failed. No candidate was made. step 2 | step 3 | step 4"},
      {"upper case", run("upper"), "The trainer result is not valid: the sha256 is not 64 lowercase hex digits"},
      {"prefix", run("prefix"), "The trainer result is not valid: the version does not match the name and the sha256"},
      {"outside", run("outside"),
       "The trainer result is not valid: the checkpoint is not a file in the candidate folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.outcome.has_value());
    EXPECT_EQ(c.outcome.error().message(), c.message);
  }
  // The "outside" run writes elsewhere.bin into the candidates folder itself, so the check looks
  // for names that start with "candidate-" and does not ask for an empty folder.
  for (const auto& f : candidate_folders()) EXPECT_THAT(f.filename().string(), ::testing::Not(::testing::StartsWith("candidate-"))) << f;
  EXPECT_TRUE(trainer_gone());
  auto shadow_after = *slot->vault->shadow_candidate();
  EXPECT_EQ(shadow_after.has_value(), shadow_before.has_value());
  if (shadow_before) {
    EXPECT_EQ(shadow_after->id, shadow_before->id);
  }
}

// Each step supplies one more correct field than the last and so reaches the next check: file,
// JSON, version, sha256, checkpoint, existence, place. A result with several faults is reported by
// the first of them.
TEST(TrainerResult, ItsFieldsAreCheckedInOrder) {
  tovrel::testing::TempDir dir;
  const std::string sha(64, 'c');
  const auto result = [&](const std::string& text) {
    EXPECT_TRUE(files::write_file_atomic(dir / "result.json", text));
    auto r = read_result(dir.path(), "tovrel-local-v1");
    // An empty string stands for a result that was accepted.
    return r ? std::string() : r.error();
  };
  std::filesystem::remove(dir / "result.json");
  EXPECT_EQ(read_result(dir.path(), "tovrel-local-v1").error(), "no result.json");
  EXPECT_EQ(result("{"), "result.json is not JSON");
  EXPECT_EQ(result("{}"), "no version");
  EXPECT_EQ(result(R"({"version":"v"})"), "no sha256");
  // The version ends in cccccccc, the first eight digits of the sha256 made of 64 c's, so these
  // two agree and the missing checkpoint is what is reported.
  EXPECT_EQ(result(fmt::format(R"({{"version":"tovrel-local-v1+cccccccc","sha256":"{}"}})", sha)), "no checkpoint");
  EXPECT_EQ(result(fmt::format(R"({{"version":"tovrel-local-v1+cccccccc","sha256":"{}","checkpoint":"{}"}})", sha,
                               (dir / "missing").string())),
            "no checkpoint file");
  ASSERT_TRUE(files::write_file_atomic(dir / "heads.bin", "h"));
  std::filesystem::create_symlink(dir / "heads.bin", dir / "link.bin");
  // A link is accepted when its target lies in the candidate folder; the returned checkpoint is
  // the resolved target, not the link. The extra field x does no harm.
  EXPECT_EQ(result(fmt::format(R"({{"version":"tovrel-local-v1+cccccccc","sha256":"{}","checkpoint":"{}","x":1}})", sha,
                               (dir / "link.bin").string())),
            "");
  EXPECT_EQ(read_result(dir.path(), "tovrel-local-v1")->checkpoint, std::filesystem::canonical(dir / "heads.bin"));
  // The folder itself exists, so it passes the check that "missing" failed and is turned down
  // because it is not a file inside the folder.
  EXPECT_EQ(result(fmt::format(R"({{"version":"tovrel-local-v1+cccccccc","sha256":"{}","checkpoint":"{}"}})", sha,
                               dir.path().string())),
            "the checkpoint is not a file in the candidate folder");
}

TEST(TrainerLog, TheTailIsTheLastThreeLinesWithTextCutTo200Characters) {
  tovrel::testing::TempDir dir;
  // Of the four lines with text, "one" falls out as the fourth from the end; the empty line and
  // the line of blanks are not counted. The 250 x's are cut to 200.
  ASSERT_TRUE(files::write_file_atomic(dir / "train.log", "one\n\ntwo\n" + std::string(250, 'x') + "\n  \nthree\n\n"));
  EXPECT_EQ(log_tail(dir / "train.log"), "two | " + std::string(200, 'x') + " | three");
  EXPECT_EQ(log_tail(dir / "missing.log"), "");
}

}  // namespace
}  // namespace tovrel::broker::finetune
