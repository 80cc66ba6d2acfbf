/*
 * Takes in user prompts from host hooks and later decides which request a run is judged by. A
 * submission is authenticated and checked under the vault lock, then becomes an entry stamped with
 * agent, epoch and time. A run's lookup picks an entry by session, or failing that by folder, and
 * copies it out; the copy is then compared with the newest user turn that the JSON helpers find in
 * the tail of the transcript. The outcome goes into the resolved text and flags, so a failed check
 * still yields a request, marked as unverified.
 */
#include "broker/run/prompts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "broker/decide/wire_checks.hpp"
#include "common/files.hpp"
#include "common/json_bounded.hpp"
#include "common/text.hpp"
#include "vault/agent_records/activity.hpp"

namespace tovrel::broker::prompts {
namespace {

namespace wire = agent::wire;
namespace fs = std::filesystem;

constexpr std::string_view kLabel = "user request from a host hook";

// Drops the empty last piece that a trailing slash leaves, so "/work/a/" and "/work/a" give the
// same parts.
std::vector<std::string> parts_of(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.lexically_normal()) {
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  return parts;
}

// Compares whole path parts, not characters: "/work/app" is no prefix of "/work/app2". The size
// test comes first because std::equal reads as many parts of the path as the prefix has.
bool starts_with_parts(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// One folder lies inside the other (or they are the same).
bool nested(const fs::path& a, const fs::path& b) {
  const auto pa = parts_of(a);
  const auto pb = parts_of(b);
  return starts_with_parts(pa, pb) || starts_with_parts(pb, pa);
}

std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

// The quotes and the dots come on top of the limit: 300 bytes of "r" with a limit of 240 give 240
// of them, then "...", all in quotes.
std::string quoted_cut(std::string_view text, std::size_t limit) {
  const std::string_view cut = text::cut_to(text, limit);
  std::string out = "\"" + std::string(cut);
  if (cut.size() < text.size()) out += "...";
  return out + "\"";
}

// Gives null for a missing key and for a value that is no object, so callers can look into lines
// of unknown shape. The pointer refers into the object and is valid only as long as that is.
const json::Json* member(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Only the JSON boolean true counts; the string "true" or the number 1 does not.
bool is_true(const json::Json& object, std::string_view key) {
  const json::Json* value = member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Accepts null, so the result of member can be passed in without a check.
bool string_is(const json::Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// The prompt of a line in the format with a top-level "message". Lines of type "user" also carry
// tool results, summaries and other text that the user did not write, so each such mark rules the
// line out and the search goes on to an older one.
std::optional<std::string> user_turn_prompt(const json::Json& line) {
  if (!string_is(member(line, "type"), "user")) return std::nullopt;
  if (is_true(line, "isMeta") || is_true(line, "isSidechain") || is_true(line, "isCompactSummary")) {
    return std::nullopt;
  }
  // A line without this key passes; one that has it must name one of the three accepted sources.
  if (const json::Json* source = member(line, "promptSource")) {
    if (!string_is(source, "sdk") && !string_is(source, "user") && !string_is(source, "typed")) return std::nullopt;
  }
  if (const json::Json* origin = member(line, "origin")) {
    if (string_is(member(*origin, "kind"), "task-notification")) return std::nullopt;
  }
  const json::Json* message = member(line, "message");
  if (message == nullptr || !string_is(member(*message, "role"), "user")) return std::nullopt;
  const json::Json* content = member(*message, "content");
  if (content == nullptr) return std::nullopt;
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return std::nullopt;
  // One tool result rules out the whole message, even when text blocks stand beside it.
  for (const json::Json& block : *content) {
    if (string_is(member(block, "type"), "tool_result")) return std::nullopt;
  }
  return block_text(*content);
}

// The prompt of a line in the nested format: event_msg, then item_completed, then UserMessage.
// Content must be an array here; a plain string is not accepted as it is in the other format.
std::optional<std::string> event_prompt(const json::Json& line) {
  if (!string_is(member(line, "type"), "event_msg")) return std::nullopt;
  const json::Json* payload = member(line, "payload");
  if (payload == nullptr || !string_is(member(*payload, "type"), "item_completed")) return std::nullopt;
  const json::Json* item = member(*payload, "item");
  if (item == nullptr || !string_is(member(*item, "type"), "UserMessage")) return std::nullopt;
  const json::Json* content = member(*item, "content");
  if (content == nullptr || !content->is_array()) return std::nullopt;
  return block_text(*content);
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const text::Decoded d = text::decode_utf8(text, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

// Reads the last 16 MiB of the transcript; the error is the verification's reason.
std::expected<std::pair<std::string, bool>, std::string> read_tail(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO before the file type is checked, and
  // O_NOFOLLOW refuses a symbolic link as the last part of the path.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::unexpected("the transcript cannot be read");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info{};
  // The open descriptor is examined, not the path, so the file that is checked is the one that is
  // read.
  if (::fstat(fd, &info) != 0) return std::unexpected("the transcript cannot be read");
  if (!S_ISREG(info.st_mode)) return std::unexpected("the transcript is not a regular file.");
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // A file of 20 MiB is read from offset 4 MiB; one of 16 MiB or less is read whole.
  const std::uint64_t start = size > kMaxTranscriptRead ? size - kMaxTranscriptRead : 0;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(size - start));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(start + done));
    if (got < 0) return std::unexpected("the transcript cannot be read");
    // The file became shorter after its size was taken. The resize below then cuts off the zero
    // bytes that were never filled.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return std::pair{std::move(bytes), size > kMaxTranscriptRead};
}

// Records a refused submission in the agent's activity. The caller must hold the vault lock, as
// submit does.
void deny(vault::Vault& vault, const vault::agents::AgentSummary& agent, std::string_view reason) {
  vault::agents::NewActivity activity;
  activity.agent_id = static_cast<std::int64_t>(agent.id);
  activity.agent_name = agent.name;
  activity.operation = std::string(kLabel);
  activity.decision = vault::agents::ActivityDecision::Deny;
  activity.reason = std::string(reason);
  // The refusal stands whether or not its record could be written.
  (void)vault.record_activity_for_items(activity, {});
}

}  // namespace

// Nothing means that no text block was found, which differs from an empty string out of an empty
// block. Blocks of other types are skipped, so "a", an image and "b" give "a", a line feed and
// "b".
std::optional<std::string> block_text(const json::Json& blocks) {
  if (!blocks.is_array()) return std::nullopt;
  std::optional<std::string> out;
  for (const json::Json& block : blocks) {
    if (!string_is(member(block, "type"), "text")) continue;
    const json::Json* text = member(block, "text");
    if (text == nullptr || !text->is_string()) continue;
    if (out) {
      *out += '\n';
      *out += text->get_ref<const std::string&>();
    } else {
      out = text->get<std::string>();
    }
  }
  return out;
}

// Splits the text at line feeds and goes through the lines from the end, so the first prompt found
// is the newest. Lines that are not valid JSON are skipped, among them the empty piece after a
// final line feed and a line the host has only half written.
std::optional<std::string> newest_user_prompt(std::string_view transcript, bool drop_first_line) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= transcript.size()) {
    const std::size_t end = transcript.find('\n', start);
    pieces.push_back(transcript.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // A tail cut out of a larger file can begin in the middle of a line, so its first piece is left
  // out.
  const std::size_t first = drop_first_line ? 1 : 0;
  // The index runs one above the piece it reads, so the unsigned counter never has to go below
  // zero.
  for (std::size_t i = pieces.size(); i > first; --i) {
    const json::Json line = json::parse_or_discarded(pieces[i - 1]);
    if (line.is_discarded()) continue;
    if (auto prompt = user_turn_prompt(line)) return prompt;
    if (auto prompt = event_prompt(line)) return prompt;
  }
  return std::nullopt;
}

// The two configuration variables add roots and do not replace those under HOME. A root need not
// exist: verify passes over the ones it cannot resolve.
std::vector<fs::path> default_transcript_roots() {
  std::vector<fs::path> roots;
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // An empty variable counts as unset; otherwise the root would be a relative path such as
    // "projects", which depends on the broker's working directory.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
  if (auto home = env("HOME")) {
    roots.push_back(fs::path(*home) / ".claude" / "projects");
    roots.push_back(fs::path(*home) / ".codex" / "sessions");
  }
  if (auto claude = env("CLAUDE_CONFIG_DIR")) roots.push_back(fs::path(*claude) / "projects");
  if (auto codex = env("CODEX_HOME")) roots.push_back(fs::path(*codex) / "sessions");
  return roots;
}

std::string Resolved::log_note() const {
  if (request.empty()) return "No user request.";
  std::string note = "User request " + text + ": " + quoted_cut(request, kNoteRequestBytes) + ".";
  if (agent_request) note += " The agent sent: " + quoted_cut(*agent_request, kNoteAgentRequestBytes) + ".";
  return note;
}

// Uses the new entry's own time as the present. Aged entries of any agent are dropped, while
// replacement concerns only entries of the same agent.
void PromptStore::store(Entry entry) {
  std::lock_guard lock(mutex_);
  const auto now = entry.received;
  std::erase_if(entries_, [&](const Entry& old) {
    if (now - old.received >= kEntryLifetime) return true;
    if (old.agent_id != entry.agent_id) return false;
    if (old.host_session && entry.host_session) return *old.host_session == *entry.host_session;
    if (!old.host_session && !entry.host_session) return parts_of(old.cwd) == parts_of(entry.cwd);
    // One entry has a session and the other has none, so nothing shows that they belong together
    // and both stay.
    return false;
  });
  entries_.push_back(std::move(entry));
  // New entries are added at the end, so the surplus is cut from the front: with 257 entries the
  // first one goes.
  if (entries_.size() > kMaxEntries) entries_.erase(entries_.begin(), entries_.end() - kMaxEntries);
}

std::size_t PromptStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Chooses an entry under the lock, then builds the answer from a copy. The run's own session comes
// first, then any entry whose folder contains the run's folder or lies within it. Without an
// entry, or without a transcript to check it against, the agent's own text is the request.
Resolved PromptStore::resolve(std::uint64_t agent_id, const vault::Epoch& epoch,
                              const std::optional<std::string>& host_session, const fs::path& cwd,
                              const std::optional<std::string>& agent_request) const {
  const std::string agent_text = trimmed(agent_request.value_or(""));
  const auto now = Clock::now();
  enum class Match { Session, Folder, FolderOtherSession };
  std::optional<Entry> chosen;
  Match match = Match::Folder;
  bool ambiguous = false;
  {
    std::lock_guard lock(mutex_);
    // An entry counts only for its own agent, within the vault epoch it was submitted in and
    // before it is four hours old.
    auto live = [&](const Entry& e) {
      return e.agent_id == agent_id && e.vault_epoch == epoch && now - e.received < kEntryLifetime;
    };
    // Entries are kept in the order stored; a later one wins a tie of times.
    auto newest = [&](auto&& accept) -> const Entry* {
      const Entry* best = nullptr;
      for (const Entry& e : entries_) {
        if (accept(e) && (best == nullptr || e.received >= best->received)) best = &e;
      }
      return best;
    };
    const Entry* pick = nullptr;
    if (host_session) {
      pick = newest([&](const Entry& e) { return live(e) && e.host_session == host_session; });
      if (pick != nullptr) {
        match = Match::Session;
        // The session's entry is kept, but a later prompt from elsewhere in a related folder might
        // be the one behind this run, so the choice is flagged. An entry without a session counts
        // as foreign too.
        for (const Entry& e : entries_) {
          if (&e != pick && live(e) && nested(e.cwd, cwd) && e.received > pick->received &&
              e.host_session != host_session) {
            ambiguous = true;
          }
        }
      }
    }
    if (pick == nullptr) {
      pick = newest([&](const Entry& e) { return live(e) && nested(e.cwd, cwd); });
      if (pick != nullptr) {
        // The run named a session that has no entry, so a folder match can only come from another
        // session or from none, and is always ambiguous.
        if (host_session) {
          match = Match::FolderOtherSession;
          ambiguous = true;
        } else {
          // Collects the distinct sessions among the matching entries; entries without a session
          // together count as one. Two prompts from "s1" are clear, one from "s1" and one from
          // "s2" are not.
          std::vector<std::optional<std::string>> sessions;
          for (const Entry& e : entries_) {
            if (!live(e) || !nested(e.cwd, cwd)) continue;
            if (std::find(sessions.begin(), sessions.end(), e.host_session) == sessions.end()) {
              sessions.push_back(e.host_session);
            }
          }
          ambiguous = sessions.size() > 1;
        }
      }
    }
    // The pointer refers into entries_, which another thread may change as soon as the lock is
    // released, so the entry is copied here.
    if (pick != nullptr) {
      chosen = Entry(*pick);
    }
  }

  Resolved out;
  if (!chosen) {
    out.request = agent_text;
    out.text = host_session ? "from the agent, no hook request for this host session" : "from the agent";
    return out;
  }
  if (!chosen->transcript_path) {
    out.request = agent_text;
    out.text = "from the agent (no verified hook task)";
    if (ambiguous) out.flags.emplace_back("hook_ambiguous");
    return out;
  }
  // Runs without the lock, since it reads a file and may sleep between attempts. A failure does
  // not discard the hook's prompt: it stays the request, and the flag and the text carry the
  // reason.
  const std::optional<std::string> failure = verify(*chosen);
  out.request = trimmed(chosen->prompt);
  if (failure) out.flags.emplace_back("hook_unverified");
  if (ambiguous) out.flags.emplace_back("hook_ambiguous");
  const std::string host_label = chosen->host == "codex"         ? "Codex"
                                 : chosen->host == "claude-code" ? "Claude Code"
                                                                 : "host";
  const bool sdk = chosen->source == "sdk";
  out.text = "from the " + host_label + " hook" + (sdk ? " (Agent SDK turn)" : "");
  if (match == Match::Folder) out.text += ", matched by the project directory";
  if (match == Match::FolderOtherSession) out.text += ", matched by the project directory, from another host session";
  out.text += ", ";
  out.text += failure ? "NOT verified: " + *failure : std::string("verified in the host transcript");
  if (sdk) out.turn = "Agent SDK turn";
  // The agent's wording is kept only when it says something other than the hook's prompt.
  if (!agent_text.empty() && agent_text != out.request) out.agent_request = agent_text;
  return out;
}

// Checks the location and name of the file before its content, so nothing outside the roots is
// opened.
std::optional<std::string> PromptStore::verify(const Entry& entry) const {
  const std::optional<fs::path> path = files::canonical_existing(*entry.transcript_path);
  if (!path) return "the transcript file does not exist";
  bool inside = false;
  for (const fs::path& root : roots_) {
    // Both sides are resolved to canonical form before they are compared, so a link or ".." in the
    // submitted path cannot make it appear to lie inside a root.
    const std::optional<fs::path> canonical_root = files::canonical_existing(root);
    if (canonical_root && starts_with_parts(parts_of(*path), parts_of(*canonical_root))) inside = true;
  }
  if (!inside) return "the transcript is not in a host transcript directory";
  if (entry.host_session) {
    const std::string name = path->filename().string();
    // For session "s1" the name "abc-s1.jsonl" fits and "abc-s2.jsonl" does not.
    if (!valid_utf8(name) || !name.ends_with(*entry.host_session + ".jsonl")) {
      return "the transcript file is not for this session";
    }
  }
  const std::string expected = trimmed(entry.prompt);
  // A prompt that is absent or different is looked for again, up to three reads with 200 ms
  // between them, as the host may still be writing. A read error ends the check at once.
  for (int attempt = 0; attempt < kTranscriptAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kTranscriptRetry);
    auto tail = read_tail(*path);
    if (!tail) return tail.error();
    const std::optional<std::string> found = newest_user_prompt(tail->first, tail->second);
    if (!found) continue;
    const std::string newest = trimmed(*found);
    // A truncated entry holds just the beginning of the prompt, so it has to match the start of
    // the newest message; a complete one must be equal to it apart from outer white space.
    if (entry.truncated ? newest.starts_with(expected) : newest == expected) return std::nullopt;
  }
  return "the prompt is not the newest user message in the transcript";
}

// Handles one submission. The vault must be usable and the token valid before the fields are
// checked, so a refusal for bad fields can be recorded under a known agent.
wire::WireResponse submit(const decide::BrokerContext& context, std::string_view token,
                          const std::optional<std::string>& host_session, const wire::SubmitUserRequest& request) {
  vault::Epoch epoch{};
  std::uint64_t agent_id = 0;
  {
    decide::VaultGuard guard = decide::lock(context.vault);
    vault::Vault* vault = context.vault->usable();
    if (vault == nullptr) return decide::vault_locked();
    auto agent = decide::authenticate(*vault, token, kLabel);
    if (!agent) return std::move(agent.error());
    if (auto checked = check_submission(host_session, request); !checked) {
      deny(*vault, *agent, checked.error().error->message);
      return std::move(checked.error());
    }
    // Read under the same guard as the authentication, so the epoch and the agent belong together;
    // resolve later matches on both.
    epoch = vault->epoch();
    agent_id = agent->id;
  }
  Entry entry;
  entry.host = request.host;
  // A folder that cannot be resolved is kept as it was sent, and can then match only by its
  // written parts.
  entry.cwd = files::canonical_existing(request.cwd).value_or(fs::path(request.cwd));
  entry.prompt = request.prompt;
  entry.host_session = host_session;
  if (request.transcript_path) entry.transcript_path = fs::path(*request.transcript_path);
  entry.source = request.source;
  entry.received = Clock::now();
  entry.agent_id = agent_id;
  entry.vault_epoch = epoch;
  entry.truncated = request.truncated;
  if (context.prompts) context.prompts->store(std::move(entry));
  return wire::WireResponse::success(json::Json{{"stored", true}});
}

}  // namespace tovrel::broker::prompts
