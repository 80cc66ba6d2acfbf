/*
 * Turns a Source into a SecretText or a WireResponse refusal. obtain returns a generated value at
 * once; a command or file passes its checks, goes through ask_first when the owner has to decide,
 * is then run or read, and ends in capture::extract. ask_first ties the answer to the vault epoch
 * held in Caller and authenticates the token again after the wait. For a file, checked_file
 * resolves the path, file_metadata tests it and read_file opens it, and the protected paths are
 * tested both before and after the question.
 */
#include "broker/actions/obtain.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/wire_errors.hpp"
#include "broker/actions/capture.hpp"
#include "broker/decide/wire_checks.hpp"
#include "broker/shell_risk/client_hosts.hpp"
#include "common/crypto.hpp"
#include "vault/agent_items/agent_items.hpp"
#include "vault/records_usage/usage.hpp"
#include "vault/records_usage/usage_text.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::agent_items {
namespace {

namespace fs = std::filesystem;
namespace wire = agent::wire;
namespace vocab = agent::wire::vocabulary;

constexpr std::string_view kFileProtected =
    "The file is a path of Tovrel: its data folder, a vault file or its backup, the Tovrel folder in iCloud Drive, "
    "or the Keychain. Tovrel does not capture it.";

// Returns the path with links resolved, which the later steps use instead of the text the agent
// sent. The protected set is tested on the written path first, so a protected path is refused as
// such even when nothing exists there.
std::expected<fs::path, std::string> checked_file(std::string_view text, const Protected& set) {
  if (text.size() > 4096 || text.find('\0') != std::string_view::npos) return std::unexpected("The file path is not valid.");
  const fs::path path = expand_home(text);
  if (!path.is_absolute()) return std::unexpected("The file must be an absolute path.");
  if (set.covers(path)) return std::unexpected(std::string(kFileProtected));
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::unexpected("The file does not exist.");
  // A link in an ordinary folder can lead into a protected one. Only the resolved path shows that,
  // so the set is tested a second time.
  if (set.covers(canonical)) return std::unexpected(std::string(kFileProtected));
  return canonical;
}

// Device and inode together identify a file independently of its name, which lets read_file tell
// whether the path still leads to the file it examined.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
};

// Follows links, as stat does, and accepts a size of exactly kMaxOutput. The type test comes
// before the size test because st_size is a meaningful content length only for a regular file
// here.
std::expected<FileId, std::string> file_metadata(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected("The file cannot be read.");
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected("The path is not a regular file: a folder, a FIFO, a device, or a socket is refused.");
  }
  if (static_cast<std::uint64_t>(info.st_size) > capture::kMaxOutput) {
    return std::unexpected(fmt::format("The file is larger than {} KiB.", capture::kMaxOutput / 1024));
  }
  return FileId{info.st_dev, info.st_ino};
}

// Compares whole path components, not characters: /work/app contains /work/app/key.txt but not
// /work/app2/key.txt. It looks at the text alone and resolves nothing, so the caller has to supply
// paths that are already comparable.
bool inside_as_written(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Examines the path, opens it, then compares the open descriptor with what was examined.
// O_NOFOLLOW refuses a link put in place of the last component, and O_NONBLOCK keeps the open from
// hanging on a FIFO that has no writer.
std::expected<SecretText, std::string> read_file(const fs::path& canonical) {
  auto before = file_metadata(canonical);
  if (!before) return std::unexpected(before.error());
  const int fd = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected("The file cannot be read.");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info{};
  if (::fstat(fd, &info) != 0) return std::unexpected("The file cannot be read.");
  // The path can be pointed at another file between stat and open. From here on the descriptor is
  // used, so later renames cannot change what is read.
  if (info.st_dev != before->device || info.st_ino != before->inode || !S_ISREG(info.st_mode)) {
    return std::unexpected("The file changed while Tovrel read it.");
  }
  // The one extra byte reveals a file that grew after its size was tested: filling the buffer
  // means the content is over the limit, without reading the rest.
  std::vector<std::uint8_t> bytes(capture::kMaxOutput + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return std::unexpected("The file cannot be read.");
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > capture::kMaxOutput) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return std::unexpected(fmt::format("The file is larger than {} KiB.", capture::kMaxOutput / 1024));
  }
  // The buffer is cut to the bytes read for the conversion and then restored to its full size.
  // Shrinking a vector keeps its storage, so growing back needs no new allocation and the wipe
  // covers the memory that held the secret.
  const std::size_t size = bytes.size();
  bytes.resize(got);
  auto text = capture::into_text(bytes);
  bytes.resize(size);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return text;
}

std::string project_text(const Caller& caller) {
  if (caller.project) return caller.project->label;
  if (caller.cwd) return caller.cwd->string();
  return "no project";
}

}  // namespace

// Each word ends with a newline before hashing, so the pair "git", "status" gives a different
// digest from the single word "git status".
approvals::Digest capture_request_digest(const std::vector<std::string>& command) {
  std::string joined;
  for (const auto& word : command) joined += word + '\n';
  return crypto::sha256(crypto::view(joined));
}

// A zero agent id and a failed query both count as not busy, so neither stops a new question. The
// scan starts at the back of the result and reports the first request that is open and within the
// window.
std::optional<std::string> busy_request(vault::Vault& vault, std::chrono::seconds window, std::uint64_t agent_id) {
  if (agent_id == 0) return std::nullopt;
  auto requests = vault.query_credential_requests(vault::agent_items::RequestClause::ByAgent,
                                                  static_cast<std::int64_t>(agent_id));
  if (!requests) return std::nullopt;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (auto request = requests->rbegin(); request != requests->rend(); ++request) {
    if (request->state != vault::agent_items::CredentialRequestState::Open) continue;
    // The window ends exactly at its last second: with 300 seconds, a request created at 1000
    // still blocks at 1299 and no longer at 1300.
    if (request->created_at + window.count() <= now) continue;
    return fmt::format("Credential request {} (\"{}\") of this agent waits for the owner in Tovrel (up to 5 minutes). "
                       "Wait for it: call tovrel_ask_owner_for_credential again with the name \"{}\". Then call "
                       "again with this request.",
                       request->id, request->name, request->name);
  }
  return std::nullopt;
}

// Builds the question, waits for the answer, then repeats the vault and token checks before it
// permits the capture. For a file, subject needs at least one entry, because front() is read
// without a test.
std::expected<void, WireResponse> ask_first(const decide::BrokerContext& context, std::string_view token,
                                            const Caller& caller, const std::vector<std::string>& subject, bool file,
                                            std::string_view purpose, std::string_view label) {
  const auto window = std::chrono::duration_cast<std::chrono::seconds>(context.question_timeout);
  {
    // The guard lives in this inner block so that it is released before the long wait. An unusable
    // vault merely skips the busy test here; the checks during and after the wait deal with it.
    decide::VaultGuard guard = decide::lock(context.vault);
    if (vault::Vault* vault = context.vault->usable()) {
      if (auto busy = busy_request(*vault, window, caller.agent.id)) {
        return std::unexpected(WireResponse::failure("question_waiting", *busy));
      }
    }
  }
  approvals::PendingRun run;
  run.agent = caller.agent.name;
  run.cwd = caller.cwd ? caller.cwd->string() : std::string();
  run.purpose = std::string(purpose);
  std::string summary;
  if (file) {
    run.command = {"read", subject.front()};
    run.question.why = "The file is outside the project of the agent, so Tovrel asks before it reads it.";
    summary = fmt::format("{} wants to capture the file: {} in {}", caller.agent.name, subject.front(),
                          project_text(caller));
  } else {
    run.command = subject;
    std::vector<std::string> named;
    for (const auto& arg : subject) {
      if (arg.find("op://") == std::string::npos) named.push_back(arg);
    }
    const auto hosts = shell_risk::command_hosts(named);
    run.question.why =
        "This is not a known token command, so Tovrel asks before it runs. It runs outside the sandbox of the agent, "
        "without a secret, and can use the network.";
    if (!hosts.empty()) {
      std::string list;
      for (const auto& host : hosts) list += (list.empty() ? "" : ", ") + host;
      run.question.why += " It names: " + list + ".";
    }
    summary = fmt::format("{} wants to capture the output of: {} in {}", caller.agent.name, capture::shown(subject),
                          project_text(caller));
  }
  run.request_source = summary;
  if (caller.project) run.question.project = caller.project;
  // Both digests are taken before run is moved into the wait. For a file, the request digest
  // covers the word "read" and the path; the baseline covers the summary, the folder and the
  // purpose.
  const approvals::Digest request = capture_request_digest(run.command);
  const approvals::Digest baseline = crypto::sha256(crypto::view(summary + "\n" + run.cwd + "\n" + run.purpose));
  const approvals::WaitOutcome waited = context.approvals->wait_for_question(
      std::move(run), caller.agent.id, request, baseline, context.question_timeout, [&] {
        // Reports whether the vault is still usable in the caller's epoch. It takes the guard
        // itself, as none is held around the wait.
        decide::VaultGuard guard = decide::lock(context.vault);
        vault::Vault* vault = context.vault->usable();
        return vault != nullptr && vault->epoch() == caller.vault_epoch;
      });
  if (std::holds_alternative<approvals::Replaced>(waited)) return std::unexpected(vocab::refuse(vocab::kQuestionTakenOver));
  if (std::holds_alternative<approvals::Busy>(waited)) return std::unexpected(vocab::refuse(vocab::kQuestionWaiting));
  const auto& settled = std::get<approvals::Settled>(waited);

  // The vault can become unusable or change epoch after the predicate last ran, so the test is
  // repeated under a guard that is held until the function returns.
  decide::VaultGuard guard = decide::lock(context.vault);
  vault::Vault* vault = context.vault->usable();
  if (vault == nullptr || vault->epoch() != caller.vault_epoch) {
    return std::unexpected(vocab::refuse(vocab::kCaptureInvalidated));
  }
  // Recording comes before the switch, so denials and timeouts are recorded too. Its result is
  // dropped, so a failure to record does not alter the answer.
  if (!settled.joined) (void)vault->record_interaction(vault::usage::InteractionKind::Question, summary, {});
  switch (settled.outcome) {
    case approvals::Outcome::Denied: return std::unexpected(vocab::refuse(vocab::kCaptureDenied));
    case approvals::Outcome::TimedOut:
      return std::unexpected(WireResponse::failure(
          "approval_timeout",
          fmt::format("The owner did not answer in {} seconds. Nothing ran. Call again to ask again.", window.count())));
    case approvals::Outcome::Ended: return std::unexpected(vocab::refuse(vocab::kCaptureInvalidated));
    // Any outcome without a case above continues as permission, subject to the token check. A new
    // refusing outcome therefore needs its own case.
    default: break;
  }
  // During the wait the token may stop being valid or come to name another agent. Comparing ids
  // keeps an answer given for one agent from serving another.
  auto agent = decide::authenticate(*vault, token, label);
  if (!agent) return std::unexpected(std::move(agent.error()));
  if (agent->id != caller.agent.id) return std::unexpected(vocab::refuse(vocab::kAgentChangedWhileOwnerAnswered));
  return {};
}

std::expected<Obtained, WireResponse> obtain(const decide::BrokerContext& context, std::string_view token,
                                             const Caller& caller, const Source& source, std::string_view purpose,
                                             const std::optional<std::string>& path_value,
                                             const std::optional<wire::Extract>& extract, std::string_view label) {
  // Tested before the source is chosen, so a bad PATH value also fails a generate request.
  if (path_value && (path_value->size() > 4096 || path_value->find('\0') != std::string::npos)) {
    return std::unexpected(WireResponse::failure("invalid_request", "The PATH value is not valid."));
  }
  if (const auto* generate = std::get_if<GenerateSource>(&source)) {
    if (extract) return std::unexpected(vocab::refuse(vocab::kExtractWithGenerate));
    auto how = generation(generate->spec.length, generate->spec.alphabet);
    if (!how) return std::unexpected(std::move(how.error()));
    auto value = generate_value(how->length, how->characters);
    if (!value) return std::unexpected(vocab::refuse(vocab::kRandomSourceFailed));
    return Obtained{std::move(*value), false};
  }
  bool owner_allowed = false;
  // Starts as an error only to have a value; each branch below replaces it or returns.
  std::expected<SecretText, WireResponse> text = std::unexpected(WireResponse{});
  if (const auto* command = std::get_if<CommandSource>(&source)) {
    // This check has to stay first: the calls after it dereference caller.cwd and skip the first
    // command word without testing either.
    if (auto checked = capture::check_command(caller.cwd, command->command, caller.protected_paths); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    auto program = capture::find_program(command->command, *caller.cwd, path_value);
    if (!program) return std::unexpected(std::move(program.error()));
    if (!program->known) {
      // The first word is replaced by the resolved program path, so the owner sees which
      // executable would run. For example, "mytool print" may be shown as "/opt/bin/mytool print".
      std::vector<std::string> subject{program->path.string()};
      subject.insert(subject.end(), command->command.begin() + 1, command->command.end());
      if (auto allowed = ask_first(context, token, caller, subject, false, purpose, label); !allowed) {
        return std::unexpected(std::move(allowed.error()));
      }
      owner_allowed = true;
    }
    text = capture::run_capture(context.run_timeout, *program, command->command, *caller.cwd);
  } else {
    const auto& file = std::get<FileSource>(source);
    auto canonical = checked_file(file.path, caller.protected_paths);
    if (!canonical) return std::unexpected(capture::refused(canonical.error()));
    // Refuses a folder or an oversized file before the owner is troubled with a question about it.
    if (auto metadata = file_metadata(*canonical); !metadata) return std::unexpected(capture::refused(metadata.error()));
    std::optional<fs::path> root;
    // The file path is canonical, so the project root must be too, or a link in the root would
    // make an inside file look outside. If the root cannot be resolved, root stays empty and the
    // owner is asked.
    if (caller.project) {
      std::error_code error;
      fs::path canonical_root = fs::canonical(caller.project->root, error);
      if (!error) root = canonical_root;
    } else if (caller.cwd) {
      root = caller.cwd;
    }
    if (!root || !inside_as_written(*canonical, *root)) {
      if (auto allowed = ask_first(context, token, caller, {canonical->string()}, true, purpose, label); !allowed) {
        return std::unexpected(std::move(allowed.error()));
      }
      owner_allowed = true;
    }
    // The question can stay open for a long time, and the path may lead into a protected folder by
    // then, so it is resolved and tested again right before the read.
    auto again = checked_file(canonical->string(), caller.protected_paths);
    if (!again) return std::unexpected(capture::refused(again.error()));
    auto read = read_file(*again);
    if (!read) return std::unexpected(capture::refused(read.error()));
    text = std::move(*read);
  }
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = capture::extract(*text, extract);
  if (!value) return std::unexpected(std::move(value.error()));
  return Obtained{std::move(*value), owner_allowed};
}

}  // namespace tovrel::broker::agent_items
